/*
 * Recognises documents by a four-byte signature and takes their length straight from the header,
 * so no data has to be walked. The type and version bytes decide which of two fields gives that
 * length.
 */
#include "filetypes/checkers/doc_wpd.h"

#include "base/bytes.h"

namespace kestrel {

namespace {
const uint8_t kSig[4] = {0xFF, 'W', 'P', 'C'};
constexpr size_t kOffDocumentArea = 4;  // u32
constexpr size_t kOffFileType = 8;
constexpr size_t kOffMajor = 10;
constexpr size_t kOffMinor = 11;
constexpr size_t kOffFileLength = 20;  // u32, in headers of major version 2 with a minor version
constexpr uint32_t kMinDocumentArea = 24;
constexpr uint32_t kMinLength = 20;
}  // namespace

CFileWpd::CFileWpd() {
    m_ext = "wpd";
    m_desc = "Corel Documents";
    m_maxSize = 1073741824;
    m_signatures.push_back({0, {kSig, kSig + 4}});
}

bool CFileWpd::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSig;
    p.m_headLen = 4;
    if (!MatchSignature(p)) return false;
    const ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(0, kOffFileLength + 4)) return false;
    const uint8_t type = v.U8(kOffFileType), major = v.U8(kOffMajor), minor = v.U8(kOffMinor);
    const uint32_t area = v.U32(kOffDocumentArea);
    // Here the header holds a file length of its own, and the document area must start within it:
    // area 600 with length 500 is refused.
    if (type == 0x0A && major == 2 && minor != 0) {
        const uint32_t length = v.U32(kOffFileLength);
        if (area < kMinDocumentArea || area > length) return false;
        return SetFileSize(p, length);
    }
    // For these kinds the document area's offset itself serves as the size. Type 0x0A with major 2
    // gets here only when minor is 0.
    const bool known =
        (type == 0x0A && (major == 0 || major == 2)) || (type == ',' && (major == 2 || major == 3 || major == 4));
    if (!known || area < kMinLength) return false;
    return SetFileSize(p, area);
}

}  // namespace kestrel
