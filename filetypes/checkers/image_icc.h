#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// ICC colour profile: the size is the header's profile size.
class CFileIcc : public CBaseType {
public:
    CFileIcc();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
