#pragma once
// What a scan reads, resolved once from the user's choice (a volume tile, a disk tile, an image
// path): the host device and the names the result file and the messages give it. The window and
// kestrel-cli build the same value; the scan controller never looks a letter up again.
#include <cstdint>
#include <optional>
#include <string>

#include "storage/disk_man.h"

namespace kestrel {

struct ScanTarget {
    std::string device;                         // host device or image file read; empty: none chosen
    std::string letter;                         // the volume's drive letter; empty for a whole disk
    uint32_t disk_number = kUnknownDiskNumber;  // the disk (of the volume), part of result-file names
    uint64_t area_size = 0;                     // bytes the deep and damaged scans sweep
    bool whole_disk = false;

    // "X:" or "PhysicalDriveN", for messages.
    std::string Name() const;
};

// The volume with that drive letter, or the disk with that number, as the catalogue lists it now;
// nullopt when there is none.
std::optional<ScanTarget> VolumeTarget(const std::string& letter);
std::optional<ScanTarget> DiskTarget(uint32_t disk_number);
// A device or image listed by path (DiskMan::OpenTarget): its volume, or its disk when it holds no
// file system at its start or the whole disk was asked for.
ScanTarget OpenedScanTarget(const std::string& path, const DiskMan::OpenedTarget& opened, bool whole_disk);
// Names only, for a result file of a target that need not be present: a letter names a volume, an
// empty letter the disk with that number.
ScanTarget NamedScanTarget(const std::string& letter, uint32_t disk_number);

}  // namespace kestrel
