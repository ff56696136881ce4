// The compound-file reader and the Word, PowerPoint and Excel binary readers on any input. Byte 0
// picks the document kind (0 Word, 1 PowerPoint, 2 Excel) and bit 7 the short mode; the rest is the
// file. Any crash, out-of-bounds read, hang or allocation beyond the input's size is a finding.
// Seeds: fuzz/corpus/compound_text (hand-made documents, each after its control byte).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filetypes/text/doc_text.h"
#include "filetypes/text/office_binary.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int kind = data[0] % 3;
    const bool short_mode = (data[0] & 0x80) != 0;
    std::string text;
    ExtractDocumentText(data + 1, size - 1, kind, text, short_mode);
    // The container alone, with streams the readers never ask for.
    CDocFile doc;
    doc.SetMemory(data + 1, size - 1);
    if (doc.OpenCompound()) {
        std::vector<uint8_t> stream;
        for (const char* name : {"\x05SummaryInformation", "Data", "CompObj", "Root Entry"})
            doc.ReadStream(name, stream);
    }
    return 0;
}
