#pragma once
#include <cstdint>
#include <vector>

#include "filetypes/base_type.h"

namespace kestrel {

// RAR archives. The 1.5 to 4.x format: the size comes from a search for the end-of-archive block.
// The 5.0 format (signature ending 01 00, what RAR writes by default since 2013): its blocks are
// walked, each header checked against its CRC, up to the end-of-archive header.
class CFileRar : public CBaseType {
public:
    CFileRar();
    bool CheckHead(CCheckParameter& p) override;
    bool GetFooter(CCheckParameter& p) override;
    bool CheckStructure(CCheckParameter& p) override;

private:
    bool m_rar5 = false;            // the candidate CheckHead accepted is a RAR 5 archive
    std::vector<uint8_t> m_header;  // one RAR 5 header at a time
};

}  // namespace kestrel
