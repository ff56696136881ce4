#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// 7-Zip archives: the signature header names where the closing header lies and how long it is.
class CFile7z : public CBaseType {
public:
    CFile7z();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
