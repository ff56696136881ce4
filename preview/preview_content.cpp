/*
 * Turns a found file's record and bytes into what the preview shows. PlanPreview() picks from the
 * type, the sizes and whether a path could be made: show a page at once, load the bytes or recover
 * the file. For loaded plain text, DecodePreviewText() tries the byte-order marks, then strict
 * UTF-8, and last the code page from AnsiCodePage(). The remaining functions format the dump, the
 * title and the information page. They share no changing state, but AnsiCodePage() depends on the
 * locale's environment variables.
 */
#include "preview/preview_content.h"

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/format_utils.h"
#include "base/text.h"
#include "filetypes/text/doc_text.h"

namespace kestrel {
namespace {

// Length of the valid UTF-8 sequence at p (1 to 4), 0 when it is not one.
size_t Utf8Sequence(const uint8_t* p, size_t left) {
    const uint8_t c = p[0];
    if (c < 0x80) return 1;
    size_t n = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0)
        n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        n = 4, cp = c & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the data counts as invalid, which also keeps the loop below
    // inside the buffer.
    if (left < n) return 0;
    // In hexadecimal, for E4 B8 AD the lead byte leaves 4; adding 38 gives 138 and adding 2D gives
    // 4E2D, so U+4E2D in 3 bytes. C0 80 would give 0, below the minimum of 80 for two bytes.
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Pure ASCII and empty input return false as well: without a high byte nothing tells UTF-8 from a
// code page.
bool IsUtf8WithHighBytes(const uint8_t* p, size_t n) {
    bool high = false;
    for (size_t i = 0; i < n;) {
        const size_t len = Utf8Sequence(p + i, n - i);
        if (len == 0) return false;
        high |= len > 1;
        i += len;
    }
    return high;
}

constexpr uint32_t kReplacement = 0xFFFD;

std::string FromUtf16(const uint8_t* p, size_t n, bool big_endian) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i + 1 < n; i += 2) {
        const uint16_t u = big_endian ? uint16_t(p[i] << 8 | p[i + 1]) : uint16_t(p[i + 1] << 8 | p[i]);
        if (u == 0) break;
        // D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600, all hexadecimal. A surrogate without
        // its partner becomes U+FFFD, and the unit after it is decoded on its own.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
            const uint16_t lo = big_endian ? uint16_t(p[i + 2] << 8 | p[i + 3]) : uint16_t(p[i + 3] << 8 | p[i + 2]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    return out;
}

// UTF-8 kept as it is, an invalid sequence replaced.
std::string CleanUtf8(const uint8_t* p, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        const size_t len = Utf8Sequence(p + i, n - i);
        if (len == 0) {
            AppendUtf8(out, kReplacement);
            ++i;
        } else {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        }
    }
    return out;
}

std::string FromCodePage(const uint8_t* p, size_t n, const std::string& code_page) {
    iconv_t cd = iconv_open("UTF-8", code_page.c_str());
    if (cd == iconv_t(-1)) return CleanUtf8(p, n);
    std::string out;
    // Four output bytes for each input byte, plus some room: 10 bytes in give 56. The unused end
    // is cut off after the conversion.
    out.resize(n * 4 + 16);
    char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
    size_t in_left = n;
    char* dst = out.data();
    size_t out_left = out.size();
    while (in_left > 0) {
        // iconv moves the pointers and counts as it goes, so after a failure they stand at the
        // byte that failed and the loop can go on behind it.
        if (iconv(cd, &in, &in_left, &dst, &out_left) != size_t(-1)) break;
        if (errno == E2BIG || out_left < 4) break;  // cannot happen with 4 bytes out per byte in
        // A byte that does not decode (or a sequence cut at the end) is shown as U+FFFD.
        ++in;
        --in_left;
        std::memcpy(dst, "\xEF\xBF\xBD", 3);
        dst += 3;
        out_left -= 3;
    }
    iconv_close(cd);
    out.resize(out.size() - out_left);
    return out;
}

std::string Escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

bool IsDirectImageType(const std::string& extension) {
    static const char* const kTypes[] = {"jpeg", "jpg", "exif", "tiff", "tif", "gif",
                                         "bmp",  "png", "ico",  "wmf",  "emf"};
    const std::string e = AsciiLower(extension);
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return e == t; });
}

PreviewPlan PlanPreview(const PreviewFacts& f) {
    auto show = [](PreviewPage p) { return PreviewPlan{PreviewSource::kNone, p}; };
    const PreviewPlan load{PreviewSource::kLoadData, kPreviewLoading};
    const PreviewPlan recover{PreviewSource::kRecoverToFile, kPreviewLoading};
    // Plain text is held in memory as well: the size limit guards it like the other loads.
    if (f.plain_text) return f.alloc_size >= kPreviewSizeLimit ? show(kPreviewTooLarge) : load;
    switch (f.category) {
        case 2:
            // The size is tested before the format, so a picture of 40 MiB in an unknown format is
            // reported as too large, not as unsupported. An allocation of exactly 31457280 bytes
            // still loads.
            if (f.alloc_size >= kPreviewSizeLimit) return show(kPreviewTooLarge);
            return IsDirectImageType(f.extension) ? load : show(kPreviewUnsupported);
        case 1:
            if (f.alloc_size >= kPreviewSizeLimit) return show(kPreviewTooLarge);
            if (DocumentKind(f.extension) != kDocOther) return load;
            // This path writes the file out, so its recorded size must pass the limit too; a size
            // of 0 leaves nothing to recover.
            if (f.file_size >= kPreviewSizeLimit) return show(kPreviewTooLarge);
            return f.file_size > 0 && f.has_output_path ? recover : show(kPreviewCannot);
        case 3:
        case 4:
            if (f.alloc_size >= kPreviewMediaLimit) return show(kPreviewTooLarge);
            return f.has_output_path ? recover : show(kPreviewCannot);
        default: return show(kPreviewUnsupported);
    }
}

