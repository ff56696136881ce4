#pragma once
#include <cstdint>

#include "filetypes/base_type.h"

namespace kestrel {

// Flash video: a walk over the tags, each checked against the size that follows it.
class CFileFlv : public CBaseType {
public:
    CFileFlv();
    bool CheckHead(CCheckParameter& p) override;
    int LoopDataCheck(CCheckParameter& p) override;

    static constexpr uint32_t kNoTag = 0xFFFFFFFF;
    uint32_t m_prevDataSize = kNoTag;  // data size of the previous tag; kNoTag before the first
};

}  // namespace kestrel
