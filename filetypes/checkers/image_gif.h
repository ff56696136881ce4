#pragma once
#include <cstdint>

#include "filetypes/base_type.h"

namespace kestrel {

// GIF: the blocks are walked - extensions and images with their sub-block chains - to the trailer,
// which ends the file. A walk that breaks after a whole image keeps the file up to that image's end
// (viewers show the pictures it holds); a break before any image is no file.
class CFileGif : public CBaseType {
public:
    CFileGif();
    bool CheckHead(CCheckParameter& p) override;
    int LoopDataCheck(CCheckParameter& p) override;

private:
    int Broken(CCheckParameter& p);

    uint64_t m_pos = 0;          // file offset of the next block, or of the next sub-block size
    bool m_inSubBlocks = false;  // m_pos lies in a chain of sub-blocks
    bool m_imageChain = false;   // that chain is an image's data
    uint64_t m_imageEnd = 0;     // end of the last whole image: where a broken file is cut
};

}  // namespace kestrel
