#include "filetypes/checkers/image_ico.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"

namespace kestrel {

namespace {
const uint8_t kIcoSig[4] = {0x00, 0x00, 0x01, 0x00};
const uint8_t kCurSig[4] = {0x00, 0x00, 0x02, 0x00};
const uint8_t kPngSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint64_t kDirEntrySize = 16;
constexpr uint64_t kHeaderSize = 6;
// Icon files hold a handful of sizes; a directory of hundreds is data that merely starts 00 00 01 00.
constexpr uint16_t kMaxImages = 64;

// The header of a bitmap image inside an icon: BITMAPINFOHEADER or one of its later versions.
bool IsBitmapHeader(const ByteView& v, size_t at) {
    if (!v.Has(at, 16)) return true;  // not shown in the sector: the directory's checks decide
    const uint32_t header = v.U32(at);
    if (header != 40 && header != 108 && header != 124) return false;
    const uint16_t planes = v.U16(at + 12), bits = v.U16(at + 14);
    return planes == 1 && (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32);
}
}  // namespace

CFileIco::CFileIco() {
    m_ext = "ico";
    m_desc = "Windows Icon";
    m_maxSize = 1073741824;
    m_signatures.push_back({0, {kIcoSig, kIcoSig + 4}});
    m_signatures.push_back({0, {kCurSig, kCurSig + 4}});
}

bool CFileIco::CheckHead(CCheckParameter& p) {
    p.m_pHead = kIcoSig;
    p.m_headLen = 4;
    bool cursor = false;
    if (!MatchSignature(p)) {
        p.m_pHead = kCurSig;
        if (!MatchSignature(p)) return false;
        cursor = true;
    }
    ByteView v(p.m_pData, p.m_dataLen);
    const uint16_t count = v.U16(4);
    if (count < 1 || count > kMaxImages || !v.Has(kHeaderSize, kDirEntrySize * count)) return false;
    const uint64_t directory_end = kHeaderSize + kDirEntrySize * count;
    uint64_t end = 0;
    for (uint16_t i = 0; i < count; ++i) {
        // Width, height, colours, reserved, planes (cursor: hot spot x), bit count (hot spot y),
        // image size, image offset.
        const size_t e = size_t(kHeaderSize + kDirEntrySize * i);
        const uint8_t reserved = v.U8(e + 3);
        if (reserved != 0 && reserved != 255) return false;
        if (!cursor) {
            if (v.U16(e + 4) > 1) return false;
            switch (v.U16(e + 6)) {
                case 0:
                case 1:
                case 4:
                case 8:
                case 16:
                case 24:
                case 32: break;
                default: return false;
            }
        }
        const uint64_t size = v.U32(e + 8), offset = v.U32(e + 12);
        if (size == 0 || offset < directory_end) return false;
        const bool png = v.Has(offset, 8) && std::memcmp(v.data() + offset, kPngSig, 8) == 0;
        if (!png && !IsBitmapHeader(v, size_t(offset))) return false;
        end = std::max(end, offset + size);
    }
    if (cursor) p.m_pItem->extension = "cur";
    return SetFileSize(p, end);
}

}  // namespace kestrel
