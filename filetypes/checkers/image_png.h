#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// PNG, MNG and JNG: a chunk walk to the closing chunk; a PNG's size is then made exact.
class CFilePng : public CBaseType {
public:
    CFilePng();
    bool CheckHead(CCheckParameter& p) override;
    int LoopDataCheck(CCheckParameter& p) override;
    bool FinalCheck(CCheckParameter& p) override;

    bool m_pngMode = false;
    bool m_mngMode = false;
};

}  // namespace kestrel
