#include "filetypes/checkers/media_mkv.h"

#include <bit>
#include <cstring>
#include <string>

#include "base/bytes.h"

namespace kestrel {

namespace {
const uint8_t kSig[4] = {0x1A, 0x45, 0xDF, 0xA3};
const uint8_t kSegmentId[4] = {0x18, 0x53, 0x80, 0x67};
constexpr uint32_t kDocTypeId = 0x4282;
constexpr size_t kMaxIdLength = 4;
constexpr size_t kMaxSizeLength = 8;

// A variable-length integer at `at`: its length is one more than the leading zero bits of the
// first byte, and the marker bit is not part of the value. `unknown` when every value bit is set.
struct Vint {
    uint64_t value = 0;
    size_t length = 0;
    bool unknown = false;
};

bool ReadVint(const ByteView& v, size_t at, size_t max_length, bool keep_marker, Vint& out) {
    if (!v.Has(at, 1)) return false;
    const uint8_t first = v.U8(at);
    if (first == 0) return false;
    const size_t length = size_t(std::countl_zero(first)) + 1;
    if (length > max_length || !v.Has(at, length)) return false;
    uint64_t value = keep_marker ? first : first & (0xFFu >> length);
    for (size_t i = 1; i < length; ++i) value = (value << 8) | v.U8(at + i);
    out.value = value;
    out.length = length;
    out.unknown = !keep_marker && value == (uint64_t(1) << (7 * length)) - 1;
    return true;
}

// The document type among the header's elements: "" when absent, unreadable or the header is
// malformed before it.
std::string DocType(const ByteView& header) {
    size_t pos = 0;
    while (pos < header.size()) {
        Vint id, size;
        if (!ReadVint(header, pos, kMaxIdLength, true, id)) return "";
        if (!ReadVint(header, pos + id.length, kMaxSizeLength, false, size) || size.unknown) return "";
        const size_t body = pos + id.length + size.length;
        if (body > header.size() || size.value > header.size() - body) return "";
        if (id.value == kDocTypeId) {
            std::string text(reinterpret_cast<const char*>(header.data() + body), size_t(size.value));
            while (!text.empty() && text.back() == '\0') text.pop_back();  // strings may be zero-padded
            if (text.empty()) return "";
            for (char c : text)
                if (c < 0x20 || c > 0x7E) return "";
            return text;
        }
        pos = body + size_t(size.value);
    }
    return "";
}
}  // namespace

CFileMkv::CFileMkv() {
    m_ext = "mkv";
    m_desc = "Matroska";
    m_maxSize = 2199023255551ull;
    m_signatures.push_back({0, {kSig, kSig + 4}});
}

bool CFileMkv::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSig;
    p.m_headLen = 4;
    if (!MatchSignature(p)) return false;
    ByteView v(p.m_pData, p.m_dataLen);
    Vint header;
    if (!ReadVint(v, 4, kMaxSizeLength, false, header) || header.unknown) return false;
    const size_t header_start = 4 + header.length;
    if (header.value > v.size() - header_start) return false;
    const size_t segment = header_start + size_t(header.value);
    if (!v.Has(segment, 4) || std::memcmp(v.data() + segment, kSegmentId, 4) != 0) return false;
    Vint segment_size;
    if (!ReadVint(v, segment + 4, kMaxSizeLength, false, segment_size)) return false;
    const std::string doc = DocType(v.Slice(header_start, size_t(header.value)));
    if (doc.empty()) return false;
    // A live stream's segment of unknown size has no end to find.
    if (segment_size.unknown) return false;
    const uint64_t data_start = segment + 4 + segment_size.length;
    if (!SetFileSize(p, data_start + segment_size.value)) return false;
    p.m_pItem->extension = doc == "matroska" ? "mkv" : doc == "webm" ? "webm" : "ebml";
    return true;
}

}  // namespace kestrel
