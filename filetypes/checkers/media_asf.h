#pragma once
#include "filetypes/base_type.h"

namespace kestrel {

// Advanced Systems Format (asf, wma, wmv): the size is the file-properties object's file size; the
// stream-properties objects tell audio from video.
class CFileAsf : public CBaseType {
public:
    CFileAsf();
    bool CheckHead(CCheckParameter& p) override;
};

}  // namespace kestrel
