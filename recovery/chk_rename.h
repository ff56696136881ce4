#pragma once
// Recovered files named like FILE0001.CHK carry no useful extension: the recovery writer detects the
// type from their first bytes and writes a second copy named after it (FILE0001.png), leaving the
// CHK file as it is. IsChkName lives with the other output-path helpers (recovery/output_path.h).
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrel {

// The extension (with its dot, e.g. ".pdf") of the first content signature the bytes start with,
// or "". For an office extension the compound-document type detection of the document checker may
// give a more precise one, without dot ("xls").
std::string DetectContentExtension(const uint8_t* bytes, size_t length);

// True when the part after the last "." (the whole text without one) is an office extension.
bool IsOfficeExtension(const std::string& text);

// "docx", "xlsx" or "pptx" when the file at path is a zip package holding that suite's main part;
// "" otherwise.
std::string ProbeOoxmlPackage(const std::string& path);

// Copies the file at path to the same name with extension ext ("png" or ".png"), made unique and
// never replacing a file. Office and zip extensions are refined by ProbeOoxmlPackage first. Nothing
// happens for an empty path or extension; failures leave nothing behind and are not reported.
void CopyAsDetectedType(const std::string& path, const std::string& ext);

}  // namespace kestrel
