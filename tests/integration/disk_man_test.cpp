// The catalogue against file systems made by the real tools, attached as loop devices and mounted
// through FUSE. Needs root and loop devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "storage/disk_man.h"

namespace fs = std::filesystem;
using namespace kestrel;

namespace {

// Runs the command through a shell and returns its standard output with trailing newlines and
// spaces cut. The appended redirection hides the error output of the last command in a chain. If
// popen fails, the result is empty and *status keeps the value the caller gave it.
std::string Run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = pclose(p);
    // This is the raw wait status from pclose, not the exit code: a command that exits with 1
    // typically gives 256 here. Callers compare it with zero and nothing else.
    if (status) *status = rc;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// "command -v" prints something when the shell can find the name and nothing otherwise, so empty
// output means the tool is absent.
bool HaveTool(const std::string& name) { return !Run("command -v " + name).empty(); }

class WorkDir {
public:
    WorkDir() {
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and pattern
        // holds the real name afterwards.
        std::string pattern = (fs::temp_directory_path() / "kestrel-diskman-XXXXXX").string();
        m_path = mkdtemp(pattern.data()) ? pattern : "";
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~WorkDir() {
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

private:
    std::string m_path;
};

// An image made by a formatting command; "" when the command failed.
std::string MakeImage(const WorkDir& dir, const std::string& name, const std::string& mkfs) {
    std::string path = dir / name;
    int rc = 0;
    // truncate makes a sparse file of 40 MiB, 41943040 bytes, the size the tests expect as 40u <<
    // 20. With && a failure of either command gives a non-zero status.
    Run("truncate -s 40M " + path + " && " + mkfs + " " + path + " >/dev/null", &rc);
    return rc == 0 ? path : "";
}

class LoopDevice {
public:
    explicit LoopDevice(const std::string& image) { m_dev = Run("losetup -f --show " + image); }
    // The unmount comes before the detach because a mounted device is still in use. Tests declare
    // the LoopDevice after the WorkDir, so it is destroyed first, while the image and the mount
    // folder still exist.
    ~LoopDevice() {
        if (!m_mount.empty()) Run("umount " + m_mount);
        if (!m_dev.empty()) Run("losetup -d " + m_dev);
    }
    const std::string& dev() const { return m_dev; }
    bool MountNtfs3g(const std::string& dir) {
        fs::create_directories(dir);
        int rc = 0;
        Run("ntfs-3g " + m_dev + " " + dir, &rc);
        // Recorded on success alone, so the destructor does not try to unmount a folder where
        // nothing was mounted.
        if (rc == 0) m_mount = dir;
        return rc == 0;
    }

private:
    std::string m_dev;
    std::string m_mount;
};

}  // namespace

TEST(DiskManImages, RealFileSystemsOpenAsVolumesWithLabels) {
    struct Case {
        const char* tool;
        const char* mkfs;
        const char* fs_name;
        const char* label;
        uint32_t serial;  // 0: any non-zero serial
    };
    const Case cases[] = {
        {"mkfs.fat", "mkfs.fat -F 32 -n KFAT32 -i 1234ABCD", "FAT32", "KFAT32", 0x1234ABCD},
        {"mkntfs", "mkntfs -F -Q -L KNTFS", "NTFS", "KNTFS", 0},
        {"mkfs.exfat", "mkfs.exfat -L KEXFAT", "exFAT", "KEXFAT", 0},
    };
    WorkDir dir;
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fs_name);
        if (!HaveTool(c.tool)) continue;
        std::string image = MakeImage(dir, std::string(c.fs_name) + ".img", c.mkfs);
        // The tool is installed at this point, so a failed format fails the test instead of
        // skipping the case.
        ASSERT_FALSE(image.empty());
        ++made;
        DiskMan::OpenedTarget t;
        std::string error;
        ASSERT_TRUE(DiskMan::Instance().OpenTarget(image, &t, &error)) << error;
        ASSERT_TRUE(t.is_volume);
        auto v = DiskMan::Instance().FindVolume(t.letter);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->fs_name, c.fs_name);
        EXPECT_EQ(v->label, c.label);
        // The FAT32 command fixes the serial with -i, so the exact value can be checked. The other
        // two commands set none, so the test asks for a non-zero one.
        if (c.serial)
            EXPECT_EQ(v->serial_number, c.serial);
        else
            EXPECT_NE(v->serial_number, 0u);
        EXPECT_EQ(v->total_bytes, 40u << 20);
        EXPECT_GT(v->total_clusters, 0u);
    }
    if (made == 0) GTEST_SKIP() << "no mkfs tools installed";
}

