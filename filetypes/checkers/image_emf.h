#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// Enhanced metafile: a record walk to the end-of-file record.
class CFileEmf : public CBaseType {
public:
    CFileEmf();
    bool CheckHead(CCheckParameter& p) override;
    int LoopDataCheck(CCheckParameter& p) override;
};

}  // namespace kestrel
