#pragma once
// What the preview shows of a found file, decided without a window: which page or which way of
// getting the bytes, the text of a plain-text file, the hexadecimal dump, the title and the file
// information page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "records/file_item.h"

namespace kestrel {

// Pages of the preview's content area.
enum PreviewPage : int {
    kPreviewLoading = 0,
    kPreviewText = 1,
    kPreviewImage = 2,
    kPreviewPdf = 3,
    kPreviewMedia = 4,
    kPreviewCannot = 5,       // the bytes could not be had or read: recover it instead
    kPreviewUnsupported = 6,  // no viewer for the format
    kPreviewTooLarge = 7,
};

// Files whose allocation reaches this are not loaded for the preview (30 MiB + 1).
constexpr int64_t kPreviewSizeLimit = 31457281;
// Audio and video go to the player up to 2 GiB.
constexpr int64_t kPreviewMediaLimit = 2147483649;
// The hexadecimal dump shows the file's first bytes.
constexpr size_t kPreviewDumpBytes = 512;

enum class PreviewSource {
    kNone,           // show `page` at once
    kLoadData,       // load the bytes into memory
    kRecoverToFile,  // recover the file into the preview folder (PDF viewer, player)
};

struct PreviewPlan {
    PreviewSource source = PreviewSource::kNone;
    PreviewPage page = kPreviewUnsupported;
};

struct PreviewFacts {
    std::string extension;  // the record's display extension
    int32_t category = 0;   // the type registry's: 1 document, 2 picture, 3 video, 4 audio
    bool plain_text = false;
    int64_t alloc_size = 0;
    int64_t file_size = 0;
    bool has_output_path = false;  // a preview file path could be made for the record
};

PreviewPlan PlanPreview(const PreviewFacts& f);

// Picture types the preview decodes itself (ASCII case ignored).
bool IsDirectImageType(const std::string& extension);

// A plain-text file's bytes as UTF-8: UTF-16 by its byte-order mark (ending at the first zero
// character), UTF-8 by its mark or when valid with a byte above 127, else the 8-bit code page of
// the user's old text files (ending at the first zero byte). Characters that do not decode become
// U+FFFD rather than being dropped.
std::string DecodePreviewText(const uint8_t* data, size_t length);
// The 8-bit code page: the locale's when it names an 8-bit one outside Chinese, else GB18030.
std::string AnsiCodePage();

struct HexDump {
    std::string offsets;  // "00000000 \n00000010 \n..."
    std::string hex;      // "4D 5A 90 00 ...  ..." with a blank after every 8th byte
    std::string chars;    // printable ASCII, "." for the rest
};
HexDump MakeHexDump(const uint8_t* data, size_t length);

// "name 【size】", the name cut to its first 20 characters and "..." when longer.
std::string PreviewTitle(const std::string& name, int64_t size);

// The file information page: one "<b>label：</b> value" line per fact, each ending in "\n". The
// values come from the disk: they are escaped for rich text.
std::string PreviewFileInfo(const CFileItemData& r);

}  // namespace kestrel
