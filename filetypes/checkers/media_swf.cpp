#include "filetypes/checkers/media_swf.h"

#include "base/bytes.h"

namespace kestrel {

namespace {
const uint8_t kCwsSig[3] = {'C', 'W', 'S'};
const uint8_t kFwsSig[3] = {'F', 'W', 'S'};
constexpr uint32_t kHeaderSize = 8;  // signature, version, file length
constexpr uint8_t kMaxVersion = 20;
constexpr uint8_t kMinCwsVersion = 6;  // compression came with version 6
constexpr uint8_t kMinFwsVersion = 3;
constexpr uint8_t kZlibDeflate = 8;   // low nibble of a zlib stream's first byte
constexpr uint8_t kMinRectByte = 16;  // a rectangle field width of at least 2 bits

// Reads the bits of a big-endian bit string, most significant first; 0 past the end.
class BitReader {
public:
    BitReader(const ByteView& v, size_t byte_off) : m_v(v), m_bit(uint64_t(byte_off) * 8) {}
    uint32_t Take(unsigned n) {
        uint32_t out = 0;
        for (unsigned i = 0; i < n; ++i, ++m_bit) {
            const size_t byte = size_t(m_bit / 8);
            if (!m_v.Has(byte, 1)) m_short = true;
            const uint8_t b = m_short ? 0 : m_v.U8(byte);
            out = (out << 1) | ((b >> (7 - m_bit % 8)) & 1);
        }
        return out;
    }
    bool Short() const { return m_short; }

private:
    ByteView m_v;
    uint64_t m_bit;
    bool m_short = false;
};

// The frame rectangle: a 5-bit field width n, then x min, x max, y min, y max of n bits each, read
// as a sign bit and n - 1 magnitude bits. A movie's stage starts at the origin and is not empty.
bool StageRectangleOk(const ByteView& v) {
    BitReader bits(v, kHeaderSize);
    const unsigned n = bits.Take(5);
    int64_t value[4];
    for (int64_t& x : value) {
        const bool negative = bits.Take(1) != 0;
        const int64_t magnitude = bits.Take(n - 1);
        x = negative ? -magnitude : magnitude;
    }
    if (bits.Short()) return false;
    return value[0] == 0 && value[2] == 0 && value[1] > 0 && value[3] > 0;
}
}  // namespace

CFileSwf::CFileSwf() {
    m_ext = "swf";
    m_desc = "Macromedia Flash (Compiled)";
    m_maxSize = 2199023255551ull;
    m_signatures.push_back({0, {kCwsSig, kCwsSig + 3}});
    m_signatures.push_back({0, {kFwsSig, kFwsSig + 3}});
}

bool CFileSwf::CheckHead(CCheckParameter& p) {
    ByteView v(p.m_pData, p.m_dataLen);
    p.m_pHead = kCwsSig;
    p.m_headLen = 3;
    if (MatchSignature(p)) {
        if (!v.Has(0, kHeaderSize + 1)) return false;
        const uint8_t version = v.U8(3);
        const uint32_t length = v.U32(4);
        if (version < kMinCwsVersion || version > kMaxVersion) return false;
        if ((v.U8(8) & 0x0F) != kZlibDeflate || length <= kHeaderSize) return false;
        return SetFileSize(p, length);
    }
    p.m_pHead = kFwsSig;
    if (!MatchSignature(p) || !v.Has(0, kHeaderSize + 1)) return false;
    const uint8_t version = v.U8(3);
    const uint32_t length = v.U32(4);
    if (version < kMinFwsVersion || version > kMaxVersion || length <= kHeaderSize) return false;
    if (v.U8(8) < kMinRectByte || !StageRectangleOk(v)) return false;
    return SetFileSize(p, length);
}

}  // namespace kestrel
