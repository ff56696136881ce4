#include "storage/scan_target.h"

namespace kestrel {

std::string ScanTarget::Name() const {
    return whole_disk ? "PhysicalDrive" + std::to_string(disk_number) : letter.substr(0, 1) + ":";
}

std::optional<ScanTarget> VolumeTarget(const std::string& letter) {
    if (letter.empty()) return std::nullopt;
    std::optional<VolumeInfo> v = DiskMan::Instance().FindVolume(letter.substr(0, 1));
    if (!v) return std::nullopt;
    ScanTarget t;
    t.device = v->device_path;
    t.letter = v->letter;
    t.disk_number = v->disk_number;
    t.area_size = v->total_bytes;
    return t;
}

std::optional<ScanTarget> DiskTarget(uint32_t disk_number) {
    std::optional<DiskInfo> d = DiskMan::Instance().FindDisk(disk_number);
    if (!d) return std::nullopt;
    ScanTarget t;
    t.device = d->device_path;
    t.disk_number = d->number;
    t.area_size = d->size;
    t.whole_disk = true;
    return t;
}

ScanTarget OpenedScanTarget(const std::string& path, const DiskMan::OpenedTarget& opened, bool whole_disk) {
    ScanTarget t;
    t.device = path;
    t.disk_number = opened.disk_number;
    t.area_size = opened.size;
    t.whole_disk = whole_disk || !opened.is_volume;
    if (!t.whole_disk) t.letter = opened.letter;
    return t;
}

ScanTarget NamedScanTarget(const std::string& letter, uint32_t disk_number) {
    ScanTarget t;
    t.letter = letter.substr(0, letter.empty() ? 0 : 1);
    t.whole_disk = letter.empty();
    t.disk_number = disk_number;
    if (!t.whole_disk) {
        if (std::optional<VolumeInfo> v = DiskMan::Instance().FindVolume(t.letter)) t.disk_number = v->disk_number;
    }
    return t;
}

}  // namespace kestrel
