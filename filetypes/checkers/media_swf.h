#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// Flash movie, plain ("FWS") or zlib-compressed ("CWS"): the size is the header's file length.
class CFileSwf : public CBaseType {
public:
    CFileSwf();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
