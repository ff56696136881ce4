#include "filetypes/checkers/media_flv.h"

#include "base/bytes.h"
#include "filetypes/check_reader.h"
#include "filetypes/checkers/image_bytes.h"

namespace kestrel {

namespace {
const uint8_t kSig[4] = {'F', 'L', 'V', 0x01};
constexpr uint8_t kKnownFlags = 0x01 | 0x04;  // video, audio
constexpr uint32_t kMinHeaderSize = 9;
constexpr uint64_t kSizeField = 4;   // previous-tag size before every tag
constexpr uint64_t kTagHeader = 11;  // type, data size, time stamp, stream id
constexpr uint64_t kStep = kSizeField + kTagHeader;
constexpr uint8_t kMaxTagType = 64;

uint32_t Be24(const uint8_t* b) { return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2]; }
}  // namespace

CFileFlv::CFileFlv() {
    m_ext = "flv";
    m_desc = "Macromedia";
    m_maxSize = 209715200;
    m_signatures.push_back({0, {kSig, kSig + 4}});
}

bool CFileFlv::CheckHead(CCheckParameter& p) {
    m_prevDataSize = kNoTag;
    p.m_pHead = kSig;
    p.m_headLen = 4;
    if (!MatchSignature(p)) return false;
    // The sector is this checker's either way; only a sound header leads to a walk and a file.
    ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(0, kMinHeaderSize)) return true;
    const uint32_t header_size = Be32(v, 5);
    if ((v.U8(4) & ~kKnownFlags) != 0 || header_size < kMinHeaderSize) return true;
    p.m_calcSize = header_size;
    m_bStructure = true;
    m_bLoop = true;
    return true;
}

int CFileFlv::LoopDataCheck(CCheckParameter& p) {
    const uint8_t* data = nullptr;
    uint64_t len = 0, off = 0;
    if (!CurrentWindow(p, data, len, off)) return kCheckGiveUp;
    const uint64_t seen = off + len;
    p.m_nextOffset = seen;
    uint64_t& pos = p.m_calcSize;
    auto end_at = [&](uint64_t size) {
        pos = size;
        return SetFileSize(p, size) ? kCheckComplete : kCheckGiveUp;
    };
    for (;;) {
        if (pos > m_maxSize) return kCheckGiveUp;  // no file can come of it
        if (pos + kStep > seen) break;
        uint8_t h[kStep];
        if (!CopyFileBytes(p, pos, h, sizeof h)) return end_at(pos);  // unreadable: the file ends
        const uint32_t prev = Be32(ByteView(h, sizeof h), 0);
        // The size before the first tag is 0; after that each repeats the previous tag's length.
        const bool first_zero = m_prevDataSize == kNoTag && prev == 0 && off == 0 && pos < p.m_pReader->m_windowLen / 2;
        if (!first_zero && (m_prevDataSize == kNoTag || prev != m_prevDataSize + kTagHeader)) return end_at(pos);
        const uint32_t data_size = Be24(h + 5);
        if (h[4] >= kMaxTagType || data_size == 0 || h[12] || h[13] || h[14]) return end_at(pos + kSizeField);
        m_prevDataSize = data_size;
        pos += kStep + data_size;
    }
    if (!p.m_pReader->AtEnd()) return kCheckContinue;
    // At the area's end: the file ends after the last tag's size when that is there and right.
    uint8_t s[kSizeField];
    if (m_prevDataSize != kNoTag && CopyFileBytes(p, pos, s, sizeof s) &&
        Be32(ByteView(s, sizeof s), 0) == m_prevDataSize + kTagHeader)
        return end_at(pos + kSizeField);
    return end_at(pos);
}

}  // namespace kestrel
