#include "filetypes/checkers/image_ico.h"

#include "app/bytes.h"

namespace kestrel {

namespace {
const uint8_t kSig[4] = {0x00, 0x00, 0x01, 0x00};
constexpr uint64_t kDirEntrySize = 16;
constexpr uint64_t kHeaderSize = 6;
}  // namespace

CFileIco::CFileIco() {
    m_ext = "ico";
    m_desc = "Windows Icon";
    m_maxSize = 1073741824;
    m_signatures.push_back({0, {kSig, kSig + 4}});
}

bool CFileIco::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSig;
    p.m_headLen = 4;
    if (!MatchSignature(p)) return false;
    ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(0, 22)) return false;
    uint16_t count = v.U16(4);
    if (count < 1) return false;
    // First directory entry at 6: width, height, colours, reserved, planes, bit count, size, offset.
    uint8_t reserved = v.U8(9);
    if (reserved != 0 && reserved != 255) return false;
    if (v.U16(10) > 1) return false;
    if (v.U8(6) != v.U8(7)) return false;
    switch (v.U16(12)) {
        case 0: case 1: case 4: case 8: case 16: case 32: break;
        default: return false;
    }
    uint64_t offset = v.U32(18);
    uint64_t size = v.U32(14);
    if (offset < kDirEntrySize * count + kHeaderSize || size == 0) return false;
    SetFileSize(p, offset + size);
    return true;
}

}  // namespace kestrel
