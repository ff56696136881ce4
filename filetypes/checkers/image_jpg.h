#pragma once
#include <cstdint>

#include "filetypes/base_type.h"

namespace kestrel {

// JPEG: the markers are walked to the end of image - segments by their length (so a thumbnail's
// end marker inside an APP segment never ends the picture), entropy-coded data over its stuffed
// bytes and restart markers, every scan of a progressive picture. A multi-picture file (MPF) also
// takes in the pictures its index places after the first one. Where the walk breaks after a scan
// began (a picture overwritten or cut short), the file keeps its bytes up to the end of the last
// scan data, which viewers show as the top of the picture; a break before any scan is no file.
class CFileJpg : public CBaseType {
public:
    CFileJpg();
    bool CheckHead(CCheckParameter& p) override;
    int LoopDataCheck(CCheckParameter& p) override;
    bool FinalCheck(CCheckParameter& p) override;

private:
    int Broken(CCheckParameter& p);
    void ReadMpfIndex(const uint8_t* segment, uint32_t length, uint64_t segment_at);

    uint64_t m_pos = 0;       // file offset of the next marker, or of unread scan data
    bool m_inScan = false;    // m_pos lies in entropy-coded data
    bool m_sawFrame = false;  // a start-of-frame segment was read
    uint64_t m_scanEnd = 0;   // end of the last scan data: where a broken picture is cut
    uint64_t m_mpfEnd = 0;    // end of the furthest picture an MPF index places after this one
    static constexpr int kMpfChecks = 4;
    uint64_t m_mpfStarts[kMpfChecks] = {};  // where those pictures begin, checked in FinalCheck
    int m_mpfCount = 0;
};

}  // namespace kestrel
