/*
 * Decodes the boot sector of a FAT12, FAT16 or FAT32 volume into one Geometry. ReadGeometry lays
 * the areas out in disk order (reserved sectors, tables, fixed root, data) and derives the type
 * from the resulting cluster count unless the fields have the FAT32 form. It does not look at the
 * jump or the 55 AA mark; HasBootSignature is the separate test for those.
 */
#include "storage/boot_fat32.h"

#include <algorithm>

namespace kestrel::fat32 {

bool HasBootSignature(ByteView s) {
    // Only the short jump needs a NOP after it; the third byte of a near jump belongs to its
    // offset.
    const bool jump = (s.U8(0) == kJumpOpcode && s.U8(2) == kNopOpcode) || s.U8(0) == kNearJumpOpcode;
    return s.Has(0, kBootSectorSize) && jump && s.U8(kSignatureOffset) == 0x55 && s.U8(kSignatureOffset + 1) == 0xAA &&
           s.U16(offsetof(BootSector, bytes_per_sector)) == kSectorBytes;
}

const char* FatTypeName(FatType t) {
    switch (t) {
        case FatType::kFat12: return "FAT12";
        case FatType::kFat16: return "FAT16";
        case FatType::kFat32: break;
    }
    return "FAT32";
}

uint64_t Geometry::TableBytesNeeded() const {
    // Entries are numbered from 0, hence the + 1. FAT12 packs two entries into three bytes,
    // rounded up: 5 entries need (15 + 1) / 2 = 8 bytes.
    const uint64_t entries = uint64_t(MaxCluster()) + 1;
    switch (type) {
        case FatType::kFat12: return (entries * 3 + 1) / 2;
        case FatType::kFat16: return entries * 2;
        case FatType::kFat32: break;
    }
    return entries * 4;
}

std::optional<Geometry> ReadGeometry(ByteView boot_sector) {
    std::optional<BootSector> b = ReadStruct<BootSector>(boot_sector, 0);
    if (!b || b->bytes_per_sector.Get() != kSectorBytes) return std::nullopt;
    Geometry g;
    g.sectors_per_cluster = b->sectors_per_cluster;
    // Accepts powers of two only: 8 & 7 is 0, 6 & 5 is 4. Zero would pass the mask, so it is
    // tested first.
    if (g.sectors_per_cluster == 0 || (g.sectors_per_cluster & (g.sectors_per_cluster - 1)) != 0) return std::nullopt;
    g.cluster_size = g.sectors_per_cluster * kSectorBytes;
    g.reserved_sectors = b->reserved_sectors.Get();
    g.table_count = b->table_count;
    const uint32_t table16 = b->sectors_per_table16.Get();
    const uint32_t root_entries = b->root_entries.Get();
    // Decided by the fields, not the count, so a FAT32 volume with few clusters is not taken for
    // FAT12 or FAT16.
    const bool fat32_form = table16 == 0 && root_entries == 0;
    g.sectors_per_table = table16 != 0 ? table16 : b->sectors_per_table.Get();
    if (g.table_count == 0 || g.sectors_per_table == 0) return std::nullopt;
    g.total_sectors = b->total_sectors16.Get();
    if (g.total_sectors == 0) g.total_sectors = b->total_sectors.Get();
    g.root_dir_sectors = (root_entries * 32 + kSectorBytes - 1) / kSectorBytes;
    g.root_dir_sector = uint64_t(g.table_count) * g.sectors_per_table + g.reserved_sectors;
    g.first_data_sector = g.root_dir_sector + g.root_dir_sectors;
    // Must precede the unsigned subtraction below, which would wrap to a huge cluster count.
    if (g.first_data_sector >= g.total_sectors) return std::nullopt;
    uint64_t clusters = (g.total_sectors - g.first_data_sector) / g.sectors_per_cluster;
    if (clusters == 0) return std::nullopt;
    if (fat32_form) {
        g.type = FatType::kFat32;
    } else if (clusters <= kMaxFat12Clusters) {
        g.type = FatType::kFat12;
    } else if (clusters <= kMaxFat16Clusters) {
        g.type = FatType::kFat16;
    } else {
        // A fixed root and a 16-bit table size with a FAT32 cluster count: no driver reads this.
        return std::nullopt;
    }
    // Cluster numbers are 28 bits wide; more clusters than that cannot be addressed.
    g.cluster_count = uint32_t(std::min<uint64_t>(clusters, kLastLink - 1));
    if (g.type == FatType::kFat32) {
        uint32_t root = b->root_cluster.Get();
        // A root cluster outside the data area is replaced by kFirstCluster instead of rejecting
        // the volume.
        g.root_cluster = g.IsDataCluster(root) ? root : kFirstCluster;
        g.serial = b->serial.Get();
    } else {
        g.root_cluster = kFixedRootCluster;
        g.serial = ReadStructZeroFilled<BootSector16>(boot_sector, 0).serial.Get();
    }
    return g;
}

}  // namespace kestrel::fat32
