#include "filetypes/checkers/doc_chm.h"

#include "base/bytes.h"

namespace kestrel {

namespace {
// "ITSF", version 3, header length 96, 1.
const uint8_t kSig[16] = {'I', 'T', 'S', 'F', 3, 0, 0, 0, 96, 0, 0, 0, 1, 0, 0, 0};
constexpr size_t kOffFileLength = 104;    // in the header section that follows the 96-byte header
constexpr uint32_t kMinFileLength = 108;  // the header and its section, at least
}  // namespace

CFileChm::CFileChm() {
    m_ext = "chm";
    m_desc = "MS Windows HtmlHelp Data";
    m_maxSize = 1073741824;
    m_signatures.push_back({0, {kSig, kSig + 16}});
}

bool CFileChm::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSig;
    p.m_headLen = 16;
    if (!MatchSignature(p)) return false;
    const ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(kOffFileLength, 4)) return false;
    const uint32_t length = v.U32(kOffFileLength);
    if (length < kMinFileLength) return false;
    return SetFileSize(p, length);
}

}  // namespace kestrel
