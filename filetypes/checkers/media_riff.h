#pragma once
#include <cstdint>
#include <vector>

#include "filetypes/base_type.h"

namespace kestrel {

// RIFF containers (WAVE, AVI, CorelDRAW, MIDI, animated cursors and others) and the big-endian
// RIFX of After Effects: the size comes from the first chunk's length; an AVI's is extended over
// its OpenDML "AVIX" chunks, or over the stream chunks that follow an empty movie list.
class CFileRiff : public CBaseType {
public:
    CFileRiff();
    bool CheckHead(CCheckParameter& p) override;
    int LoopDataCheck(CCheckParameter& p) override;
    bool FinalCheck(CCheckParameter& p) override;

    // The movie data follows the first chunk as bare stream chunks ("00db", ...).
    bool m_streamMode = false;

private:
    std::vector<uint8_t> m_block;  // the final check's read buffer
};

}  // namespace kestrel
