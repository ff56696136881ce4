#pragma once
// On-disk exFAT structures the scanner reads: the 32-byte directory entries of a file's entry set (the
// boot sector is storage/boot_exfat.h). Only byte arrays live here; multi-byte fields are
// little-endian and read through Get(), so any alignment is safe.
#include <cstddef>
#include <cstdint>

#include "base/le_struct.h"
#include "storage/boot_exfat.h"

namespace kestrel::exfat {

constexpr size_t kEntrySize = 32;

// The type byte: bit 7 says the entry is in use, bit 6 that it is secondary (belongs to the primary
// entry before it); a deleted entry keeps the other bits, so it is classified like a live one.
constexpr uint8_t kInUseBit = 0x80;
constexpr uint8_t kSecondaryBit = 0x40;
inline bool IsInUse(uint8_t type) { return (type & kInUseBit) != 0; }
inline uint8_t KindOf(uint8_t type) { return uint8_t(type & 0x7F); }
inline bool IsSecondaryKind(uint8_t kind) { return (kind & kSecondaryBit) != 0; }

// Entry kinds (type without the in-use bit).
enum EntryKind : uint8_t {
    kEndOfDirectory = 0x00,  // with the in-use bit clear; nothing after it is used
    kAllocationBitmap = 0x01,
    kUpcaseTable = 0x02,
    kVolumeLabel = 0x03,
    kFile = 0x05,
    kVolumeGuid = 0x20,
    kTexFatPadding = 0x21,
    kStreamExtension = 0x40,
    kFileName = 0x41,
    kVendorExtension = 0x60,
    kVendorAllocation = 0x61,
};

struct FileEntry {
    uint8_t type;               // 0, 0x85 (deleted 0x05)
    uint8_t secondary_count;    // 1
    le16 set_checksum;          // 2
    le16 attributes;            // 4, directory 0x10
    le16 reserved1;             // 6
    le32 create_timestamp;      // 8, date in the high 16 bits, time in the low
    le32 modify_timestamp;      // 12
    le32 access_timestamp;      // 16
    uint8_t create_10ms;        // 20, 0..199
    uint8_t modify_10ms;        // 21
    uint8_t create_utc_offset;  // 22
    uint8_t modify_utc_offset;  // 23
    uint8_t access_utc_offset;  // 24
    uint8_t reserved2[7];       // 25
};
static_assert(sizeof(FileEntry) == kEntrySize);
static_assert(offsetof(FileEntry, attributes) == 4);
static_assert(offsetof(FileEntry, create_timestamp) == 8);
static_assert(offsetof(FileEntry, modify_timestamp) == 12);
static_assert(offsetof(FileEntry, create_10ms) == 20);
static_assert(offsetof(FileEntry, modify_10ms) == 21);

struct StreamExtensionEntry {
    uint8_t type;            // 0, 0xC0 (deleted 0x40)
    uint8_t flags;           // 1, kAllocationPossible | kNoFatChain
    uint8_t reserved1;       // 2
    uint8_t name_length;     // 3, in UTF-16 units, 1..255
    le16 name_hash;          // 4
    le16 reserved2;          // 6
    le64 valid_data_length;  // 8
    le32 reserved3;          // 16
    le32 first_cluster;      // 20
    le64 data_length;        // 24
};
static_assert(sizeof(StreamExtensionEntry) == kEntrySize);
static_assert(offsetof(StreamExtensionEntry, name_length) == 3);
static_assert(offsetof(StreamExtensionEntry, valid_data_length) == 8);
static_assert(offsetof(StreamExtensionEntry, first_cluster) == 20);
static_assert(offsetof(StreamExtensionEntry, data_length) == 24);

constexpr uint8_t kAllocationPossible = 0x01;
// The clusters are consecutive and the allocation table holds no chain for them.
constexpr uint8_t kNoFatChain = 0x02;

struct FileNameEntry {
    uint8_t type;      // 0, 0xC1 (deleted 0x41)
    uint8_t flags;     // 1
    uint8_t name[30];  // 2, 15 UTF-16 units
};
static_assert(sizeof(FileNameEntry) == kEntrySize);
static_assert(offsetof(FileNameEntry, name) == 2);

constexpr size_t kNameCharsPerEntry = 15;
constexpr uint16_t kAttribDirectory = 0x10;
constexpr uint16_t kAttribHidden = 0x02;
constexpr uint16_t kAttribSystem = 0x04;

// A file's set is the file entry, one stream extension and 1..17 name entries (255 characters), so
// its secondary count is 2..18; a larger count would let one damaged byte swallow later files.
constexpr uint8_t kMinSecondaryCount = 2;
constexpr uint8_t kMaxSecondaryCount = 18;
constexpr size_t kMaxSetEntries = 1 + kMaxSecondaryCount;

// The allocation bitmap's entry in the root directory: one bit per heap cluster, set while allocated.
struct BitmapEntry {
    uint8_t type;          // 0, 0x81
    uint8_t flags;         // 1, bit 0: which table it serves (1 only on TexFAT's second)
    uint8_t reserved[18];  // 2
    le32 first_cluster;    // 20
    le64 data_length;      // 24
};
static_assert(sizeof(BitmapEntry) == kEntrySize);
static_assert(offsetof(BitmapEntry, first_cluster) == 20);
static_assert(offsetof(BitmapEntry, data_length) == 24);
// The root holds the bitmap entries among its first few entries.
constexpr size_t kBitmapEntrySearch = 16;

// A directory is at most 256 MiB.
constexpr uint64_t kMaxDirectoryBytes = uint64_t(256) << 20;

}  // namespace kestrel::exfat
