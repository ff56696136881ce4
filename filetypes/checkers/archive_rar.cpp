#include "filetypes/checkers/archive_rar.h"

namespace kestrel {

namespace {
const uint8_t kSig[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
// The end-of-archive block as RAR writes it: CRC 3DC4, type 7B, flags 4000, size 7.
const uint8_t kEndBlock[7] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
}  // namespace

CFileRar::CFileRar() {
    m_ext = "rar";
    m_desc = "Rar archive";
    m_maxSize = 2199023255551ull;
    m_signatures.push_back({0, {kSig, kSig + 7}});
}

bool CFileRar::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSig;
    p.m_headLen = 7;
    // The footer alone decides the size: the data check runs because GetFooter publishes one.
    return MatchSignature(p);
}

bool CFileRar::GetFooter(CCheckParameter& p) {
    p.m_pFoot = kEndBlock;
    p.m_footLen = 7;
    return true;
}

}  // namespace kestrel
