/*
 * Decodes the NTFS parameter block at two levels of strictness. ReadGeometry takes the fields as
 * they stand; ReadCheckedGeometry runs the same decoder and then refuses sizes that a volume
 * cannot have.
 */
#include "storage/boot_ntfs.h"

namespace kestrel::ntfs {
namespace {

uint32_t DecodeSectorsPerCluster(uint8_t raw) {
    if (raw <= 0x80) return raw;
    // 0xF4 (244) gives a shift of 12, so 4096 sectors per cluster. 0xEF would need a shift of 17
    // and yields 0, which makes cluster_size 0 as well.
    unsigned shift = 256u - raw;
    return shift <= kMaxClusterShift ? (1u << shift) : 0;
}

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

Geometry ReadGeometry(ByteView boot_sector) {
    BootSector b = ReadStructZeroFilled<BootSector>(boot_sector, 0);
    Geometry g;
    g.bytes_per_sector = b.bytes_per_sector.Get();
    g.sectors_per_cluster = DecodeSectorsPerCluster(b.sectors_per_cluster);
    g.cluster_size = uint64_t(g.sectors_per_cluster) * g.bytes_per_sector;
    g.total_sectors = b.total_sectors.Get();
    g.mft_cluster = b.mft_cluster.Get();
    g.mft_mirror_cluster = b.mft_mirror_cluster.Get();
    g.serial_number = b.serial_number.Get();
    return g;
}

std::optional<Geometry> ReadCheckedGeometry(ByteView boot_sector) {
    if (!boot_sector.Has(0, kBootSectorSize)) return std::nullopt;
    const Geometry g = ReadGeometry(boot_sector);
    const uint32_t bps = g.bytes_per_sector;
    if (!IsPowerOfTwo(bps) || bps < kMinSectorBytes || bps > kMaxSectorBytes) return std::nullopt;
    if (!IsPowerOfTwo(g.sectors_per_cluster)) return std::nullopt;
    return g;
}

}  // namespace kestrel::ntfs
