/*
 * Turns bytes of unknown encoding into UTF-8 and trims UTF-8 text at character borders.
 * DecodePlainText goes from the strongest evidence to the weakest: a byte-order mark, then a
 * strict UTF-8 check, and last Windows-1252, which accepts any byte. The check reports how long
 * the valid part is, so that its caller can keep just that part. No state is shared between calls.
 */
#include "filetypes/text/plain_text_decode.h"

#include <cstring>

#include "base/text.h"

namespace kestrel {

namespace {

// Windows-1252 0x80..0x9F; zero marks the unassigned bytes, which keep their Latin-1 meaning.
constexpr char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

size_t UntilZeroByte(const uint8_t* data, size_t length) {
    const void* z = std::memchr(data, 0, length);
    return z ? size_t(static_cast<const uint8_t*>(z) - data) : length;
}

}  // namespace

char32_t Cp1252CodePoint(uint8_t b) {
    // 0x80 maps to U+20AC; 0x81 has a zero in the table and falls through to U+0081.
    if (b >= 0x80 && b < 0xA0 && kCp1252High[b - 0x80]) return kCp1252High[b - 0x80];
    return b;
}

std::string Cp1252ToUtf8(const uint8_t* data, size_t length) {
    std::string out;
    if (!data) return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) AppendUtf8(out, Cp1252CodePoint(data[i]));
    return out;
}

// valid_length, when given, is set on every return, to the start of the sequence that failed or
// was cut off. The bytes 41 C3 give true and 1; 41 C3 41 give false and 1.
bool IsUtf8AllowingCutEnd(const uint8_t* s, size_t n, size_t* valid_length) {
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        size_t len;
        uint32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            // Reached by a stray continuation byte, by C0 and C1, which could only start overlong
            // forms, and by F5 to FF.
            if (valid_length) *valid_length = i;
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            if (i + k >= n) {  // cut off by the end: valid, but not part of the text
                if (valid_length) *valid_length = i;
                return true;
            }
            const uint8_t t = s[i + k];
            // Only the second byte has a narrowed range: E0 80 80 fails because 80 is below A0.
            const uint32_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (t < min || t > max) {
                if (valid_length) *valid_length = i;
                return false;
            }
        }
        i += len;
    }
    if (valid_length) *valid_length = n;
    return true;
}

std::string DecodePlainText(const uint8_t* data, size_t length) {
    if (!data || length == 0) return {};
    if (length > 1) {
        if (data[0] == 0xFF && data[1] == 0xFE) return Utf16leToUtf8(data + 2, length - 2);
        if (data[0] == 0xFE && data[1] == 0xFF) {
            // The input is const, so the swap works on a copy, and an odd last byte is left out.
            // 00 41 becomes 41 00, which the little-endian decoder can read.
            std::string swapped(reinterpret_cast<const char*>(data + 2), (length - 2) & ~size_t(1));
            for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
            return Utf16leToUtf8(reinterpret_cast<const uint8_t*>(swapped.data()), swapped.size());
        }
        if (length > 2 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
            const size_t n = UntilZeroByte(data + 3, length - 3);
            size_t valid = 0;
            if (IsUtf8AllowingCutEnd(data + 3, n, &valid))
                return std::string(reinterpret_cast<const char*>(data + 3), valid);
            // Marked as UTF-8 but broken: the valid part, then the rest byte by byte.
            std::string out(reinterpret_cast<const char*>(data + 3), valid);
            return out + Cp1252ToUtf8(data + 3 + valid, n - valid);
        }
    }
    const size_t n = UntilZeroByte(data, length);
    size_t valid = 0;
    if (IsUtf8AllowingCutEnd(data, n, &valid)) {
        // Only whole characters count as evidence: a lone lead byte at the end may be 8-bit text.
        bool high = false;
        // Pure ASCII needs no decision here, since the code page gives the same text. For 41 C3
        // the valid part is just 41, so both bytes go to the code page and C3 becomes U+00C3.
        for (size_t i = 0; i < valid && !high; ++i) high = data[i] > 127;
        if (high) return std::string(reinterpret_cast<const char*>(data), valid);
    }
    return Cp1252ToUtf8(data, n);
}

std::string Utf8Prefix(const std::string& text, size_t count) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Counts the bytes that start a character. In "aéb" with count 2 the third start is at
        // index 3, so the first three bytes are returned.
        if ((uint8_t(text[i]) & 0xC0) != 0x80) {
            if (chars == count) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

void CutUtf8(std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return;
    // text[n] is the first byte to be dropped, and it exists because the text is longer than
    // max_bytes. If it continues a character, n backs up to that character's start: "aé" cut to 2
    // bytes leaves "a".
    size_t n = max_bytes;
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
}

}  // namespace kestrel
