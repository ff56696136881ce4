#pragma once
// Text helpers: the engine keeps UTF-8; on-disk UTF-16LE is decoded here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

// Decodes up to `units` UTF-16LE code units from `data` (byte count `bytes`), stopping early at a zero
// unit. Unpaired surrogates become U+FFFD. Never reads past `bytes`.
std::string Utf16leToUtf8(const uint8_t* data, size_t bytes, size_t units = SIZE_MAX);

// Appends one code point as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);

// ASCII A-Z to a-z; other bytes unchanged (UTF-8 stays valid).
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Number of Unicode characters in a UTF-8 text.
size_t Utf8Length(std::string_view s);

// For a terminal: control characters (escape sequences, line breaks) written as \xHH.
std::string EscapeControls(std::string_view s);
// Control bytes shown as "?" so a name read from a disk cannot start log lines of its own.
std::string PrintableName(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

}  // namespace kestrel
