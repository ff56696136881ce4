#include "scan/damage/fs_damage.h"

#include <algorithm>
#include <cstring>

#include "records/scan_state.h"

namespace kestrel {

FsCode RecogniseBootSector(const uint8_t* s) {
    if (std::memcmp(s + 3, "NTFS", 4) == 0) return FS_NTFS;
    if (std::memcmp(s + 82, "FAT3", 4) == 0 && s[86] == '2') return FS_FAT32;
    if (std::memcmp(s + 3, "EXFAT", 5) == 0) return FS_EXFAT;
    return FS_UNKNOWN;
}

namespace {

// A buffered handle is read a piece at a time: a piece that stays in the processor's cache while its
// sectors are looked at keeps the sweep close to the cost of copying the bytes from the page cache.
// A direct handle reads whole buffers, which keeps the device busy.
constexpr size_t kCachedPiece = 1 << 20;

// The backup boot region of exFAT follows the 12-sector main region.
constexpr uint64_t kExfatBackupDistance = 12;

// Only sectors with one of these bytes can match RecogniseBootSector: the full comparison runs on
// about one sector in a hundred of random data and on no sector of zeros.
inline bool MayBeBootSector(const uint8_t* s) { return s[3] == 'N' || s[3] == 'E' || s[82] == 'F'; }

inline bool PauseOrStop(const ScanState& s) {
    return s.pause.load(std::memory_order_relaxed) || s.stop.load(std::memory_order_relaxed);
}

// How many sectors into its volume a FAT32 or exFAT boot sector keeps its copy; 0 for none.
uint64_t BackupDistance(FsCode code, const uint8_t* s) {
    if (code == FS_EXFAT) return kExfatBackupDistance;
    if (code == FS_FAT32) return uint64_t(s[50]) | uint64_t(s[51]) << 8;  // BPB_BkBootSec
    return 0;
}

// The copy holds the main boot sector's bytes, except those a driver changes in the main one only:
// the dirty flags of FAT32 (offset 65) and exFAT (VolumeFlags, 106-107) and exFAT's PercentInUse
// (112), which the exFAT boot checksum leaves out for that reason.
bool SameBootSector(FsCode code, const uint8_t* main, const uint8_t* copy) {
    for (size_t i = 0; i < kSectorSize; ++i) {
        if (main[i] == copy[i]) continue;
        if (code == FS_FAT32 && i == 65) continue;
        if (code == FS_EXFAT && (i == 106 || i == 107 || i == 112)) continue;
        return false;
    }
    return true;
}

uint64_t Le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace

// Whether the file system's own structures lie where the boot sector `s` says, for a volume starting
// at `start`: the first allocation table's opening entries (FAT32, exFAT), or the first master file
// table record (NTFS). A boot sector tells its own position only through them.
bool FsDamage::StructuresFitStart(FsCode code, const uint8_t* s, uint64_t start) {
    uint64_t at = 0;  // sector of the structure
    if (code == FS_FAT32) {
        at = Le(s + 14, 2);  // reserved sectors: the first FAT follows them
    } else if (code == FS_EXFAT) {
        at = Le(s + 80, 4);  // FatOffset
    } else if (code == FS_NTFS) {
        const uint64_t per_cluster = s[13], bytes_per_sector = Le(s + 11, 2);
        if (per_cluster == 0 || bytes_per_sector != kSectorSize) return false;
        const uint64_t mft = Le(s + 48, 8);
        if (mft > (UINT64_MAX >> 8) / per_cluster) return false;
        at = mft * per_cluster;
    } else {
        return false;
    }
    if (at > (UINT64_MAX >> 10) - start) return false;
    uint8_t sector[kSectorSize];
    if (ReadAtZeroFilled(m_device, (start + at) * kSectorSize, sector, sizeof sector) != sizeof sector) return false;
    if (code == FS_NTFS) return std::memcmp(sector, "FILE", 4) == 0;
    // Entry 0 carries the media byte, entry 1 the end-of-chain mark.
    if (code == FS_FAT32) return sector[0] == s[21] && Le(sector + 1, 3) == 0x0FFFFF && (Le(sector + 4, 4) & 0x0FFFFFF8) == 0x0FFFFFF8;
    return Le(sector, 4) == 0xFFFFFFF8 && Le(sector + 4, 4) == 0xFFFFFFFF;
}

// Where the volume of a boot sector found at `sector` starts: there, or - when its structures do not
// fit there but fit the position its backup copy would have (a damaged main boot sector: FAT32's copy
// is BPB_BkBootSec sectors in, exFAT's 12, NTFS's on the volume's last sector) - that far before.
uint64_t FsDamage::VolumeStart(FsCode code, uint64_t sector, const uint8_t* s) {
    if (StructuresFitStart(code, s, sector)) return sector;
    const uint64_t back = code == FS_NTFS ? Le(s + 40, 8) : BackupDistance(code, s);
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
        if (ReadAtZeroFilled(m_device, (sector - distance) * kSectorSize, read, sizeof read) != sizeof read) return false;
        earlier = read;
    }
    return SameBootSector(code, earlier, s);
}

void FsDamage::Sweep(DeviceHandle device, const Handler& fat32, const Handler& ntfs, const Handler& exfat) {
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
    const size_t piece = device->IsDirect() ? size_t(ScanBufferLength()) : std::min<size_t>(kCachedPiece, ScanBufferLength());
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
            const FsCode code = RecogniseBootSector(s);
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
                case FS_FAT32: if (fat32) fat32(start, ""); break;
                case FS_NTFS: if (ntfs) ntfs(start, ""); break;
                case FS_EXFAT: if (exfat) exfat(start, ""); break;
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
