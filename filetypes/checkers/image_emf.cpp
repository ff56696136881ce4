/*
 * Finds a metafile's end by walking its records. CheckHead validates the header record and leaves
 * the second record's offset in m_calcSize. Each LoopDataCheck call then hops along the size
 * fields within one window, and m_calcSize carries the position to the next call until the end
 * record fixes the size.
 */
#include "filetypes/checkers/image_emf.h"

#include "base/bytes.h"

namespace kestrel {

namespace {
const uint8_t kSig[4] = {' ', 'E', 'M', 'F'};
constexpr uint16_t kSigOffset = 40;
constexpr uint32_t kEmrHeader = 1;
constexpr uint32_t kEmrEof = 14;
constexpr uint32_t kMaxRecordSize = 1048576;
}  // namespace

CFileEmf::CFileEmf() {
    m_ext = "emf";
    m_desc = "Windows Enhanced MetaFile";
    m_maxSize = 104857600;
    m_signatures.push_back({kSigOffset, {kSig, kSig + 4}});
}

bool CFileEmf::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSig;
    p.m_headLen = 4;
    p.m_headOffset = kSigOffset;
    if (!MatchSignature(p)) return false;
    ByteView v(p.m_pData, p.m_dataLen);
    if (!v.Has(0, 60)) return false;
    if (v.U32(0) != kEmrHeader) return false;
    if (v.U32(48) <= 87) return false;  // total bytes: a header and an end record at least
    if (v.U16(58) != 0) return false;   // reserved
    uint32_t header_size = v.U32(4);
    if (header_size <= 51 || header_size % 4 != 0) return false;
    p.m_calcSize = header_size;
    m_bStructure = true;
    m_bLoop = true;
    return true;
}

int CFileEmf::LoopDataCheck(CCheckParameter& p) {
    const uint8_t* data = nullptr;
    uint64_t len = 0, file_off = 0;
    if (!CurrentWindow(p, data, len, file_off)) return kCheckGiveUp;
    p.m_nextOffset = file_off + len;
    // A record's first 8 bytes must lie before the window's end: with the end at 4096, a record at
    // 4090 waits for the next call. Its body may reach further, as it is not read.
    while (p.m_calcSize + 8 <= p.m_nextOffset) {
        uint8_t rec[8];
        if (!CopyFileBytes(p, p.m_calcSize, rec, 8)) return kCheckGiveUp;
        ByteView h(rec, 8);
        uint32_t type = h.U32(0);
        uint32_t size = h.U32(4);
        // Refusing sizes below 8 also keeps the walk moving, since a size of 0 would loop forever.
        if (size < 8 || size % 4 != 0 || size > kMaxRecordSize) return kCheckGiveUp;
        // Added before the type test so that the end record counts in the file size.
        p.m_calcSize += size;
        if (type == kEmrEof) {
            SetFileSize(p, p.m_calcSize);
            return kCheckComplete;
        }
        if (p.m_calcSize > m_maxSize) return kCheckGiveUp;
    }
    return kCheckContinue;
}

}  // namespace kestrel
