#include "filetypes/checkers/image_jpg.h"

namespace kestrel {

namespace {
const uint8_t kSig[3] = {0xFF, 0xD8, 0xFF};
const uint8_t kFooter[4] = {0xFF, 0xD9, 0x00, 0x00};
}  // namespace

CFileJpg::CFileJpg() {
    m_ext = "jpg";
    m_desc = "JPG picture";
    m_maxSize = 52428800;
    m_signatures.push_back({0, {kSig, kSig + 3}});
}

bool CFileJpg::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSig;
    p.m_headLen = 3;
    if (!MatchSignature(p)) return false;
    // Both flags only open the data check; the footer search decides the size.
    m_bStructure = true;
    m_bLoop = true;
    return true;
}

bool CFileJpg::GetFooter(CCheckParameter& p) {
    p.m_pFoot = kFooter;
    p.m_footLen = 4;
    return true;
}

}  // namespace kestrel
