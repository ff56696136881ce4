#pragma once
// The NTFS boot sector: its layout and the one decoder of its geometry, shared by the catalogue, the
// volume scans, the damaged-partition sweep and the deep scan.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "base/le_struct.h"

namespace kestrel::ntfs {

constexpr size_t kBootSectorSize = 512;

struct BootSector {
    uint8_t jump[3];              // 0
    uint8_t oem_id[8];            // 3, "NTFS    "
    le16 bytes_per_sector;        // 11
    uint8_t sectors_per_cluster;  // 13; above 0x80 a negative power of two (clusters > 64 KiB)
    uint8_t reserved1[26];        // 14
    le64 total_sectors;           // 40
    le64 mft_cluster;             // 48
    le64 mft_mirror_cluster;      // 56
    uint8_t clusters_per_record;  // 64
    uint8_t reserved2[3];         // 65
    uint8_t clusters_per_index;   // 68
    uint8_t reserved3[3];         // 69
    le64 serial_number;           // 72
};
static_assert(sizeof(BootSector) == 80);
static_assert(offsetof(BootSector, bytes_per_sector) == 11);
static_assert(offsetof(BootSector, sectors_per_cluster) == 13);
static_assert(offsetof(BootSector, total_sectors) == 40);
static_assert(offsetof(BootSector, mft_cluster) == 48);
static_assert(offsetof(BootSector, mft_mirror_cluster) == 56);
static_assert(offsetof(BootSector, serial_number) == 72);

// How every formatter begins the sector: the jump over the parameter block and the OEM name. The deep
// scan takes only such a sector for a boot sector: "NTFS" alone turns up in file contents.
constexpr uint8_t kBootStart[11] = {0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
inline bool HasBootStart(ByteView sector) {
    return sector.Has(0, sizeof kBootStart) && std::memcmp(sector.data(), kBootStart, sizeof kBootStart) == 0;
}

// Larger cluster sizes are encoded as 2^-n in the sectors-per-cluster byte; NTFS stops at 2 MiB.
constexpr unsigned kMaxClusterShift = 16;
// Sector sizes a volume is taken to have (a power of two in between).
constexpr uint32_t kMinSectorBytes = 512;
constexpr uint32_t kMaxSectorBytes = 4096;

// The boot-sector fields, decoded once.
struct Geometry {
    uint32_t bytes_per_sector = 512;
    uint32_t sectors_per_cluster = 8;  // 0 when the byte names no usable cluster
    uint64_t cluster_size = 4096;      // 0 when the boot sector gives no usable cluster size
    uint64_t total_sectors = 0;
    uint64_t mft_cluster = 0;
    uint64_t mft_mirror_cluster = 0;  // $MFTMirr: copies of the table's first records
    uint64_t serial_number = 0;       // its low half is what a volume serial shows
};

// The fields as written, with the cluster size decoded; what lies past the bytes reads as zero. Never
// fails: the scans judge a damaged sector by what they need of it (cluster_size 0 locates no table).
Geometry ReadGeometry(ByteView boot_sector);

// A geometry a volume can have: the whole sector present, a sector size that is a power of two from
// 512 to 4096, and a cluster of a power of two of sectors (the negative form up to 2^16). None
// otherwise.
std::optional<Geometry> ReadCheckedGeometry(ByteView boot_sector);

}  // namespace kestrel::ntfs
