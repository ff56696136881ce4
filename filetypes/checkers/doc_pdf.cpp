#include "filetypes/checkers/doc_pdf.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "filetypes/check_reader.h"

namespace kestrel {

namespace {

const uint8_t kSig[6] = {'%', 'P', 'D', 'F', '-', '1'};
const uint8_t kSig2[6] = {'%', 'P', 'D', 'F', '-', '2'};
const uint8_t kFooter[4] = {'%', 'E', 'O', 'F'};
constexpr size_t kLinearizedWindow = 512;  // the linearization dictionary is looked for here
constexpr uint64_t kMinDeclaredLength = 20;
constexpr uint32_t kTailCheck = 20;  // bytes before the declared end that must hold "%EOF"
constexpr uint32_t kDateBlock = 4096;
constexpr std::string_view kDateMarker = "xap:CreateDate";
// Bytes kept from one block to the next so a marker and its value across the boundary are read.
constexpr size_t kDateKeep = 64;
// Bytes after "%EOF" examined to tell a file's end from an update that goes on.
constexpr uint32_t kAfterFooter = 48;
// Declared lengths beyond this are not numbers any real file carries; parsing stops growing there.
constexpr uint64_t kDeclaredLengthCap = uint64_t(1) << 50;

bool IsBlank(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

std::string_view Text(const uint8_t* data, size_t len) {
    return std::string_view(reinterpret_cast<const char*>(data), len);
}

// The declared length of a linearized file: "/L", blanks and digits after "Linearized" and before
// the next ">", all within the first 512 bytes.
bool DeclaredLength(const uint8_t* data, size_t len, uint64_t& out) {
    const size_t n = std::min(len, kLinearizedWindow);
    const std::string_view head = Text(data, n);
    size_t at = head.find("Linearized");
    if (at == std::string_view::npos) return false;
    for (size_t i = at + 10; i + 1 < n && data[i] != '>'; ++i) {
        if (data[i] != '/' || data[i + 1] != 'L') continue;
        size_t j = i + 2;
        while (j < n && IsBlank(data[j])) ++j;
        size_t digits = j;
        uint64_t value = 0;
        while (j < n && IsDigit(data[j])) {
            value = std::min(kDeclaredLengthCap, value * 10 + uint64_t(data[j] - '0'));
            ++j;
        }
        // The number must end inside the examined bytes, or it may have been cut short.
        if (j > digits && j < n) {
            out = value;
            return true;
        }
    }
    return false;
}

// Whether the bytes after a "%EOF" line go on with the file: after blanks, an object ("12 0 obj"),
// a cross-reference section, a trailer or the end of the stream or object holding an embedded file.
bool ContinuesPdf(const uint8_t* data, size_t len) {
    size_t i = 0;
    while (i < len && IsBlank(data[i])) ++i;
    const std::string_view rest = Text(data + i, len - i);
    for (std::string_view keyword : {"xref", "trailer", "startxref", "endstream", "endobj"})
        if (rest.starts_with(keyword)) return true;
    // "<number> <number> obj"
    size_t j = 0;
    for (int field = 0; field < 2; ++field) {
        const size_t digits = j;
        while (j < rest.size() && IsDigit(uint8_t(rest[j]))) ++j;
        if (j == digits || j - digits > 10) return false;
        const size_t blanks = j;
        while (j < rest.size() && IsBlank(uint8_t(rest[j]))) ++j;
        if (j == blanks) return false;
    }
    return rest.substr(j).starts_with("obj");
}

// Reads up to n bytes at file offset `at` of the candidate through the reader's cursor, leaving the
// cursor as it was. Returns the count read.
uint32_t CursorRead(const CCheckParameter& p, uint64_t max_size, uint64_t at, uint8_t* out, uint32_t n) {
    CCheckReader* r = p.m_pReader;
    if (!r || !p.m_pItem || at > uint64_t(INT64_MAX)) return 0;
    const int64_t base = r->m_base, cursor = r->m_cursor, limit = r->m_limit;
    r->BeginCursor(p.m_pItem->file_pos, max_size);
    r->m_cursor = int64_t(at);
    uint32_t got = r->ReadAt(out, n);
    r->m_base = base;
    r->m_cursor = cursor;
    r->m_limit = limit;
    return got;
}

}  // namespace

std::string DocumentTimeText(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60 || hour < 0 || minute < 0 || second < 0)
        return "";
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;  // the system decides whether daylight saving applies
    if (std::mktime(&t) == time_t(-1)) return "";
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %X", &t);
    return std::string(buf, n);
}

std::string DocumentTimeFromText(const char* text, size_t len, bool separators) {
    // Field positions of "YYYY-MM-DDTHH:MM:SS" and of "YYYYMMDDTHHMMSS".
    static const int kWith[6][2] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
    static const int kWithout[6][2] = {{0, 4}, {4, 2}, {6, 2}, {9, 2}, {11, 2}, {13, 2}};
    const auto& fields = separators ? kWith : kWithout;
    const size_t need = separators ? 19 : 15;
    if (!text || len < need) return "";
    int v[6];
    for (int f = 0; f < 6; ++f) {
        v[f] = 0;
        for (int k = 0; k < fields[f][1]; ++k) {
            char c = text[fields[f][0] + k];
            if (c < '0' || c > '9') return "";
            v[f] = v[f] * 10 + (c - '0');
        }
    }
    if (separators && (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':'))
        return "";
    if (!separators && text[8] != 'T') return "";
    return DocumentTimeText(v[0], v[1], v[2], v[3], v[4], v[5]);
}

namespace {

// The creation date of the metadata, searched over the file's first `length` bytes.
void ReadCreationDate(CCheckParameter& p, uint64_t max_size, uint64_t length) {
    std::vector<uint8_t> buf;
    std::vector<uint8_t> block(kDateBlock);
    uint64_t pos = 0;
    while (pos < length) {
        if (p.m_pCallBack && p.m_pCallBack->IsStopped()) return;
        const uint32_t want = uint32_t(std::min<uint64_t>(kDateBlock, length - pos));
        const uint32_t got = CursorRead(p, max_size, pos, block.data(), want);
        if (got == 0) return;
        buf.insert(buf.end(), block.data(), block.data() + got);
        pos += got;
        const bool last = pos >= length || got < want;
        // Markers starting in the kept bytes are examined with the next block.
        const size_t limit = last ? buf.size() : buf.size() - std::min(buf.size(), kDateKeep);
        const std::string_view text = Text(buf.data(), buf.size());
        for (size_t at = text.find(kDateMarker); at != std::string_view::npos && at < limit;
             at = text.find(kDateMarker, at + 1)) {
            size_t v = at + kDateMarker.size();
            if (v + 1 < text.size() && text[v] == '=' && (text[v + 1] == '"' || text[v + 1] == '\''))
                v += 2;  // attribute: ="...
            else if (v < text.size() && text[v] == '>')
                v += 1;  // element: >...
            else
                continue;
            std::string time = DocumentTimeFromText(text.data() + v, text.size() - v, true);
            if (!time.empty()) {
                p.m_pItem->modify_time = time;
                return;
            }
        }
        if (last) return;
        buf.erase(buf.begin(), buf.begin() + ptrdiff_t(limit));
    }
}

}  // namespace

CFilePdf::CFilePdf() {
    m_ext = "pdf";
    m_desc = "Portable Document Format, Adobe Illustrator";
    m_maxSize = 1073741824;
    m_signatures.push_back({0, {kSig, kSig + 6}});
    m_signatures.push_back({0, {kSig2, kSig2 + 6}});
}

bool CFilePdf::CheckHead(CCheckParameter& p) {
    m_bLinearized = false;
    m_footerAt = 0;
    m_eolLength = 0;
    p.m_pHead = kSig;
    p.m_headLen = 6;
    if (!MatchSignature(p)) {
        p.m_pHead = kSig2;
        if (!MatchSignature(p)) return false;
    }
    const ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(6, 1) || v.U8(6) < 0x20 || v.U8(6) > 0x7E) return false;
    if (Text(p.m_pData, p.m_dataLen).find("<</Illustrator ") != std::string_view::npos) p.m_pItem->extension = "ai";
    uint64_t declared = 0;
    m_bLinearized = DeclaredLength(p.m_pData, p.m_dataLen, declared);
    if (m_bLinearized) p.m_calcSize = declared;
    return true;
}

