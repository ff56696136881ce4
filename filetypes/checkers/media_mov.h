#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// QuickTime and the ISO media family (mov, mp4, m4a, 3gp, 3g2, jp2): found by a known atom at the
// start; the size comes from a walk over the top-level atoms to the first unknown one.
class CFileMov : public CBaseType {
public:
    CFileMov();
    bool CheckHead(CCheckParameter& p) override;
    int LoopDataCheck(CCheckParameter& p) override;
    bool FinalCheck(CCheckParameter& p) override;
};

}  // namespace kestrel
