#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// GIF: the size comes from a search for the trailer followed by two zero bytes.
class CFileGif : public CBaseType {
public:
    CFileGif();
    bool CheckHead(CCheckParameter& p) override;
    bool GetFooter(CCheckParameter& p) override;
};

}  // namespace kestrel
