// The zip package reader and the Word, PowerPoint and Excel package readers on any input. Byte 0
// picks the kind (3 Word, 4 PowerPoint, 5 Excel package) and bit 7 the short mode; the rest is the
// package. Every entry is also extracted by name. Any crash, out-of-bounds read, hang or allocation
// beyond the package's inflate budget is a finding.
// Seeds: fuzz/corpus/zip_package (hand-made packages, each after its control byte).
#include <cstddef>
#include <cstdint>
#include <string>

#include "filetypes/text/doc_text.h"
#include "filetypes/text/zip_package.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int kind = 3 + data[0] % 3;
    const bool short_mode = (data[0] & 0x80) != 0;
    std::string text;
    ExtractDocumentText(data + 1, size - 1, kind, text, short_mode);
    ExtractPackageThumbnail(data + 1, size - 1);
    CZipFile zip;
    if (zip.OpenMemory(data + 1, size - 1)) {
        for (const char* name : {"[Content_Types].xml", "word\\document.xml", "xl\\workbook.xml", "docProps\\app.xml"})
            zip.ExtractEntry(name);
    }
    return 0;
}
