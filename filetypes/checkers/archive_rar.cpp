#include "filetypes/checkers/archive_rar.h"

#include <zlib.h>

#include "filetypes/check_data.h"
#include "filetypes/check_reader.h"
#include "filetypes/checkers/walk_reader.h"

namespace kestrel {

namespace {
const uint8_t kSig[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
const uint8_t kSig5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
// The end-of-archive block as RAR writes it: CRC 3DC4, type 7B, flags 4000, size 7.
const uint8_t kEndBlock[7] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};

// RAR 5 blocks: CRC32 (4 bytes) of what follows it up to the end of the header, the header size as
// a variable-length integer of at most 3 bytes, then the header: type, flags, extra-area size (flag
// 0x0001), data-area size (flag 0x0002), ...; the data area follows the header.
constexpr uint32_t kMaxSizeBytes = 3;
constexpr uint64_t kHeaderFlagExtra = 0x0001, kHeaderFlagData = 0x0002;
constexpr uint64_t kTypeMain = 1, kTypeEncryption = 4, kTypeEnd = 5;

// A variable-length integer (7 bits a byte, low bits first) at data[*at], at most 10 bytes, within n.
bool ReadVint(const uint8_t* data, size_t n, size_t* at, uint64_t* value) {
    uint64_t v = 0;
    for (unsigned shift = 0; *at < n && shift < 70; shift += 7) {
        const uint8_t b = data[(*at)++];
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}
}  // namespace

CFileRar::CFileRar() {
    m_ext = "rar";
    m_desc = "Rar archive";
    m_maxSize = 2199023255551ull;
    m_signatures.push_back({0, {kSig, kSig + 7}});
    m_signatures.push_back({0, {kSig5, kSig5 + 8}});
}

bool CFileRar::CheckHead(CCheckParameter& p) {
    p.m_pHead = kSig5;
    p.m_headLen = 8;
    m_rar5 = MatchSignature(p);
    m_bStructure = m_rar5;
    if (m_rar5) return true;
    p.m_pHead = kSig;
    p.m_headLen = 7;
    // The footer alone decides the size: the data check runs because GetFooter publishes one.
    return MatchSignature(p);
}

bool CFileRar::GetFooter(CCheckParameter& p) {
    if (m_rar5) return false;  // a RAR 5 archive has no fixed end block: the walk sizes it
    p.m_pFoot = kEndBlock;
    p.m_footLen = 7;
    return true;
}

// Walks the RAR 5 blocks from the signature to the end-of-archive header; that header's end is the
// archive's size. A header whose CRC does not match, an unknown block type, a data area beyond the
// area, or headers encrypted with the archive (their sizes cannot be read) yield no file.
bool CFileRar::CheckStructure(CCheckParameter& p) {
    CCheckReader* r = p.m_pReader;
    if (!m_rar5 || !r || !p.m_pItem) return false;
    WalkReader in(*r);
    const uint64_t limit = in.limit();
    uint64_t pos = sizeof kSig5;
    for (bool first = true;; first = false) {
        if (p.m_pCallBack) {
            p.m_pCallBack->WaitIfPaused();
            if (p.m_pCallBack->IsStopped()) return false;
        }
        if (DataCheckBudgetSpent(*this)) return false;
        uint8_t head[4 + kMaxSizeBytes];
        uint32_t have = 4;
        if (!in.Read(pos, head, 4)) return false;
        // The header size: read byte by byte, so a small last block at the area's end still counts.
        uint64_t header_size = 0;
        for (;;) {
            if (have == sizeof head || !in.Read(pos + have, head + have, 1)) return false;
            if (!(head[have++] & 0x80)) break;
        }
        size_t at = 4;
        if (!ReadVint(head, have, &at, &header_size) || header_size == 0 || header_size >= (1u << (7 * kMaxSizeBytes)))
            return false;
        m_header.resize(size_t(header_size));
        if (!in.Read(pos + have, m_header.data(), uint32_t(header_size))) return false;
        uLong crc = crc32(0L, head + 4, uInt(have - 4));
        crc = crc32(crc, m_header.data(), uInt(header_size));
        const uint32_t stored =
            uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
        if (uint32_t(crc) != stored) return false;

        uint64_t type = 0, flags = 0, extra_size = 0, data_size = 0;
        size_t h = 0;
        const size_t n = m_header.size();
        if (!ReadVint(m_header.data(), n, &h, &type) || !ReadVint(m_header.data(), n, &h, &flags)) return false;
        if ((flags & kHeaderFlagExtra) && !ReadVint(m_header.data(), n, &h, &extra_size)) return false;
        if ((flags & kHeaderFlagData) && !ReadVint(m_header.data(), n, &h, &data_size)) return false;
        if (type < kTypeMain || type > kTypeEnd || extra_size > n) return false;
        // The archive opens with its main header (or the encryption header of encrypted headers,
        // after which nothing can be walked).
        if (first && type != kTypeMain) return false;
        if (!first && type == kTypeMain) return false;
        if (!Advance(pos, have + header_size, limit)) return false;
        if (type == kTypeEnd) return SetFileSize(p, pos);
        if (type == kTypeEncryption || !Advance(pos, data_size, limit)) return false;
    }
}

}  // namespace kestrel
