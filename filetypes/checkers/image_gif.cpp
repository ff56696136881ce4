/*
 * Finds where a GIF ends by stepping through its blocks as windows of data arrive. CheckHead
 * matches either signature, puts m_pos on the first block and clears the walk's state.
 * LoopDataCheck then resumes from m_pos on each call, switching between block headers and
 * sub-block chains. When bytes are still to come it returns kCheckContinue with m_pos unmoved, so
 * the same item is parsed again in the next window.
 */
#include "filetypes/checkers/image_gif.h"

#include "base/bytes.h"

namespace kestrel {

namespace {
const uint8_t kSig87[6] = {'G', 'I', 'F', '8', '7', 'a'};
const uint8_t kSig89[6] = {'G', 'I', 'F', '8', '9', 'a'};
constexpr size_t kScreenDescriptorEnd = 13;
constexpr uint8_t kExtension = 0x21, kImage = 0x2C, kTrailer = 0x3B;
constexpr uint64_t kImageDescriptor = 10;  // separator, position, size, packed fields
constexpr uint8_t kMaxCodeSize = 12;       // LZW codes are at most 12 bits

// Bit 7 says a table is present and the low three bits give its size: 0x87 gives 3 * 256 = 768
// bytes, 0x80 gives 6, and 0x07 gives none.
uint64_t ColourTableBytes(uint8_t packed) { return (packed & 0x80) ? 3 * (uint64_t(1) << ((packed & 7) + 1)) : 0; }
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
    const uint64_t first_block = kScreenDescriptorEnd + ColourTableBytes(v.U8(10));
    // The first block is an extension ("!") or an image (","), checked here when the sector shows it.
    if (v.Has(first_block, 1)) {
        uint8_t b = v.U8(first_block);
        if (b != kExtension && b != kImage) return false;
    }
    m_pos = first_block;
    // These members outlive a single candidate. A leftover m_imageEnd would let Broken accept a
    // file that has no picture.
    m_inSubBlocks = m_imageChain = false;
    m_imageEnd = 0;
    m_bLoop = true;
    return true;
}

int CFileGif::Broken(CCheckParameter& p) {
    if (m_imageEnd == 0) return kCheckGiveUp;
    return SetFileSize(p, m_imageEnd) ? kCheckComplete : kCheckGiveUp;
}

int CFileGif::LoopDataCheck(CCheckParameter& p) {
    const uint8_t* data = nullptr;
    uint64_t len = 0, file_off = 0;
    if (!CurrentWindow(p, data, len, file_off)) return kCheckGiveUp;
    const uint64_t window_end = file_off + len;
    for (;;) {
        if (m_pos > m_maxSize) return Broken(p);
        if (m_inSubBlocks) {
            // Sizes inside the window are read straight from it: a picture is mostly sub-blocks.
            uint8_t size = 1;
            while (size != 0) {
                // The next size byte has not arrived. m_inSubBlocks stays set, so the next call
                // resumes inside this chain.
                if (m_pos >= window_end) return kCheckContinue;
                if (m_pos >= file_off) {
                    size = data[m_pos - file_off];
                } else if (FetchFileBytes(p, data, len, file_off, m_pos, &size, 1) != Fetch::kHere) {
                    return Broken(p);  // a gap in what was read
                }
                // A size of 5 at offset 100 leads to 106. The closing size of 0 still moves one
                // byte, which leaves m_pos on the next block.
                m_pos += 1 + uint64_t(size);
            }
            m_inSubBlocks = false;
            // An extension's chain does not move the cut point, so a later break drops extensions
            // that follow the last image.
            if (m_imageChain) m_imageEnd = m_pos;
            continue;
        }
        uint8_t h[kImageDescriptor + 1];
        // One byte is requested first because the trailer may be the file's last byte.
        Fetch f = FetchFileBytes(p, data, len, file_off, m_pos, h, 1);
        if (f == Fetch::kLost) return Broken(p);
        if (f == Fetch::kLater) return kCheckContinue;
        if (h[0] == kTrailer) {
            if (m_imageEnd == 0) return kCheckGiveUp;  // a file with no picture
            return SetFileSize(p, m_pos + 1) ? kCheckComplete : kCheckGiveUp;
        }
        if (h[0] == kExtension) {
            f = FetchFileBytes(p, data, len, file_off, m_pos, h, 2);
            if (f == Fetch::kLost) return Broken(p);
            if (f == Fetch::kLater) return kCheckContinue;
            m_pos += 2;  // introducer and label
            m_inSubBlocks = true;
            m_imageChain = false;
            continue;
        }
        if (h[0] != kImage) return Broken(p);
        // Descriptor, local colour table, LZW code size, then the data's sub-blocks.
        f = FetchFileBytes(p, data, len, file_off, m_pos, h, kImageDescriptor);
        if (f == Fetch::kLost) return Broken(p);
        if (f == Fetch::kLater) return kCheckContinue;
        // Without a local colour table, an image at 800 has its code size at 810 and its first
        // sub-block at 811.
        const uint64_t code_size_at = m_pos + kImageDescriptor + ColourTableBytes(h[9]);
        uint8_t code_size = 0;
        f = FetchFileBytes(p, data, len, file_off, code_size_at, &code_size, 1);
        if (f == Fetch::kLost) return Broken(p);
        if (f == Fetch::kLater) return kCheckContinue;
        if (code_size == 0 || code_size > kMaxCodeSize) return Broken(p);
        // m_pos moves only once the code size is known; a wait before this point reads the
        // descriptor again.
        m_pos = code_size_at + 1;
        m_inSubBlocks = true;
        m_imageChain = true;
    }
}

}  // namespace kestrel
