#include "filetypes/checkers/doc_reg.h"

#include "base/bytes.h"

namespace kestrel {

namespace {
const uint8_t kRegf[4] = {'r', 'e', 'g', 'f'};
const uint8_t kCreg[4] = {'C', 'R', 'E', 'G'};
constexpr size_t kOffFileType = 28;    // regf: 0 primary file, 1 transaction log
constexpr size_t kOffBinsLength = 40;  // regf: bytes of hive bins after the base block
constexpr size_t kOffFirstRgdb = 8;    // CREG: offset of the first data block
constexpr uint64_t kBaseBlock = 4096;  // the header block, and the unit hive bins grow by
}  // namespace

CFileReg::CFileReg() {
    m_ext = "reg";
    m_desc = "Windows Registry";
    m_maxSize = 10485760;
    m_signatures.push_back({0, {kRegf, kRegf + 4}});
    m_signatures.push_back({0, {kCreg, kCreg + 4}});
}

bool CFileReg::CheckHead(CCheckParameter& p) {
    const ByteView v(p.m_pData, p.m_dataLen);
    p.m_pHead = kRegf;
    p.m_headLen = 4;
    if (MatchSignature(p)) {
        if (!v.Has(kOffFileType, 4) || v.U32(kOffFileType) >= 2) return false;
        // The hive bins follow the base block; without them the hive is of no use, so their length
        // is taken when it is a plausible one. Otherwise only the base block is kept.
        const uint64_t bins = v.U32(kOffBinsLength);
        if (bins != 0 && bins % kBaseBlock == 0 && kBaseBlock + bins <= m_maxSize)
            return SetFileSize(p, kBaseBlock + bins);
        return SetFileSize(p, kBaseBlock);
    }
    p.m_pHead = kCreg;
    if (!MatchSignature(p)) return false;
    const uint32_t at = v.U32(kOffFirstRgdb);
    if (!v.Equals(at, "RGDB")) return false;
    return SetFileSize(p, kBaseBlock);
}

}  // namespace kestrel