std::string AnsiCodePage() {
    // The first of these variables that is not empty decides; the later ones are not looked at
    // then. "de_DE.ISO-8859-15@euro" has its dot at 5 and "@" at 17, so 17 - 5 - 1 = 11 characters
    // are taken: "ISO-8859-15".
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        const std::string locale = v;
        const size_t dot = locale.find('.');
        if (locale.rfind("zh", 0) == 0 || dot == std::string::npos) break;
        std::string codeset = locale.substr(
            dot + 1, locale.find('@') == std::string::npos ? std::string::npos : locale.find('@') - dot - 1);
        const std::string lower = AsciiLower(codeset);
        if (lower == "utf-8" || lower == "utf8") break;
        return codeset;
    }
    return "GB18030";
}

std::string DecodePreviewText(const uint8_t* data, size_t length) {
    if (!data || length == 0) return "";
    if (length > 1 && data[0] == 0xFF && data[1] == 0xFE) return FromUtf16(data + 2, length - 2, false);
    if (length > 1 && data[0] == 0xFE && data[1] == 0xFF) return FromUtf16(data + 2, length - 2, true);
    if (length > 2 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + 3, 0, length - 3));
        return CleanUtf8(data + 3, end ? size_t(end - data - 3) : length - 3);
    }
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, 0, length));
    const size_t n = end ? size_t(end - data) : length;
    // Valid UTF-8 needs no conversion. The rest, pure ASCII included, goes through the code page.
    if (IsUtf8WithHighBytes(data, n)) return std::string(reinterpret_cast<const char*>(data), n);
    return FromCodePage(data, n, AnsiCodePage());
}

HexDump MakeHexDump(const uint8_t* data, size_t length) {
    HexDump d;
    length = data ? std::min(length, kPreviewDumpBytes) : 0;
    char buf[32];  // room for any 64-bit offset
    for (size_t i = 0; i < length; ++i) {
        // 20 bytes give the offsets 00000000 and 00000010, a full row and a row of four; only a
        // full row ends in a line feed in hex and chars.
        if (i % 16 == 0) {
            std::snprintf(buf, sizeof buf, "%.8zX \n", i);
            d.offsets += buf;
        }
        std::snprintf(buf, sizeof buf, "%.2X ", data[i]);
        d.hex += buf;
        if ((i + 1) % 8 == 0) d.hex += ' ';
        d.chars += data[i] >= 32 && data[i] <= 126 ? char(data[i]) : '.';
        if ((i + 1) % 16 == 0) {
            d.hex += '\n';
            d.chars += '\n';
        }
    }
    return d;
}

std::string PreviewTitle(const std::string& name, int64_t size) {
    // Characters, not bytes: a Chinese name is cut between characters.
    size_t chars = 0, cut = name.size();
    for (size_t i = 0; i < name.size(); ++i) {
        // Continuation bytes are skipped, so only the first byte of a character counts. With 25
        // characters of three bytes, the 21st starts at byte 60 and the cut falls there; a name of
        // exactly 20 is left whole.
        if ((uint8_t(name[i]) & 0xC0) == 0x80) continue;
        if (chars == 20) {
            cut = i;
            break;
        }
        ++chars;
    }
    std::string shown = cut < name.size() ? name.substr(0, cut) + "..." : name;
    return shown + " 【" + FormatFileSize(uint64_t(std::max<int64_t>(0, size))) + "】";
}

std::string PreviewFileInfo(const CFileItemData& r) {
    std::string out;
    auto line = [&](const char* label, std::string_view value) {
        out += "<b>";
        out += label;
        out += "</b> ";
        out += Escaped(value);
        out += '\n';
    };
    line("文件名称：", r.file_name);
    line("文件路径：", r.file_path.str());
    line("文件大小：", FormatFileSize(uint64_t(std::max<int64_t>(0, r.file_size))));
    line("文件属性：", r.GetAttributeText());
    line("创建时间：", r.create_time.str());
    line("修改时间：", r.modify_time.str());
    line("最后访问：", r.access_time.str());
    if (r.index_ >= 0) line("文件索引：", std::to_string(r.index_));
    line("父类索引：", std::to_string(r.parent_index));
    line("分配大小：", std::to_string(r.file_alloc_ize));
    line("实际大小：", std::to_string(r.file_size));
    line("文件位置：", std::to_string(r.file_pos));
    line("数据流大小：", std::to_string(r.data_runs.size()));
    return out;
}

}  // namespace kestrel
