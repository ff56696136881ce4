#pragma once
#include <cstddef>
#include <cstdint>

#include "filetypes/base_type.h"

namespace kestrel {

// Text files recognised by their first bytes (rtf, xml and its kinds, html, mail boxes, sources,
// calendars and others). A file ends at its closing tag (and the line ending after it) where its
// kind has one (RTF: the brace closing its outermost group), else where its leading text ends: at zeros exactly; at other data (old contents, the
// next file) after its kind's last closing element or its last line; before a new text file's header
// at a sector boundary.
class CFileTxt_ : public CBaseType {
public:
    CFileTxt_();
    bool CheckHead(CCheckParameter& p) override;
    int LoopDataCheck(CCheckParameter& p) override;
    bool FinalCheck(CCheckParameter& p) override;

    // Length of the leading text of the bytes. When `more_follows` and the bytes end inside a
    // character whose remaining bytes may follow, the run stops before that character and
    // `unfinished` tells how many bytes of it were seen (else 0).
    static size_t TextRunLength(const uint8_t* data, size_t len, bool more_follows, size_t& unfinished);

protected:
    // Forgets the previous candidate's run (every header check starts with it).
    void ResetRun();

private:
    int ClosingTag(CCheckParameter& p, const uint8_t* data, uint64_t len, uint64_t file_off);
    int Ttd(CCheckParameter& p, const uint8_t* data, uint64_t len, uint64_t file_off);
    int TextRun(CCheckParameter& p, const uint8_t* data, uint64_t len, uint64_t file_off, bool more);

    // True when the RTF document's outermost group closes in these bytes (its end is then set).
    bool RtfGroupCloses(CCheckParameter& p, const uint8_t* data, uint64_t len, uint64_t file_off);
    int64_t m_rtfDepth = 0;
    bool m_rtfEscape = false;

    // How the text ended, which decides how its last bytes are read.
    enum class Stop { kZero, kClosingTag, kOtherData };
    Stop m_stop = Stop::kZero;

    // Bytes of a character that began at the end of the previous window, at file offset m_carryAt.
    uint8_t m_carry[2] = {};
    uint8_t m_carryLen = 0;
    uint64_t m_carryAt = 0;
    // The end of the previous window, so a closing tag across two windows is found.
    uint8_t m_tail[16] = {};
    uint8_t m_tailLen = 0;
    uint64_t m_tailAt = 0;
};

// Plain text without any header (notes, logs, lists): a sector that no other checker took and that
// opens at least a few hundred bytes of words. It ends as a text file of the class above does, and
// the sweep passes over it; it is never looked for inside a file found before it.
class CFileText : public CFileTxt_ {
public:
    CFileText();
    bool MayBegin(const uint8_t* data, size_t length) const override;
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
