#pragma once
// The exFAT boot sector: its layout and the one decoder of its geometry, shared by the catalogue, the
// volume scan, the damaged-partition sweep and the deep scan.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/le_struct.h"

namespace kestrel::exfat {

constexpr size_t kBootSectorSize = 512;

struct BootSector {
    uint8_t jump[3];                    // 0, EB 76 90
    uint8_t oem_name[8];                // 3, "EXFAT   "
    uint8_t zero[53];                   // 11, where a FAT BPB would be
    le64 partition_offset;              // 64
    le64 volume_length;                 // 72, in sectors
    le32 fat_offset;                    // 80, in sectors from the volume start
    le32 fat_length;                    // 84, in sectors
    le32 cluster_heap_offset;           // 88, in sectors from the volume start
    le32 cluster_count;                 // 92
    le32 root_cluster;                  // 96
    le32 serial_number;                 // 100
    le16 revision;                      // 104
    le16 volume_flags;                  // 106, bit 0: the second table is the active one
    uint8_t bytes_per_sector_shift;     // 108
    uint8_t sectors_per_cluster_shift;  // 109
    uint8_t number_of_fats;             // 110
    uint8_t drive_select;               // 111
    uint8_t percent_in_use;             // 112
    uint8_t reserved[7];                // 113
};
static_assert(sizeof(BootSector) == 120);
static_assert(offsetof(BootSector, partition_offset) == 64);
static_assert(offsetof(BootSector, fat_offset) == 80);
static_assert(offsetof(BootSector, cluster_heap_offset) == 88);
static_assert(offsetof(BootSector, root_cluster) == 96);
static_assert(offsetof(BootSector, revision) == 104);
static_assert(offsetof(BootSector, volume_flags) == 106);
static_assert(offsetof(BootSector, bytes_per_sector_shift) == 108);
static_assert(offsetof(BootSector, sectors_per_cluster_shift) == 109);
static_assert(offsetof(BootSector, number_of_fats) == 110);
static_assert(offsetof(BootSector, percent_in_use) == 112);

constexpr size_t kBootSignatureOffset = 510;  // 55 AA
constexpr uint16_t kActiveFatIsSecond = 0x0001;
// The backup boot region follows the 12-sector main region.
constexpr uint64_t kBackupBootRegion = 12;

// Sectors are 512 to 4096 bytes; a cluster is at most 32 MiB.
constexpr uint8_t kMinBytesPerSectorShift = 9;
constexpr uint8_t kMaxBytesPerSectorShift = 12;
constexpr uint8_t kMaxClusterShift = 25;
// The table's entry values that are not the next cluster of a chain.
constexpr uint32_t kFirstDataCluster = 2;
constexpr uint32_t kMaxClusterCount = 0xFFFFFFF5;  // 0xFFFFFFF6 and up are the markers below
constexpr uint32_t kBadCluster = 0xFFFFFFF7;
constexpr uint32_t kMediaEntry = 0xFFFFFFF8;  // entry 0 of the table
constexpr uint32_t kEndOfChain = 0xFFFFFFFF;

// The boot-sector fields the scan uses, decoded once.
struct Geometry {
    uint64_t volume_length = 0;        // sectors
    uint32_t fat_offset = 0;           // sectors
    uint32_t fat_length = 0;           // sectors
    uint32_t cluster_heap_offset = 0;  // sectors
    uint32_t cluster_count = 0;
    uint32_t root_cluster = 0;
    uint32_t serial_number = 0;
    uint32_t revision_flags = 0;  // revision in the low 16 bits, volume flags in the high
    uint8_t bytes_per_sector_shift = 9;
    uint8_t sectors_per_cluster_shift = 0;
    uint8_t number_of_fats = 1;
    uint32_t bytes_per_sector = 512;
    uint32_t sectors_per_cluster = 1;
    uint64_t cluster_size = 0;

    bool InHeap(uint32_t cluster) const {
        return cluster >= kFirstDataCluster && cluster - kFirstDataCluster < cluster_count;
    }
    // Bytes the cluster heap can hold: no file or directory is larger.
    uint64_t HeapBytes() const { return uint64_t(cluster_count) * cluster_size; }
    // Byte offset of a heap cluster from the volume start.
    uint64_t ClusterOffset(uint32_t cluster) const {
        return (uint64_t(cluster_heap_offset) << bytes_per_sector_shift) +
               uint64_t(cluster - kFirstDataCluster) * cluster_size;
    }
    // Byte offset of the active allocation table from the volume start.
    uint64_t FatOffset() const;
    uint64_t FatBytes() const { return uint64_t(fat_length) << bytes_per_sector_shift; }
    // The volume's size in bytes (progress only); saturates instead of wrapping.
    uint64_t VolumeBytes() const;
};

// Decodes a boot sector: jump EB ?? 90, "EXFAT   ", 55 AA at 510, a sector size of 512..4096
// bytes, a cluster of at most 32 MiB and a cluster count the table's entry values can name.
// None when any of that fails.
std::optional<Geometry> ReadBootSector(ByteView sector);

}  // namespace kestrel::exfat
