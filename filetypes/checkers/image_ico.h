#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// Windows icon: the size is where the first image ends.
class CFileIco : public CBaseType {
public:
    CFileIco();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
