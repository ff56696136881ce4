#pragma once
// NTFS images made by the real tools for the tests: mkntfs formats, the ntfs-3g driver writes the
// files, some are deleted, and the manifest records what was written. Images are cached under
// KESTREL_FIXTURE_DIR/ntfs/<name>/ and rebuilt only when their description changes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel_fixture {

struct ImageFile {
    std::string path;      // relative, "/"-separated: "docs/2024/a.txt"
    std::string content;   // the bytes
    bool deleted = false;  // unlinked after everything was written
    // Files with a chunk size are written together, a chunk of each in turn (each chunk synced), so
    // the driver hands their clusters out alternately and both come out fragmented.
    size_t interleave_chunk = 0;
};

struct NtfsImageRecipe {
    std::string name;  // cache folder name
    uint64_t size_mb = 64;
    std::vector<ImageFile> files;
    std::vector<std::string> deleted_dirs;  // removed with everything below them, after the files
    bool quick_format_after = false;        // `mkntfs -f` over the finished volume
};

struct ManifestEntry {
    std::string path;
    std::string sha256;
    uint64_t size = 0;
    bool deleted = false;  // unlinked itself or below a removed folder
};

struct NtfsImage {
    std::string image;                    // path of the image file; empty on failure
    std::vector<ManifestEntry> manifest;  // in the order the files were written
    std::string error;                    // why there is no image
};

// Why images cannot be made here ("" when they can): not root, no mkntfs, no ntfs-3g, no /dev/fuse.
std::string NtfsToolsMissing();

// Builds the image (or reuses the cached one).
NtfsImage BuildNtfsImage(const NtfsImageRecipe& recipe);

std::string Sha256Hex(const void* data, size_t size);

// Deterministic bytes for test files (a seeded generator; no 512-byte sector starts with "FILE").
std::string TestBytes(size_t size, uint32_t seed);

}  // namespace kestrel_fixture
