#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// Matroska and WebM: the size is the segment's end, from the EBML header's and the segment's
// declared sizes; the document type names the extension.
class CFileMkv : public CBaseType {
public:
    CFileMkv();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
