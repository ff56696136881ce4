#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// Compiled HTML help: the header section holds the file's length.
class CFileChm : public CBaseType {
public:
    CFileChm();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
