#include "scan/damage/fs_damage.h"

#include <algorithm>
#include <cstring>

#include "records/scan_state.h"
#include "storage/boot_exfat.h"
#include "storage/boot_fat32.h"
#include "storage/boot_ntfs.h"

namespace kestrel {

namespace {

// A buffered handle is read a piece at a time: a piece that stays in the processor's cache while its
// sectors are looked at keeps the sweep close to the cost of copying the bytes from the page cache.
// A direct handle reads whole buffers, which keeps the device busy.
constexpr size_t kCachedPiece = 1 << 20;

// Only sectors with one of these bytes can match ClassifyBootSector: the full comparison runs on
// about one sector in a hundred of random data and on no sector of zeros. FAT12/16 boot sectors are
// known by their jump and end signature, then by a parameter block whose geometry decodes.
inline bool MayBeBootSector(const uint8_t* s) {
    return s[3] == 'N' || s[3] == 'E' || s[82] == 'F' ||
           ((s[0] == fat32::kJumpOpcode || s[0] == fat32::kNearJumpOpcode) && s[510] == 0x55 && s[511] == 0xAA);
}

inline bool PauseOrStop(const ScanState& s) {
    return s.pause.load(std::memory_order_relaxed) || s.stop.load(std::memory_order_relaxed);
}

// The sweep looks at every sector and judges a boot sector by the fields it needs, also when the
// rest of it is damaged: these are the fields as written, not a checked geometry.
fat32::BootSector Fat32Fields(const uint8_t* s) {
    return ReadStructZeroFilled<fat32::BootSector>(ByteView(s, kSectorSize), 0);
}
exfat::BootSector ExfatFields(const uint8_t* s) {
    return ReadStructZeroFilled<exfat::BootSector>(ByteView(s, kSectorSize), 0);
}

// How many sectors into its volume a FAT32 or exFAT boot sector keeps its copy; 0 for none.
uint64_t BackupDistance(FsCode code, const uint8_t* s) {
    if (code == FS_EXFAT) return exfat::kBackupBootRegion;
    if (code == FS_FAT32) return Fat32Fields(s).backup_boot_sector.Get();
    return 0;
}

// The copy holds the main boot sector's bytes, except those a driver changes in the main one only:
// the dirty flags of FAT32 and exFAT (VolumeFlags) and exFAT's PercentInUse, which the exFAT boot
// checksum leaves out for that reason.
bool SameBootSector(FsCode code, const uint8_t* main, const uint8_t* copy) {
    constexpr size_t kFat32Dirty = offsetof(fat32::BootSector, reserved1);
    constexpr size_t kExfatFlags = offsetof(exfat::BootSector, volume_flags);
    constexpr size_t kExfatInUse = offsetof(exfat::BootSector, percent_in_use);
    for (size_t i = 0; i < kSectorSize; ++i) {
        if (main[i] == copy[i]) continue;
        if (code == FS_FAT32 && i == kFat32Dirty) continue;
        if (code == FS_EXFAT && (i == kExfatFlags || i == kExfatFlags + 1 || i == kExfatInUse)) continue;
        return false;
    }
    return true;
}

}  // namespace

// Whether the file system's own structures lie where the boot sector `s` says, for a volume starting
// at `start`: the first allocation table's opening entries (FAT, exFAT), or the first master file
// table record (NTFS). A boot sector tells its own position only through them.
bool FsDamage::StructuresFitStart(FsCode code, const uint8_t* s, uint64_t start) {
    uint64_t at = 0;  // sector of the structure
    if (IsFatCode(code)) {
        at = Fat32Fields(s).reserved_sectors.Get();  // the first FAT follows them
    } else if (code == FS_EXFAT) {
        at = ExfatFields(s).fat_offset.Get();
    } else if (code == FS_NTFS) {
        const ntfs::Geometry g = ntfs::ReadGeometry(ByteView(s, kSectorSize));
        const uint64_t per_cluster = g.sectors_per_cluster;
        if (per_cluster == 0 || g.bytes_per_sector != kSectorSize) return false;
        if (g.mft_cluster > (UINT64_MAX >> 8) / per_cluster) return false;
        at = g.mft_cluster * per_cluster;
    } else {
        return false;
    }
    if (at > (UINT64_MAX >> 10) - start) return false;
    uint8_t sector[kSectorSize];
    if (ReadAtZeroFilled(m_device, (start + at) * kSectorSize, sector, sizeof sector) != sizeof sector) return false;
    const ByteView found(sector, sizeof sector);
    if (code == FS_NTFS) return found.Equals(0, "FILE");
    // Entry 0 carries the media byte, entry 1 the end-of-chain mark (FAT16 keeps its clean-shutdown
    // and no-error flags in entry 1's top bits, which a driver clears while the volume is in use).
    const uint8_t media = Fat32Fields(s).media;
    if (code == FS_FAT32)
        return found.U8(0) == media && found.UN(1, 3) == 0x0FFFFF && (found.U32(4) & 0x0FFFFFF8) == 0x0FFFFFF8;
    if (IsFat16Code(code)) return found.U8(0) == media && found.U8(1) == 0xFF && (found.U16(2) & 0x3FF8) == 0x3FF8;
    if (code == FS_FAT12)
        return found.U8(0) == media && (found.U8(1) & 0x0F) == 0x0F && ((found.U16(1) >> 4) & 0xFF8) == 0xFF8;
    return found.U32(0) == exfat::kMediaEntry && found.U32(4) == exfat::kEndOfChain;
}

// Where the volume of a boot sector found at `sector` starts: there, or - when its structures do not
// fit there but fit the position its backup copy would have (a damaged main boot sector: FAT32's copy
// is BPB_BkBootSec sectors in, exFAT's 12, NTFS's on the volume's last sector) - that far before.
uint64_t FsDamage::VolumeStart(FsCode code, uint64_t sector, const uint8_t* s) {
    if (StructuresFitStart(code, s, sector)) return sector;
    const uint64_t back =
        code == FS_NTFS ? ntfs::ReadGeometry(ByteView(s, kSectorSize)).total_sectors : BackupDistance(code, s);
    if (back == 0 || back > sector || !StructuresFitStart(code, s, sector - back)) return sector;
    return sector - back;
}

FsDamage::FsDamage(FileItemMap* store, MessageSink* window, uint64_t area_size)
    : FsBase(store, window), m_areaSize(area_size) {}

// A FAT32 or exFAT volume keeps a copy of its boot sector a few sectors in. Scanned from there, the
// volume would be read that many sectors off and its records would point at other files' bytes; the
// copy is passed over when the sector that many sectors earlier holds the same boot sector, since
// the sweep met that one first and scanned the volume from it.
bool FsDamage::IsCopyOfEarlierBootSector(FsCode code, uint64_t sector, const uint8_t* s, const uint8_t* piece,
                                         size_t offset) {
    const uint64_t distance = BackupDistance(code, s);
    if (distance == 0 || distance > sector) return false;
    const uint8_t* earlier = nullptr;
    uint8_t read[kSectorSize];
    if (distance <= offset / kSectorSize) {
        earlier = piece + offset - distance * kSectorSize;
    } else {
        if (ReadAtZeroFilled(m_device, (sector - distance) * kSectorSize, read, sizeof read) != sizeof read)
            return false;
        earlier = read;
    }
    return SameBootSector(code, earlier, s);
}

void FsDamage::Sweep(DeviceHandle device, const Handler& fat, const Handler& ntfs, const Handler& exfat) {
    FsBase::Scan(device, 0, "");
    ScanState& state = GetScanState();
    uint8_t* buf = ScanBuffer();
    if (!buf || !device) return;
    // Never sweep past the device: an area size taken from a stale catalogue must not read garbage.
    uint64_t area = m_areaSize;
    if (device->Size() && device->Size() < area) area = device->Size();
    const uint64_t total_sectors = area / kSectorSize;
    uint64_t b = state.sector_position.load();
    if (total_sectors == 0 || b >= total_sectors) {
        state.progress_switch = true;
        return;
    }
    const uint64_t first = b;
    const size_t piece =
        device->IsDirect() ? size_t(ScanBufferLength()) : std::min<size_t>(kCachedPiece, ScanBufferLength());
    uint64_t position = b * kSectorSize;
    uint64_t remaining = area - position;
    // The progress and the resume point name the last sector looked at. Between boot sectors they are
    // published once a piece: nothing reads them more often than that takes.
    auto publish = [&] {
        if (b == first) return;
        state.progress.store(int32_t((b - 1) * 10000 / total_sectors), std::memory_order_relaxed);
        state.sector_position.store(b - 1, std::memory_order_relaxed);
    };
    bool stopped = false;
    while (remaining > 0 && !stopped) {
        if (PauseOrStop(state) && state.ShouldStop()) break;
        const size_t chunk = size_t(std::min<uint64_t>(remaining, piece));
        ReadAtZeroFilled(device, position, buf, chunk);
        remaining -= chunk;
        position += chunk;
        for (size_t off = 0; off + kSectorSize <= chunk; off += kSectorSize, ++b) {
            if (PauseOrStop(state) && state.ShouldStop()) {
                stopped = true;
                break;
            }
            const uint8_t* s = buf + off;
            if (!MayBeBootSector(s)) continue;
            const FsCode code = ClassifyBootSector(s);
            if (code == FS_UNKNOWN || IsCopyOfEarlierBootSector(code, b, s, buf, off)) continue;
            // A backup copy whose main boot sector is damaged names a volume that starts before it; the
            // backup of a volume already scanned (NTFS keeps it on its last sector) starts nothing.
            const uint64_t start = VolumeStart(code, b, s);
            if (!m_started.insert(start).second) continue;
            std::memcpy(m_found, s, kSectorSize);
            // The found scanners must not publish their own progress over the sweep's.
            state.progress.store(int32_t(b * 10000 / total_sectors), std::memory_order_relaxed);
            state.progress_switch = false;
            switch (code) {
                case FS_FAT12:
                case FS_FAT16:
                case FS_FAT32:
                    if (fat) fat(start, "");
                    break;
                case FS_NTFS:
                    if (ntfs) ntfs(start, "");
                    break;
                case FS_EXFAT:
                    if (exfat) exfat(start, "");
                    break;
                default: break;
            }
            // A scanner run from a found boot sector shares the flags: its stop is the sweep's stop.
            state.sector_position = b;
        }
        publish();
    }
    m_scanBuffer.reset();
    m_scanBufferLen = 0;
    state.progress_switch = true;
}

}  // namespace kestrel
