#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "filetypes/base_type.h"

namespace kestrel {

// ZIP and the formats that are ZIP containers (office documents, OpenDocument, application
// packages): the header check names the container from its first entry, a walk over the archive's
// records from the first local header to the end of central directory gives the size, and the entry
// names met on the way may name the container more precisely.
class CFileZip : public CBaseType {
public:
    CFileZip();
    bool CheckHead(CCheckParameter& p) override;
    bool CheckStructure(CCheckParameter& p) override;

    // Extension of an OpenDocument-style package from the content of its "mimetype" entry.
    static std::string ExtensionFromMimetype(const uint8_t* content, size_t length);

    // State of one structure walk.
    std::string m_nameExt;         // extension found from entry names; empty while none
    bool m_firstIsHome = false;    // entry 0 was "Home" (a Sweet Home 3D file when entry 1 is "0")
    uint64_t m_descriptorLen = 0;  // compressed length found by the last data-descriptor search
};

}  // namespace kestrel
