/*
 * Adds up a Photoshop file's size from its 26-byte header, three sections that each state their
 * length, a compression field and the picture's uncompressed byte count. CheckHead validates the
 * header and works out that count; LoopDataCheck follows the section lengths across windows.
 */
#include "filetypes/checkers/image_psd.h"

#include "filetypes/checkers/image_bytes.h"

namespace kestrel {

namespace {
const uint8_t kSig[6] = {'8', 'B', 'P', 'S', 0x00, 0x01};
constexpr uint64_t kHeaderSize = 26;
constexpr int kSections = 3;  // colour-mode data, image resources, layer and mask info
constexpr uint64_t kCompressionField = 2;
constexpr uint32_t kMaxDimension = 30000;
}  // namespace

CFilePsd::CFilePsd() {
    m_ext = "psd";
    m_desc = "Adobe Photoshop Image";
    m_maxSize = 2147483648ull;
    m_signatures.push_back({0, {kSig, kSig + 6}});
}

bool CFilePsd::CheckHead(CCheckParameter& p) {
    m_imageDataSize = 0;
    m_section = 0;
    p.m_pHead = kSig;
    p.m_headLen = 6;
    if (!MatchSignature(p)) return false;
    ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(0, kHeaderSize)) return false;
    uint16_t channels = Be16(v, 12);
    uint32_t height = Be32(v, 14);
    uint32_t width = Be32(v, 18);
    uint16_t depth = Be16(v, 22);
    if (channels < 1 || channels > 56) return false;
    if (height < 1 || height > kMaxDimension || width < 1 || width > kMaxDimension) return false;
    if (depth == 0 || (depth != 1 && (depth & 0xFF) % 8 != 0)) return false;
    // Three channels of 100 by 200 pixels at 8 bits give 60000 bytes. The cast comes first so that
    // the whole product is 64-bit.
    m_imageDataSize = uint64_t(channels) * height * width * depth / 8;
    p.m_calcSize = kHeaderSize;
    m_bStructure = true;
    m_bLoop = true;
    return true;
}

int CFilePsd::LoopDataCheck(CCheckParameter& p) {
    const uint8_t* data = nullptr;
    uint64_t len = 0, file_off = 0;
    if (!CurrentWindow(p, data, len, file_off)) return kCheckGiveUp;
    p.m_nextOffset = file_off + len;
    // m_section and m_calcSize persist between calls, so a length field not yet in view is retried
    // with the next window.
    while (m_section < kSections) {
        if (p.m_calcSize + 4 > p.m_nextOffset) return kCheckContinue;
        uint8_t field[4];
        if (!CopyFileBytes(p, p.m_calcSize, field, 4)) return kCheckGiveUp;
        // Skips the 4-byte length and the contents it counts: a length of 100 at offset 26 leads
        // to 130.
        p.m_calcSize += 4 + uint64_t(Be32(ByteView(field, 4), 0));
        ++m_section;
        if (p.m_calcSize > m_maxSize) return kCheckGiveUp;
    }
    p.m_calcSize += kCompressionField;
    if (p.m_calcSize > m_maxSize) return kCheckGiveUp;
    SetFileSize(p, p.m_calcSize + m_imageDataSize);
    return kCheckComplete;
}

}  // namespace kestrel
