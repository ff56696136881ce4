#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// Photoshop image: a walk over the three length-prefixed sections, then the raw image data.
class CFilePsd : public CBaseType {
public:
    CFilePsd();
    bool CheckHead(CCheckParameter& p) override;
    int LoopDataCheck(CCheckParameter& p) override;

    uint64_t m_imageDataSize = 0;
    int m_section = 0;  // length-prefixed sections read so far (colour mode, resources, layers)
};

}  // namespace kestrel
