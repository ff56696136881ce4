#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// Windows registry hives: NT ("regf") and Windows 9x ("CREG").
class CFileReg : public CBaseType {
public:
    CFileReg();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
