/*
 * Accepts an ICC profile from its 128-byte header alone, checking the signature at offset 36 and
 * the zeroed reserved bytes, and takes the stated size as the file size without walking the data.
 */
#include "filetypes/checkers/image_icc.h"

#include "filetypes/checkers/image_bytes.h"

namespace kestrel {

namespace {
const uint8_t kSig[4] = {'a', 'c', 's', 'p'};
constexpr uint16_t kSigOffset = 36;
constexpr uint32_t kHeaderSize = 128;
}  // namespace

CFileIcc::CFileIcc() {
    m_ext = "icc";
    m_desc = "Color profiles";
    m_maxSize = 104857600;
    m_signatures.push_back({kSigOffset, {kSig, kSig + 4}});
}

bool CFileIcc::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSig;
    p.m_headLen = 4;
    p.m_headOffset = kSigOffset;
    if (!MatchSignature(p)) return false;
    ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(0, kHeaderSize)) return false;
    uint32_t size = Be32(v, 0);
    // The stated size includes the header, so a value under 128 cannot be a profile.
    if (size < kHeaderSize) return false;
    if (v.U8(10) || v.U8(11)) return false;  // low bytes of the version are reserved
    for (size_t i = 100; i < kHeaderSize; ++i)
        if (v.U8(i)) return false;  // reserved header bytes
    SetFileSize(p, size);
    return true;
}

}  // namespace kestrel
