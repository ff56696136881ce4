#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// RAR archives of the 1.5 to 4.x format: the size comes from a search for the end-of-archive block.
// The 5.0 format, whose signature ends 01 00, is not this checker's.
class CFileRar : public CBaseType {
public:
    CFileRar();
    bool CheckHead(CCheckParameter& p) override;
    bool GetFooter(CCheckParameter& p) override;
};

}  // namespace kestrel
