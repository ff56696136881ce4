/*
 * Builds the list of block devices from sysfs, parses the kernel mount table, identifies file
 * systems through libblkid or the udev database, and turns boot sectors into volume geometry.
 * Sysfs text passes through small readers that turn a missing attribute into an empty string, so
 * absent data falls to a default instead of raising an error. The device list is built in two
 * passes: the first records each device by name, the second links partitions and stacked devices
 * to the disk beneath them and copies its facts. The remaining functions stand alone and keep no
 * state between calls.
 */
#include "storage/disk_probe.h"

#include <blkid/blkid.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "base/text.h"
#include "storage/boot_exfat.h"
#include "storage/boot_fat32.h"
#include "storage/boot_ntfs.h"

namespace kestrel {
namespace fs = std::filesystem;

namespace {

// sysfs attributes are a line or a few hundred bytes; anything bigger is not what we asked for.
constexpr size_t kMaxAttributeBytes = 4096;
// Stacked devices (dm on md on partitions ...) are followed this deep; deeper means a loop.
constexpr int kMaxStackDepth = 16;
// Partitions of one or two sectors are the kernel's view of an extended-partition container.
constexpr uint64_t kExtendedContainerBytes = 2 * 512;

// A file that cannot be opened gives the same empty string as an empty one, so callers cannot tell
// the two apart. The buffer starts at full size and is cut to the count actually read.
std::string ReadAttribute(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "";
    std::string data(kMaxAttributeBytes, '\0');
    in.read(data.data(), std::streamsize(data.size()));
    data.resize(size_t(in.gcount()));
    return data;
}

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// Device-reported text is kept up to the first zero, control or non-ASCII byte, without padding.
std::string PrintableText(std::string_view raw) {
    size_t n = 0;
    while (n < raw.size()) {
        unsigned char c = static_cast<unsigned char>(raw[n]);
        // A line feed or tab counts as a control byte, so the text ends there: "ST1000  \n" is cut
        // at the line feed and then trimmed to "ST1000".
        if (c == 0 || c >= 0x80 || (c < 0x20 && c != ' ')) break;
        ++n;
    }
    return Trim(raw.substr(0, n));
}

std::string ReadLine(const fs::path& p) { return PrintableText(ReadAttribute(p)); }

// Reads the leading decimal digits and ignores what follows them, so "512 kB" gives 512. On
// failure *out keeps its old value, which callers use as the default.
bool ParseU64(const std::string& text, uint64_t* out) {
    // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // number, so the first character has to be a digit.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // errno is cleared beforehand because strtoull reports overflow only through it.
    if (errno != 0 || end == text.c_str()) return false;
    *out = v;
    return true;
}

// Splits "8:17" into major 8 and minor 17. Both halves must parse and fit 32 bits before either
// output is written.
bool ParseDevNumbers(const std::string& text, uint32_t* major, uint32_t* minor) {
    size_t colon = text.find(':');
    uint64_t ma = 0, mi = 0;
    if (colon == std::string::npos || !ParseU64(text.substr(0, colon), &ma) || !ParseU64(text.substr(colon + 1), &mi))
        return false;
    if (ma > UINT32_MAX || mi > UINT32_MAX) return false;
    *major = uint32_t(ma);
    *minor = uint32_t(mi);
    return true;
}

// SCSI unit serial number page: byte 1 is the page code 0x80, bytes 2..3 the big-endian length.
std::string SerialFromVpdPage80(const std::string& raw) {
    ByteView v(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    if (v.U8(1) != 0x80 || v.failed()) return "";
    // Bytes 0x00 0x14 give a length of 20.
    size_t len = (size_t(v.U8(2)) << 8) | v.U8(3);
    ByteView text = v.From(4);
    // The device's own length may exceed what was read, so it is capped at the bytes present.
    len = std::min(len, text.size());
    return PrintableText(std::string_view(reinterpret_cast<const char*>(text.data()), len));
}

// Takes the node name the kernel announces in uevent. Without a DEVNAME line it derives the node
// from the sysfs name, where '!' stands in for '/'.
std::string DevicePathFromUevent(const fs::path& dir, const std::string& name) {
    std::istringstream in(ReadAttribute(dir / "uevent"));
    std::string line;
    while (std::getline(in, line)) {
        // The prefix is 8 characters long, so a line with nothing after the equals sign is passed
        // over.
        if (StartsWith(line, "DEVNAME=") && line.size() > 8) return "/dev/" + line.substr(8);
    }
    std::string node = name;
    std::replace(node.begin(), node.end(), '!', '/');  // cciss!c0d0 is /dev/cciss/c0d0
    return "/dev/" + node;
}

// Joins vendor and model with a space, or returns whichever one is present; empty when neither is.
std::string ProductText(const fs::path& dir) {
    std::string vendor = ReadLine(dir / "device" / "vendor");
    if (StartsWith(vendor, "0x")) vendor.clear();  // a bus vendor id (virtio), not a name
    std::string model = ReadLine(dir / "device" / "model");
    if (model.empty()) model = ReadLine(dir / "device" / "name");  // MMC/SD cards
    if (vendor.empty()) return model;
    if (model.empty()) return vendor;
    return vendor + " " + model;
}

// The first source with text wins, so the order decides which identity a disk shows when it offers
// several.
std::string IdentityText(const fs::path& dir) {
    for (const char* rel : {"device/serial", "serial"}) {
        std::string s = ReadLine(dir / rel);
        if (!s.empty()) return s;
    }
    std::string s = SerialFromVpdPage80(ReadAttribute(dir / "device" / "vpd_pg80"));
    if (!s.empty()) return s;
    return ReadLine(dir / "device" / "wwid");
}

// One device while the list is being built. Excluded entries stay in the map until the end,
// because their partitions still look them up to learn that they must go too.
struct Entry {
    BlockDevice dev;
    std::string parent;               // partitions: the device they are carved from
    std::vector<std::string> slaves;  // stacked devices: what they are built on
    bool excluded = false;
};

// Fills the facts of a whole disk. Partitions and stacked devices do not come through here; they
// receive theirs from CopyDiskFacts.
void FillDiskFacts(Entry& e, const fs::path& dir) {
    BlockDevice& d = e.dev;
    d.removable = ReadLine(dir / "removable") == "1";
    // A missing attribute reads as "" and therefore counts as rotational.
    d.rotational = ReadLine(dir / "queue" / "rotational") != "0";
    uint64_t lbs = 0;
    // Accepts powers of two from 512 to 65536 and otherwise leaves the field as it was. 4096 &
    // 4095 is 0 and passes; 520 & 519 is 512 and is refused.
    if (ParseU64(ReadLine(dir / "queue" / "logical_block_size"), &lbs) && lbs >= 512 && lbs <= 65536 &&
        (lbs & (lbs - 1)) == 0)
        d.logical_block_size = uint32_t(lbs);
    // Works on the resolved device path, which names the buses the disk hangs from; the short
    // class path would not show them.
    d.is_usb = d.sys_path.find("/usb") != std::string::npos;
    d.is_cdrom = StartsWith(d.name, "sr") || ReadLine(dir / "device" / "type") == "5";  // SCSI type 5: CD/DVD
    if (d.is_loop) {
        d.product = ReadLine(dir / "loop" / "backing_file");
        if (d.product.empty()) e.excluded = true;  // an unbound loop device holds nothing
    } else {
        d.product = ProductText(dir);
        d.identity = IdentityText(dir);
    }
}

// Name, size, device numbers and the partition flag are left alone, as they belong to the device
// itself. is_loop is carried over, so a partition on a loop device is marked as loop too.
void CopyDiskFacts(BlockDevice& to, const BlockDevice& from) {
    to.removable = from.removable;
    to.rotational = from.rotational;
    to.is_usb = from.is_usb;
    to.is_cdrom = from.is_cdrom;
    to.is_loop = from.is_loop;
    to.logical_block_size = from.logical_block_size;
    to.product = from.product;
    to.identity = from.identity;
}

// Compares digit runs by value without converting them, so no length can overflow. With leading
// zeros gone the longer run is the larger: "007" against "10" becomes "7" against "10" and gives
// -1.
int DigitRunCompare(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The mount table writes blanks and similar characters as a backslash and three octal digits.
// Incomplete sequences are copied unchanged.
std::string DecodeOctalEscapes(std::string_view s) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            // For \040 this is (0 << 6) | (4 << 3) | 0 = 32, a space.
            out += char(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

// Turns \x20 into a space; a backslash not followed by x and two hex digits is copied as it
// stands.
std::string DecodeUdevEscapes(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += char(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

// eMMC boot areas (mmcblk0boot0) are firmware storage beside the user area, not disks to scan.
bool IsMmcBootArea(const std::string& name) {
    // "mmcblk" is 6 characters, so "boot" must follow at least one more: in mmcblk0boot0 it is
    // found at 7.
    size_t boot = name.find("boot");
    return StartsWith(name, "mmcblk") && boot != std::string::npos && boot > 6;
}

}  // namespace

// Orders names the way people count: sda2 before sda10, sdz before sdaa, loop devices last. It
// walks both names in alternating runs of digits and non-digits.
bool BlockNameLess(const std::string& a, const std::string& b) {
    bool la = StartsWith(a, "loop"), lb = StartsWith(b, "loop");
    if (la != lb) return lb;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool da = isDigit(a[i]), db = isDigit(b[j]);
        if (da != db) return da;
        size_t ie = i, je = j;
        while (ie < a.size() && isDigit(a[ie]) == da) ++ie;
        while (je < b.size() && isDigit(b[je]) == db) ++je;
        std::string_view ra(a.data() + i, ie - i), rb(b.data() + j, je - j);
        if (da) {
            if (int c = DigitRunCompare(ra, rb); c != 0) return c < 0;
        } else if (ra.size() != rb.size()) {
            return ra.size() < rb.size();
        } else if (ra != rb) {
            return ra < rb;
        }
        i = ie;
        j = je;
    }
    // When one name is the start of the other, the shorter comes first, so a disk precedes its
    // partitions: sda, then sda1.
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    // Reached when the runs are equal in value, as with "md1" and "md01". Comparing the bytes
    // keeps different names from counting as equal.
    return a < b;
}

// Returns an empty list when the directory cannot be opened. An error part way through ends the
// scan and keeps the devices found so far.
std::vector<BlockDevice> ListBlockDevices(const std::string& sys_class_block) {
    std::error_code ec;
    fs::directory_iterator it(sys_class_block, ec);
    if (ec) return {};
    std::map<std::string, Entry> all;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (StartsWith(name, "ram") || StartsWith(name, "zram") || IsMmcBootArea(name)) continue;
        std::error_code cec;
        // Class entries are links into the device tree. The real path is needed below, both to
        // find a partition's parent folder and to spot a USB bus.
        fs::path dir = fs::canonical(it->path(), cec);
        if (cec) dir = it->path();
        if (ReadLine(dir / "hidden") == "1") continue;  // NVMe multipath paths; the namespace is listed
        Entry e;
        BlockDevice& d = e.dev;
        d.name = name;
        d.sys_path = dir.string();
        d.dev_path = DevicePathFromUevent(dir, name);
        ParseDevNumbers(ReadLine(dir / "dev"), &d.major, &d.minor);
        uint64_t sectors = 0;
        // The kernel gives this size in 512-byte units whatever the logical block size is. A
        // product that would overflow becomes 0 and is then excluded like an empty drive.
        if (ParseU64(ReadLine(dir / "size"), &sectors)) d.size_bytes = sectors <= UINT64_MAX / 512 ? sectors * 512 : 0;
        if (d.size_bytes == 0) e.excluded = true;  // no media
        d.is_partition = fs::exists(dir / "partition", cec);
        if (d.is_partition) {
            // A partition's folder lies inside its disk's folder, so .../sda/sda1 yields "sda".
            e.parent = dir.parent_path().filename().string();
            if (d.size_bytes <= kExtendedContainerBytes) e.excluded = true;
        } else {
            fs::directory_iterator sl(dir / "slaves", cec);
            for (; !cec && sl != fs::directory_iterator(); sl.increment(cec))
                e.slaves.push_back(sl->path().filename().string());
            // Directory order is not defined. Sorting makes the first slave, the one resolve
            // follows, the same on each run.
            std::sort(e.slaves.begin(), e.slaves.end(), BlockNameLess);
            d.is_stacked = !e.slaves.empty();
            d.is_loop = StartsWith(name, "loop");
            if (!d.is_stacked) {
                d.disk = name;
                FillDiskFacts(e, dir);
            } else {
                // Kept for the second pass, which combines it with the flag of the disk
                // underneath.
                d.rotational = ReadLine(dir / "queue" / "rotational") != "0";
            }
        }
        all.emplace(name, std::move(e));
    }

    // The whole disk beneath a partition or a stacked device; "" when it is not listed.
    std::function<std::string(const std::string&, int)> resolve = [&](const std::string& name,
                                                                      int depth) -> std::string {
        auto f = all.find(name);
        // The depth limit ends the recursion if the links ever form a circle.
        if (f == all.end() || depth > kMaxStackDepth) return "";
        const Entry& e = f->second;
        if (e.dev.is_partition) return resolve(e.parent, depth + 1);
        // Just the first slave is followed, so an array over sda1 and sdb1 is credited to sda.
        if (e.dev.is_stacked) return e.slaves.empty() ? "" : resolve(e.slaves.front(), depth + 1);
        return e.excluded ? "" : name;
    };

    // Second pass, run once every name is known. It reads facts from whole disks alone, and those
    // were completed in the first pass, so the map's order does not matter.
    for (auto& [name, e] : all) {
        if (e.dev.is_partition) {
            auto p = all.find(e.parent);
            if (p == all.end() || p->second.excluded) {
                e.excluded = true;
                continue;
            }
            // An excluded extended-partition container also reaches this line, so it still marks
            // its disk as partitioned.
            p->second.dev.has_partitions = true;
        }
        if (!e.dev.is_partition && !e.dev.is_stacked) continue;
        e.dev.disk = resolve(name, 0);
        if (e.dev.disk.empty()) {
            // A partition without a usable disk is dropped, whereas a stacked device stays listed
            // with an empty disk name.
            if (e.dev.is_partition) e.excluded = true;
            continue;
        }
        // Must be saved first, because CopyDiskFacts overwrites it.
        bool ownRotational = e.dev.rotational;
        CopyDiskFacts(e.dev, all.find(e.dev.disk)->second.dev);
        // A stacked device counts as rotational only when both it and the disk beneath say so.
        if (e.dev.is_stacked) e.dev.rotational = e.dev.rotational && ownRotational;
    }

    std::vector<BlockDevice> out;
    for (auto& [name, e] : all)
        if (!e.excluded) out.push_back(std::move(e.dev));
    // The map is in plain text order, with sda10 ahead of sda2, so the result is sorted again.
    std::sort(out.begin(), out.end(),
              [](const BlockDevice& a, const BlockDevice& b) { return BlockNameLess(a.name, b.name); });
    return out;
}

// Lines with too few fields, no separator or unreadable device numbers are skipped; the others
// keep their table order.
std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        std::vector<std::string_view> f;
        size_t pos = 0;
        while (pos < line.size()) {
            size_t sp = line.find(' ', pos);
            if (sp == std::string_view::npos) sp = line.size();
            if (sp > pos) f.push_back(line.substr(pos, sp - pos));
            pos = sp + 1;
        }
        // id parent major:minor root mount-point options [optional fields...] - fstype source super-options
        if (f.size() < 7) continue;
        // The optional fields vary in number, so the lone "-" has to be searched for. In "25 1 8:2
        // / / rw shared:1 - ext4 /dev/sda2 rw" it is field 7, which makes field 8 the type and
        // field 9 the source.
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 1 >= f.size()) continue;
        MountEntry m;
        if (!ParseDevNumbers(std::string(f[2]), &m.major, &m.minor)) continue;
        m.root = DecodeOctalEscapes(f[3]);
        m.mount_point = DecodeOctalEscapes(f[4]);
        m.fs_type = std::string(f[dash + 1]);
        if (dash + 2 < f.size()) m.source = DecodeOctalEscapes(f[dash + 2]);
        out.push_back(std::move(m));
    }
    return out;
}

// Lists the mounts as this process sees them; a process in another mount namespace may see others.
std::vector<MountEntry> ReadMountTable() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return ParseMountInfo(text.str());
}

