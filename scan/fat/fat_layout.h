#pragma once
// On-disk FAT structures the scanner reads: the 32-byte directory entry in its short and long-name
// forms and the allocation-table values (the boot sector is storage/boot_fat32.h). Only byte arrays
// live here; multi-byte fields are little-endian and read through Get(), so any alignment is safe.
#include <cstddef>
#include <cstdint>

#include "base/le_struct.h"
#include "storage/boot_fat32.h"

namespace kestrel::fat32 {

// How far FindBootSector looks from its start sector.
constexpr uint64_t kBootSearchSectors = 65536;

constexpr size_t kEntrySize = 32;

struct DirEntry {
    uint8_t name[8];        // 0; name[0] 0xE5 deleted, 0 end of directory, 0x05 stands for 0xE5
    uint8_t ext[3];         // 8
    uint8_t attrib;         // 11
    uint8_t case_flags;     // 12, bit 3 base in lower case, bit 4 extension in lower case
    uint8_t create_tenths;  // 13
    le16 create_time;       // 14
    le16 create_date;       // 16
    le16 access_date;       // 18
    le16 cluster_high;      // 20
    le16 modify_time;       // 22
    le16 modify_date;       // 24
    le16 cluster_low;       // 26
    le32 size;              // 28

    uint32_t FirstCluster() const { return uint32_t(cluster_high.Get()) << 16 | cluster_low.Get(); }
};
static_assert(sizeof(DirEntry) == kEntrySize);
static_assert(offsetof(DirEntry, attrib) == 11);
static_assert(offsetof(DirEntry, create_time) == 14);
static_assert(offsetof(DirEntry, access_date) == 18);
static_assert(offsetof(DirEntry, cluster_high) == 20);
static_assert(offsetof(DirEntry, modify_time) == 22);
static_assert(offsetof(DirEntry, cluster_low) == 26);
static_assert(offsetof(DirEntry, size) == 28);

// A long-name entry: 13 UTF-16 characters in three pieces, in front of its short entry, the last
// piece of the name first.
struct LongNameEntry {
    uint8_t sequence;    // 0; ordinal in the low 6 bits, 0x40 on the last piece, 0xE5 deleted
    uint8_t chars1[10];  // 1, characters 1-5
    uint8_t attrib;      // 11, always 0x0F
    uint8_t type;        // 12, 0
    uint8_t checksum;    // 13, of the short entry's 11 name bytes
    uint8_t chars2[12];  // 14, characters 6-11
    le16 cluster;        // 26, 0
    uint8_t chars3[4];   // 28, characters 12-13
};
static_assert(sizeof(LongNameEntry) == kEntrySize);
static_assert(offsetof(LongNameEntry, checksum) == 13);
static_assert(offsetof(LongNameEntry, chars2) == 14);
static_assert(offsetof(LongNameEntry, chars3) == 28);

constexpr size_t kLongNameChars = 13;
constexpr uint8_t kDeletedMark = 0xE5;
constexpr uint8_t kKanjiE5Mark = 0x05;
constexpr uint8_t kEndMark = 0x00;
constexpr uint8_t kLastLongEntry = 0x40;
constexpr uint8_t kOrdinalMask = 0x3F;
// 255 characters at 13 a piece.
constexpr size_t kMaxLongEntries = 20;

constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLongName = 0x0F;
// Bits no FAT driver sets on a file or directory entry.
constexpr uint8_t kAttrReservedBits = 0xC0;
constexpr uint8_t kCaseLowerBase = 0x08;
constexpr uint8_t kCaseLowerExt = 0x10;

// Allocation-table values. The top four bits of an entry are reserved and not part of the value.
// kFirstCluster and kLastLink come with the boot sector's geometry.
constexpr uint32_t kTableValueMask = 0x0FFFFFFF;
constexpr uint32_t kFreeCluster = 0;
// A table larger than this cannot describe a FAT32 volume (at most 2^28 clusters of 4 bytes).
constexpr uint64_t kMaxTableBytes = uint64_t(1) << 30;

}  // namespace kestrel::fat32
