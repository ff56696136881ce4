#pragma once
#include <string>

#include "base/bytes.h"
#include "filetypes/base_type.h"

namespace kestrel {

class CCheckReader;

// TIFF and the camera raw formats built on it: the extension comes from the header and the Make
// text, the size from a walk over the image directories.
class CFileTiff : public CBaseType {
public:
    CFileTiff();
    bool CheckHead(CCheckParameter& p) override;
    bool CheckStructure(CCheckParameter& p) override;

    // "tif", or a raw format's extension ("pef", "nef", "dcr", "cr2", "dng", "sr2", "arw"), from the
    // first bytes of a TIFF file.
    static std::string ClassifyHeader(const ByteView& head);
    // Size estimate of the file whose first directory is at `first_ifd`, read through the reader's
    // cursor (relative to its base); false when the directory structure is broken.
    static bool EstimateSize(CCheckReader& reader, bool big_endian, bool arw, uint32_t first_ifd,
                             CCheckCallBack* callback, uint64_t& size);
};

}  // namespace kestrel