// An unreadable path and a device with no recognised file system both give an empty result.
FsProbe ProbeFileSystem(const std::string& path) {
    FsProbe r;
    // Opens O_RDONLY; the superblock chain only reads.
    blkid_probe pr = blkid_new_probe_from_filename(path.c_str());
    if (!pr) return r;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(
        pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_VERSION);
    // Partition tables are left out, so the answer describes a file system at the start of the
    // device.
    blkid_probe_enable_partitions(pr, 0);
    // Anything but 0 means nothing was found, the signatures conflict or reading failed; the
    // fields then stay empty.
    if (blkid_do_safeprobe(pr) == 0) {
        auto value = [&](const char* name) {
            const char* data = nullptr;
            size_t len = 0;
            if (blkid_probe_lookup_value(pr, name, &data, &len) != 0 || !data) return std::string();
            // The reported length can include the closing zero, which strnlen drops. The copy
            // matters because the data belongs to the probe, freed below.
            return std::string(data, strnlen(data, len));
        };
        r.type = value("TYPE");
        r.version = value("VERSION");
        r.label = value("LABEL");
        r.uuid = value("UUID");
    }
    blkid_free_probe(pr);
    return r;
}

// The "=" in the prefix keeps ID_FS_LABEL from matching the ID_FS_LABEL_ENC line.
std::string UdevProperty(std::string_view text, std::string_view key) {
    std::string prefix = "E:" + std::string(key) + "=";
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (StartsWith(line, prefix)) return std::string(line.substr(prefix.size()));
    }
    return "";
}

