#include "scan/deep/content_name.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "filetypes/file_type_man.h"
#include "filetypes/text/doc_text.h"
#include "filetypes/text/plain_text_decode.h"
#include "scan/scan_man.h"

namespace kestrel {

namespace {

// Plain text is named from its first sector.
constexpr size_t kPlainTextHead = 512;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool UnfitForName(uint8_t c) { return c < 33 || c == 127 || std::strchr("\\/:*?\"<>|'", c) != nullptr; }

}  // namespace

bool SourceItemReader::ReadAll(int64_t offset, uint8_t* dest, size_t n) {
    if (!m_source || offset < 0) return false;
    std::lock_guard<std::mutex> lock(ItemReadLock());
    size_t done = 0;
    while (done < n) {
        const int64_t got = m_source->ReadAt(dest + done, n - done, uint64_t(offset) + done);
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

void SourceItemReader::ReadItemHeadInto(CFileItemData* r, uint8_t* buffer, size_t length) {
    if (!buffer) return;
    std::memset(buffer, 0, length);
    if (!r || r->file_size <= 0) return;
    const size_t n = size_t(std::min<uint64_t>(length, uint64_t(r->file_size)));
    if (!ReadAll(r->file_pos, buffer, n)) std::memset(buffer, 0, length);
}

ByteView ItemReader::ReadItemBytes(CFileItemData* r) {
    m_last = ReadItemData(r);
    return ByteView(m_last.data(), m_last.size());
}

bool SourceItemReader::Readable(const CFileItemData* r) {
    return r && !r->is_dir && r->file_size > 0 && r->file_alloc_ize <= kContentNameMaxBytes &&
           r->file_size <= std::max<int64_t>(r->file_alloc_ize, 1024);
}

std::vector<uint8_t> SourceItemReader::ReadItemData(CFileItemData* r) {
    if (!Readable(r)) return {};
    std::vector<uint8_t> buf(size_t(std::max<int64_t>(1024, r->file_alloc_ize)), 0);
    if (!ReadAll(r->file_pos, buf.data(), size_t(r->file_size))) return {};
    return buf;
}

ByteView SourceItemReader::ReadItemBytes(CFileItemData* r) {
    if (!Readable(r)) return {};
    const size_t size = size_t(std::max<int64_t>(1024, r->file_alloc_ize)), n = size_t(r->file_size);
    // A buffer grown for one very large file is not kept for the rest of the scan; otherwise it only
    // grows, and only what the read does not fill is zeroed.
    constexpr size_t kKeptBuffer = 16u << 20;
    if (m_capacity > kKeptBuffer || m_capacity < size) {
        m_buffer.reset();
        m_capacity = 0;
        m_buffer.reset(new uint8_t[size]);
        m_capacity = size;
    }
    if (!ReadAll(r->file_pos, m_buffer.get(), n)) return {};
    std::memset(m_buffer.get() + n, 0, size - n);
    return ByteView(m_buffer.get(), size);
}

std::string ContentNameText(const std::string& text) {
    std::string t = Utf8Prefix(text, kContentNameChars);
    size_t b = 0, e = t.size();
    while (b < e && IsBlank(t[b])) ++b;
    while (e > b && IsBlank(t[e - 1])) --e;
    t = t.substr(b, e - b);
    for (char& c : t)
        if (UnfitForName(uint8_t(c))) c = '_';
    return t;
}

std::string ContentName(CFileItemData& record, ItemReader& reader) {
    if (record.file_alloc_ize > kContentNameMaxBytes) return "";
    const int kind = DocumentKind(record.extension);
    std::string text;
    if (kind == kDocOther) {
        if (!CFileTypeMan::IsPlainText(record.extension)) return "";
        uint8_t head[kPlainTextHead];
        reader.ReadItemHeadInto(&record, head, sizeof head);
        // Bytes past the file's end belong to something else.
        const size_t n = record.file_size > 0 ? size_t(std::min<int64_t>(record.file_size, sizeof head)) : 0;
        text = DecodePlainText(head, n);
    } else {
        const ByteView data = reader.ReadItemBytes(&record);
        // A name keeps the text's first characters: the rest of the document's text is not read.
        if (data.empty() || !ExtractDocumentHead(data.data(), data.size(), kind, kContentNameChars, text)) return "";
    }
    const std::string name = ContentNameText(text);
    if (name.empty()) return "";
    return "_" + name + "." + record.extension;
}

}  // namespace kestrel
