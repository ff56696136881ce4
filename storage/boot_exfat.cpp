/*
 * Decodes an exFAT boot sector into a Geometry and derives byte positions from it. ReadBootSector
 * rejects bad shifts and counts before computing sizes, and the other methods shift by its fields
 * without checking them again.
 */
#include "storage/boot_exfat.h"

#include <climits>

namespace kestrel::exfat {

// With 512-byte sectors, a fat_offset of 128 gives 65536; if the second table is active and
// fat_length is 1024, the result is 65536 + 524288 = 589824.
uint64_t Geometry::FatOffset() const {
    uint64_t first = uint64_t(fat_offset) << bytes_per_sector_shift;
    // TexFAT volumes keep two tables; the volume flags say which one is current.
    if (number_of_fats == 2 && ((revision_flags >> 16) & kActiveFatIsSecond)) return first + FatBytes();
    return first;
}

// The length is compared before shifting: at shift 9, 2^55 sectors would overflow 64 bits and
// return UINT64_MAX.
uint64_t Geometry::VolumeBytes() const {
    if (volume_length > (UINT64_MAX >> bytes_per_sector_shift)) return UINT64_MAX;
    return volume_length << bytes_per_sector_shift;
}

std::optional<Geometry> ReadBootSector(ByteView sector) {
    if (!sector.Has(0, kBootSectorSize)) return std::nullopt;
    if (sector.U8(0) != 0xEB || sector.U8(2) != 0x90 || sector.U16(kBootSignatureOffset) != 0xAA55) return std::nullopt;
    if (!sector.Equals(3, "EXFAT   ")) return std::nullopt;
    const BootSector b = ReadStructZeroFilled<BootSector>(sector, 0);
    Geometry g;
    g.bytes_per_sector_shift = b.bytes_per_sector_shift;
    g.sectors_per_cluster_shift = b.sectors_per_cluster_shift;
    if (g.bytes_per_sector_shift < kMinBytesPerSectorShift || g.bytes_per_sector_shift > kMaxBytesPerSectorShift)
        return std::nullopt;
    // The sector shift is already known to be 9 to 12, so the subtraction leaves 16 to 13; 9 + 16
    // = 25 is exactly 32 MiB.
    if (g.sectors_per_cluster_shift > kMaxClusterShift - g.bytes_per_sector_shift) return std::nullopt;
    g.volume_length = b.volume_length.Get();
    g.fat_offset = b.fat_offset.Get();
    g.fat_length = b.fat_length.Get();
    g.cluster_heap_offset = b.cluster_heap_offset.Get();
    g.cluster_count = b.cluster_count.Get();
    g.root_cluster = b.root_cluster.Get();
    g.serial_number = b.serial_number.Get();
    // Revision 0x0100 with volume flags 0x0001 packs to 0x00010100; FatOffset shifts the flags
    // back down.
    g.revision_flags = uint32_t(b.revision.Get()) | uint32_t(b.volume_flags.Get()) << 16;
    g.number_of_fats = b.number_of_fats;
    // The heap and the table lie after the boot region; a count beyond the table's markers cannot be
    // named by a chain.
    if (g.cluster_count == 0 || g.cluster_count > kMaxClusterCount || g.cluster_heap_offset == 0 || g.fat_offset == 0)
        return std::nullopt;
    g.bytes_per_sector = 1u << g.bytes_per_sector_shift;
    g.sectors_per_cluster = 1u << g.sectors_per_cluster_shift;
    g.cluster_size = uint64_t(1) << (g.bytes_per_sector_shift + g.sectors_per_cluster_shift);
    return g;
}

}  // namespace kestrel::exfat