// Looks up what udev recorded under the device numbers, in a file such as b8:17, without opening
// the device itself.
FsProbe ProbeFileSystemFromUdev(uint32_t major, uint32_t minor, const std::string& udev_data_dir) {
    std::string text =
        ReadAttribute(fs::path(udev_data_dir) / ("b" + std::to_string(major) + ":" + std::to_string(minor)));
    FsProbe r;
    r.type = UdevProperty(text, "ID_FS_TYPE");
    r.version = UdevProperty(text, "ID_FS_VERSION");
    r.uuid = UdevProperty(text, "ID_FS_UUID");
    std::string enc = UdevProperty(text, "ID_FS_LABEL_ENC");
    // The encoded label is preferred because it preserves characters that the plain property
    // replaces.
    r.label = enc.empty() ? UdevProperty(text, "ID_FS_LABEL") : DecodeUdevEscapes(enc);
    return r;
}

// Types without a mapping are returned unchanged, so "ext4" stays "ext4". A vfat volume is named
// by its version, or plain "FAT" when that is not one of the three known.
std::string FsNameForBlkid(const std::string& type, const std::string& version) {
    std::string t = AsciiLower(type);
    if (t == "ntfs" || t == "ntfs3") return "NTFS";
    if (t == "vfat") {
        const std::string v = AsciiUpper(version);
        return v == "FAT32" || v == "FAT16" || v == "FAT12" ? v : "FAT";
    }
    if (t == "exfat") return "exFAT";
    if (t == "iso9660") return "CDFS";
    if (t == "udf") return "UDF";
    return type;
}

