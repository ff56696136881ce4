#pragma once
// The damaged-partition sweep: every 512-byte sector of a disk or volume is checked for an NTFS,
// FAT (12, 16 or 32) or exFAT boot sector, and the matching scanner is run as if a volume started there.
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "base/bytes.h"
#include "scan/fs_base.h"

namespace kestrel {

class FsDamage : public FsBase {
public:
    // Runs the scanner of one file system from a start sector; the text is the path filter (empty).
    using Handler = std::function<bool(uint64_t start_sector, const std::string& path)>;

    FsDamage(FileItemMap* store, MessageSink* window, uint64_t area_size);

    // Sweeps [sector position, area size) of the device; the process-wide sector position is the
    // resume point: the last sector looked at. The backup copy of a FAT32 or exFAT boot sector whose
    // volume was found at its main copy starts no scanner.
    // `fat` runs the FAT scanner, which reads FAT12, FAT16 and FAT32 alike.
    void Sweep(DeviceHandle device, const Handler& fat, const Handler& ntfs, const Handler& exfat);

    uint64_t AreaSize() const { return m_areaSize; }
    // During a handler's call: the boot sector the sweep found for that volume (perhaps its backup).
    ByteView FoundBootSector() const { return ByteView(m_found, sizeof m_found); }

private:
    // True for the backup copy of a FAT32 or exFAT boot sector whose volume the sweep met at the
    // main copy. `piece` holds the sector at `offset`.
    bool IsCopyOfEarlierBootSector(FsCode code, uint64_t sector, const uint8_t* s, const uint8_t* piece, size_t offset);

    bool StructuresFitStart(FsCode code, const uint8_t* s, uint64_t start);
    uint64_t VolumeStart(FsCode code, uint64_t sector, const uint8_t* s);

    uint64_t m_areaSize = 0;
    std::set<uint64_t> m_started;  // start sectors of the volumes scanned by this sweep
    uint8_t m_found[kSectorSize] = {};
};

}  // namespace kestrel
