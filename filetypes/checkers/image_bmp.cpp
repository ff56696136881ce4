/*
 * Accepts a bitmap on its first 18 bytes alone and takes the size from the header's own field.
 */
#include "filetypes/checkers/image_bmp.h"

#include "base/bytes.h"

namespace kestrel {

CFileBmp::CFileBmp() {
    m_ext = "bmp";
    m_desc = "BMP bitmap image";
    m_maxSize = 10485760;
    m_signatures.push_back({0, {'B', 'M'}});
}

bool CFileBmp::CheckHead(CCheckParameter& p) {
    static const uint8_t kSig[2] = {'B', 'M'};
    p.m_pHead = kSig;
    p.m_headLen = 2;
    if (!MatchSignature(p)) return false;
    ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(0, 18)) return false;
    if (v.U32(6) != 0) return false;  // reserved
    // The information header's size names its version (core, v1..v5 and the OS/2 and Adobe ones).
    switch (v.U8(14)) {
        case 12:
        case 40:
        case 52:
        case 56:
        case 64:
        case 108:
        case 124: break;
        default: return false;
    }
    // The header size is a 32-bit little-endian number whose low byte was tested above. These
    // bytes must be zero, or 296 (0x128) would pass as 40.
    if (v.U8(15) || v.U8(16) || v.U8(17)) return false;
    uint32_t size = v.U32(2);
    // The pixel data must start inside the file: offset 1000 with size 1000 is refused.
    if (size <= 64 || v.U32(10) >= size) return false;
    SetFileSize(p, size);
    return true;
}

}  // namespace kestrel
