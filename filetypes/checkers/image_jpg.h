#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// JPEG: the size comes from a search for the end marker followed by two zero bytes.
class CFileJpg : public CBaseType {
public:
    CFileJpg();
    bool CheckHead(CCheckParameter& p) override;
    bool GetFooter(CCheckParameter& p) override;
};

}  // namespace kestrel
