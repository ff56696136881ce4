#include "filetypes/checkers/media_mp3.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "filetypes/check_reader.h"

namespace kestrel {

namespace {
const uint8_t kId3Sig[3] = {'I', 'D', '3'};
const uint8_t kFrameSigFB[2] = {0xFF, 0xFB};  // MPEG-1 layer III without CRC
const uint8_t kFrameSigF3[2] = {0xFF, 0xF3};  // MPEG-2 layer III without CRC

constexpr uint64_t kId3HeaderSize = 10;
constexpr uint64_t kId3FooterSize = 10;
constexpr uint8_t kId3FooterFlag = 0x10;
// The header check follows frames that begin within this many bytes of the candidate.
constexpr uint64_t kHeadFrameReach = 1024;
// The walk looks at an element only when this many bytes from its start have been read.
constexpr uint64_t kWalkMargin = 16;

constexpr uint64_t kId3v1Size = 128;
constexpr uint64_t kApeFooterSize = 32;  // the tag size field leaves out the 32-byte header
// Lyrics3: version 2 ends with "LYRICS200" after its size field, version 1 with "LYRICSEND" within
// 5,100 bytes of "LYRICSBEGIN".
constexpr uint64_t kLyrics2Reach = 4096;
constexpr uint64_t kLyrics1Reach = 5100;
constexpr uint64_t kLyricsEndLen = 9;
constexpr uint64_t kLyricsNeed = kLyrics1Reach + kLyricsEndLen - 1;

// One music program's trailer block: an optional 256-byte header marked "18273645", a picture
// record, another marker, then a fixed-layout area closed by its maker's name or an ID3v1 tag.
const char kTrailerMark[] = "18273645";
constexpr uint64_t kTrailerHeader = 256;
constexpr uint64_t kTrailerMarkRecord = 14;  // four zeros, the mark, two zeros
constexpr uint64_t kTrailerGap = 280;
constexpr uint64_t kTrailerCloseOffsets[] = {7868, 7936, 8004, 8132};
const char kBrava[] = "Brava Software Inc.";
constexpr uint64_t kBravaLen = sizeof(kBrava) - 1;
constexpr uint64_t kBravaTail = 48;

constexpr size_t kScratchMax = 8192;  // largest element read again from the disk (a Lyrics3 tag)

// Bit rates in kbit/s by [version][layer][index]; version 1 is reserved, layer 0 is reserved.
const uint16_t kBitRate[4][4][16] = {
    // MPEG-2.5
    {{0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0}},
    {{0}, {0}, {0}, {0}},
    // MPEG-2
    {{0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0}},
    // MPEG-1
    {{0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0}},
};
const uint32_t kSampleRate[4][4] = {
    {11025, 12000, 8000, 0},  // MPEG-2.5
    {0, 0, 0, 0},
    {22050, 24000, 16000, 0},  // MPEG-2
    {44100, 48000, 32000, 0},  // MPEG-1
};

bool StartsWith(const uint8_t* b, const char* text) { return std::memcmp(b, text, std::strlen(text)) == 0; }

const uint8_t* Find(const uint8_t* b, uint64_t n, uint64_t reach, const char* text, size_t len) {
    for (uint64_t i = 0; i < reach && i + len <= n; ++i)
        if (std::memcmp(b + i, text, len) == 0) return b + i;
    return nullptr;
}
}  // namespace

CFileMp3::CFileMp3() {
    m_ext = "mp3";
    m_desc = "MP3 audio (MPEG ADTS, layer III, v1)";
    m_maxSize = 104857600;
    m_signatures.push_back({0, {kId3Sig, kId3Sig + 3}});
    m_signatures.push_back({0, {kFrameSigFB, kFrameSigFB + 2}});
    m_signatures.push_back({0, {kFrameSigF3, kFrameSigF3 + 2}});
}

uint32_t CFileMp3::FrameLength(const uint8_t* h) {
    const unsigned v = (h[1] >> 3) & 3, l = (h[1] >> 1) & 3, pad = (h[2] >> 1) & 1;
    const uint32_t r = kBitRate[v][l][h[2] >> 4];
    const uint32_t s = kSampleRate[v][(h[2] >> 2) & 3];
    if (r == 0 || s == 0 || l == 3) return 0;
    if (l == 1 && v != 3) return 72000 * r / s + pad;  // layer III of MPEG-2 and 2.5: half the samples
    return 144000 * r / s + pad;
}

bool CFileMp3::CheckHead(CCheckParameter& p) {
    m_frameMode = false;
    p.m_pHead = kId3Sig;
    p.m_headLen = 3;
    if (MatchSignature(p)) {
        ByteView v(p.m_pData, p.m_dataLen);
        if (!v.Has(0, kId3HeaderSize)) return false;
        const uint8_t version = v.U8(3);
        if (version < 2 || version > 4 || v.U8(4) != 0) return false;
        uint64_t size = 0;
        for (size_t i = 6; i < 10; ++i) size = (size << 7) | (v.U8(i) & 0x7F);
        size += kId3HeaderSize;
        if (version == 4 && (v.U8(5) & kId3FooterFlag)) size += kId3FooterSize;
        p.m_calcSize = size;  // audio frames may begin here
        p.m_bSkipFile = true;
        m_bStructure = true;
        m_bLoop = true;
        return true;
    }

    p.m_pHead = kFrameSigFB;
    p.m_headLen = 2;
    if (!MatchSignature(p)) {
        p.m_pHead = kFrameSigF3;
        if (!MatchSignature(p)) return false;
    }
    const uint8_t b1 = p.m_pData[1] & 0xFE;
    if (b1 != 0xE2 && b1 != 0xF2 && b1 != 0xFA) return false;
    const uint64_t reach = std::min<uint64_t>(kHeadFrameReach, p.m_dataLen);
    uint64_t pos = 0;
    int frames = 0;
    while (pos < reach && pos + 4 <= p.m_dataLen) {
        const uint8_t* h = p.m_pData + pos;
        if (h[0] != 0xFF || h[1] < 0xE0) break;  // no frame sync
        const uint32_t n = FrameLength(h);
        if (n == 0) break;
        pos += n;
        ++frames;
    }
    if (frames < 2) return false;
    p.m_calcSize = pos;
    m_frameMode = true;
    p.m_bForceData = true;
    p.m_bSkipFile = true;
    m_bStructure = true;
    m_bLoop = true;
    return true;
}

const uint8_t* CFileMp3::Bytes(CCheckParameter& p, uint64_t at, size_t n, uint64_t seen) {
    if (at > seen || n > seen - at) return nullptr;
    const uint8_t* data = nullptr;
    uint64_t len = 0, off = 0;
    if (!CurrentWindow(p, data, len, off)) return nullptr;
    if (at >= off && at - off + n <= len) return data + (at - off);
    if (n > kScratchMax) return nullptr;
    m_scratch.resize(n);
    if (CopyFileBytes(p, at, m_scratch.data(), n)) return m_scratch.data();
    // A long element that began in an earlier window: read it again.
    CCheckReader* r = p.m_pReader;
    r->BeginCursor(p.m_pItem->file_pos, m_maxSize);
    r->m_cursor = int64_t(at);
    if (r->ReadAt(m_scratch.data(), uint32_t(n)) != n) return nullptr;
    return m_scratch.data();
}

CFileMp3::Step CFileMp3::LyricsTag(CCheckParameter& p, uint64_t seen, bool last) {
    const uint64_t pos = p.m_calcSize;
    const uint64_t avail = seen - pos;
    if (avail < kLyricsNeed && !last) return Step::kWait;
    const uint64_t n = std::min(avail, kLyricsNeed);
    const uint8_t* b = Bytes(p, pos, size_t(n), seen);
    if (!b) return Step::kEnd;
    const uint8_t* end = Find(b, n, kLyrics2Reach, "LYRICS200", kLyricsEndLen);
    if (!end) end = Find(b, n, kLyrics1Reach, "LYRICSEND", kLyricsEndLen);
    if (!end) return Step::kEnd;
    p.m_calcSize = pos + uint64_t(end - b) + kLyricsEndLen;
    return Step::kAdvanced;
}

CFileMp3::Step CFileMp3::TrailerBlock(CCheckParameter& p, uint64_t seen, bool last) {
    const uint64_t pos = p.m_calcSize;
    const uint8_t* h = Bytes(p, pos, 10, seen);
    if (!h) return Step::kEnd;
    uint64_t c = 0;
    if (StartsWith(h, kTrailerMark) && h[8] == 0 && h[9] == 0)
        c = kTrailerHeader;
    else if (!StartsWith(h, "    ") && !StartsWith(h, "jpg ") && !StartsWith(h, "bmp "))
        return Step::kEnd;

    // The whole block must fit in one window; it is examined once all of it has been read.
    const uint64_t reach = p.m_pReader->m_windowLen;
    const uint64_t farthest = kTrailerCloseOffsets[3] + kBravaLen;
    if (c + 8 > reach) return Step::kEnd;
    if (pos + c + 8 > seen) return last ? Step::kEnd : Step::kWait;
    const uint8_t* f = Bytes(p, pos + c + 4, 4, seen);
    if (!f) return Step::kEnd;
    uint64_t e = uint64_t(ByteView(f, 4).U32(0)) + c + 8;
    if (e + kTrailerGap + farthest > reach) return Step::kEnd;
    if (pos + e + kTrailerGap + farthest > seen && !last) return Step::kWait;

    const uint8_t* m = Bytes(p, pos + e, kTrailerMarkRecord, seen);
    if (!m || m[0] || m[1] || m[2] || m[3] || std::memcmp(m + 4, kTrailerMark, 8) != 0 || m[12] || m[13])
        return Step::kEnd;
    e += kTrailerGap;
    for (uint64_t g : kTrailerCloseOffsets) {
        const uint8_t* t = Bytes(p, pos + e + g, kBravaLen, seen);
        if (t && std::memcmp(t, kBrava, kBravaLen) == 0) {
            p.m_calcSize = pos + e + g + kBravaTail;
            return Step::kAdvanced;
        }
        t = Bytes(p, pos + e + g, 3, seen);
        if (t && StartsWith(t, "TAG")) {
            p.m_calcSize = pos + e + g + kId3v1Size;
            return Step::kAdvanced;
        }
    }
    return Step::kEnd;
}

int CFileMp3::LoopDataCheck(CCheckParameter& p) {
    const uint8_t* data = nullptr;
    uint64_t len = 0, off = 0;
    if (!CurrentWindow(p, data, len, off)) return kCheckGiveUp;
    const uint64_t seen = off + len;
    p.m_nextOffset = seen;
    const bool last = p.m_pReader->AtEnd();
    uint64_t& pos = p.m_calcSize;

    if (pos > m_maxSize) return kCheckGiveUp;  // a tag larger than any file this checker keeps
    if (!m_frameMode) {
        // Padding after the tag: the audio begins at the first byte that is not zero.
        while (pos < seen && !m_frameMode) {
            if (pos >= off) {
                const uint8_t* q = data + (pos - off);
                const uint8_t* e = data + len;
                while (q < e && *q == 0) ++q;
                pos = off + uint64_t(q - data);
                m_frameMode = q < e;
            } else {
                const uint8_t* b = Bytes(p, pos, 1, seen);
                if (!b) return kCheckGiveUp;
                if (*b)
                    m_frameMode = true;
                else
                    ++pos;
            }
        }
        if (!m_frameMode) return last ? kCheckGiveUp : kCheckContinue;
    }

    for (;;) {
        if (pos > m_maxSize) return kCheckGiveUp;  // no file can come of it
        if (pos + kWalkMargin > seen) break;
        const uint8_t* h = Bytes(p, pos, kWalkMargin, seen);
        if (!h) return kCheckComplete;  // unreadable: the file ends where its bytes stop
        Step step = Step::kEnd;
        if (h[0] == 0xFF && h[1] > 0xDF) {
            const uint32_t n = FrameLength(h);
            if (n <= 2) return kCheckComplete;
            pos += n;
            continue;
        }
        if (StartsWith(h, "LYRICSBEGIN")) {
            step = LyricsTag(p, seen, last);
        } else if (StartsWith(h, "APETAGEX")) {
            pos += uint64_t(ByteView(h, kWalkMargin).U32(12)) + kApeFooterSize;
            continue;
        } else if (StartsWith(h, "TAG")) {
            pos += kId3v1Size;
            continue;
        } else {
            step = TrailerBlock(p, seen, last);
        }
        if (step == Step::kWait) return kCheckContinue;
        if (step == Step::kEnd) return kCheckComplete;
    }
    // At the area's end the file ends with the last element that was read whole.
    return last ? kCheckComplete : kCheckContinue;
}

bool CFileMp3::FinalCheck(CCheckParameter& p) {
    if (!m_frameMode) return false;
    if (p.m_calcSize <= m_maxSize) SetFileSize(p, p.m_calcSize);
    return true;
}

}  // namespace kestrel
