#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// WordPerfect and other Corel documents.
class CFileWpd : public CBaseType {
public:
    CFileWpd();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
