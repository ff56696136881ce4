#pragma once
// Text decodings shared by the document readers and the plain-text preview. Every function takes
// untrusted bytes and returns valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrel {

// A plain-text file's bytes as UTF-8, chosen by the first bytes when there are at least two:
// FF FE UTF-16LE, FE FF UTF-16BE, EF BB BF UTF-8 (the mark itself is dropped); otherwise UTF-8 when
// the bytes are valid UTF-8 holding a whole character above U+007F (a character cut off by the end
// is dropped), else the 8-bit code page (Windows-1252).
// UTF-16 text ends at the first zero character, 8-bit text at the first zero byte.
std::string DecodePlainText(const uint8_t* data, size_t length);

// Windows-1252 bytes as UTF-8 (the five unassigned bytes keep their Latin-1 code points).
std::string Cp1252ToUtf8(const uint8_t* data, size_t length);
// One Windows-1252 byte as a Unicode code point.
char32_t Cp1252CodePoint(uint8_t byte);

// True when the bytes are valid UTF-8, where a sequence cut off by the end of the bytes counts as
// valid (a head read of a longer file may end inside a character).
bool IsUtf8AllowingCutEnd(const uint8_t* data, size_t length, size_t* valid_length = nullptr);

// The first `count` Unicode characters of a UTF-8 text.
std::string Utf8Prefix(const std::string& text, size_t count);
// Cuts a UTF-8 text to at most max_bytes without splitting a character.
void CutUtf8(std::string& text, size_t max_bytes);

}  // namespace kestrel