TEST(DiskManLoop, LoopDeviceListedAsDiskAndVolumeThenMounted) {
    if (geteuid() != 0 || !HaveTool("losetup") || !HaveTool("mkntfs")) GTEST_SKIP() << "needs root, losetup and mkntfs";
    WorkDir dir;
    std::string image = MakeImage(dir, "loop.img", "mkntfs -F -Q -L KLOOP");
    ASSERT_FALSE(image.empty());
    LoopDevice loop(image);
    if (loop.dev().empty()) GTEST_SKIP() << "no free loop device";

    DiskMan& dm = DiskMan::Instance();
    // The catalogue is refreshed after the attach so that it picks up the new loop device.
    dm.Refresh();
    std::optional<DiskInfo> disk;
    for (const auto& [n, d] : dm.Disks())
        if (d.device_path == loop.dev()) disk = d;
    ASSERT_TRUE(disk) << dm.DiskListing();
    EXPECT_EQ(disk->product_text, fs::canonical(image).string());
    EXPECT_EQ(disk->size, 40u << 20);
    EXPECT_FALSE(disk->is_system_disk);
    // The file system fills the whole device with no partition table, so the disk carries exactly
    // one volume.
    ASSERT_EQ(disk->letters.size(), 1u);
    auto v = dm.FindVolume(disk->letters[0]);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->device_path, loop.dev());
    EXPECT_EQ(v->fs_name, "NTFS");
    EXPECT_EQ(v->label, "KLOOP");
    EXPECT_EQ(v->disk_number, disk->number);
    EXPECT_EQ(v->total_bytes, 40u << 20);  // unmounted: the device size
    EXPECT_EQ(v->total_free_bytes, 0u);
    EXPECT_EQ(v->bytes_per_sector, 512u);
    EXPECT_EQ(dm.DevicePathForDisk(disk->number), loop.dev());

    DiskMan::OpenedTarget t;
    std::string error;
    ASSERT_TRUE(dm.OpenTarget(loop.dev(), &t, &error)) << error;
    EXPECT_TRUE(t.is_volume);
    EXPECT_EQ(t.letter, v->letter);
    EXPECT_EQ(t.disk_number, disk->number);

    if (!HaveTool("ntfs-3g")) GTEST_SKIP() << "ntfs-3g is not installed";
    std::string mnt = dir / "mnt";
    if (!loop.MountNtfs3g(mnt)) GTEST_SKIP() << "FUSE mount failed";
    // Refreshed again to pick up the mount. The volume must keep its letter, now with a mount
    // point and a real free-space figure.
    dm.Refresh();
    auto mounted = dm.FindVolume(v->letter);
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->device_path, loop.dev());
    EXPECT_EQ(mounted->mount_point, fs::canonical(mnt).string());
    EXPECT_GT(mounted->total_free_bytes, 0u);
    EXPECT_LT(mounted->total_free_bytes, mounted->total_bytes);
    // Neither out/sub nor elsewhere was created, so the lookup has to work for paths that do not
    // exist yet. The second one lies beside the mount point, not below it, and must not get the
    // volume's letter.
    EXPECT_EQ(dm.LetterForHostPath(mnt + "/out/sub"), v->letter);
    EXPECT_NE(dm.LetterForHostPath(dir / "elsewhere"), v->letter);
}
