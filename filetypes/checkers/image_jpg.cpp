#include "filetypes/checkers/image_jpg.h"

#include <algorithm>
#include <cstring>

#include "filetypes/check_reader.h"
#include "filetypes/checkers/image_bytes.h"

namespace kestrel {

namespace {
const uint8_t kSig[3] = {0xFF, 0xD8, 0xFF};

constexpr uint8_t kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kTem = 0x01;
constexpr uint8_t kApp2 = 0xE2;
const uint8_t kMpfTag[4] = {'M', 'P', 'F', 0};
constexpr uint16_t kMpEntryTag = 0xB002;  // the MP index's table of pictures
constexpr uint32_t kMpEntrySize = 16;     // attributes, size, offset, two dependent entries

bool IsRestart(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }
bool IsFrame(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
// Markers followed by a length: frames, tables, restart interval, line count, APPn, comments and the
// extension range. Reserved codes below 0xC0 never occur in a picture.
bool HasLength(uint8_t m) { return (m >= 0xC0 && m <= 0xFE && m != kSoi && m != kEoi && !IsRestart(m)); }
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
    m_pos = 2;  // past the start-of-image marker
    m_inScan = m_sawFrame = false;
    m_scanEnd = m_mpfEnd = 0;
    m_mpfCount = 0;
    m_bLoop = true;
    return true;
}

int CFileJpg::Broken(CCheckParameter& p) {
    if (m_scanEnd == 0) return kCheckGiveUp;
    return SetFileSize(p, m_scanEnd) ? kCheckComplete : kCheckGiveUp;
}

int CFileJpg::LoopDataCheck(CCheckParameter& p) {
    const uint8_t* data = nullptr;
    uint64_t len = 0, file_off = 0;
    if (!CurrentWindow(p, data, len, file_off)) return kCheckGiveUp;
    const uint64_t window_end = file_off + len;
    for (;;) {
        if (m_inScan) {
            // Scan data: a 0xFF is stuffing (FF 00), a restart marker, fill (FF FF) or the next marker.
            if (m_pos < file_off) {
                uint8_t b[2];
                Fetch f = FetchFileBytes(p, data, len, file_off, m_pos, b, 2);
                if (f == Fetch::kLost) return Broken(p);
                if (f == Fetch::kLater) return kCheckContinue;
                if (b[0] != 0xFF) {
                    ++m_pos;
                    continue;
                }
                if (b[1] == 0x00 || IsRestart(b[1])) {
                    m_pos += 2;
                    continue;
                }
                if (b[1] == 0xFF) {
                    ++m_pos;
                    continue;
                }
                m_inScan = false;
                m_scanEnd = m_pos;
                continue;
            }
            if (m_pos >= window_end) return kCheckContinue;  // the scan data begins in a later window
            const uint8_t* at = data + (m_pos - file_off);
            const void* ff = std::memchr(at, 0xFF, size_t(window_end - m_pos));
            if (!ff) {
                m_pos = window_end;
                return kCheckContinue;
            }
            m_pos = file_off + uint64_t(static_cast<const uint8_t*>(ff) - data);
            if (m_pos + 1 >= window_end) return kCheckContinue;  // the next byte comes with the next window
            const uint8_t next = data[m_pos + 1 - file_off];
            if (next == 0x00 || IsRestart(next))
                m_pos += 2;
            else if (next == 0xFF)
                m_pos += 1;
            else {
                m_inScan = false;
                m_scanEnd = m_pos;
            }
            continue;
        }
        if (m_pos > m_maxSize) return Broken(p);
        uint8_t h[4];
        Fetch f = FetchFileBytes(p, data, len, file_off, m_pos, h, 2);
        if (f == Fetch::kLost) return Broken(p);
        if (f == Fetch::kLater) return kCheckContinue;
        if (h[0] != 0xFF) return Broken(p);
        const uint8_t m = h[1];
        if (m == 0xFF) {  // fill byte before a marker
            ++m_pos;
            continue;
        }
        if (m == kEoi) {
            if (m_scanEnd == 0) return kCheckGiveUp;  // no picture data at all
            return SetFileSize(p, m_pos + 2) ? kCheckComplete : kCheckGiveUp;
        }
        if (IsRestart(m) || m == kTem) {
            m_pos += 2;
            continue;
        }
        if (!HasLength(m)) return Broken(p);
        f = FetchFileBytes(p, data, len, file_off, m_pos, h, 4);
        if (f == Fetch::kLost) return Broken(p);
        if (f == Fetch::kLater) return kCheckContinue;
        const uint32_t length = uint32_t(h[2]) << 8 | h[3];
        if (length < 2) return Broken(p);
        if (IsFrame(m)) m_sawFrame = true;
        if (m == kSos && !m_sawFrame) return Broken(p);
        if (m == kApp2 && m_pos >= file_off && m_pos + 2 + length <= window_end)
            ReadMpfIndex(data + (m_pos + 4 - file_off), length - 2, m_pos + 4);
        m_pos += 2 + uint64_t(length);
        if (m == kSos) {
            m_inScan = true;
            m_scanEnd = m_pos;  // a scan with no data yet still counts as begun
        }
    }
}

// The MP index of an APP2 "MPF" segment: the pictures it places after this one (offsets count from
// the segment's TIFF header). Anything out of place leaves the file at its own end of image.
void CFileJpg::ReadMpfIndex(const uint8_t* segment, uint32_t length, uint64_t segment_at) {
    ByteView s(segment, length);
    if (!s.Has(0, 8) || std::memcmp(segment, kMpfTag, 4) != 0) return;
    const ByteView tiff = s.From(4);
    const uint64_t base = segment_at + 4;
    static const uint8_t kLittle[4] = {'I', 'I', '*', 0}, kBig[4] = {'M', 'M', 0, '*'};
    OrderedView v{tiff, false};
    if (!tiff.Has(0, 8)) return;
    if (std::memcmp(tiff.data(), kBig, 4) == 0)
        v.big = true;
    else if (std::memcmp(tiff.data(), kLittle, 4) != 0)
        return;
    const uint32_t ifd = v.U32(4);
    if (!tiff.Has(ifd, 2)) return;
    const uint16_t count = v.U16(ifd);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = size_t(ifd) + 2 + size_t(i) * 12;
        if (!tiff.Has(e, 12)) return;
        if (v.U16(e) != kMpEntryTag) continue;
        const uint32_t bytes = v.U32(e + 4), table = v.U32(e + 8);
        if (bytes % kMpEntrySize != 0 || !tiff.Has(table, bytes)) return;
        for (uint32_t k = 0; k < bytes / kMpEntrySize; ++k) {
            const size_t at = table + size_t(k) * kMpEntrySize;
            const uint64_t size = v.U32(at + 4), offset = v.U32(at + 8);
            if (offset == 0 || size == 0) continue;  // the first picture: this one
            if (m_mpfCount == kMpfChecks) return;
            m_mpfStarts[m_mpfCount++] = base + offset;
            m_mpfEnd = std::max(m_mpfEnd, base + offset + size);
        }
        return;
    }
}

bool CFileJpg::FinalCheck(CCheckParameter& p) {
    CFileItemData* item = p.m_pItem;
    CCheckReader* r = p.m_pReader;
    if (!item || !r || m_mpfEnd <= uint64_t(item->file_size) || m_mpfEnd > m_maxSize) return true;
    // The further pictures are taken in only when each begins where the index says.
    for (int i = 0; i < m_mpfCount; ++i) {
        uint8_t head[3];
        r->m_cursor = int64_t(m_mpfStarts[i]);
        if (m_mpfStarts[i] < uint64_t(item->file_size) || r->ReadAt(head, 3) != 3 || std::memcmp(head, kSig, 3) != 0)
            return true;
    }
    SetFileSize(p, m_mpfEnd);
    return true;
}

}  // namespace kestrel
