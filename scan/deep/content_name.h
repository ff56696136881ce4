#pragma once
// Names for carved files taken from their own text: a carved letter or spreadsheet shows up under
// its first words instead of "F0000012.docx".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "filetypes/check_reader.h"
#include "records/file_item.h"

namespace kestrel {

// Files above this allocated size are not read for a name.
constexpr int64_t kContentNameMaxBytes = 104857600;
// Characters of text a name keeps.
constexpr size_t kContentNameChars = 28;

// Where ContentName reads a record's bytes: the recovery writer (through the controller's identify
// handle) or the deep scan's own byte source.
class ItemReader {
public:
    virtual ~ItemReader() = default;
    // The first length bytes of the record into buffer (zeros where nothing arrives).
    virtual void ReadItemHeadInto(CFileItemData* r, uint8_t* buffer, size_t length) = 0;
    // The record's bytes (max(1024, allocated size), zero-filled); empty when it cannot be read.
    virtual std::vector<uint8_t> ReadItemData(CFileItemData* r) = 0;
    // The same bytes, held by the reader until its next read (ReadItemData's by default). A reader
    // that names file after file keeps one buffer for all of them.
    virtual ByteView ReadItemBytes(CFileItemData* r);

private:
    std::vector<uint8_t> m_last;
};

// Through the byte source the deep scan sweeps, for its carved (contiguous) records; reads hold the
// record-reading lock like every read of record data.
class SourceItemReader : public ItemReader {
public:
    explicit SourceItemReader(CheckSource* source) : m_source(source) {}
    void ReadItemHeadInto(CFileItemData* r, uint8_t* buffer, size_t length) override;
    std::vector<uint8_t> ReadItemData(CFileItemData* r) override;
    ByteView ReadItemBytes(CFileItemData* r) override;

private:
    // All n bytes at offset; false when any is missing.
    bool ReadAll(int64_t offset, uint8_t* dest, size_t n);
    // A record whose bytes ReadItemData reads: a file, not above 100 MiB, its size within its allocation.
    static bool Readable(const CFileItemData* r);
    CheckSource* m_source;
    // Reused from file to file: fresh memory for each would cost its page faults every time.
    std::unique_ptr<uint8_t[]> m_buffer;
    size_t m_capacity = 0;
};

// "_" + the first 28 characters of the record's text (trimmed, characters unfit for a file name
// made "_") + "." + extension; empty when no name can be made: a record above 100 MiB, an extension
// that is neither an office document nor plain text, unreadable bytes or text that is only blanks.
std::string ContentName(CFileItemData& record, ItemReader& reader);

// The name part made of a text (without "_" and extension); empty for blank text.
std::string ContentNameText(const std::string& text);

}  // namespace kestrel
