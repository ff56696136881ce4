/*
 * Tells PNG, MNG and JNG apart by signature and follows their chunks to the closing one. CheckHead
 * sets m_calcSize to 8, the first chunk's offset, and LoopDataCheck advances it from chunk to
 * chunk across windows. For a PNG, FinalCheck walks the chain again through the reader, then
 * either sets the item's size or clears it and rejects the file.
 */
#include "filetypes/checkers/image_png.h"

#include <cstring>
#include <vector>

#include "filetypes/check_reader.h"
#include "filetypes/checkers/image_bytes.h"

namespace kestrel {

namespace {
const uint8_t kPngSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const uint8_t kMngSig[8] = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const uint8_t kJngSig[8] = {0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// A chunk with 13 bytes of data therefore takes 25 bytes in the file.
constexpr uint64_t kChunkOverhead = 12;  // length, type, CRC
constexpr uint32_t kFinalBlock = 65536;  // the final re-walk reads the file in blocks this large

bool TypeIsLetters(const uint8_t* t) {
    return IsAsciiLetter(t[0]) && IsAsciiLetter(t[1]) && IsAsciiLetter(t[2]) && IsAsciiLetter(t[3]);
}
}  // namespace

CFilePng::CFilePng() {
    m_ext = "png";
    m_desc = "Portable/JPEG/Multiple-Image Network Graphics";
    m_maxSize = 1073741824;
    for (const uint8_t* s : {kPngSig, kMngSig, kJngSig}) m_signatures.push_back({0, {s, s + 8}});
}

bool CFilePng::CheckHead(CCheckParameter& p) {
    m_pngMode = m_mngMode = false;
    static const uint8_t* const kSigs[3] = {kPngSig, kMngSig, kJngSig};
    static const char* const kExts[3] = {"png", "mng", "jng"};
    int kind = -1;
    for (int k = 0; k < 3 && kind < 0; ++k) {
        p.m_pHead = kSigs[k];
        p.m_headLen = 8;
        if (MatchSignature(p)) kind = k;
    }
    if (kind < 0) return false;
    ByteView v(p.m_pData, p.m_dataLen);
    // Bytes 8 to 11 hold the first chunk's length and 12 to 15 its type, so a signature with no
    // plausible chunk after it is refused.
    if (!v.Has(12, 4) || !TypeIsLetters(v.data() + 12)) return false;
    p.m_pItem->extension = kExts[kind];
    p.m_calcSize = 8;
    m_bStructure = true;
    m_bLoop = true;
    m_pngMode = kind == 0;
    m_mngMode = kind == 1;
    return true;
}

int CFilePng::LoopDataCheck(CCheckParameter& p) {
    const uint8_t* data = nullptr;
    uint64_t len = 0, file_off = 0;
    if (!CurrentWindow(p, data, len, file_off)) return kCheckGiveUp;
    p.m_nextOffset = file_off + len;  // bytes of the file seen so far
    const char* closing = m_mngMode ? "MEND" : "IEND";
    // Only the 8-byte header has to be in view. Chunk data is skipped unread, so m_calcSize may
    // point far past this window and wait there for later ones.
    while (p.m_calcSize + 8 <= p.m_nextOffset) {
        uint8_t h[8];
        // A header that began in the previous window comes from the tail the reader kept.
        if (!CopyFileBytes(p, p.m_calcSize, h, 8)) return kCheckGiveUp;
        uint64_t length = Be32(ByteView(h, 8), 0);
        // The closing chunk's own length is added as well, so the size runs through its CRC.
        if (std::memcmp(h + 4, closing, 4) == 0) {
            p.m_calcSize += length + kChunkOverhead;
            SetFileSize(p, p.m_calcSize);
            return kCheckComplete;
        }
        if (!TypeIsLetters(h + 4)) return kCheckGiveUp;
        p.m_calcSize += length + kChunkOverhead;
        if (p.m_calcSize > m_maxSize) return kCheckGiveUp;
    }
    return kCheckContinue;
}

bool CFilePng::FinalCheck(CCheckParameter& p) {
    if (!m_pngMode) return true;
    CFileItemData* item = p.m_pItem;
    CCheckReader* r = p.m_pReader;
    if (!item || !r) return false;
    // The item must hold at least the chain the loop measured; a smaller size is cleared and the
    // file refused.
    if (uint64_t(item->file_size) < p.m_calcSize) {
        item->file_size = 0;
        return false;
    }
    // Re-walk the chain from the file start in large blocks, so a file of many tiny chunks costs
    // one read per block rather than one per chunk.
    r->BeginCursor(item->file_pos, m_maxSize);
    std::vector<uint8_t> block(kFinalBlock);
    uint64_t block_start = 0, block_len = 0;
    uint64_t pos = 8;
    while (pos <= p.m_calcSize) {
        // The block is refilled when the next header is not wholly inside it, and the new block
        // starts at that header. The first pass always reads, since block_len is 0.
        if (pos < block_start || pos + 8 > block_start + block_len) {
            // A stop request leaves through the rejecting path below, with the size cleared.
            if (p.m_pCallBack && p.m_pCallBack->IsStopped()) break;
            r->m_cursor = int64_t(pos);
            block_start = pos;
            block_len = r->ReadAt(block.data(), kFinalBlock);
            if (block_len < 8) break;
        }
        ByteView h(block.data() + (pos - block_start), 8);
        uint64_t end = pos + uint64_t(Be32(h, 0)) + kChunkOverhead;
        if (h.Equals(4, "IEND")) {
            item->file_size = int64_t(end);
            return true;
        }
        pos = end;
    }
    // Reached after a stop, a short read, or a chain that passes m_calcSize without an IEND.
    item->file_size = 0;
    return false;
}

}  // namespace kestrel
