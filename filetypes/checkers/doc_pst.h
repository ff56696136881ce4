#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// Outlook personal folders (pst), Outlook Express folders (dbx) and Windows address books (wab).
class CFilePst : public CBaseType {
public:
    CFilePst();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
