#pragma once
// Compound files (the container of Word, Excel and PowerPoint binary documents, mail messages,
// Visio drawings and others) with 512- or 4096-byte sectors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filetypes/base_type.h"

namespace kestrel {

// The checker names a file from its directory when the directory sits in the first window, else
// from names its bytes contain (deferred to FinalCheck when the file outgrows the first window).
// Its size comes from the allocation table: the last sector in use ends the file.
class CFileDoc : public CBaseType {
public:
    CFileDoc();
    bool CheckHead(CCheckParameter& p) override;
    int LoopDataCheck(CCheckParameter& p) override;
    bool FinalCheck(CCheckParameter& p) override;

    bool m_bGeneric = false;    // the directory gave no name
    bool m_bDeferName = false;  // name from the content in FinalCheck (file larger than a window)
    uint64_t m_fileLength = 0;  // true length of the candidate, before the size rule
};

// The type of compound document held in memory: the extension without dot ("doc", "xls", "ppt",
// "msg", ...) that the checker would give it from these bytes alone, or "" when they do not start
// with a valid compound-file header. A valid file without a more precise name is "doc".
std::string CompoundDocumentType(const uint8_t* data, size_t len);

}  // namespace kestrel