// "1A2B-3C4D" gives 0x1A2B3C4D, and a 16-digit NTFS serial gives its low 8 digits. A full 32-digit
// UUID has no such short serial and gives 0, as does malformed text.
uint32_t SerialFromUuid(const std::string& uuid) {
    std::string hex;
    for (char c : uuid) {
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
        hex += c;
    }
    if (hex.size() != 8 && hex.size() != 16) return 0;
    return uint32_t(std::strtoul(hex.substr(hex.size() - 8).c_str(), nullptr, 16));
}

const char* FsNameForCode(FsCode code) {
    if (IsNtfsCode(code)) return "NTFS";
    if (IsFat32Code(code)) return "FAT32";
    if (IsFat16Code(code)) return "FAT16";
    if (code == FS_FAT12) return "FAT12";
    if (code == FS_EXFAT) return "exFAT";
    return "";
}

// Reads the boot sector with the parser that suits the code and brings the results into one form.
// *out is written only on success.
bool ParseBootGeometry(ByteView s, FsCode code, BootGeometry* out) {
    if (!out || !s.Has(0, kSectorSize)) return false;
    BootGeometry g;
    uint64_t total_sectors = 0;
    if (IsNtfsCode(code)) {
        std::optional<ntfs::Geometry> n = ntfs::ReadCheckedGeometry(s);
        if (!n) return false;
        g.bytes_per_sector = n->bytes_per_sector;
        g.sectors_per_cluster = n->sectors_per_cluster;
        total_sectors = n->total_sectors;
        // Whole clusters only: 1003 sectors at 8 per cluster give 125, and the last 3 sectors are
        // not counted.
        g.total_clusters = total_sectors / n->sectors_per_cluster;
        g.serial = uint32_t(n->serial_number);  // the low half, as the volume serial shows it
    } else if (IsFatCode(code)) {
        std::optional<fat32::Geometry> f = fat32::ReadGeometry(s);
        if (!f) return false;
        g.bytes_per_sector = fat32::kSectorBytes;
        g.sectors_per_cluster = f->sectors_per_cluster;
        total_sectors = f->total_sectors;
        g.total_clusters = f->cluster_count;
        g.serial = f->serial;
    } else if (code == FS_EXFAT) {
        std::optional<exfat::Geometry> e = exfat::ReadBootSector(s);
        if (!e) return false;
        g.bytes_per_sector = e->bytes_per_sector;
        g.sectors_per_cluster = e->sectors_per_cluster;
        total_sectors = e->volume_length;
        g.total_clusters = e->cluster_count;
        g.serial = e->serial_number;
    } else {
        return false;
    }
    // A byte count beyond 64 bits is reported as 0 while the call still succeeds, so a caller
    // cannot take success to mean that the size is known.
    g.total_bytes = total_sectors <= UINT64_MAX / g.bytes_per_sector ? total_sectors * g.bytes_per_sector : 0;
    *out = g;
    return true;
}

}  // namespace kestrel
