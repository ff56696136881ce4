#include "storage/boot_fat32.h"

#include <algorithm>

namespace kestrel::fat32 {

bool HasBootSignature(ByteView s) {
    return s.Has(0, kBootSectorSize) && s.U8(0) == kJumpOpcode && s.U8(2) == kNopOpcode &&
           s.U8(kSignatureOffset) == 0x55 && s.U8(kSignatureOffset + 1) == 0xAA &&
           s.U16(offsetof(BootSector, bytes_per_sector)) == kSectorBytes;
}

std::optional<Geometry> ReadGeometry(ByteView boot_sector) {
    std::optional<BootSector> b = ReadStruct<BootSector>(boot_sector, 0);
    if (!b || b->bytes_per_sector.Get() != kSectorBytes) return std::nullopt;
    Geometry g;
    g.sectors_per_cluster = b->sectors_per_cluster;
    if (g.sectors_per_cluster == 0 || (g.sectors_per_cluster & (g.sectors_per_cluster - 1)) != 0) return std::nullopt;
    g.cluster_size = g.sectors_per_cluster * kSectorBytes;
    g.reserved_sectors = b->reserved_sectors.Get();
    g.table_count = b->table_count;
    g.sectors_per_table = b->sectors_per_table.Get();
    // A 16-bit table size is FAT12/16, whose root and geometry this scanner does not read.
    if (g.table_count == 0 || g.sectors_per_table == 0 || b->sectors_per_table16.Get() != 0) return std::nullopt;
    g.total_sectors = b->total_sectors.Get();
    if (g.total_sectors == 0) g.total_sectors = b->total_sectors16.Get();
    g.first_data_sector = uint64_t(g.table_count) * g.sectors_per_table + g.reserved_sectors;
    if (g.first_data_sector >= g.total_sectors) return std::nullopt;
    uint64_t clusters = (g.total_sectors - g.first_data_sector) / g.sectors_per_cluster;
    // Cluster numbers are 28 bits wide; more clusters than that cannot be addressed.
    if (clusters == 0) return std::nullopt;
    g.cluster_count = uint32_t(std::min<uint64_t>(clusters, kLastLink - 1));
    uint32_t root = b->root_cluster.Get();
    g.root_cluster = g.IsDataCluster(root) ? root : kFirstCluster;
    g.serial = b->serial.Get();
    return g;
}

}  // namespace kestrel::fat32
