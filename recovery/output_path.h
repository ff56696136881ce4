#pragma once
// Host paths for recovered files. Names and folders come from a scanned disk and are untrusted: every
// component is sanitized so nothing read from a disk can place a file outside the output folder.
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// Linux's NAME_MAX: the longest single path component in bytes.
constexpr size_t kMaxComponentBytes = 255;

// The output folder with a trailing "/"; empty stays empty (no folder is not the file-system root).
std::string NormalizeOutputFolder(const std::string& folder);

// One safe path component: "/", NUL and control bytes become "_", invalid UTF-8 bytes become "_",
// an empty result or "." / ".." becomes "_", and the result is cut to 255 bytes on a character
// boundary, keeping a short extension when there is one.
std::string SanitizePathComponent(std::string_view name);

// The directories of a volume path "X:\dir\sub\" below the volume root, as sanitized components.
// Empty, "." and ".." components are dropped. An empty root strips a leading drive "X:\" instead.
std::vector<std::string> VolumeSubfolders(std::string_view file_path, std::string_view volume_root);

// Where a record's file goes: output folder (normalized) + subfolders (when keep_dir) + sanitized
// name. Empty when the output folder is empty.
std::string BuildHostOutputPath(const std::string& output_folder, std::string_view file_path,
                                std::string_view volume_root, std::string_view file_name, bool keep_dir);

// True when path lies strictly below folder after lexical normalization ("..", ".", "//").
bool IsPathInsideFolder(const std::string& folder, const std::string& path);

// The n-th alternative of a file name: base + "(" + n + ")" + ext, where base ends before the first
// "(" (else before the last ".") and ext starts at the last "."; cut to fit 255 bytes.
std::string NumberedName(const std::string& name, unsigned n);

// When a file (or link) of that name exists, replaces path with the first free NumberedName in the
// same folder; a free path stays unchanged; an empty path does nothing.
void MakeUniquePath(std::string& path);

// Creates folder and every missing parent; failures are ignored (the later file create reports them).
void CreateFolderTree(const std::string& folder);

// True when the path, upper-cased, ends with "CHK".
bool IsChkName(const std::string& path);

// Creates a new file below output_folder/subfolders without ever following a symbolic link planted
// in that tree and without touching an existing file: each subfolder is created and opened with
// O_NOFOLLOW, the file with O_CREAT|O_EXCL|O_NOFOLLOW, trying NumberedName alternatives while a
// name is taken. Returns the descriptor (and the created path), or -1 with *err set to the errno.
int CreateOutputFile(const std::string& output_folder, const std::vector<std::string>& subfolders,
                     const std::string& name, std::string* created_path, int* err);

// As CreateOutputFile, for a new folder: created with mkdir (never replacing anything) under the
// first free NumberedName, then opened with O_NOFOLLOW. Returns its O_DIRECTORY descriptor, or -1.
int CreateOutputFolder(const std::string& output_folder, const std::vector<std::string>& subfolders,
                       const std::string& name, std::string* created_path, int* err);

// As CreateOutputFile, for a symbolic link holding `target` (stored as it is, never followed).
// True when it was created.
bool CreateOutputSymlink(const std::string& output_folder, const std::vector<std::string>& subfolders,
                         const std::string& name, const std::string& target, std::string* created_path, int* err);

}  // namespace kestrel
