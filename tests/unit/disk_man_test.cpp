/*
 * Checks how volumes and disks are named, lettered, probed and listed. The first tests feed
 * literal tables, hand-made boot sectors and a fake sysfs tree to free functions, and the later
 * ones open sparse image files through the single DiskMan instance. That instance is shared state:
 * an opened image stays in its catalogue until its file is gone and Refresh runs. Expectations on
 * letters and disk numbers are therefore relative to what the host and earlier opens already
 * occupy. Tests that depend on the host's root device or on not being root skip themselves where
 * that does not hold.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/bytes.h"
#include "storage/boot_exfat.h"
#include "storage/boot_fat32.h"
#include "storage/boot_ntfs.h"
#include "storage/disk_man.h"
#include "storage/disk_probe.h"

namespace fs = std::filesystem;
using namespace kestrel;

namespace {

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kestrel-disk-XXXXXX").string();
        // mkdtemp writes the final name into pattern before the condition picks it. On failure the
        // path stays empty, and the destructor then removes nothing.
        m_path = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    fs::path operator/(const std::string& rel) const { return fs::path(m_path) / rel; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

void WriteFile(const fs::path& p, const std::string& data) {
    // Creating the parents lets the fake sysfs tree be given as bare file paths, in any order.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// An image file of `size` bytes (sparse) whose first sectors are `head`.
void WriteImage(const fs::path& p, const std::vector<uint8_t>& head, uint64_t size) {
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!head.empty()) std::fwrite(head.data(), 1, head.size(), f);
    std::fclose(f);
    // Growing the file adds zeros without writing them, so a 4 MiB image costs little. The size
    // must not be below the head's length, or the head would be cut.
    fs::resize_file(p, size);
}

// A minimal NTFS boot sector whose numbers the tests rely on: 8388608 sectors in clusters of 4096
// sectors give 2048 clusters.
std::vector<uint8_t> NtfsBoot() {
    std::vector<uint8_t> s(512, 0);
    std::memcpy(&s[3], "NTFS    ", 8);
    PutLe16(&s[11], 512);
    // As a signed byte this is -12.
    s[13] = 0xF4;  // 2^12 sectors per cluster, the negative-power form
    PutLe64(&s[40], 8 * 1024 * 1024);
    // The catalogue's 32-bit serial is expected to be the low half, 0x55667788.
    PutLe64(&s[72], 0x1122334455667788ull);
    s[510] = 0x55, s[511] = 0xAA;
    return s;
}

// A minimal FAT32 boot sector: 32 reserved sectors and two tables of 128 leave 131072 - 288 =
// 130784 sectors, which make 16348 clusters of 8.
std::vector<uint8_t> Fat32Boot() {
    std::vector<uint8_t> s(512, 0);
    std::memcpy(&s[3], "MSDOS5.0", 8);
    PutLe16(&s[11], 512);
    s[13] = 8;
    PutLe16(&s[14], 32);
    s[16] = 2;
    PutLe32(&s[32], 131072);
    PutLe32(&s[36], 128);
    PutLe32(&s[67], 0xCAFEF00D);
    std::memcpy(&s[82], "FAT32   ", 8);
    s[510] = 0x55, s[511] = 0xAA;
    return s;
}

// A minimal exFAT boot sector whose areas fit together: the table covers sectors 128 to 191, the
// heap starts at 256, and 8000 clusters of 8 sectors end at 64256, below the volume's 65536.
std::vector<uint8_t> ExfatBoot() {
    std::vector<uint8_t> s(512, 0);
    s[0] = 0xEB, s[1] = 0x76, s[2] = 0x90;
    std::memcpy(&s[3], "EXFAT   ", 8);
    PutLe64(&s[72], 65536);
    PutLe32(&s[80], 128);  // table
    PutLe32(&s[84], 64);
    PutLe32(&s[88], 256);  // cluster heap
    PutLe32(&s[92], 8000);
    PutLe32(&s[100], 0x0BADBEEF);
    // Sector and cluster sizes are stored as powers of two: 2^9 = 512 bytes per sector, then 2^3 =
    // 8 sectors per cluster.
    s[108] = 9;
    s[109] = 3;
    s[510] = 0x55, s[511] = 0xAA;
    return s;
}

// A disk with one entry in its partition table, covering sectors 2048 to 6143, which fits the 4
// MiB images made from it. Sector 0 carries no file system name, so the image has to be taken as a
// disk and not as a volume.
std::vector<uint8_t> MbrDisk() {
    std::vector<uint8_t> s(1024, 0);
    s[446 + 4] = 0x07;
    PutLe32(&s[446 + 8], 2048);
    PutLe32(&s[446 + 12], 4096);
    s[510] = 0x55, s[511] = 0xAA;
    return s;
}

// Letters of the host's own volumes. Images are left out because earlier opens may still be in the
// shared catalogue.
std::set<std::string> HostLetters() {
    std::set<std::string> letters;
    for (const VolumeInfo& v : DiskMan::Instance().Volumes())
        if (!v.is_image) letters.insert(v.letter);
    return letters;
}

}  // namespace

TEST(DriveTypeText, Table) {
    // 0 to 6 are the known types. 7 stands for anything beyond them and must fall back to the same
    // text as 0.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "未知的磁盘类型"}, {1, "根路径无效"}, {2, "可移动磁盘"}, {3, "本地磁盘"},
        {4, "网络磁盘"},       {5, "光驱"},       {6, "RAM"},        {7, "未知的磁盘类型"},
    };
    for (auto [type, text] : cases) EXPECT_STREQ(DriveTypeText(type), text) << type;
}

TEST(DiskListing, VolumeAndDiskTables) {
    VolumeInfo sys;
    sys.root_path = "C:\\";
    sys.type_text = "本地磁盘";
    sys.label = "系统";
    sys.fs_name = "NTFS";
    sys.total_bytes = 2048;
    sys.total_free_bytes = 1000;
    // Without a label the listing shows the type text in its place, and the free space left unset
    // prints as 0 B.
    VolumeInfo stick;
    stick.root_path = "E:\\";
    stick.type_text = "可移动磁盘";
    stick.fs_name = "FAT32";
    stick.is_usb = 1;
    stick.total_bytes = 3 * 1024 * 1024;
    // Sizes switch units at 1024: 1000 stays in bytes, while 2048 becomes 2.00 KB.
    EXPECT_EQ(FormatVolumeListing({sys, stick}),
              "分区与设备 \t移动盘\t类型\t总空间     \t可用空间\n"
              "系统 (C:\\)\tFalse\tNTFS\t2.00 KB     \t1000 B\n"
              "可移动磁盘 (E:\\)\tYes\tFAT32\t3.00 MB     \t0 B\n");

    DiskInfo d0;
    d0.name = "PhysicalDrive0";
    d0.letters = {"C", "D"};
    d0.size = 1024;
    d0.product_text = "ATA WDC";
    DiskInfo d1;
    d1.name = "PhysicalDrive1";
    d1.size = 10;
    // The letters are joined without a separator, an empty list still prints its brackets, and the
    // product text follows the size directly.
    EXPECT_EQ(FormatDiskListing({{0, d0}, {1, d1}}), "PhysicalDrive0[CD]\t1.00 KBATA WDC\nPhysicalDrive1[]\t10 B\n");
}

TEST(AssignDriveLetters, SystemFirstReservedSkippedOverflowDropped) {
    std::vector<VolumeInfo> volumes(30);
    for (size_t i = 0; i < volumes.size(); ++i) volumes[i].device_path = "/dev/v" + std::to_string(i);
    // Placed at index 3 to show that the system volume is moved to the front while the others keep
    // their order.
    volumes[3].is_system_drive = 1;
    auto dropped = AssignDriveLetters(&volumes, "DF");
    // C..Z less D and F leaves 22 letters for 30 volumes.
    ASSERT_EQ(volumes.size(), 22u);
    // The 22 letters go to v3 and then to v0 to v21 without v3, so v22 is the first of the eight
    // volumes left without one.
    EXPECT_EQ(dropped.size(), 8u);
    EXPECT_EQ(dropped.front(), "/dev/v22");
    EXPECT_EQ(volumes[0].letter, "C");
    EXPECT_EQ(volumes[0].device_path, "/dev/v3");
    EXPECT_EQ(volumes[0].root_path, "C:\\");
    // D is reserved, so the first volume after the system one gets E, and the next skips F and
    // gets G.
    EXPECT_EQ(volumes[1].letter, "E");
    EXPECT_EQ(volumes[1].device_path, "/dev/v0");
    EXPECT_EQ(volumes[2].letter, "G");
    EXPECT_EQ(volumes.back().letter, "Z");
}

TEST(LetterForMountedPath, LongestMountPointWins) {
    // The empty letter for /tmp is deliberate: a mount without a letter still hides the one above
    // it, so /tmp/x gives nothing rather than C. /mnt/over is listed twice because a later mount
    // on the same point covers the earlier one.
    std::vector<MountedLetter> mounts = {
        {"/", "C"}, {"/tmp", ""}, {"/mnt/usb", "E"}, {"/mnt/usb/inner", "F"}, {"/mnt/over", "G"}, {"/mnt/over", "H"},
    };
    // /mnt/usb2/out guards against plain prefix matching: a mount point counts only when the path
    // ends there or goes on with a slash, so this one belongs to the root.
    const std::pair<const char*, const char*> cases[] = {
        {"/", "C"},
        {"/home/me/out", "C"},
        {"/tmp/x", ""},
        {"/mnt/usb", "E"},
        {"/mnt/usb/out", "E"},
        {"/mnt/usb2/out", "C"},
        {"/mnt/usb/inner/a", "F"},
        {"/mnt/over/a", "H"},
    };
    for (auto [path, letter] : cases) EXPECT_EQ(LetterForMountedPath(mounts, path), letter) << path;
    // With no mount above the path the answer is empty, not the nearest letter.
    EXPECT_EQ(LetterForMountedPath({{"/mnt/usb", "E"}}, "/home"), "");
}

TEST(ParseMountInfo, FieldsEscapesAndBadLines) {
    // The optional fields before the lone dash number one, two and none in the good lines, so the
    // type and source must be found from the dash and not by a fixed column. The last line has no
    // dash and is dropped like the garbage. \040 is the octal escape for a space.
    auto m = ParseMountInfo(
        "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "garbage line\n"
        "40 27 8:17 /sub /media/My\\040Stick rw master:2 unbindable - vfat /dev/sdb1 rw\n"
        "41 27 0:52 / /srv rw - btrfs /dev/sdc2 rw\n"
        "42 27 8:1 / /broken rw\n");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].major, 254u);
    EXPECT_EQ(m[0].mount_point, "/");
    EXPECT_EQ(m[0].fs_type, "ext4");
    EXPECT_EQ(m[1].minor, 17u);
    EXPECT_EQ(m[1].root, "/sub");
    EXPECT_EQ(m[1].mount_point, "/media/My Stick");
    EXPECT_EQ(m[1].source, "/dev/sdb1");
    EXPECT_EQ(m[2].source, "/dev/sdc2");
}

TEST(DiskProbe, BlkidNamesAndSerials) {
    // For vfat the version decides the name, with plain FAT when it is absent. Types without a
    // name of their own, such as ext4, pass through unchanged.
    const std::tuple<const char*, const char*, const char*> names[] = {
        {"ntfs", "", "NTFS"},       {"vfat", "FAT32", "FAT32"}, {"vfat", "FAT16", "FAT16"},
        {"vfat", "FAT12", "FAT12"}, {"vfat", "", "FAT"},        {"exfat", "", "exFAT"},
        {"iso9660", "", "CDFS"},    {"ext4", "1.0", "ext4"},    {"crypto_LUKS", "2", "crypto_LUKS"},
    };
    for (auto [type, version, name] : names) EXPECT_EQ(FsNameForBlkid(type, version), name) << type;
    // Only three shapes give a serial: four and four hex digits around a dash, eight digits, and
    // sixteen digits, of which the low eight are kept. Anything else, including a full UUID, gives
    // 0.
    const std::pair<const char*, uint32_t> serials[] = {
        {"1234-ABCD", 0x1234ABCD},
        {"2C6A1F2B6A1EF0E8", 0x6A1EF0E8},
        {"0BADBEEF", 0x0BADBEEF},
        {"3e6be9de-8139-4b3f-9e1a-1b2f3c4d5e6f", 0},
        {"12-34", 0},
        {"XYZW-1234", 0},
        {"", 0},
    };
    for (auto [uuid, serial] : serials) EXPECT_EQ(SerialFromUuid(uuid), serial) << uuid;
    // The value comes back as stored, with \x20 still escaped.
    EXPECT_EQ(UdevProperty("S:disk/by-id/x\nE:ID_FS_TYPE=vfat\nE:ID_FS_LABEL_ENC=MY\\x20KEY\n", "ID_FS_LABEL_ENC"),
              "MY\\x20KEY");
}

TEST(DiskProbe, BootGeometryRejectsBadFields) {
    BootGeometry g;
    auto fat = Fat32Boot();
    ASSERT_TRUE(ParseBootGeometry(ByteView(fat.data(), fat.size()), FS_FAT32, &g));
    EXPECT_EQ(g.total_clusters, (131072u - 32 - 2 * 128) / 8);
    fat[13] = 3;  // not a power of two
    EXPECT_FALSE(ParseBootGeometry(ByteView(fat.data(), fat.size()), FS_FAT32, &g));
    // Starts from a good sector again, so that only the table size can be the reason for refusal.
    fat = Fat32Boot();
    // Two such tables overflow 32 bits: 2 * 0xFFFFFFFF wraps to 0xFFFFFFFE, and 131040 minus that
    // wraps to a believable 131042 data sectors. The sum has to be done in a wider type to be
    // refused.
    PutLe32(&fat[36], 0xFFFFFFFF);  // FATs larger than the volume
    EXPECT_FALSE(ParseBootGeometry(ByteView(fat.data(), fat.size()), FS_FAT32, &g));
    auto ex = ExfatBoot();
    ex[109] = 20;  // 9 + 20 exceeds the 32 MB cluster limit
    EXPECT_FALSE(ParseBootGeometry(ByteView(ex.data(), ex.size()), FS_EXFAT, &g));
    auto ntfs = NtfsBoot();
    PutLe16(&ntfs[11], 100);
    EXPECT_FALSE(ParseBootGeometry(ByteView(ntfs.data(), ntfs.size()), FS_NTFS, &g));
    EXPECT_FALSE(ParseBootGeometry(ByteView(ntfs.data(), 100), FS_NTFS, &g));
}

// The catalogue shows a geometry only for a boot sector the scanners would take.
TEST(DiskProbe, BootGeometryTakesWhatTheScannersTake) {
    // Each case overwrites at most one field of a good sector. The width selects the little-endian
    // store and also carries the expectation: 0 means accepted, anything else means refused.
    struct Case {
        const char* what;
        FsCode code;
        std::vector<uint8_t> sector;
        size_t offset;
        uint64_t value;
        int width;  // 0: the sector as made
    };
    const Case cases[] = {
        {"NTFS", FS_NTFS, NtfsBoot(), 0, 0, 0},
        {"NTFS clusters of 2^17 sectors", FS_NTFS, NtfsBoot(), 13, 0xEF, 1},
        {"FAT32", FS_FAT32, Fat32Boot(), 0, 0, 0},
        {"FAT32 4096-byte sectors", FS_FAT32, Fat32Boot(), 11, 4096, 2},
        {"FAT32 without a table", FS_FAT32, Fat32Boot(), 16, 0, 1},
        {"exFAT", FS_EXFAT, ExfatBoot(), 0, 0, 0},
        {"exFAT without its jump", FS_EXFAT, ExfatBoot(), 0, 0, 1},
        {"exFAT table at sector 0", FS_EXFAT, ExfatBoot(), 80, 0, 4},
        {"exFAT heap at sector 0", FS_EXFAT, ExfatBoot(), 88, 0, 4},
        {"exFAT without clusters", FS_EXFAT, ExfatBoot(), 92, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> s = c.sector;
        if (c.width == 1) s[c.offset] = uint8_t(c.value);
        if (c.width == 2) PutLe16(&s[c.offset], uint16_t(c.value));
        if (c.width == 4) PutLe32(&s[c.offset], uint32_t(c.value));
        const ByteView v(s.data(), s.size());
        bool scanner = false;
        // The NTFS reader signals refusal by a cluster size of zero, while the FAT32 and exFAT
        // readers return an empty optional.
        if (IsNtfsCode(c.code)) scanner = ntfs::ReadGeometry(v).cluster_size != 0;  // else no table is located
        if (IsFatCode(c.code)) scanner = fat32::ReadGeometry(v).has_value();
        if (c.code == FS_EXFAT) scanner = exfat::ReadBootSector(v).has_value();
        BootGeometry g;
        // The catalogue's parser and the scanner's reader are held to the same answer, so a change
        // to the limits of one has to be made in the other.
        EXPECT_EQ(ParseBootGeometry(v, c.code, &g), c.width == 0);
        EXPECT_EQ(scanner, c.width == 0);
    }
}

TEST(BlockNameLess, NaturalOrderLoopsLast) {
    // Numbers compare by value, so sda2 precedes sda10. Shorter leading letters come first, so sdb
    // precedes nvme2n1, while sdaa, with four letters like nvme, follows it. Loop devices go last
    // whatever their letters.
    std::vector<std::string> names = {"loop10", "sdaa", "nvme10n1", "loop2", "sdb", "nvme2n1", "sda2", "sda10", "sda"};
    std::sort(names.begin(), names.end(), BlockNameLess);
    EXPECT_EQ(names, (std::vector<std::string>{"sda", "sda2", "sda10", "sdb", "nvme2n1", "nvme10n1", "sdaa", "loop2",
                                               "loop10"}));
}

TEST(ListBlockDevices, FakeSysfsTree) {
    TempDir t;
    // Mirrors sysfs: the files live under devices/, and class/ holds a symlink named after the
    // last path part. Parents have to be read from the link's target, since class/ itself is flat.
    auto dev = [&](const std::string& rel, const std::map<std::string, std::string>& files) {
        for (const auto& [name, data] : files) WriteFile(t / ("devices/" + rel + "/" + name), data);
        fs::path target = t / ("devices/" + rel);
        fs::create_directories(t / "class");
        fs::create_symlink(target, t / ("class/" + target.filename().string()));
    };
    // A four-byte header whose last byte gives the length, 8, then the serial and a stray zero
    // that must not reach the identity. The explicit lengths are needed because a zero would
    // otherwise end the literal.
    std::string vpd = std::string("\x00\x80\x00\x08", 4) + "WD-12345" + std::string("\x00", 1);
    dev("pci0/ata1/host0/sda", {{"dev", "8:0\n"},
                                {"size", "1000000\n"},
                                {"removable", "0\n"},
                                {"queue/rotational", "1\n"},
                                {"device/vendor", "ATA     \n"},
                                {"device/model", "WDC WD10EZEX \n"},
                                {"device/vpd_pg80", vpd}});
    dev("pci0/ata1/host0/sda/sda1", {{"dev", "8:1\n"}, {"size", "500000\n"}, {"partition", "1\n"}});
    // Linux shows an extended partition with two sectors. It holds no file system of its own, so
    // sda2 must be missing from the list while sda5 stays.
    dev("pci0/ata1/host0/sda/sda2", {{"dev", "8:2\n"}, {"size", "2\n"}, {"partition", "2\n"}});
    dev("pci0/ata1/host0/sda/sda5", {{"dev", "8:5\n"}, {"size", "400000\n"}, {"partition", "5\n"}});
    dev("pci0/usb1/1-1/host6/sdb", {{"dev", "8:16\n"},
                                    {"size", "64000\n"},
                                    {"removable", "1\n"},
                                    {"device/vendor", "SanDisk \n"},
                                    {"device/model", "Cruzer\n"}});
    dev("pci0/usb1/1-1/host6/sdb/sdb1", {{"dev", "8:17\n"}, {"size", "63000\n"}, {"partition", "1\n"}});
    dev("pci0/nvme/nvme0/nvme0n1", {{"dev", "259:0\n"},
                                    {"size", "2000000\n"},
                                    {"queue/rotational", "0\n"},
                                    {"device/model", "Samsung SSD 970\n"},
                                    {"device/serial", "S4EWNX0  \n"}});
    // A size of zero means no medium in the drive, or no file behind loop0 below, so neither is
    // listed.
    dev("pci0/ata2/sr0", {{"dev", "11:0\n"}, {"size", "0\n"}});
    dev("virtual/block/loop0", {{"dev", "7:0\n"}, {"size", "0\n"}});
    dev("virtual/block/loop1", {{"dev", "7:1\n"},
                                {"size", "2048\n"},
                                {"loop/backing_file", "/tmp/x.img\n"},
                                {"queue/rotational", "0\n"},
                                {"uevent", "MAJOR=7\nDEVNAME=loop1\n"}});
    // This and the next two have a size but must still be left out: compressed memory, a path
    // marked hidden, and an eMMC boot area.
    dev("virtual/block/zram0", {{"dev", "252:0\n"}, {"size", "100\n"}});
    dev("pci0/nvme/nvme0/nvme0c0n1", {{"dev", "259:9\n"}, {"size", "2000000\n"}, {"hidden", "1\n"}});
    dev("pci0/mmc/mmcblk0boot0", {{"dev", "179:8\n"}, {"size", "8192\n"}});
    // The only tie to a disk is the slaves entry, so sda is reached through sda5.
    dev("virtual/block/dm-0",
        {{"dev", "253:0\n"}, {"size", "400000\n"}, {"queue/rotational", "1\n"}, {"slaves/sda5", ""}});

    auto list = ListBlockDevices((t / "class").string());
    std::vector<std::string> names;
    for (const auto& d : list) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"dm-0", "sda", "sda1", "sda5", "sdb", "sdb1", "nvme0n1", "loop1"}));
    // Returns a copy, and an empty BlockDevice for an unknown name, so a missing device shows up
    // as failed expectations and not as a crash.
    auto find = [&](const std::string& n) {
        for (const auto& d : list)
            if (d.name == n) return d;
        return BlockDevice{};
    };
    EXPECT_TRUE(find("sda").has_partitions);
    // Partitions have no device/ directory here, so product and identity come from the parent
    // disk. Vendor and model are trimmed and joined by one space.
    EXPECT_EQ(find("sda1").product, "ATA WDC WD10EZEX");
    EXPECT_EQ(find("sda1").identity, "WD-12345");
    EXPECT_EQ(find("sda1").dev_path, "/dev/sda1");
    EXPECT_EQ(find("sda5").disk, "sda");
    // sysfs counts sizes in units of 512 bytes.
    EXPECT_EQ(find("sda5").size_bytes, 400000u * 512);
    EXPECT_TRUE(find("dm-0").is_stacked);
    EXPECT_EQ(find("dm-0").disk, "sda");
    // The usb1 part of the device path is the only sign of USB in this tree.
    EXPECT_TRUE(find("sdb1").is_usb);
    EXPECT_TRUE(find("sdb1").removable);
    EXPECT_EQ(find("sdb1").disk, "sdb");
    EXPECT_FALSE(find("nvme0n1").rotational);
    EXPECT_EQ(find("nvme0n1").identity, "S4EWNX0");
    EXPECT_TRUE(find("loop1").is_loop);
    EXPECT_EQ(find("loop1").product, "/tmp/x.img");
    EXPECT_TRUE(ListBlockDevices((t / "no-such-dir").string()).empty());
}

TEST(DiskManOpenTarget, VolumeImagesGetFreeLettersAndGeometry) {
    TempDir t;
    struct Case {
        const char* file;
        std::vector<uint8_t> head;
        const char* fs;
        uint32_t bps, spc, clusters, serial;
    };
    // The NTFS sector claims 4 GiB, but the images are 1 MiB. The total size below must follow the
    // file, while the cluster figures follow the boot sector.
    const Case cases[] = {
        {"ntfs.img", NtfsBoot(), "NTFS", 512, 4096, 2048, 0x55667788},
        {"fat32.img", Fat32Boot(), "FAT32", 512, 8, (131072 - 32 - 256) / 8, 0xCAFEF00D},
        {"exfat.img", ExfatBoot(), "exFAT", 512, 8, 8000, 0x0BADBEEF},
    };
    // Taken before the first image is opened, so the letters handed out below can be checked
    // against it.
    std::set<std::string> host = HostLetters();
    std::set<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WriteImage(t / c.file, c.head, 1 << 20);
        DiskMan::OpenedTarget target;
        std::string error;
        ASSERT_TRUE(DiskMan::Instance().OpenTarget((t / c.file).string(), &target, &error)) << error;
        EXPECT_TRUE(target.is_volume);
        EXPECT_EQ(target.size, 1u << 20);
        EXPECT_EQ(host.count(target.letter), 0u);
        // insert reports false for a repeated letter, so this proves that the images do not share
        // one.
        EXPECT_TRUE(seen.insert(target.letter).second);
        auto v = DiskMan::Instance().FindVolume(target.letter);
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->is_image);
        EXPECT_EQ(v->fs_name, c.fs);
        EXPECT_EQ(v->root_path, target.letter + ":\\");
        EXPECT_EQ(v->total_bytes, 1u << 20);
        EXPECT_EQ(v->bytes_per_sector, c.bps);
        EXPECT_EQ(v->sectors_per_cluster, c.spc);
        EXPECT_EQ(v->total_clusters, c.clusters);
        EXPECT_EQ(v->serial_number, c.serial);
        // The catalogue keeps the canonical path, which is what lets a second spelling of the same
        // file find its entry.
        EXPECT_EQ(DiskMan::Instance().DevicePathForLetter(target.letter), fs::canonical(t / c.file).string());
        EXPECT_EQ(DiskMan::Instance().GetVolumeSize(target.letter), 1u << 20);
        // An image's letter lies on no numbered disk.
        EXPECT_FALSE(GetVolumeDiskNumber(target.letter[0], nullptr));

        // The same file, spelled differently, is the same entry.
        DiskMan::OpenedTarget again;
        ASSERT_TRUE(DiskMan::Instance().OpenTarget(t.path() + "/./" + c.file, &again, &error));
        EXPECT_EQ(again.letter, target.letter);
    }

    // A refresh keeps the images' letters and gives none of them to the host.
    DiskMan::Instance().Refresh();
    for (const std::string& l : seen) {
        auto v = DiskMan::Instance().FindVolume(l);
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->is_image);
    }
    // One set over host volumes and images together, so a letter given to both shows up as a
    // failed insert.
    std::set<std::string> all;
    for (const VolumeInfo& v : DiskMan::Instance().Volumes()) EXPECT_TRUE(all.insert(v.letter).second) << v.letter;
}

TEST(DiskManOpenTarget, PartitionedImageIsADiskAfterTheHostDisks) {
    TempDir t;
    uint32_t hostMax = 0;
    bool anyHost = false;
    for (const auto& [n, d] : DiskMan::Instance().Disks()) {
        // Images from earlier opens and the entry for disks without a known number would distort
        // the highest host number.
        if (d.is_image || n == kUnknownDiskNumber) continue;
        hostMax = std::max(hostMax, n);
        anyHost = true;
    }
    WriteImage(t / "disk.img", MbrDisk(), 4 << 20);
    DiskMan::OpenedTarget target;
    std::string error;
    ASSERT_TRUE(DiskMan::Instance().OpenTarget((t / "disk.img").string(), &target, &error)) << error;
    EXPECT_FALSE(target.is_volume);
    // A host without visible disks leaves hostMax at 0 with nothing to compare against.
    if (anyHost) {
        EXPECT_GT(target.disk_number, hostMax);
    }
    auto d = DiskMan::Instance().FindDisk(target.disk_number);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->is_image);
    EXPECT_EQ(d->name, "PhysicalDrive" + std::to_string(target.disk_number));
    EXPECT_EQ(d->size, 4u << 20);
    // The partition inside the image is not mounted as a volume, so it takes no letter.
    EXPECT_TRUE(d->letters.empty());
    EXPECT_EQ(DiskMan::Instance().DevicePathForDisk(target.disk_number), fs::canonical(t / "disk.img").string());

    DiskMan::Instance().Refresh();
    DiskMan::OpenedTarget again;
    ASSERT_TRUE(DiskMan::Instance().OpenTarget((t / "disk.img").string(), &again, &error));
    // The number must survive the refresh, since callers keep it to find the disk again.
    EXPECT_EQ(again.disk_number, target.disk_number);
    EXPECT_TRUE(DiskMan::Instance().FindDisk(target.disk_number)->is_image);
}

TEST(DiskManOpenTarget, AnImageThatIsGoneLeavesTheListAndFreesItsLetter) {
    TempDir t;
    WriteImage(t / "gone.img", NtfsBoot(), 1 << 20);
    WriteImage(t / "disk.img", MbrDisk(), 4 << 20);
    DiskMan::OpenedTarget volume, disk;
    std::string error;
    ASSERT_TRUE(DiskMan::Instance().OpenTarget((t / "gone.img").string(), &volume, &error)) << error;
    ASSERT_TRUE(DiskMan::Instance().OpenTarget((t / "disk.img").string(), &disk, &error)) << error;
    ASSERT_TRUE(DiskMan::Instance().FindVolume(volume.letter));
    std::filesystem::remove(t / "gone.img");
    std::filesystem::remove(t / "disk.img");
    // The files are already gone, but their entries leave the catalogue only when it is rebuilt
    // here.
    DiskMan::Instance().Refresh();
    EXPECT_FALSE(DiskMan::Instance().FindVolume(volume.letter));
    EXPECT_EQ(DiskMan::Instance().Disks().count(disk.disk_number), 0u);
    // The letter is given out again.
    WriteImage(t / "next.img", NtfsBoot(), 1 << 20);
    DiskMan::OpenedTarget next;
    ASSERT_TRUE(DiskMan::Instance().OpenTarget((t / "next.img").string(), &next, &error)) << error;
    EXPECT_EQ(next.letter, volume.letter);
}

TEST(DiskManOpenTarget, ErrorsNameThePath) {
    TempDir t;
    fs::create_directory(t / "dir");
    WriteImage(t / "empty.img", {}, 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so it has to be refused
    // by its file type first. Otherwise this test would hang.
    mkfifo((t / "fifo").c_str(), 0600);
    const std::pair<std::string, std::string> cases[] = {
        {(t / "missing.img").string(), "no such file: " + (t / "missing.img").string()},
        {(t / "dir").string(), (t / "dir").string() + " is a directory"},
        {(t / "empty.img").string(), (t / "empty.img").string() + " is empty"},
        {(t / "fifo").string(), (t / "fifo").string() + " is not a disk image or block device"},
    };
    for (const auto& [path, message] : cases) {
        DiskMan::OpenedTarget target;
        std::string error;
        EXPECT_FALSE(DiskMan::Instance().OpenTarget(path, &target, &error)) << path;
        // The whole message is compared, so a change of wording has to be made here too.
        EXPECT_EQ(error, message);
    }
}

TEST(DiskManOpenTarget, UnreadableFileNeedsRoot) {
    // Root ignores the mode bits, so the open would succeed and the case could not arise.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir t;
    WriteImage(t / "locked.img", NtfsBoot(), 4096);
    chmod((t / "locked.img").c_str(), 0);
    std::string error;
    // The target pointer is null, so the failing path must not write through it.
    EXPECT_FALSE(DiskMan::Instance().OpenTarget((t / "locked.img").string(), nullptr, &error));
    EXPECT_EQ(error, "permission denied: " + (t / "locked.img").string() + " (run as root)");
}

TEST(DiskManRefresh, RootVolumeIsC) {
    struct stat root {};
    std::error_code ec;
    // The order counts: ec is set by is_empty, and root must be filled by stat before its device
    // numbers are used. In a container the root is often an overlay whose device number has no
    // entry under /sys/dev/block, and then no volume can be C.
    if (fs::is_empty("/sys/class/block", ec) || ec || stat("/", &root) != 0 ||
        !fs::exists("/sys/dev/block/" + std::to_string(major(root.st_dev)) + ":" + std::to_string(minor(root.st_dev))))
        GTEST_SKIP() << "the root file system is not on a block device here";
    DiskMan& dm = DiskMan::Instance();
    dm.Refresh();
    auto c = dm.FindVolume("C");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->mount_point, "/");
    EXPECT_TRUE(c->is_system_drive);
    EXPECT_GT(c->total_bytes, 0u);
    EXPECT_FALSE(c->is_image);
    // Lookup takes a lower-case letter and the root path form as well.
    EXPECT_EQ(dm.FindVolume("c:\\")->device_path, c->device_path);
    EXPECT_EQ(dm.LetterForHostPath("/"), "C");
    EXPECT_EQ(dm.DevicePathForLetter("C"), c->device_path);
    uint32_t number = 0;
    // The disk behind the root may be unknown, so the disk checks run only when a number is found.
    if (GetVolumeDiskNumber('C', &number)) {
        auto d = dm.FindDisk(number);
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->is_system_disk);
        EXPECT_NE(std::find(d->letters.begin(), d->letters.end(), "C"), d->letters.end());
        EXPECT_EQ(IsSolidStateDisk(number), d->is_solid_state != 0);
    }
    int systemDisks = 0;
    for (const auto& [n, d] : dm.Disks()) systemDisks += d.is_system_disk;
    // Zero is allowed for the case where the root's disk could not be determined.
    EXPECT_LE(systemDisks, 1);
    // Position 0 means that the listing begins with the heading.
    EXPECT_EQ(dm.VolumeListing().find("分区与设备 \t移动盘"), 0u);
    // The listed device itself maps back to its letter.
    DiskMan::OpenedTarget target;
    std::string error;
    // Reading a raw device usually needs privileges, so this part runs only where the device is
    // readable.
    if (access(c->device_path.c_str(), R_OK) == 0) {
        ASSERT_TRUE(dm.OpenTarget(c->device_path, &target, &error)) << error;
        EXPECT_TRUE(target.is_volume);
        EXPECT_EQ(target.letter, "C");
    }
}
