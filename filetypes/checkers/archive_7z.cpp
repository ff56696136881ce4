#include "filetypes/checkers/archive_7z.h"

#include "base/bytes.h"

namespace kestrel {

namespace {
const uint8_t kSig[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// Signature header: signature (6), major and minor version (6, 7), start-header CRC (8),
// next-header offset (12, from the end of this header), next-header size (20), next-header CRC (28).
constexpr size_t kMajorVersion = 6, kNextOffset = 12, kNextSize = 20;
constexpr uint64_t kSignatureHeader = 32;
}  // namespace

CFile7z::CFile7z() {
    m_ext = "7z";
    m_desc = "7zip archive file";
    m_maxSize = 2199023255551ull;
    m_signatures.push_back({0, {kSig, kSig + 6}});
}

bool CFile7z::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSig;
    p.m_headLen = 6;
    if (!MatchSignature(p)) return false;
    ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(0, kSignatureHeader) || v.U8(kMajorVersion) != 0) return false;
    uint64_t next_offset = v.U64(kNextOffset), next_size = v.U64(kNextSize);
    if (next_size == 0) return false;
    // A sum that would wrap is a size beyond any limit: no size is set and the candidate is dropped.
    if (next_size > UINT64_MAX - kSignatureHeader || next_offset > UINT64_MAX - kSignatureHeader - next_size)
        return true;
    SetFileSize(p, next_offset + next_size + kSignatureHeader);
    return true;
}

}  // namespace kestrel