bool CFilePdf::GetFooter(CCheckParameter& p) {
    p.m_pFoot = kFooter;
    p.m_footLen = 4;
    return true;
}

bool CFilePdf::MatchFooter(CCheckParameter& p) {
    if (!p.m_pItem || !p.m_pReader || !p.m_pData || p.m_dataLen < 4) return false;
    if (std::memcmp(p.m_pData, kFooter, 4) != 0) return false;
    // What follows "%EOF": its line ending, then either more of the file (an incremental update,
    // the rest of a linearized file) or whatever lies after the file - zeros, old data, the next
    // file. Bytes past the window's end are read from the disk.
    uint8_t after[kAfterFooter];
    std::memset(after, 0, sizeof after);
    const uint32_t in_window = std::min<uint32_t>(kAfterFooter, p.m_dataLen - 4);
    std::memcpy(after, p.m_pData + 4, in_window);
    uint32_t seen = in_window;
    if (in_window < kAfterFooter)
        seen += CursorRead(p, m_maxSize, p.m_count + 4 + in_window, after + in_window, kAfterFooter - in_window);
    const uint8_t eol = after[0] == '\n' ? 1 : after[0] == '\r' ? (seen > 1 && after[1] == '\n' ? 2 : 1) : 0;
    if (ContinuesPdf(after + eol, seen > eol ? seen - eol : 0)) return false;
    // A linearized file goes on to its declared length at least (its first page ends with a "%EOF").
    if (m_bLinearized && p.m_count + 4 + eol < p.m_calcSize) return false;
    m_footerAt = p.m_count;
    m_eolLength = eol;
    SetSizeFromFooter(p);
    return true;
}

bool CFilePdf::FinalCheck(CCheckParameter& p) {
    CFileItemData* item = p.m_pItem;
    if (!item || !p.m_pReader) return false;
    const uint64_t end = m_footerAt + 4 + m_eolLength;
    if (!m_bLinearized) {
        ReadCreationDate(p, m_maxSize, end);
        return SetFileSize(p, end);
    }
    const uint64_t declared = p.m_calcSize;
    // The footer found must not end before the declared length (updates appended later may make the
    // file longer than declared).
    if (declared < kMinDeclaredLength || end < declared) {
        item->file_size = item->file_alloc_ize = 0;
        return false;
    }
    uint8_t tail[kTailCheck];
    if (CursorRead(p, m_maxSize, declared - kTailCheck, tail, kTailCheck) != kTailCheck ||
        Text(tail, kTailCheck).find("%EOF") == std::string_view::npos) {
        item->file_size = item->file_alloc_ize = 0;
        return false;
    }
    ReadCreationDate(p, m_maxSize, end);
    return SetFileSize(p, end);
}

}  // namespace kestrel
