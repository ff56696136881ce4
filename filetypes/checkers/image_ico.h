#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// Windows icons and cursors: the directory's entries (any size, square or not) give the file's end,
// the end of the furthest image. Each image the sector shows must begin as a bitmap or a PNG.
class CFileIco : public CBaseType {
public:
    CFileIco();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
