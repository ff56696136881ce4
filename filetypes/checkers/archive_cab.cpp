#include "filetypes/checkers/archive_cab.h"

#include "base/bytes.h"

namespace kestrel {

namespace {
const uint8_t kSig[4] = {'M', 'S', 'C', 'F'};
// Cabinet header: signature (0), reserved (4), cabinet size (8), reserved (12), first file entry
// (16), reserved (20), minor and major version (24, 25).
constexpr size_t kCabinetSize = 8, kVersion = 24;
constexpr uint16_t kVersion13 = 0x0103;
// Below this no cabinet holds even its fixed header.
constexpr uint32_t kSmallestCabinet = 36;
}  // namespace

CFileCab::CFileCab() {
    m_ext = "cab";
    m_desc = "Microsoft Cabinet archive";
    m_maxSize = 2199023255551ull;
    m_signatures.push_back({0, {kSig, kSig + 4}});
}

bool CFileCab::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSig;
    p.m_headLen = 4;
    if (!MatchSignature(p)) return false;
    ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(0, kVersion + 2) || v.U16(kVersion) != kVersion13) return false;
    uint32_t size = v.U32(kCabinetSize);
    if (size < kSmallestCabinet) return false;
    SetFileSize(p, size);
    return true;
}

}  // namespace kestrel
