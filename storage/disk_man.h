#pragma once
// The catalogue of what can be scanned: volumes (each given a drive letter) and the disks that hold
// them, from sysfs, mountinfo, statvfs and libblkid; plus image files the user opens.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

constexpr uint32_t kUnknownDiskNumber = 0xFFFFFFFF;

// Drive types as the desktop reports them.
enum DriveType : uint32_t {
    DRIVE_UNKNOWN = 0,
    DRIVE_NO_ROOT_DIR = 1,
    DRIVE_REMOVABLE = 2,
    DRIVE_FIXED = 3,
    DRIVE_REMOTE = 4,
    DRIVE_CDROM = 5,
    DRIVE_RAMDISK = 6,
};
const char* DriveTypeText(uint32_t type);

struct VolumeInfo {
    std::string letter;     // "C"
    std::string root_path;  // "C:\"
    uint32_t drive_type = DRIVE_UNKNOWN;
    std::string type_text;
    std::string label;
    uint32_t serial_number = 0;
    uint32_t fs_flags = 0;
    std::string fs_name;  // "NTFS", "FAT32", "exFAT", "" when unformatted
    uint64_t total_free_bytes = 0;
    uint64_t free_bytes_to_caller = 0;
    uint64_t total_bytes = 0;
    uint32_t total_clusters = 0;
    uint32_t free_clusters = 0;
    uint32_t sectors_per_cluster = 0;
    uint32_t bytes_per_sector = 0;
    uint32_t disk_number = kUnknownDiskNumber;
    std::string product_text;
    std::string identity_text;
    uint8_t is_usb = 0;
    uint8_t is_solid_state = 0;
    uint8_t is_system_drive = 0;
    // Where the letter points on this host.
    std::string device_path;  // /dev/sdb1 or an image file
    std::string mount_point;  // empty when not mounted
    bool is_image = false;
};

struct DiskInfo {
    uint32_t number = kUnknownDiskNumber;
    std::string name;  // "PhysicalDrive" + number
    std::string product_text;
    std::string identity_text;
    uint64_t size = 0;
    std::vector<std::string> letters;
    uint8_t is_usb = 0;
    uint8_t is_solid_state = 0;
    uint8_t is_system_disk = 0;
    std::string device_path;  // /dev/sdb or an image file
    bool is_image = false;
};

// A mount point and the letter of the volume mounted there ("" for file systems that are not listed
// volumes: tmpfs, network shares, overlays).
struct MountedLetter {
    std::string mount_point;
    std::string letter;
};

// The letter of the mount that holds `absolute_path`: the longest mount point that is the path or one
// of its parent folders; the later mount wins a tie (it hides the earlier one). "" when none does.
std::string LetterForMountedPath(const std::vector<MountedLetter>& mounts, const std::string& absolute_path);

// Gives C..Z to volumes listed in device order: the system volume first, then the others in order,
// skipping `reserved` letters (those of opened images). Volumes left without a letter are removed and
// their device paths returned. On return the volumes are in letter order.
std::vector<std::string> AssignDriveLetters(std::vector<VolumeInfo>* volumes, const std::string& reserved);

// The two log tables of a refresh.
std::string FormatVolumeListing(const std::vector<VolumeInfo>& volumes);
std::string FormatDiskListing(const std::map<uint32_t, DiskInfo>& disks);

class DiskMan {
public:
    static DiskMan& Instance();

    // Rebuilds both collections; image files opened earlier stay listed.
    void Refresh();
    std::vector<VolumeInfo> Volumes() const;
    std::map<uint32_t, DiskInfo> Disks() const;
    std::optional<VolumeInfo> FindVolume(const std::string& letter) const;
    uint64_t GetVolumeSize(const std::string& letter) const;
    std::optional<DiskInfo> FindDisk(uint32_t number) const;
    std::string VolumeListing() const;
    std::string DiskListing() const;

    // Lists an image file (or a block device given by path) for scanning: a file system at byte 0
    // makes it a volume with a letter of its own; otherwise it is a disk with a number. Opening the
    // same path twice gives the same entry. False with a message when the file cannot be read.
    struct OpenedTarget {
        bool is_volume = false;
        std::string letter;                         // volumes
        uint32_t disk_number = kUnknownDiskNumber;  // disks, and the disk of a volume when known
        uint64_t size = 0;
    };
    bool OpenTarget(const std::string& path, OpenedTarget* out, std::string* error);

    // The host device behind a letter or a disk number; empty when unknown.
    std::string DevicePathForLetter(const std::string& letter) const;
    std::string DevicePathForDisk(uint32_t number) const;
    // The letter of the volume mounted at or containing `host_path` (for output-folder checks), "" if none.
    std::string LetterForHostPath(const std::string& host_path) const;

private:
    DiskMan() = default;
    // The lookups list the host on first use, so a caller that never refreshed still finds C:.
    void EnsureRefreshed() const;

    // Serialises Refresh and OpenTarget so an image and a host volume never get the same letter;
    // lookups take only m_mutex.
    std::mutex m_updateMutex;
    mutable std::mutex m_mutex;
    std::vector<VolumeInfo> m_volumes;
    std::map<uint32_t, DiskInfo> m_disks;
    std::vector<VolumeInfo> m_imageVolumes;
    std::map<uint32_t, DiskInfo> m_imageDisks;
    std::vector<MountedLetter> m_mountLetters;  // every mount point of this host, in table order
    bool m_refreshed = false;
};

// Disk number of the disk holding the volume with this letter; false when unknown.
bool GetVolumeDiskNumber(char letter, uint32_t* disk_number);
// True when the disk reports no seek penalty (not rotational).
bool IsSolidStateDisk(uint32_t disk_number);

}  // namespace kestrel
