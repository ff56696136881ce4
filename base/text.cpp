/*
 * Stateless helpers for UTF-8 text: the UTF-16LE decoder joins surrogate pairs and passes each
 * code point to the UTF-8 encoder, while the others work byte by byte and leave multi-byte
 * sequences intact.
 */
#include "base/text.h"

namespace kestrel {

void AppendUtf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        // Two-byte form: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string Utf16leToUtf8(const uint8_t* data, size_t bytes, size_t units) {
    std::string out;
    if (!data) return out;
    // The division drops an odd trailing byte, so reading 2 * i + 1 stays within `bytes`.
    size_t n = bytes / 2;
    if (units < n) n = units;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = uint32_t(data[2 * i]) | (uint32_t(data[2 * i + 1]) << 8);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            uint32_t lo = uint32_t(data[2 * i + 2]) | (uint32_t(data[2 * i + 3]) << 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600; the extra ++i consumes
                // the low half.
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        // Only this unit is replaced; the one after it is decoded on its own in the next pass.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        AppendUtf8(out, u);
    }
    return out;
}

std::string AsciiLower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

std::string AsciiUpper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return r;
}

// Counts the bytes that are not continuations (10xxxxxx), without validating: C3 A9 counts as 1.
size_t Utf8Length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
    // The size test must come first: the subtraction would wrap for a longer suffix and substr
    // would throw.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string PrintableName(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = '?';
    return out;
}

std::string EscapeControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            // High nibble first: 0x1B is written as \x1B.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace kestrel
