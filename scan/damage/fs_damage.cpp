#include "scan/damage/fs_damage.h"

#include <cstring>

#include "scan/scan_state.h"

namespace kestrel {

FsCode RecogniseBootSector(const uint8_t* s) {
    if (std::memcmp(s + 3, "NTFS", 4) == 0) return FS_NTFS;
    if (std::memcmp(s + 82, "FAT3", 4) == 0 && s[86] == '2') return FS_FAT32;
    if (std::memcmp(s + 3, "EXFAT", 5) == 0) return FS_EXFAT;
    return FS_UNKNOWN;
}

FsDamage::FsDamage(FileItemMap* store, MessageSink* window, uint64_t area_size)
    : FsBase(store, window), m_areaSize(area_size) {}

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
    uint64_t position = b * kSectorSize;
    uint64_t remaining = area - position;
    bool stopped = false;
    while (remaining > 0 && !stopped) {
        if (state.ShouldStop()) break;
        size_t chunk = size_t(std::min<uint64_t>(remaining, ScanBufferLength()));
        ReadAtZeroFilled(device, position, buf, chunk);
        remaining -= chunk;
        position += chunk;
        for (size_t off = 0; off + kSectorSize <= chunk; off += kSectorSize) {
            if (state.ShouldStop()) {
                stopped = true;
                break;
            }
            // The found scanners must not publish their own progress over the sweep's.
            state.progress = int32_t(b * 10000 / total_sectors);
            state.progress_switch = false;
            switch (RecogniseBootSector(buf + off)) {
                case FS_FAT32: if (fat32) fat32(b, ""); break;
                case FS_NTFS: if (ntfs) ntfs(b, ""); break;
                case FS_EXFAT: if (exfat) exfat(b, ""); break;
                default: break;
            }
            // A scanner run from a found boot sector shares the flags: its stop is the sweep's stop.
            state.sector_position = b;
            ++b;
        }
    }
    m_scanBuffer.reset();
    m_scanBufferLen = 0;
    state.progress_switch = true;
}

}  // namespace kestrel
