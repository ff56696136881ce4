#pragma once
// What Linux tells about its block devices: the /sys/class/block tree, the mount table, libblkid's
// file-system probe and the geometry a boot sector declares. DiskMan turns these facts into volumes
// with letters and numbered disks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "storage/device_reader.h"

namespace kestrel {

// One block device that can hold something to scan.
struct BlockDevice {
    std::string name;      // kernel name: sda1, nvme0n1p2, loop3
    std::string dev_path;  // device node: /dev/sda1
    std::string sys_path;  // resolved sysfs directory
    uint32_t major = 0;
    uint32_t minor = 0;
    uint64_t size_bytes = 0;
    bool is_partition = false;
    bool is_stacked = false;      // dm/md: built on other devices, not a disk of its own
    bool has_partitions = false;  // whole device whose partitions are listed separately
    std::string disk;             // kernel name of the whole disk it lives on; "" when unknown
    // Facts of the whole disk (a partition carries its disk's).
    bool removable = false;
    bool rotational = true;
    bool is_usb = false;
    bool is_cdrom = false;
    bool is_loop = false;
    uint32_t logical_block_size = kSectorSize;
    std::string product;   // vendor and model, or a loop device's backing file
    std::string identity;  // serial number; "" when the device has none
};

// Lists the devices under `sys_class_block`, sorted (see BlockNameLess). Left out: RAM disks (ram*,
// zram*), loop devices without a backing file, devices without media (size 0), hidden devices, eMMC
// boot areas, extended-partition containers, and partitions of disks that were left out. An unreadable or missing tree gives none.
std::vector<BlockDevice> ListBlockDevices(const std::string& sys_class_block = "/sys/class/block");

// Device order: physical devices before loop devices, then by name with digit runs compared as
// numbers (nvme2n1 before nvme10n1) and shorter letter runs first (sdz before sdaa).
bool BlockNameLess(const std::string& a, const std::string& b);

struct MountEntry {
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string root;         // the part of the file system mounted here ("/" for the whole)
    std::string mount_point;  // octal escapes decoded
    std::string fs_type;
    std::string source;  // /dev/sda1, server:/share, tmpfs ...
};

// Parses /proc/self/mountinfo text; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
std::vector<MountEntry> ReadMountTable();

struct FsProbe {
    std::string type;     // blkid TYPE: ntfs, vfat, exfat, ext4 ...
    std::string version;  // blkid VERSION: FAT32, FAT16 ...
    std::string label;
    std::string uuid;
    bool found() const { return !type.empty(); }
};

// libblkid superblock probe of a block device or an image file, read-only. Empty when nothing is found,
// the probe is ambiguous or the path cannot be opened.
FsProbe ProbeFileSystem(const std::string& path);
// The same facts from udev's database (/run/udev/data/b<major>:<minor>), readable without root.
FsProbe ProbeFileSystemFromUdev(uint32_t major, uint32_t minor, const std::string& udev_data_dir = "/run/udev/data");
// Parses the lines of one udev database file; key is the property name ("ID_SERIAL_SHORT").
std::string UdevProperty(std::string_view text, std::string_view key);

// The file-system name as the catalogue shows it: NTFS, FAT32, FAT16, FAT12 (FAT when blkid does not
// say which), exFAT, CDFS, UDF; any
// other type keeps blkid's name (ext4, btrfs, xfs, swap, crypto_LUKS ...).
std::string FsNameForBlkid(const std::string& type, const std::string& version);
// A 32-bit volume serial from blkid's UUID when it is one: "1234-ABCD" (FAT, exFAT) or 16 hex digits
// (NTFS, whose 64-bit serial shows its low half as the volume serial). Other UUIDs give 0.
uint32_t SerialFromUuid(const std::string& uuid);

// What an NTFS, FAT32 or exFAT boot sector declares, through the file system's own decoder
// (storage/boot_ntfs.h, boot_fat32.h, boot_exfat.h): what the scanners would not take is not shown.
struct BootGeometry {
    uint32_t bytes_per_sector = 0;
    uint32_t sectors_per_cluster = 0;
    uint64_t total_clusters = 0;
    uint64_t total_bytes = 0;
    uint32_t serial = 0;
};
// False when the sector's fields are out of range for the given file system.
bool ParseBootGeometry(ByteView sector, FsCode code, BootGeometry* out);
const char* FsNameForCode(FsCode code);  // "NTFS", "FAT32", "FAT16", "FAT12", "exFAT", "" for others

}  // namespace kestrel
