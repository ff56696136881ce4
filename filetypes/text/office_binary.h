#pragma once
// Text of Word, PowerPoint and Excel binary documents, read out of their compound files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filetypes/text/ole_file.h"

namespace kestrel {

// Word 97 and later: the pieces of the main text, in order, cut to the main text's length.
class CDocFile : public OLE {
public:
    bool Parse(size_t limit) override;
    std::string Text() override { return m_text; }

private:
    std::string m_text;
};

// PowerPoint 97 and later: the text atoms of the slides' text boxes, one per line.
class CPptFile : public OLE {
public:
    bool Parse(size_t limit) override;
    std::string Text() override { return m_text; }

private:
    std::string m_text;
};

// Excel 97 and later (BIFF8): the shared-string and number cells of each sheet, row by row. With a
// limit only the first sheet is read.
class CXlsFile : public OLE {
public:
    bool Parse(size_t limit) override;
    std::string Text() override { return m_text; }

private:
    std::string m_text;
};

// The clean-up every binary document's text gets: each carriage return becomes carriage return +
// line feed, every other character below 32 is dropped.
std::string CleanDocumentText(const std::string& utf8);
// Characters (not bytes) that the clean-up makes of a text.
size_t CleanedLength(std::string_view utf8);

}  // namespace kestrel
