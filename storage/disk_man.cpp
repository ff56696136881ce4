/*
 * Builds the catalogue of lettered volumes and numbered disks, and adds image files to it on
 * request. ScanHost joins block devices, the mount table and file-system probes into a
 * HostCatalogue; DiskMan stores that on first use and keeps images in lists of their own, so
 * Refresh can replace the host part without losing them. Lookups work on merged copies.
 * m_updateMutex makes Refresh and OpenTarget take turns and is locked before m_mutex, which guards
 * the lists and is released while devices are scanned or read.
 */
#include "storage/disk_man.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "base/format_utils.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/raw_device.h"
#include "storage/boot_fat32.h"
#include "storage/device_reader.h"
#include "storage/disk_probe.h"

namespace kestrel {
namespace fs = std::filesystem;

namespace {

// A: and B: were the floppy drives; volumes start at C: as on the desktop.
constexpr char kFirstLetter = 'C';
constexpr char kLastLetter = 'Z';
constexpr uint32_t kFileReadOnlyVolume = 0x00080000;  // FILE_READ_ONLY_VOLUME
// Sector 0 for the boot sector, sector 1 for a GPT header.
constexpr size_t kHeadBytes = 2 * kSectorSize;

// Saturates instead of wrapping, so a count beyond 32 bits shows as 4294967295 and not as some
// small number.
uint32_t Clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

// Tests by division beforehand, because an unsigned product wraps without notice; a b of 0 skips
// the division and gives 0.
uint64_t MulClamped(uint64_t a, uint64_t b) { return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b; }

// "c", "C:", "C:\" all name drive C; anything else names none.
std::string NormalizeLetter(const std::string& text) {
    // The cast matters: where char is signed, a byte above 0x7F would reach isalpha as a negative
    // value, which is undefined.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return "";
    std::string rest = text.substr(1);
    if (!rest.empty() && rest != ":" && rest != ":\\" && rest != ":/") return "";
    return std::string(1, char(std::toupper(static_cast<unsigned char>(text[0]))));
}

uint32_t DriveTypeFor(const BlockDevice& d) {
    // The order decides for drives with several flags: an optical drive on USB is a CD-ROM, and a
    // USB hard disk is removable even when d.removable is not set.
    if (d.is_cdrom) return DRIVE_CDROM;
    if (d.removable || d.is_usb) return DRIVE_REMOVABLE;
    return DRIVE_FIXED;
}

bool IsUnder(const std::string& path, std::string mount_point) {
    while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.pop_back();
    // The root needs its own case: the test below would look for a slash at index 1 and reject
    // "/home".
    if (mount_point == "/") return StartsWith(path, "/");
    // The character after the prefix must be a slash, so /mnt/data is under /mnt while /mnt2 is
    // not.
    return path == mount_point || (StartsWith(path, mount_point) && path[mount_point.size()] == '/');
}

std::string AbsoluteHostPath(const std::string& host_path) {
    std::error_code ec;
    fs::path p = fs::absolute(host_path, ec);
    if (ec) return "";
    // Resolves links and dots for the part of the path that exists and accepts a missing tail. If
    // that fails, the lexically tidied absolute path is used, so the caller still gets one
    // spelling to compare.
    fs::path c = fs::weakly_canonical(p, ec);
    std::string s = (ec ? p.lexically_normal() : c).string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The mount a volume is reached through: "/" when it is the root, else a whole-file-system mount
// with the shortest path, else any.
const MountEntry* PrimaryMount(const std::vector<const MountEntry*>& mounts) {
    const MountEntry* best = nullptr;
    for (const MountEntry* m : mounts) {
        if (m->mount_point == "/" && m->root == "/") return m;
        bool whole = m->root == "/";
        // With subtree /@home mounted at /home and the whole file system at /mnt/pool, /mnt/pool
        // wins in either order. Among equals the shorter path wins, and a tie keeps the earlier
        // entry. No mounts give null, which VolumeFromDevice takes as unmounted.
        if (!best || (whole && best->root != "/") ||
            (whole == (best->root == "/") && m->mount_point.size() < best->mount_point.size()))
            best = m;
    }
    return best;
}

void FillFromStatvfs(const BlockDevice& d, const std::string& mount_point, VolumeInfo* v) {
    struct statvfs st {};
    // A mount that cannot be queried or reports no blocks still gets the device's size; its
    // free-space and cluster fields stay as they were.
    if (statvfs(mount_point.c_str(), &st) != 0 || st.f_blocks == 0) {
        v->total_bytes = d.size_bytes;
        return;
    }
    // The block counts of statvfs are in f_frsize units, not f_bsize, which steps in only when the
    // former is 0.
    uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    v->total_bytes = MulClamped(st.f_blocks, unit);
    v->total_free_bytes = MulClamped(st.f_bfree, unit);
    // f_bavail leaves out blocks reserved for privileged users, so this can be smaller than
    // total_free_bytes.
    v->free_bytes_to_caller = MulClamped(st.f_bavail, unit);
    v->bytes_per_sector = d.logical_block_size;
    // A 4096-byte unit on 512-byte sectors gives 8. A unit smaller than the sector divides to 0
    // and is raised to 1. logical_block_size is the divisor, so it must be set.
    v->sectors_per_cluster = std::max<uint32_t>(1, Clamp32(unit / d.logical_block_size));
    v->total_clusters = Clamp32(st.f_blocks);
    v->free_clusters = Clamp32(st.f_bfree);
    if (st.f_flag & ST_RDONLY) v->fs_flags |= kFileReadOnlyVolume;
}

// An unmounted volume: its size is the device's; a boot sector we understand gives the clusters.
void FillFromDevice(const BlockDevice& d, VolumeInfo* v) {
    v->total_bytes = d.size_bytes;
    RawDevice dev;
    if (!dev.Open(d.dev_path)) return;
    uint8_t sector[kSectorSize];
    // From here on an early return leaves just the size filled in: a sector cut off by the
    // device's end is not parsed.
    if (ReadAtZeroFilled(&dev, 0, sector, sizeof sector) < sizeof sector) return;
    BootGeometry g;
    FsCode code = ClassifyBootSector(sector);
    if (!ParseBootGeometry(ByteView(sector, sizeof sector), code, &g)) return;
    v->bytes_per_sector = g.bytes_per_sector;
    v->sectors_per_cluster = g.sectors_per_cluster;
    v->total_clusters = Clamp32(g.total_clusters);
    // The serial that VolumeFromDevice took from the probed UUID has precedence; the boot sector's
    // fills the gap when there was none.
    if (v->serial_number == 0) v->serial_number = g.serial;
}

// mounts holds this device's own mounts. When there are some, the figures come from statvfs; when
// it is empty, from the boot sector. The letter, root path and disk number are left for ScanHost,
// which knows the other volumes and the disks.
VolumeInfo VolumeFromDevice(const BlockDevice& d, const FsProbe& probe, const std::vector<const MountEntry*>& mounts) {
    VolumeInfo v;
    v.drive_type = DriveTypeFor(d);
    v.type_text = DriveTypeText(v.drive_type);
    v.label = probe.label;
    v.fs_name = probe.found() ? FsNameForBlkid(probe.type, probe.version) : "";
    v.serial_number = SerialFromUuid(probe.uuid);
    v.product_text = d.product;
    v.identity_text = d.identity;
    v.is_usb = d.is_usb;
    v.is_solid_state = !d.rotational;
    v.device_path = d.dev_path;
    if (const MountEntry* m = PrimaryMount(mounts)) {
        v.mount_point = m->mount_point;
        v.is_system_drive = m->mount_point == "/";
        FillFromStatvfs(d, m->mount_point, &v);
        // Without read access to the device the mount table still names the file system; for FAT the
        // cluster count decides between FAT12, FAT16 and FAT32, as the published layout does.
        if (!probe.found() && m->fs_type != "fuseblk") {
            // fuseblk is left out because it names the FUSE layer and not the file system behind
            // it. For vfat, 5000 clusters give FAT16: above 4084 but not above 65524.
            std::string version;
            if (m->fs_type == "vfat")
                version = v.total_clusters > fat32::kMaxFat16Clusters   ? "FAT32"
                          : v.total_clusters > fat32::kMaxFat12Clusters ? "FAT16"
                                                                        : "FAT12";
            v.fs_name = FsNameForBlkid(m->fs_type, version);
        }
    } else {
        FillFromDevice(d, &v);
    }
    return v;
}

// The result of one scan, built without DiskMan's lists being touched and then moved into them
// under one lock. mounts has an entry for every row of the mount table, with an empty letter where
// no listed volume owns it.
struct HostCatalogue {
    std::vector<VolumeInfo> volumes;
    std::map<uint32_t, DiskInfo> disks;
    std::vector<MountedLetter> mounts;
};

bool MountIsDevice(const MountEntry& m, const std::string& canonical_source, const BlockDevice& d) {
    // btrfs and some others report an anonymous device number; their source names the device.
    if (m.major != 0 && m.major == d.major && m.minor == d.minor) return true;
    // canonical_source is empty when the source does not begin with /dev/ or could not be
    // resolved; it then matches nothing.
    return !canonical_source.empty() && canonical_source == d.dev_path;
}

// Whole disks numbered 0.. in device order, passing over numbers that opened images hold.
std::map<uint32_t, DiskInfo> NumberDisks(const std::vector<BlockDevice>& devices, const std::set<uint32_t>& reserved,
                                         std::map<std::string, uint32_t>* numbers) {
    // With images on 0 and 2, three host disks get 1, 3 and 4. Each number is also recorded under
    // the device's name, through which ScanHost finds a volume's disk.
    std::map<uint32_t, DiskInfo> disks;
    uint32_t next = 0;
    for (const BlockDevice& d : devices) {
        if (d.is_partition || d.is_stacked) continue;
        while (reserved.count(next)) ++next;
        DiskInfo disk;
        disk.number = next++;
        disk.name = "PhysicalDrive" + std::to_string(disk.number);
        disk.product_text = d.product;
        disk.identity_text = d.identity;
        disk.size = d.size_bytes;
        disk.is_usb = d.is_usb;
        disk.is_solid_state = !d.rotational;
        disk.device_path = d.dev_path;
        (*numbers)[d.name] = disk.number;
        disks[disk.number] = std::move(disk);
    }
    return disks;
}

// Each volume's letter goes to its disk's list (letter order); the system volume marks its disk.
void LinkVolumesToDisks(const std::vector<VolumeInfo>& volumes, std::map<uint32_t, DiskInfo>* disks) {
    // Letters are appended as they come, so volumes must already be sorted by letter, as
    // AssignDriveLetters leaves them.
    for (const VolumeInfo& v : volumes) {
        auto it = disks->find(v.disk_number);
        if (it == disks->end()) {
            // Volumes whose disk is unknown are grouped under one entry with the unknown number.
            DiskInfo disk;
            disk.number = v.disk_number;
            disk.name = "PhysicalDrive" + std::to_string(v.disk_number);
            disk.product_text = v.product_text;
            disk.identity_text = v.identity_text;
            disk.is_usb = v.is_usb;
            disk.is_solid_state = v.is_solid_state;
            it = disks->emplace(v.disk_number, std::move(disk)).first;
        }
        it->second.letters.push_back(v.letter);
    }
    auto system = std::find_if(volumes.begin(), volumes.end(), [](const VolumeInfo& v) { return v.is_system_drive; });
    // The unknown-number entry may group volumes of several disks, so it is not marked as the
    // system disk.
    if (system != volumes.end() && system->disk_number != kUnknownDiskNumber) {
        auto it = disks->find(system->disk_number);
        if (it != disks->end()) it->second.is_system_disk = 1;
    }
}

// Order matters here: disks are numbered before volumes look up theirs, and volumes get letters
// before those letters are passed on to disks and mounts. The reserved letters and numbers belong
// to opened images and are passed over.
HostCatalogue ScanHost(const std::string& reserved_letters, const std::set<uint32_t>& reserved_numbers) {
    HostCatalogue cat;
    std::vector<BlockDevice> devices = ListBlockDevices();
    std::vector<MountEntry> mounts = ReadMountTable();
    std::vector<std::string> sources(mounts.size());
    for (size_t i = 0; i < mounts.size(); ++i) {
        if (!StartsWith(mounts[i].source, "/dev/")) continue;
        std::error_code ec;
        // Links such as the names in /dev/mapper are resolved, so that they compare equal to a
        // device's own path.
        fs::path c = fs::canonical(mounts[i].source, ec);
        if (!ec) sources[i] = c.string();
    }
    std::map<std::string, uint32_t> numbers;
    cat.disks = NumberDisks(devices, reserved_numbers, &numbers);

    std::map<std::string, std::vector<size_t>> mountsOf;  // device path -> indices into mounts
    for (const BlockDevice& d : devices) {
        // A partitioned device is represented by its partitions, which have entries of their own.
        if (d.has_partitions) continue;
        std::vector<const MountEntry*> own;
        for (size_t i = 0; i < mounts.size(); ++i) {
            if (!MountIsDevice(mounts[i], sources[i], d)) continue;
            own.push_back(&mounts[i]);
            // Indices are kept because letters are not assigned until every volume is known.
            mountsOf[d.dev_path].push_back(i);
        }
        FsProbe probe = ProbeFileSystem(d.dev_path);
        if (!probe.found()) probe = ProbeFileSystemFromUdev(d.major, d.minor);
        // A whole device is a volume only when it carries a file system; a blank disk is just a disk.
        if (!d.is_partition && !probe.found() && own.empty()) continue;
        VolumeInfo v = VolumeFromDevice(d, probe, own);
        auto n = numbers.find(d.disk);
        // A parent that NumberDisks skipped has no entry, so its volume gets the unknown number
        // and LinkVolumesToDisks groups it.
        v.disk_number = n != numbers.end() ? n->second : kUnknownDiskNumber;
        cat.volumes.push_back(std::move(v));
    }
    // This call also erases the volumes that got no letter and sorts the rest, so the steps below
    // see lettered volumes only.
    for (const std::string& dropped : AssignDriveLetters(&cat.volumes, reserved_letters))
        WriteLogLine("", "[W]", "No drive letter left for " + dropped + "; it is not listed");
    LinkVolumesToDisks(cat.volumes, &cat.disks);

    std::vector<std::string> letterOfMount(mounts.size());
    // A volume mounted in several places gives its letter to each of those mounts.
    for (const VolumeInfo& v : cat.volumes)
        for (size_t i : mountsOf[v.device_path]) letterOfMount[i] = v.letter;
    // Mounts without a letter are kept too: a path on a network mount must find that mount and not
    // the disk around it.
    for (size_t i = 0; i < mounts.size(); ++i) cat.mounts.push_back({mounts[i].mount_point, letterOfMount[i]});
    return cat;
}

// The listed entry whose device path matches; volumes before disks, so a whole-disk file system is
// found as the volume it is listed as.
bool FindTarget(const std::vector<VolumeInfo>& volumes, const std::map<uint32_t, DiskInfo>& disks,
                const std::function<bool(const std::string&)>& matches, DiskMan::OpenedTarget* out) {
    for (const VolumeInfo& v : volumes) {
        if (!matches(v.device_path)) continue;
        out->is_volume = true;
        out->letter = v.letter;
        out->disk_number = v.disk_number;
        out->size = v.total_bytes;
        return true;
    }
    for (const auto& [number, d] : disks) {
        if (!matches(d.device_path)) continue;
        // is_volume and letter are not written for a disk, and a miss writes nothing, so the
        // caller has to pass a fresh target.
        out->disk_number = number;
        out->size = d.size;
        return true;
    }
    return false;
}

// Compares device numbers instead of paths, so a link or a second node for the same device is
// recognised. The stat runs anew on each call; a path that is empty, gone or not a block device
// does not match.
std::function<bool(const std::string&)> SameBlockDevice(dev_t rdev) {
    return [rdev](const std::string& dev) {
        struct stat ds {};
        return !dev.empty() && ::stat(dev.c_str(), &ds) == 0 && S_ISBLK(ds.st_mode) && ds.st_rdev == rdev;
    };
}

// An image file holding one file system: its size is the file's, its clusters the boot sector's.
VolumeInfo ImageVolume(const std::string& letter, const std::string& path, uint64_t size, ByteView boot, FsCode code,
                       const FsProbe& probe) {
    VolumeInfo v;
    v.letter = letter;
    v.root_path = letter + ":\\";
    v.drive_type = DRIVE_FIXED;
    v.type_text = DriveTypeText(v.drive_type);
    v.label = probe.label;
    v.fs_name = FsNameForCode(code);
    v.total_bytes = size;
    BootGeometry g;
    // If the boot sector yields no geometry, as when only its backup identified the volume, the
    // cluster fields and serial keep their defaults and the image is listed all the same.
    if (ParseBootGeometry(boot, code, &g)) {
        v.bytes_per_sector = g.bytes_per_sector;
        v.sectors_per_cluster = g.sectors_per_cluster;
        v.total_clusters = Clamp32(g.total_clusters);
        v.serial_number = g.serial;
    }
    v.product_text = path;
    v.device_path = path;
    v.is_image = true;
    return v;
}

// err must be the errno of the failing call, taken before another call can change it.
std::string OpenErrorText(const std::string& path, int err) {
    if (err == ENOENT || err == ENOTDIR) return "no such file: " + path;
    if (err == EACCES || err == EPERM) return "permission denied: " + path + " (run as root)";
    if (err == EISDIR) return path + " is a directory";
    return "cannot open " + path + ": " + std::strerror(err);
}

}  // namespace

// These texts reach the user: FormatVolumeListing prints them in place of a missing label.
const char* DriveTypeText(uint32_t type) {
    switch (type) {
        case DRIVE_NO_ROOT_DIR: return "根路径无效";
        case DRIVE_REMOVABLE: return "可移动磁盘";
        case DRIVE_FIXED: return "本地磁盘";
        case DRIVE_REMOTE: return "网络磁盘";
        case DRIVE_CDROM: return "光驱";
        case DRIVE_RAMDISK: return "RAM";
        default: return "未知的磁盘类型";
    }
}

std::string LetterForMountedPath(const std::vector<MountedLetter>& mounts, const std::string& absolute_path) {
    const MountedLetter* best = nullptr;
    size_t bestLen = 0;
    for (const MountedLetter& m : mounts) {
        if (m.mount_point.empty() || !IsUnder(absolute_path, m.mount_point)) continue;
        // The longest mount point wins: for /home/a, /home beats /. The >= lets the later of two
        // entries for one mount point win, since a mount made on top hides the one below.
        if (!best || m.mount_point.size() >= bestLen) {
            best = &m;
            bestLen = m.mount_point.size();
        }
    }
    // The winner may have no letter; the answer is then empty and not the letter of the enclosing
    // file system.
    return best ? best->letter : "";
}

std::vector<std::string> AssignDriveLetters(std::vector<VolumeInfo>* volumes, const std::string& reserved) {
    std::vector<std::string> dropped;
    if (!volumes) return dropped;
    std::vector<size_t> order(volumes->size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting indices gives system volumes the first letters while the others keep device order.
    // With D reserved and the system volume second of three, it gets C, the first gets E and the
    // third F.
    std::stable_partition(order.begin(), order.end(), [&](size_t i) { return (*volumes)[i].is_system_drive != 0; });
    char next = kFirstLetter;
    for (size_t i : order) {
        while (next <= kLastLetter && reserved.find(next) != std::string::npos) ++next;
        VolumeInfo& v = (*volumes)[i];
        // Once next has passed Z it stays there, so each later volume is dropped too. The path is
        // noted now because erase_if below removes the entry, going by the cleared letter.
        if (next > kLastLetter) {
            v.letter.clear();
            dropped.push_back(v.device_path);
            continue;
        }
        v.letter = std::string(1, next++);
        v.root_path = v.letter + ":\\";
    }
    std::erase_if(*volumes, [](const VolumeInfo& v) { return v.letter.empty(); });
    std::sort(volumes->begin(), volumes->end(),
              [](const VolumeInfo& a, const VolumeInfo& b) { return a.letter < b.letter; });
    return dropped;
}

std::string FormatVolumeListing(const std::vector<VolumeInfo>& volumes) {
    std::string out = "分区与设备 \t移动盘\t类型\t总空间     \t可用空间\n";
    for (const VolumeInfo& v : volumes) {
        out += v.label.empty() ? v.type_text : v.label;
        out += " (" + v.root_path + ")\t";
        out += v.is_usb ? "Yes" : "False";
        out += "\t" + v.fs_name + "\t" + FormatFileSize(v.total_bytes) + "     \t" +
               FormatFileSize(v.total_free_bytes) + "\n";
    }
    return out;
}

std::string FormatDiskListing(const std::map<uint32_t, DiskInfo>& disks) {
    std::string out;
    for (const auto& [number, d] : disks) {
        out += d.name + "[";
        for (const std::string& l : d.letters) out += l;
        out += "]\t" + FormatFileSize(d.size) + d.product_text + "\n";
    }
    return out;
}

DiskMan& DiskMan::Instance() {
    static DiskMan instance;
    return instance;
}

void DiskMan::EnsureRefreshed() const {
    {
        // The lock ends before Refresh, which takes m_mutex itself. Two threads may both find the
        // flag unset and both scan; m_updateMutex makes them take turns. Callers must hold neither
        // mutex unless the catalogue is already filled.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_refreshed) return;
    }
    // The catalogue is logically filled on first use; the object itself is never const.
    const_cast<DiskMan*>(this)->Refresh();
}

void DiskMan::Refresh() {
    // Held throughout, so that OpenTarget cannot give an image a letter or number between the
    // collection of the reserved ones and the storing of the new catalogue.
    std::lock_guard<std::mutex> update(m_updateMutex);
    std::string reservedLetters;
    std::set<uint32_t> reservedNumbers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An image file that is gone is no longer listed, and its letter or number is free again.
        auto gone = [](const std::string& path) {
            struct stat st {};
            return stat(path.c_str(), &st) != 0;
        };
        std::erase_if(m_imageVolumes, [&](const VolumeInfo& v) { return gone(v.device_path); });
        std::erase_if(m_imageDisks, [&](const auto& entry) { return gone(entry.second.device_path); });
        // Each letter is a single character, so the joined string serves as a set that find() can
        // search.
        for (const VolumeInfo& v : m_imageVolumes) reservedLetters += v.letter;
        for (const auto& [number, d] : m_imageDisks) reservedNumbers.insert(number);
    }
    // m_mutex is free during the scan, so lookups go on answering from the old catalogue while
    // devices are probed.
    HostCatalogue cat = ScanHost(reservedLetters, reservedNumbers);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_volumes = std::move(cat.volumes);
    m_disks = std::move(cat.disks);
    m_mountLetters = std::move(cat.mounts);
    m_refreshed = true;
}

// Returns a copy, so a caller can walk through it while another thread refreshes or opens an
// image.
std::vector<VolumeInfo> DiskMan::Volumes() const {
    EnsureRefreshed();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<VolumeInfo> all = m_volumes;
    all.insert(all.end(), m_imageVolumes.begin(), m_imageVolumes.end());
    // An image may hold D between host volumes on C and E, so the joined list has to be sorted
    // again.
    std::sort(all.begin(), all.end(), [](const VolumeInfo& a, const VolumeInfo& b) { return a.letter < b.letter; });
    return all;
}

std::map<uint32_t, DiskInfo> DiskMan::Disks() const {
    EnsureRefreshed();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<uint32_t, DiskInfo> all = m_disks;
    // insert keeps the host's disk if a number stands in both maps; NumberDisks passes over image
    // numbers so that images are not hidden this way.
    all.insert(m_imageDisks.begin(), m_imageDisks.end());
    return all;
}

std::optional<VolumeInfo> DiskMan::FindVolume(const std::string& letter) const {
    std::string l = NormalizeLetter(letter);
    if (l.empty()) return std::nullopt;
    // Searches a merged copy, so opened images are found as well, and the first call may set off a
    // whole host scan.
    for (const VolumeInfo& v : Volumes())
        if (v.letter == l) return v;
    return std::nullopt;
}

uint64_t DiskMan::GetVolumeSize(const std::string& letter) const {
    auto v = FindVolume(letter);
    return v ? v->total_bytes : 0;
}

std::optional<DiskInfo> DiskMan::FindDisk(uint32_t number) const {
    auto disks = Disks();
    auto it = disks.find(number);
    if (it == disks.end()) return std::nullopt;
    return it->second;
}

std::string DiskMan::VolumeListing() const { return FormatVolumeListing(Volumes()); }
std::string DiskMan::DiskListing() const { return FormatDiskListing(Disks()); }

std::string DiskMan::DevicePathForLetter(const std::string& letter) const {
    auto v = FindVolume(letter);
    return v ? v->device_path : "";
}

std::string DiskMan::DevicePathForDisk(uint32_t number) const {
    auto d = FindDisk(number);
    return d ? d->device_path : "";
}

std::string DiskMan::LetterForHostPath(const std::string& host_path) const {
    if (host_path.empty()) return "";
    // Mount points are compared as text, so links and relative parts must be resolved first; this
    // touches the file system and is done before the lock.
    std::string path = AbsoluteHostPath(host_path);
    if (path.empty()) return "";
    // Has to come before the lock, since it takes m_mutex itself.
    EnsureRefreshed();
    std::lock_guard<std::mutex> lock(m_mutex);
    return LetterForMountedPath(m_mountLetters, path);
}

// Refuses what holds no sectors, returns the existing entry if the path is already listed, and
// otherwise identifies the contents and registers an image volume or an image disk. m_mutex is
// taken once for the lookup and again for the registration; m_updateMutex covers the time between,
// so no second call can add the same path meanwhile. out and error may be null.
bool DiskMan::OpenTarget(const std::string& path, OpenedTarget* out, std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    auto found = [&](const OpenedTarget& t) {
        if (out) *out = t;
        return true;
    };
    if (path.empty()) return fail("no such file: " + path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(OpenErrorText(path, errno));
    if (S_ISDIR(st.st_mode)) return fail(path + " is a directory");
    // A FIFO or a character device would block or never end; only files and block devices hold sectors.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return fail(path + " is not a disk image or block device");

    // Must precede the next lock: a first-time Refresh takes m_updateMutex and would block on it
    // forever.
    EnsureRefreshed();
    std::lock_guard<std::mutex> update(m_updateMutex);
    OpenedTarget target;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    std::string absolute = ec ? AbsoluteHostPath(path) : canonical.string();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A device the host listing already holds keeps its letter or number.
        if (S_ISBLK(st.st_mode) && FindTarget(m_volumes, m_disks, SameBlockDevice(st.st_rdev), &target))
            return found(target);
        // Images are stored under their canonical path, so opening one again, even through a link,
        // returns the same letter or number.
        auto samePath = [&](const std::string& p) { return p == absolute; };
        if (FindTarget(m_imageVolumes, m_imageDisks, samePath, &target)) return found(target);
    }

    RawDevice dev;
    if (!dev.Open(absolute)) return fail(OpenErrorText(path, errno));
    uint64_t size = dev.Size();
    if (size == 0) return fail(path + " is empty");
    uint8_t head[kHeadBytes];
    // Zero means that nothing was there at all; unreadable sectors arrive as zeros and go on to
    // the backup check below.
    if (ReadAtZeroFilled(&dev, 0, head, sizeof head) == 0) return fail("cannot read " + path);
    FsCode code = ClassifyBootSector(head);
    // A first sector that is neither a boot sector nor a partition table (unreadable, overwritten):
    // a volume whose boot sector's backup copy survives is still a volume.
    const bool partition_table = head[510] == 0x55 && head[511] == 0xAA;
    // Bytes 0x55 0xAA without a recognised file system are taken for a partition table, so no
    // backup is looked for and the target becomes a disk.
    if (code == FS_UNKNOWN && !partition_table) code = DetectFileSystemFromBackup(&dev);
    dev.Close();
    // Only ImageVolume uses the probe, so a target that becomes a disk is spared it.
    FsProbe probe = code != FS_UNKNOWN ? ProbeFileSystem(absolute) : FsProbe();
    // m_mutex must be free here because this call locks it. m_updateMutex is held, which works
    // because the catalogue is already filled and no Refresh follows.
    std::string hostLetter = LetterForHostPath(absolute);

    std::lock_guard<std::mutex> lock(m_mutex);
    // An image lying on a solid-state volume reads like one.
    bool onSolidState = false;
    for (const VolumeInfo& v : m_volumes)
        if (!hostLetter.empty() && v.letter == hostLetter) onSolidState = v.is_solid_state;

    target.size = size;
    if (code != FS_UNKNOWN) {
        std::string used;
        // Host and image letters both count as used, and the lowest free one is taken: with C, D
        // and F in use the image gets E.
        for (const VolumeInfo& v : m_volumes) used += v.letter;
        for (const VolumeInfo& v : m_imageVolumes) used += v.letter;
        char letter = kFirstLetter;
        while (letter <= kLastLetter && used.find(letter) != std::string::npos) ++letter;
        if (letter > kLastLetter) return fail("no free drive letter for " + path);
        m_imageVolumes.push_back(
            ImageVolume(std::string(1, letter), absolute, size, ByteView(head, sizeof head), code, probe));
        m_imageVolumes.back().is_solid_state = onSolidState;
        target.is_volume = true;
        target.letter = m_imageVolumes.back().letter;
    } else {
        // Partition tables are not read here: an MBR, a GPT or anything else is scanned as a disk,
        // numbered after every disk listed so far.
        uint32_t number = 0;
        // Host disks 0 and 1 and an image on 3 give 4; the gap at 2 is not filled. The group entry
        // for unknown disks is no real number and must not raise the result.
        for (const auto& [n, d] : m_disks)
            if (n != kUnknownDiskNumber) number = std::max(number, n + 1);
        for (const auto& [n, d] : m_imageDisks) number = std::max(number, n + 1);
        DiskInfo d;
        d.number = number;
        d.name = "PhysicalDrive" + std::to_string(number);
        d.product_text = absolute;
        d.size = size;
        d.is_solid_state = onSolidState;
        d.device_path = absolute;
        d.is_image = true;
        m_imageDisks[number] = d;
        target.disk_number = number;
    }
    return found(target);
}

bool GetVolumeDiskNumber(char letter, uint32_t* disk_number) {
    auto v = DiskMan::Instance().FindVolume(std::string(1, letter));
    // A letter that is not listed and a volume whose disk is unknown both give false, and
    // *disk_number is then left untouched.
    if (!v || v->disk_number == kUnknownDiskNumber) return false;
    if (disk_number) *disk_number = v->disk_number;
    return true;
}

bool IsSolidStateDisk(uint32_t disk_number) {
    auto d = DiskMan::Instance().FindDisk(disk_number);
    // An unknown number answers false, just as a rotating disk does.
    return d && d->is_solid_state;
}

}  // namespace kestrel
