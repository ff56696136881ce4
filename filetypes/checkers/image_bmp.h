#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// BMP: the size is the header's file size field.
class CFileBmp : public CBaseType {
public:
    CFileBmp();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
