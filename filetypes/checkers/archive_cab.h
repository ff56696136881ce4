#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// Microsoft cabinet files: the header states the cabinet's size.
class CFileCab : public CBaseType {
public:
    CFileCab();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
