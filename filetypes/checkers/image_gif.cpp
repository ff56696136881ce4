#include "filetypes/checkers/image_gif.h"

#include "app/bytes.h"

namespace kestrel {

namespace {
const uint8_t kSig87[6] = {'G', 'I', 'F', '8', '7', 'a'};
const uint8_t kSig89[6] = {'G', 'I', 'F', '8', '9', 'a'};
const uint8_t kFooter[4] = {0x00, 0x3B, 0x00, 0x00};
constexpr size_t kScreenDescriptorEnd = 13;
}  // namespace

CFileGif::CFileGif() {
    m_ext = "gif";
    m_desc = "Graphic Interchange Format";
    m_maxSize = 10485760;
    m_signatures.push_back({0, {kSig87, kSig87 + 6}});
    m_signatures.push_back({0, {kSig89, kSig89 + 6}});
}

bool CFileGif::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSig87;
    p.m_headLen = 6;
    if (!MatchSignature(p)) {
        p.m_pHead = kSig89;
        if (!MatchSignature(p)) return false;
    }
    ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(10, 1)) return false;
    uint8_t packed = v.U8(10);
    size_t first_block = kScreenDescriptorEnd;
    if (packed & 0x80) first_block += 3 * (size_t(1) << ((packed & 7) + 1));  // global colour table
    // The first block is an extension ("!") or an image (","), checked when the data reaches it.
    if (v.Has(first_block, 1)) {
        uint8_t b = v.U8(first_block);
        if (b != 0x21 && b != 0x2C) return false;
    }
    return true;
}

bool CFileGif::GetFooter(CCheckParameter& p) {
    p.m_pFoot = kFooter;
    p.m_footLen = 4;
    return true;
}

}  // namespace kestrel
