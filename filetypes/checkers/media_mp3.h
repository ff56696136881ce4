#pragma once
#include <cstdint>
#include <vector>

#include "filetypes/base_type.h"

namespace kestrel {

// MPEG audio (layers II and III): found from an ID3v2 tag or from two consecutive frames; the
// size comes from a walk over the frames and the trailing tags (APE, Lyrics3, ID3v1 and one music
// program's trailer block) to the first byte that is none of them.
class CFileMp3 : public CBaseType {
public:
    CFileMp3();
    bool CheckHead(CCheckParameter& p) override;
    int LoopDataCheck(CCheckParameter& p) override;
    bool FinalCheck(CCheckParameter& p) override;

    // Length in bytes of the frame whose 4-byte header is at h (h[0] == 0xFF), or 0 when the
    // header is invalid (free or bad bit rate, reserved version or layer, layer I).
    static uint32_t FrameLength(const uint8_t* h);

    bool m_frameMode = false;  // the walk has reached the audio frames

private:
    // Outcome of looking at one tag or trailer at the walk's position.
    enum class Step { kAdvanced, kWait, kEnd };
    Step LyricsTag(CCheckParameter& p, uint64_t seen, bool last);
    Step TrailerBlock(CCheckParameter& p, uint64_t seen, bool last);
    // n bytes at file offset `at`, all of which the walk has already passed or holds in its window:
    // a view into the window, else a copy read again from the disk into m_scratch. Null when the
    // bytes are not there (beyond what has been read, or unreadable).
    const uint8_t* Bytes(CCheckParameter& p, uint64_t at, size_t n, uint64_t seen);

    std::vector<uint8_t> m_scratch;
};

}  // namespace kestrel
