#pragma once
// Plain text of office documents held in memory, for the preview, the thumbnails of lists and the
// names of carved files. No office software and no temporary file is involved.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

enum DocumentKindCode : int {
    kDocWordBinary = 0,
    kDocPowerPointBinary = 1,
    kDocExcelBinary = 2,
    kDocWordPackage = 3,
    kDocPowerPointPackage = 4,
    kDocExcelPackage = 5,
    kDocMindMap = 6,
    kDocOther = 7,
};

// The kind of document an extension names (ASCII case ignored); office suites' backup variants
// ending in "qm" count as their base type.
int DocumentKind(const std::string& extension);

// Characters kept by the short mode of Word documents and PowerPoint binaries.
constexpr size_t kShortTextChars = 30;
// Slides or sheets read by the short mode of PowerPoint and Excel packages.
constexpr int kShortPackageParts = 2;

// The document's text as UTF-8 for kinds 0 to 5; false (and no text) for the other kinds, for data
// too short to be the document (512 bytes for binaries, 30 for packages), for a damaged container or
// a missing main part. Short mode: the first 30 characters of Word and PowerPoint binaries and of Word
// packages, the first sheet of Excel binaries, the first two slides or sheets of packages.
bool ExtractDocumentText(const uint8_t* data, size_t length, int kind, std::string& text, bool short_mode);

// The beginning of the short mode's text: its first `chars` characters are those of
// ExtractDocumentText in short mode (the text may run on past them, or be shorter when the whole
// text is), gathered without reading the rest of the document's text. Carved files are named by it.
bool ExtractDocumentHead(const uint8_t* data, size_t length, int kind, size_t chars, std::string& text);

// The thumbnail image a package carries ("Thumbnails\thumbnail.png"), as mind maps do.
std::optional<std::vector<uint8_t>> ExtractPackageThumbnail(const uint8_t* data, size_t length);

}  // namespace kestrel
