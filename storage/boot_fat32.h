#pragma once
// The FAT boot sector (FAT12, FAT16 and FAT32 share its first 36 bytes): its layout and the one
// decoder of its geometry, shared by the catalogue, the volume scan, the damaged-partition sweep and
// the deep scan.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/le_struct.h"

namespace kestrel::fat32 {

constexpr size_t kBootSectorSize = 512;
// Every sector the scanner reads is 512 bytes; a boot sector naming another size is not taken.
constexpr uint32_t kSectorBytes = 512;
constexpr uint8_t kJumpOpcode = 0xEB;      // byte 0: short jump over the parameter block
constexpr uint8_t kNopOpcode = 0x90;       // byte 2
constexpr uint8_t kNearJumpOpcode = 0xE9;  // byte 0 of some FAT12/16 boot sectors: a near jump
constexpr size_t kSignatureOffset = 510;   // 0x55 0xAA
// The boot sector copy that formatters write six sectors after the first.
constexpr uint64_t kBackupBootSector = 6;

struct BootSector {
    uint8_t jump[3];              // 0
    uint8_t oem_id[8];            // 3
    le16 bytes_per_sector;        // 11
    uint8_t sectors_per_cluster;  // 13
    le16 reserved_sectors;        // 14
    uint8_t table_count;          // 16
    le16 root_entries;            // 17, 0 on FAT32 (FAT12/16 keep a fixed root here)
    le16 total_sectors16;         // 19
    uint8_t media;                // 21
    le16 sectors_per_table16;     // 22, 0 on FAT32
    le16 sectors_per_track;       // 24
    le16 heads;                   // 26
    le32 hidden_sectors;          // 28
    le32 total_sectors;           // 32
    le32 sectors_per_table;       // 36
    le16 ext_flags;               // 40
    le16 version;                 // 42
    le32 root_cluster;            // 44
    le16 fsinfo_sector;           // 48
    le16 backup_boot_sector;      // 50
    uint8_t reserved[12];         // 52
    uint8_t drive_number;         // 64
    uint8_t reserved1;            // 65, the dirty flags a driver sets in the main copy only
    uint8_t boot_signature;       // 66
    le32 serial;                  // 67
    uint8_t label[11];            // 71
    uint8_t fs_type[8];           // 82, "FAT32   "
};
static_assert(sizeof(BootSector) == 90);

// What FAT12 and FAT16 keep after the first 36 bytes, where FAT32 has its wider fields.
struct BootSector16 {
    uint8_t common[36];      // 0, as BootSector
    uint8_t drive_number;    // 36
    uint8_t reserved1;       // 37
    uint8_t boot_signature;  // 38
    le32 serial;             // 39
    uint8_t label[11];       // 43
    uint8_t fs_type[8];      // 54, "FAT12   " or "FAT16   ", a hint only
};
static_assert(sizeof(BootSector16) == 62);
static_assert(offsetof(BootSector16, serial) == 39);
static_assert(offsetof(BootSector16, fs_type) == 54);
static_assert(offsetof(BootSector, bytes_per_sector) == 11);
static_assert(offsetof(BootSector, sectors_per_cluster) == 13);
static_assert(offsetof(BootSector, reserved_sectors) == 14);
static_assert(offsetof(BootSector, table_count) == 16);
static_assert(offsetof(BootSector, media) == 21);
static_assert(offsetof(BootSector, sectors_per_table16) == 22);
static_assert(offsetof(BootSector, total_sectors) == 32);
static_assert(offsetof(BootSector, sectors_per_table) == 36);
static_assert(offsetof(BootSector, root_cluster) == 44);
static_assert(offsetof(BootSector, backup_boot_sector) == 50);
static_assert(offsetof(BootSector, reserved1) == 65);
static_assert(offsetof(BootSector, serial) == 67);
static_assert(offsetof(BootSector, fs_type) == 82);

// Cluster numbers: data clusters start at 2, and values above kLastLink in the allocation table are
// markers, not next clusters, so no chain can name a cluster beyond it.
constexpr uint32_t kFirstCluster = 2;
constexpr uint32_t kLastLink = 0x0FFFFFEF;
// FAT12 and FAT16 keep their root directory in a fixed region before the data area, not in clusters.
// The scanners give it this number, which no data cluster has (".." names the root as 0).
constexpr uint32_t kFixedRootCluster = 1;

// The published layout tells the three apart by the count of data clusters alone.
enum class FatType : uint8_t { kFat12, kFat16, kFat32 };
constexpr uint32_t kMaxFat12Clusters = 4084;
constexpr uint32_t kMaxFat16Clusters = 65524;
const char* FatTypeName(FatType t);  // "FAT12", "FAT16", "FAT32"

// The boot-sector fields the scans use, decoded and checked once. Cluster numbers run from 2 to
// MaxCluster(); sectors are 512 bytes and counted from the volume start.
struct Geometry {
    FatType type = FatType::kFat32;
    uint32_t sectors_per_cluster = 0;
    uint32_t cluster_size = 0;  // bytes
    uint32_t reserved_sectors = 0;
    uint32_t table_count = 0;
    uint64_t sectors_per_table = 0;
    uint64_t total_sectors = 0;
    uint64_t first_data_sector = 0;
    uint32_t cluster_count = 0;
    uint32_t root_cluster = kFirstCluster;  // kFixedRootCluster on FAT12/16
    uint64_t root_dir_sector = 0;           // FAT12/16: the fixed root region
    uint32_t root_dir_sectors = 0;
    uint32_t serial = 0;

    bool HasFixedRoot() const { return root_cluster == kFixedRootCluster; }
    // Bytes of the allocation table that describe clusters 0..MaxCluster().
    uint64_t TableBytesNeeded() const;
    // A directory entry's first cluster: FAT12/16 have no high half (bytes 20-21 may hold other data).
    template <typename Entry>
    uint32_t FirstClusterOf(const Entry& e) const {
        return type == FatType::kFat32 ? e.FirstCluster() : e.cluster_low.Get();
    }
    uint32_t MaxCluster() const { return cluster_count + 1; }
    bool IsDataCluster(uint32_t c) const { return c >= kFirstCluster && c <= MaxCluster(); }
    // Volume sector of cluster c (c >= 2).
    uint64_t ClusterSector(uint32_t c) const {
        return first_data_sector + uint64_t(c - kFirstCluster) * sectors_per_cluster;
    }
};

// The signature FindBootSector looks for: a short jump and a no-op (or a near jump), 0x55 0xAA at the
// end and 512 bytes per sector.
bool HasBootSignature(ByteView sector);

// Decodes the parameter block. None when its fields cannot describe a FAT volume: a sector size
// other than 512, sectors per cluster 0 or not a power of two, no table, a data area that starts at
// or after the volume's end, or more clusters than a FAT12/16 table can address in that form. The
// cluster count tells FAT12 from FAT16 from FAT32; a block in the FAT32 form (no 16-bit table size,
// no fixed root) is FAT32 whatever its count, since it has neither a fixed root nor a 16-bit table to
// read. On FAT32 the root-cluster field is used when it names a data cluster, else cluster 2.
std::optional<Geometry> ReadGeometry(ByteView boot_sector);

}  // namespace kestrel::fat32
