// The damaged-partition scan end to end. A disk image partitioned by sfdisk holds an NTFS volume
// (mkntfs, files written through ntfs-3g), a FAT32 volume (mkfs.fat, mtools) and, far behind a
// stretch of nothing, an exFAT volume (mkfs.exfat, exfat-fuse on a loop device); files are written and
// some deleted, then the partition table is wiped. kestrel-cli must find the three volumes by their
// boot sectors, list their files under their folders, give back their bytes, and a sweep stopped with
// Ctrl-C and saved must go on from where it stopped. DFTT #1 (six FAT16 partitions behind primary and
// extended tables) must give the files of all six.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "scan/damage/fs_damage.h"
#include "storage/device_reader.h"
#include "tests/integration/cli_harness.h"
#include "tests/integration/ntfs_image.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrel_e2e;
using kestrel_fixture::Sha256Hex;
using kestrel_fixture::TestBytes;

const fs::path kFixtures = KESTREL_FIXTURE_DIR;
constexpr uint64_t kSector = 512;
constexpr uint64_t kMiB = 1 << 20;

enum class Fs { kNtfs, kFat32, kExfat };

// Where sfdisk puts each volume (sectors). The exFAT volume sits 2 GiB in, behind a stretch of
// zeros, so that a stopped sweep has somewhere to stop between the volumes.
struct Partition {
    Fs fs;
    uint64_t start;
    uint64_t sectors;
    uint8_t type;  // MBR partition type
    const char* image;
};
constexpr Partition kPartitions[] = {
    {Fs::kNtfs, 2048, 48 * kMiB / kSector, 0x07, "ntfs.img"},
    {Fs::kFat32, 2048 + 48 * kMiB / kSector, 64 * kMiB / kSector, 0x0c, "fat32.img"},
    {Fs::kExfat, 2048 * kMiB / kSector, 32 * kMiB / kSector, 0x07, "exfat.img"},
};
constexpr uint64_t kDiskBytes = (2048 + 33) * kMiB;

const Partition& PartitionOf(Fs fs) {
    for (const Partition& p : kPartitions)
        if (p.fs == fs) return p;
    return kPartitions[0];
}

struct Placed {
    Fs fs;
    std::string path;  // "/"-separated below the volume root
    std::string content;
    bool deleted = false;  // unlinked itself or below a removed folder
    std::string Name() const { return path.substr(path.rfind('/') + 1); }
    std::string Dir() const {
        auto s = path.rfind('/');
        return s == std::string::npos ? "" : path.substr(0, s);
    }
};
struct Folder {
    Fs fs;
    std::string path;
    bool deleted = false;
};

// A whole disk has no drive letter: its volumes' files are listed below an empty root.
std::string ListedFolder(const std::string& dir) {
    std::string f = dir.empty() ? "" : dir + "/";
    std::replace(f.begin(), f.end(), '/', '\\');
    return f;
}

struct Recipe {
    std::vector<Placed> files;
    std::vector<Folder> folders;
    Recipe() {
        auto add = [&](Fs fs, std::string path, std::string content, bool deleted = false) {
            files.push_back({fs, std::move(path), std::move(content), deleted});
        };
        add(Fs::kNtfs, "ntfs readme.txt", "an NTFS volume whose partition entry is gone\n");
        add(Fs::kNtfs, "ntfs-docs/report.bin", TestBytes(300000, 1));
        add(Fs::kNtfs, "ntfs-docs/2024/plan.bin", TestBytes(20000, 2));
        add(Fs::kNtfs, "ntfs-docs/old draft.bin", TestBytes(70000, 3), true);
        add(Fs::kNtfs, "ntfs-docs/中文报告.txt", TestBytes(5000, 4));
        add(Fs::kNtfs, "ntfs-trash/a.bin", TestBytes(9000, 5), true);
        add(Fs::kNtfs, "ntfs-trash/sub/b.bin", TestBytes(12000, 6), true);
        add(Fs::kFat32, "fat readme.txt", TestBytes(3000, 7));
        add(Fs::kFat32, "FAT Docs/long name report.bin", TestBytes(100000, 8));
        add(Fs::kFat32, "FAT Docs/sub/deep.bin", TestBytes(7000, 9));
        add(Fs::kFat32, "FAT Docs/gone file.bin", TestBytes(50000, 10), true);
        add(Fs::kFat32, "FAT Docs/文档说明.txt", TestBytes(4000, 11));
        add(Fs::kFat32, "fat trash/alpha file.bin", TestBytes(9000, 12), true);
        for (int i = 0; i < 3; ++i) {
            add(Fs::kFat32, "photos/photo " + std::to_string(i) + ".bin", TestBytes(3000, 20 + i));
            add(Fs::kFat32, "letters/letter " + std::to_string(i) + ".bin", TestBytes(3000, 30 + i));
        }
        // The first folder is written first so that it takes the cluster after the root, and it holds
        // enough entries to reach into that cluster's second half.
        for (int i = 0; i < 24; ++i)
            add(Fs::kExfat, "exdocs/note " + std::to_string(i) + ".txt", TestBytes(100 + i, 40 + i));
        add(Fs::kExfat, "exfat hello.txt", "hello, exFAT\n");
        add(Fs::kExfat, "exdocs/report.bin", TestBytes(200000, 13));
        add(Fs::kExfat, "exdocs/old/deleted.bin", TestBytes(50000, 14), true);
        add(Fs::kExfat, "exdocs/长文件名_测试.txt", TestBytes(6000, 15));
        add(Fs::kExfat, "extrash/a.txt", TestBytes(5000, 16), true);
        add(Fs::kExfat, "extrash/sub/b.txt", TestBytes(7000, 17), true);
        folders = {{Fs::kNtfs, "ntfs-docs"},         {Fs::kNtfs, "ntfs-docs/2024"}, {Fs::kNtfs, "ntfs-trash", true},
                   {Fs::kFat32, "FAT Docs"},         {Fs::kFat32, "FAT Docs/sub"},  {Fs::kFat32, "fat trash", true},
                   {Fs::kFat32, "photos"},           {Fs::kFat32, "music"},         {Fs::kFat32, "letters"},
                   {Fs::kExfat, "exdocs"},           {Fs::kExfat, "exdocs/old"},    {Fs::kExfat, "extrash", true},
                   {Fs::kExfat, "extrash/sub", true}};
    }
    std::vector<const Placed*> Of(Fs fs) const {
        std::vector<const Placed*> v;
        for (const Placed& f : files)
            if (f.fs == fs) v.push_back(&f);
        return v;
    }
    std::string Describe() const {
        std::ostringstream d;
        d << "damaged disk v2\n";
        for (const Partition& p : kPartitions) d << p.image << " " << p.start << " " << p.sectors << "\n";
        for (const Placed& f : files)
            d << int(f.fs) << "\t" << f.path << "\t" << Sha256Hex(f.content.data(), f.content.size()) << "\t"
              << f.deleted << "\n";
        return d.str();
    }
};

bool OnPath(const std::string& tool) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/bin", "/usr/local/sbin"})
        if (access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

std::string ToolsMissing() {
    if (!IsRoot()) return "needs root for loop devices and FUSE mounts (run the suite as root)";
    for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree",
                             "mkfs.exfat", "mount.exfat-fuse", "losetup", "umount"})
        if (!OnPath(tool)) return std::string(tool) + " is missing (run scripts/install-deps.sh)";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) return "/dev/loop-control is not available";
    return "";
}

bool IsMountPoint(const fs::path& dir) {
    std::ifstream f("/proc/self/mountinfo");
    const std::string canonical = fs::weakly_canonical(dir).string();
    for (std::string line; std::getline(f, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        fields >> id >> parent >> devno >> root >> point;
        if (point == canonical) return true;
    }
    return false;
}

// Starts argv with stdout and stderr going to files; the process id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
            const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// exFAT through the FUSE driver on a loop device; unmounted and detached whatever happens.
class ExfatMount {
public:
    ~ExfatMount() {
        if (!m_mnt.empty() && IsMountPoint(m_mnt))
            for (int i = 0; i < 40 && RunProgram({"umount", m_mnt.string()}).exit_code != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (m_driver > 0) {
            // In the foreground the driver ends once the unmount has written everything out.
            int status = 0;
            for (int i = 0; i < 400 && waitpid(m_driver, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            if (waitpid(m_driver, &status, WNOHANG) == 0) {
                kill(m_driver, SIGTERM);
                waitpid(m_driver, &status, 0);
            }
        }
        if (!m_loop.empty()) RunProgram({"losetup", "-d", m_loop});
    }
    std::string Mount(const fs::path& image, const fs::path& mnt) {
        RunResult l = RunProgram({"losetup", "--find", "--show", image.string()});
        if (l.exit_code != 0) return "losetup: " + Describe(l);
        m_loop = l.out.substr(0, l.out.find('\n'));
        fs::create_directories(mnt);
        m_mnt = mnt;
        m_driver = Spawn({"mount.exfat-fuse", "-d", m_loop, mnt.string()}, {}, mnt.parent_path() / "exfat-driver.log",
                         mnt.parent_path() / "exfat-driver.err");
        if (m_driver <= 0) return "cannot start mount.exfat-fuse";
        for (int i = 0; i < 200; ++i) {
            if (IsMountPoint(mnt)) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "mount.exfat-fuse did not mount " + m_loop;
    }

private:
    std::string m_loop;
    fs::path m_mnt;
    pid_t m_driver = -1;
};

bool WriteFile(const fs::path& p, const std::string& content) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    return bool(f);
}

// The disk image, built once and kept in the build's fixture folder until the recipe changes.
class DamagedDisk {
public:
    fs::path dir = kFixtures / "damaged";
    fs::path image = dir / "disk.img";
    std::string error;

    DamagedDisk() {
        std::error_code ec;
        fs::create_directories(dir, ec);
        int lock = open((dir / "lock").c_str(), O_RDWR | O_CREAT, 0644);
        if (lock >= 0) flock(lock, LOCK_EX);
        const std::string key = m_recipe.Describe();
        if (!(fs::exists(image) && ReadAll(dir / "description") == key)) {
            fs::remove(dir / "description", ec);
            error = Build();
            if (error.empty()) std::ofstream(dir / "description", std::ios::binary) << key;
        }
        if (lock >= 0) close(lock);
    }
    const Recipe& recipe() const { return m_recipe; }
    fs::path PartitionImage(Fs fs) const { return dir / PartitionOf(fs).image; }

private:
    std::string Build() {
        for (const Partition& p : kPartitions) fs::remove(dir / p.image);
        fs::remove(image);
        if (std::string e = BuildNtfs(); !e.empty()) return "NTFS volume: " + e;
        if (std::string e = BuildFat32(); !e.empty()) return "FAT32 volume: " + e;
        if (std::string e = BuildExfat(); !e.empty()) return "exFAT volume: " + e;
        return Assemble();
    }

    std::string BuildNtfs() {
        kestrel_fixture::NtfsImageRecipe r;
        r.name = "damaged-disk-ntfs";
        r.size_mb = PartitionOf(Fs::kNtfs).sectors * kSector / kMiB;
        for (const Placed* f : m_recipe.Of(Fs::kNtfs))
            r.files.push_back({f->path, f->content, f->deleted && f->path.rfind("ntfs-trash/", 0) != 0, 0});
        r.deleted_dirs = {"ntfs-trash"};
        kestrel_fixture::NtfsImage built = kestrel_fixture::BuildNtfsImage(r);
        if (!built.error.empty()) return built.error;
        std::error_code ec;
        fs::copy_file(built.image, PartitionImage(Fs::kNtfs), fs::copy_options::overwrite_existing, ec);
        return ec ? "cannot copy " + built.image : "";
    }

    std::string Tool(const std::vector<std::string>& argv) {
        RunResult r = RunProgram(argv, {"MTOOLS_SKIP_CHECK=1", "LC_ALL=C.UTF-8", "TZ=UTC"});
        return r.Exited() && r.exit_code == 0 ? "" : argv[0] + " failed: " + Describe(r);
    }

    std::string BuildFat32() {
        const Partition& p = PartitionOf(Fs::kFat32);
        const std::string img = PartitionImage(Fs::kFat32).string();
        // One sector per cluster: 64 MiB are then enough clusters for FAT32. The hidden-sector count
        // is the partition's start, as a partitioning tool would leave it.
        std::string e = Tool({"mkfs.fat", "-F", "32", "-s", "1", "-h", std::to_string(p.start), "-C", img,
                              std::to_string(p.sectors * kSector / 1024)});
        for (const char* d : {"::FAT Docs", "::FAT Docs/sub", "::fat trash", "::photos", "::music", "::letters"})
            if (e.empty()) e = Tool({"mmd", "-i", img, d});
        const fs::path src = dir / "fat32-src";
        fs::remove_all(src);
        for (const Placed* f : m_recipe.Of(Fs::kFat32)) {
            if (!e.empty()) break;
            const fs::path from = src / f->path;
            if (!WriteFile(from, f->content)) return "cannot write " + from.string();
            e = Tool({"mcopy", "-i", img, from.string(), "::" + f->path});
        }
        if (e.empty()) e = Tool({"mdel", "-i", img, "::FAT Docs/gone file.bin"});
        if (e.empty()) e = Tool({"mdeltree", "-i", img, "::fat trash"});
        fs::remove_all(src);
        return e;
    }

    std::string BuildExfat() {
        const fs::path img = PartitionImage(Fs::kExfat);
        { std::ofstream(img, std::ios::binary); }
        std::error_code ec;
        fs::resize_file(img, PartitionOf(Fs::kExfat).sectors * kSector, ec);
        if (ec) return "cannot size " + img.string();
        if (std::string e = Tool({"mkfs.exfat", img.string()}); !e.empty()) return e;
        ExfatMount m;
        const fs::path mnt = dir / "exfat-mnt";
        if (std::string e = m.Mount(img, mnt); !e.empty()) return e;
        for (const Placed* f : m_recipe.Of(Fs::kExfat))
            if (!WriteFile(mnt / f->path, f->content)) return "cannot write " + f->path;
        fs::remove(mnt / "exdocs/old/deleted.bin", ec);
        fs::remove_all(mnt / "extrash", ec);
        sync();
        return "";
    }

    // The volumes go where sfdisk's table puts them; then the table is wiped.
    std::string Assemble() {
        const fs::path tmp = dir / "disk.img.tmp";
        fs::remove(tmp);
        { std::ofstream(tmp, std::ios::binary); }
        std::error_code ec;
        fs::resize_file(tmp, kDiskBytes, ec);
        if (ec) return "cannot size " + tmp.string();
        const fs::path script = dir / "sfdisk.txt";
        {
            std::ofstream s(script);
            s << "label: dos\n";
            for (const Partition& p : kPartitions)
                s << "start=" << p.start << ", size=" << p.sectors << ", type=" << std::hex << int(p.type) << std::dec
                  << "\n";
        }
        RunResult sf = RunProgram(
            {"sh", "-c", "sfdisk -q --no-reread --no-tell-kernel \"$0\" < \"$1\"", tmp.string(), script.string()});
        if (sf.exit_code != 0) return "sfdisk: " + Describe(sf);
        int fd = open(tmp.c_str(), O_RDWR);
        if (fd < 0) return "cannot open " + tmp.string();
        std::string e = CheckTable(fd);
        for (const Partition& p : kPartitions)
            if (e.empty()) e = CopyInto(fd, dir / p.image, p.start * kSector);
        // The partition table is lost: its four entries and the signature become zeros.
        const char zeros[66] = {};
        if (e.empty() && pwrite(fd, zeros, sizeof zeros, 446) != ssize_t(sizeof zeros)) e = "cannot wipe the table";
        close(fd);
        if (!e.empty()) return e;
        fs::rename(tmp, image, ec);
        return ec ? "cannot rename " + tmp.string() : "";
    }

    // What sfdisk wrote is the layout the tests expect.
    static std::string CheckTable(int fd) {
        uint8_t mbr[512] = {};
        if (pread(fd, mbr, sizeof mbr, 0) != ssize_t(sizeof mbr)) return "cannot read the table back";
        if (mbr[510] != 0x55 || mbr[511] != 0xAA) return "sfdisk left no table";
        for (size_t i = 0; i < std::size(kPartitions); ++i) {
            const uint8_t* e = mbr + 446 + 16 * i;
            uint32_t start = e[8] | e[9] << 8 | e[10] << 16 | uint32_t(e[11]) << 24;
            uint32_t count = e[12] | e[13] << 8 | e[14] << 16 | uint32_t(e[15]) << 24;
            if (start != kPartitions[i].start || count != kPartitions[i].sectors || e[4] != kPartitions[i].type)
                return "sfdisk placed partition " + std::to_string(i + 1) + " elsewhere";
        }
        return "";
    }

    // Copies a volume image into the disk, leaving zero blocks unwritten so the disk stays sparse.
    static std::string CopyInto(int fd, const fs::path& from, uint64_t offset) {
        std::ifstream in(from, std::ios::binary);
        if (!in) return "cannot read " + from.string();
        std::vector<char> buf(kMiB);
        const std::vector<char> zero(kMiB, 0);
        for (uint64_t at = offset; in; at += buf.size()) {
            in.read(buf.data(), std::streamsize(buf.size()));
            size_t n = size_t(in.gcount());
            if (n == 0) break;
            if (std::memcmp(buf.data(), zero.data(), n) != 0 && pwrite(fd, buf.data(), n, off_t(at)) != ssize_t(n))
                return "cannot write " + from.string() + " into the disk";
        }
        return "";
    }

    Recipe m_recipe;
};

const DamagedDisk& Disk() {
    static const DamagedDisk d;
    return d;
}

RunResult RunCli(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), KESTREL_CLI);
    env.push_back("KESTREL_LOG=" + (kFixtures / "damaged-cli.log").string());
    env.push_back("TZ=UTC");
    return RunProgram(args, env, std::chrono::seconds(600));
}

std::vector<JsonRecord> Records(const RunResult& r) {
    std::vector<std::string> bad;
    std::vector<JsonRecord> v = ParseJsonLines(r.out, &bad);
    EXPECT_TRUE(bad.empty()) << "not a JSON record: " << (bad.empty() ? "" : bad[0]);
    return v;
}

bool InPartition(const JsonRecord& r, Fs fs) {
    const Partition& p = PartitionOf(fs);
    long long pos = r.Num("file_pos");
    return pos >= 0 && uint64_t(pos) >= p.start * kSector && uint64_t(pos) < (p.start + p.sectors) * kSector;
}

// Differences between what a damaged sweep listed and what each volume, scanned alone as a volume,
// lists (every file and folder by path, size and deleted state; roots and the unknown folder left
// out). Empty when they agree.
std::string SweepVersusVolumes(const std::vector<JsonRecord>& swept_records, const std::vector<fs::path>& volumes) {
    using Entry = std::tuple<int, std::string, long long, int>;  // is_dir, path + name, size, deleted
    auto entry = [](const JsonRecord& r, size_t root_chars) {
        std::string path = r.Str("file_path");
        path = path.size() >= root_chars ? path.substr(root_chars) : path;
        return Entry{int(r.Num("is_dir")), path + r.Str("file_name"), r.Num("is_dir") ? 0 : r.Num("file_size"),
                     int(r.Num("is_delete"))};
    };
    auto listed = [](const JsonRecord& r) {
        return r.Num("index_") != 0 && r.Str("file_name") != ".";  // not the unknown folder, not a root
    };
    std::multiset<Entry> each;
    for (const fs::path& v : volumes) {
        RunResult r = RunCli({"scan", v.string(), "--json"});
        if (!r.Exited() || r.exit_code != 0) return "scan of " + v.string() + " failed: " + Describe(r);
        for (const JsonRecord& rec : Records(r))
            if (listed(rec)) each.insert(entry(rec, 3));  // "X:\"
    }
    std::multiset<Entry> swept;
    for (const JsonRecord& rec : swept_records)
        if (listed(rec)) swept.insert(entry(rec, 0));
    std::vector<Entry> missing, extra;
    std::set_difference(each.begin(), each.end(), swept.begin(), swept.end(), std::back_inserter(missing));
    std::set_difference(swept.begin(), swept.end(), each.begin(), each.end(), std::back_inserter(extra));
    std::string diff;
    for (const Entry& e : missing) diff += "missing from the sweep: " + std::get<1>(e) + "\n";
    for (const Entry& e : extra) diff += "only in the sweep: " + std::get<1>(e) + "\n";
    return diff;
}

class DamagedDiskScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_why = ToolsMissing();
        if (!s_why.empty()) return;
        s_why = Disk().error;
        if (!s_why.empty()) return;
        RunResult r = RunCli({"scan", Disk().image.string(), "--mode", "damaged", "--json"});
        if (!r.Exited() || r.exit_code != 0) {
            s_why = "the damaged scan failed: " + Describe(r);
            return;
        }
        s_scan = new RunResult(r);
    }
    static void TearDownTestSuite() {
        delete s_scan;
        s_scan = nullptr;
    }
    void SetUp() override {
        if (!ToolsMissing().empty()) GTEST_SKIP() << ToolsMissing();
        ASSERT_TRUE(s_scan) << s_why;
        m_records = Records(*s_scan);
    }
    std::vector<const JsonRecord*> Named(const std::string& folder, const std::string& name, bool dir) const {
        std::vector<const JsonRecord*> v;
        for (const JsonRecord& r : m_records)
            if (r.Str("file_name") == name && r.Str("file_path") == folder && r.Num("is_dir") == (dir ? 1 : 0))
                v.push_back(&r);
        return v;
    }

    static inline std::string s_why;
    static inline RunResult* s_scan = nullptr;
    std::vector<JsonRecord> m_records;
};

TEST_F(DamagedDiskScan, FindsTheThreeVolumesAndListsEveryFileUnderItsFolder) {
    for (const Placed& f : Disk().recipe().files) {
        SCOPED_TRACE(f.path);
        std::vector<const JsonRecord*> found = Named(ListedFolder(f.Dir()), f.Name(), false);
        EXPECT_EQ(found.size(), 1u) << "listed " << found.size() << " times";
        if (found.size() != 1) continue;
        const JsonRecord& r = *found[0];
        EXPECT_EQ(r.Num("file_size"), (long long)f.content.size());
        EXPECT_EQ(r.Num("is_delete"), f.deleted ? 1 : 0);
        // Read from its own volume: the scanner ran at that volume's start sector.
        EXPECT_TRUE(InPartition(r, f.fs)) << "file_pos " << r.Num("file_pos");
    }
    // Nothing else is listed: no record from a boot sector's backup copy read as a volume of its own
    // (its data would lie a few sectors off), none from a volume's metadata but NTFS's own files.
    std::set<std::pair<std::string, std::string>> written;
    for (const Placed& f : Disk().recipe().files) written.insert({ListedFolder(f.Dir()), f.Name()});
    for (const JsonRecord& r : m_records) {
        if (r.Num("is_dir") || written.count({r.Str("file_path"), r.Str("file_name")})) continue;
        EXPECT_TRUE(r.Str("file_path").empty() && r.Str("file_name").rfind("$", 0) == 0 && InPartition(r, Fs::kNtfs))
            << "not written: \"" << r.Str("file_path") << r.Str("file_name") << "\" at byte " << r.Num("file_pos");
    }
    EXPECT_NE(s_scan->err.find("deleted files: 8,"), std::string::npos) << s_scan->err;
}

// Recovers every file of a damaged sweep of `image` into `out` and checks each byte for byte.
void ExpectEveryFileRecovered(const fs::path& image, const fs::path& out) {
    RunResult r = RunCli({"recover", image.string(), "--mode", "damaged", "--out", out.string()});
    ASSERT_TRUE(r.Exited() && r.exit_code == 0) << Describe(r);
    std::map<std::string, fs::path> written = FilesBelow(out);
    for (const Placed& f : Disk().recipe().files) {
        SCOPED_TRACE(f.path);
        auto it = written.find(f.path);
        ASSERT_NE(it, written.end()) << "not written";
        EXPECT_EQ(Sha256File(it->second), Sha256Hex(f.content.data(), f.content.size()));
    }
    // Nothing came out twice (a second copy would be "name(1).ext").
    for (const auto& [rel, path] : written) EXPECT_EQ(rel.find("(1)"), std::string::npos) << rel;
}

TEST_F(DamagedDiskScan, RecoversLiveAndDeletedFilesByteForByte) {
    const fs::path out = ScratchDir("damaged-recover") / "out";
    ExpectEveryFileRecovered(Disk().image, out);
    fs::remove_all(out.parent_path());
}

// Each volume's main boot sector zeroed (overwritten, or unreadable and read as zeros): the sweep meets
// the backup copies (FAT32 6 sectors in, exFAT 12, NTFS on the volume's last sector), scans each volume
// from its true start and recovers every file byte for byte - never from a start a few sectors off,
// where the records would point at other files' bytes.
TEST_F(DamagedDiskScan, VolumesWhoseMainBootSectorIsGoneAreReadFromTheirBackups) {
    const fs::path dir = ScratchDir("damaged-boot");
    const fs::path image = dir / "disk.img";
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", Disk().image.string(), image.string()}).exit_code, 0);
    {
        std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
        const std::string zeros(kSector, '\0');
        for (const Partition& p : kPartitions) {
            f.seekp(std::streamoff(p.start * kSector));
            f.write(zeros.data(), std::streamsize(zeros.size()));
        }
        ASSERT_TRUE(f.good());
    }
    ExpectEveryFileRecovered(image, dir / "out");
    fs::remove_all(dir);
}

// A volume whose first sector is unreadable or overwritten is still found and read as a volume, through
// the backup copy of its boot sector: the quick scan lists exactly what it lists of the intact volume.
// What a scan lists: path and name, size and deleted state of every record.
std::multiset<std::string> Listing(const RunResult& r) {
    std::multiset<std::string> entries;
    for (const JsonRecord& rec : Records(r))
        entries.insert(rec.Str("file_path") + rec.Str("file_name") + " " + std::to_string(rec.Num("file_size")) +
                       (rec.Num("is_delete") ? " deleted" : ""));
    return entries;
}

TEST_F(DamagedDiskScan, VolumeWithoutItsFirstSectorIsReadThroughItsBackupBootSector) {
    const fs::path dir = ScratchDir("volume-boot");
    auto listing = Listing;
    for (const Partition& p : kPartitions) {
        SCOPED_TRACE(p.image);
        const fs::path copy = dir / p.image;
        ASSERT_EQ(RunProgram({"cp", "--sparse=always", Disk().PartitionImage(p.fs).string(), copy.string()}).exit_code,
                  0);
        {
            std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
            f.write(std::string(kSector, '\0').data(), std::streamsize(kSector));
            ASSERT_TRUE(f.good());
        }
        RunResult intact = RunCli({"scan", Disk().PartitionImage(p.fs).string(), "--json"});
        RunResult damaged = RunCli({"scan", copy.string(), "--json"});
        ASSERT_TRUE(intact.Exited() && intact.exit_code == 0) << Describe(intact);
        ASSERT_TRUE(damaged.Exited() && damaged.exit_code == 0) << Describe(damaged);
        EXPECT_GT(listing(intact).size(), 5u);
        EXPECT_EQ(listing(damaged), listing(intact));
    }
    fs::remove_all(dir);
}

// The master file table's own record overwritten or unreadable: its copy in $MFTMirr locates the
// table, and every other record is listed as from the intact volume.
TEST_F(DamagedDiskScan, NtfsTableWhoseOwnRecordIsGoneIsFoundThroughItsMirror) {
    const fs::path dir = ScratchDir("mft-mirror");
    const fs::path copy = dir / "ntfs.img";
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", Disk().PartitionImage(Fs::kNtfs).string(), copy.string()}).exit_code,
              0);
    {
        std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
        uint8_t boot[kSector];
        f.read(reinterpret_cast<char*>(boot), kSector);
        uint64_t mft_cluster = 0;
        for (int i = 7; i >= 0; --i) mft_cluster = mft_cluster << 8 | boot[48 + i];
        f.seekp(std::streamoff(mft_cluster * boot[13] * kSector));
        f.write(std::string(1024, '\0').data(), 1024);
        ASSERT_TRUE(f.good());
    }
    RunResult intact = RunCli({"scan", Disk().PartitionImage(Fs::kNtfs).string(), "--json"});
    RunResult damaged = RunCli({"scan", copy.string(), "--json"});
    ASSERT_TRUE(intact.Exited() && intact.exit_code == 0) << Describe(intact);
    ASSERT_TRUE(damaged.Exited() && damaged.exit_code == 0) << Describe(damaged);
    std::multiset<std::string> want = Listing(intact);
    // Only the table's own record is lost.
    for (auto it = want.begin(); it != want.end();)
        it = it->find("\\$MFT ") != std::string::npos ? want.erase(it) : std::next(it);
    EXPECT_EQ(Listing(intact).size(), want.size() + 1);
    EXPECT_GT(want.size(), 5u);
    EXPECT_EQ(Listing(damaged), want);
    fs::remove_all(dir);
}

// An exFAT folder with one unreadable sector among its entries (served with EIO by a FUSE file) loses
// only the files whose entry sets lay in that sector (and one cut by it), not the rest of the folder.
TEST_F(DamagedDiskScan, ExfatFolderWithAnUnreadableSectorLosesOnlyItsEntries) {
    if (std::string(KESTREL_FAULTY_FS).empty())
        GTEST_SKIP() << "faulty_image_fs was not built (libfuse3-dev is missing)";
    if (!IsRoot() || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    const fs::path volume = Disk().PartitionImage(Fs::kExfat);
    const std::string bytes = ReadAll(volume);
    // The sector holding the most file entries (type 0x85) is one of a folder's.
    std::map<uint64_t, size_t> sets;
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32)
        if (uint8_t(bytes[at]) == 0x85) ++sets[at / kSector];
    ASSERT_FALSE(sets.empty());
    auto most = std::max_element(sets.begin(), sets.end(), [](auto& a, auto& b) { return a.second < b.second; });
    ASSERT_GE(most->second, 3u);
    auto files_in = [](const RunResult& r) {
        size_t n = 0;
        for (const JsonRecord& rec : Records(r)) n += rec.Num("is_dir") == 0;
        return n;
    };
    RunResult intact = RunCli({"scan", volume.string(), "--json"});
    ASSERT_EQ(intact.exit_code, 0) << Describe(intact);
    const fs::path dir = ScratchDir("exfat-bad-sector");
    FaultyMount mount(volume, most->first, dir / "mnt");
    ASSERT_TRUE(mount.Ready()) << "the faulty file system did not come up";
    RunResult damaged = RunCli({"scan", mount.Image().string(), "--json"});
    EXPECT_EQ(damaged.exit_code, 2) << Describe(damaged);
    EXPECT_NE(damaged.err.find("(" + std::to_string(most->first) + ")"), std::string::npos) << damaged.err;
    EXPECT_GE(files_in(damaged) + most->second + 1, files_in(intact));
}

// Every volume keeps its own records and its own tree: each folder is listed, each file hangs below
// its folder's record, and each volume, scanned alone as a volume, lists what the sweep lists of it.
// The volumes of one sweep share the store, so no scanner may take a key another volume's record
// holds.
TEST_F(DamagedDiskScan, EveryVolumeKeepsItsOwnRecordsAndTree) {
    std::map<long long, const JsonRecord*> by_index;
    for (const JsonRecord& r : m_records) by_index[r.Num("index_")] = &r;
    auto folder_of = [](const std::string& path) {
        return path.find('/') == std::string::npos ? std::string() : path.substr(0, path.rfind('/'));
    };
    for (const Folder& d : Disk().recipe().folders) {
        SCOPED_TRACE(d.path);
        std::vector<const JsonRecord*> found =
            Named(ListedFolder(folder_of(d.path)), d.path.substr(d.path.rfind('/') + 1), true);
        EXPECT_EQ(found.size(), 1u);
        if (found.size() == 1) {
            EXPECT_EQ(found[0]->Num("is_delete"), d.deleted ? 1 : 0);
        }
    }
    for (const Placed& f : Disk().recipe().files) {
        SCOPED_TRACE(f.path);
        std::vector<const JsonRecord*> found = Named(ListedFolder(f.Dir()), f.Name(), false);
        if (found.size() != 1) continue;  // the listing test reports it
        auto parent = by_index.find(found[0]->Num("parent_index"));
        const std::string want = f.Dir().empty() ? "." : f.Dir().substr(f.Dir().rfind('/') + 1);
        EXPECT_EQ(parent == by_index.end() ? "(none)" : parent->second->Str("file_name"), want);
    }

    std::vector<fs::path> volumes;
    for (const Partition& p : kPartitions) volumes.push_back(Disk().PartitionImage(p.fs));
    EXPECT_EQ(SweepVersusVolumes(m_records, volumes), "");
}

// A volume found after others files its records beside theirs: an NTFS volume behind a FAT32 one
// (whose records took the small keys that NTFS record numbers use), then a second copy of the same
// NTFS volume (every record number taken). The sweep must list each volume whole, each file under
// its own folder's record.
TEST_F(DamagedDiskScan, VolumesMetAfterOthersKeepTheirOwnKeys) {
    const fs::path scratch = ScratchDir("damaged-keys");
    const fs::path disk = scratch / "disk.img";
    const std::vector<fs::path> volumes = {Disk().PartitionImage(Fs::kFat32), Disk().PartitionImage(Fs::kNtfs),
                                           Disk().PartitionImage(Fs::kNtfs)};
    {
        std::ofstream out(disk, std::ios::binary);
        const std::string gap(kMiB, '\0');
        out << gap;
        for (const fs::path& v : volumes) out << ReadAll(v) << gap;
        ASSERT_TRUE(out.good());
    }
    RunResult r = RunCli({"scan", disk.string(), "--mode", "damaged", "--json"});
    ASSERT_TRUE(r.Exited() && r.exit_code == 0) << Describe(r);
    const std::vector<JsonRecord> swept = Records(r);
    EXPECT_EQ(SweepVersusVolumes(swept, volumes), "");

    std::map<long long, const JsonRecord*> by_index;
    for (const JsonRecord& rec : swept) {
        EXPECT_TRUE(by_index.emplace(rec.Num("index_"), &rec).second) << "key " << rec.Num("index_") << " listed twice";
    }
    for (const JsonRecord& rec : swept) {
        if (rec.Num("parent_index") == 5 || rec.Num("index_") == 5 || rec.Num("index_") == 0) continue;
        auto parent = by_index.find(rec.Num("parent_index"));
        ASSERT_NE(parent, by_index.end()) << rec.Str("file_path") << rec.Str("file_name");
        EXPECT_EQ(parent->second->Str("file_path") + parent->second->Str("file_name") + "\\", rec.Str("file_path"))
            << rec.Str("file_name");
    }
    fs::remove_all(scratch);
}

std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) v.push_back(line);
    std::sort(v.begin(), v.end());
    return v;
}

// Reads /proc/PID/io: bytes the process has read so far.
uint64_t BytesRead(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; f >> key;) {
        uint64_t value = 0;
        f >> value;
        if (key == "rchar:") return value;
    }
    return 0;
}

TEST_F(DamagedDiskScan, SweepStoppedWithCtrlCAndSavedGoesOnWhereItStopped) {
    const fs::path scratch = ScratchDir("damaged-resume");
    const std::vector<std::string> env = {"KESTREL_DGRP_DIR=" + (scratch / "dgrp").string(),
                                          "KESTREL_LOG=" + (scratch / "cli.log").string(), "TZ=UTC"};
    const uint64_t fat_end = (PartitionOf(Fs::kFat32).start + PartitionOf(Fs::kFat32).sectors) * kSector;
    const uint64_t exfat_start = PartitionOf(Fs::kExfat).start * kSector;

    // Ctrl-C once the sweep is well past the FAT32 volume and still far from the exFAT one.
    pid_t pid = Spawn({KESTREL_CLI, "scan", Disk().image.string(), "--mode", "damaged", "--json", "--save"}, env,
                      scratch / "first.out", scratch / "first.err");
    ASSERT_GT(pid, 0);
    bool interrupted = false;
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);;) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (!interrupted && BytesRead(pid) > fat_end + 128 * kMiB) {
            kill(pid, SIGINT);
            interrupted = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the interrupted scan did not end";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(interrupted) << "the scan ended before it could be interrupted";
    const std::string first_err = ReadAll(scratch / "first.err");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first_err;
    std::smatch saved;
    ASSERT_TRUE(std::regex_search(first_err, saved, std::regex("saved [0-9]+ records to (.+)"))) << first_err;
    const std::string result_file = saved[1];

    // The result file holds the sector where the sweep stopped: between the volumes.
    RunResult imported = RunCli({"import", result_file}, env);
    ASSERT_EQ(imported.exit_code, 0) << Describe(imported);
    std::smatch at;
    ASSERT_TRUE(std::regex_search(imported.err, at, std::regex("scan position: sector ([0-9]+)"))) << imported.err;
    const uint64_t stopped = std::stoull(at[1]) * kSector;
    EXPECT_GT(stopped, fat_end);
    EXPECT_LT(stopped, exfat_start);
    std::vector<JsonRecord> partial = ParseJsonLines(ReadAll(scratch / "first.out"), nullptr);
    EXPECT_TRUE(std::none_of(partial.begin(), partial.end(), [](const JsonRecord& r) {
        return InPartition(r, Fs::kExfat);
    })) << "the stopped sweep reached the exFAT volume";

    // Resumed, it loads what was found and sweeps on from the stored sector: the end result is the
    // uninterrupted scan's, record for record, and the first two volumes were not scanned again.
    RunResult resumed = RunCli({"scan", Disk().image.string(), "--mode", "damaged", "--json", "--resume"}, env);
    ASSERT_TRUE(resumed.Exited() && resumed.exit_code == 0) << Describe(resumed);
    EXPECT_EQ(SortedLines(resumed.out), SortedLines(s_scan->out));
    EXPECT_GT(partial.size(), 10u);
    EXPECT_LT(partial.size(), m_records.size());
    fs::remove_all(scratch);
}

// ---- DFTT #1: six FAT16 partitions behind a primary and two extended tables ----

struct PublishedPartition {
    uint64_t start = 0, end = 0, length = 0;
    std::string description;
};

// The layout table of the image's index.html: one row per table entry.
std::vector<PublishedPartition> ReadPublishedLayout(const std::string& html) {
    std::vector<PublishedPartition> v;
    const std::regex row(
        R"(<TD>\s*[0-9]+\s*</TD><TD>\s*([0-9]+)\s*</TD><TD>\s*([0-9]+)\s*</TD><TD>\s*([0-9]+)\s*</TD><TD>([^<]*)</TD>)",
        std::regex::icase);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it)
        v.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3]), (*it)[4]});
    return v;
}

TEST(DamagedScanDftt, ExtendedPartitionImageGivesTheFilesOfAllSixFat16Volumes) {
    const fs::path zip = fs::path(KESTREL_DFTT_DIR) / "1-extend-part.zip";
    if (!fs::exists(zip)) GTEST_SKIP() << "DFTT image #1 is not in " << zip.parent_path();
    const fs::path dir = kFixtures / "dftt";
    const fs::path image = dir / "1-extend-part/ext-part-test-2.dd";
    if (!fs::exists(image) || !fs::exists(dir / "1-extend-part/index.html")) {
        fs::create_directories(dir);
        RunResult u = RunProgram({"unzip", "-o", "-q", zip.string(), "-d", dir.string()});
        ASSERT_EQ(u.exit_code, 0) << Describe(u);
    }
    std::vector<PublishedPartition> layout = ReadPublishedLayout(ReadAll(dir / "1-extend-part/index.html"));
    std::vector<PublishedPartition> volumes;
    for (const PublishedPartition& p : layout)
        if (p.description.find("Extended") == std::string::npos) volumes.push_back(p);
    ASSERT_EQ(layout.size(), 8u) << "the published table changed";
    ASSERT_EQ(volumes.size(), 6u);

    // The published answer holds: a FAT16 boot sector starts each listed volume.
    kestrel::RawDevice device;
    ASSERT_TRUE(device.Open(image.string()));
    for (const PublishedPartition& p : volumes) {
        SCOPED_TRACE("volume at sector " + std::to_string(p.start));
        EXPECT_NE(p.description.find("FAT16"), std::string::npos);
        EXPECT_EQ(p.end - p.start + 1, p.length);
        uint8_t boot[512] = {};
        ASSERT_EQ(kestrel::ReadAtZeroFilled(&device, p.start * kSector, boot, sizeof boot), sizeof boot);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot) + 54, 5), "FAT16");
        EXPECT_EQ(boot[510], 0x55);
        EXPECT_EQ(boot[511], 0xAA);
        EXPECT_EQ(kestrel::ClassifyBootSector(boot), kestrel::FS_FAT16);
    }

    // The whole-disk damaged scan reads each of them: every volume's one file, named after its
    // partition, is listed, as fls lists it on that partition.
    RunResult r = RunCli({"scan", image.string(), "--mode", "damaged", "--json"});
    ASSERT_TRUE(r.Exited() && r.exit_code == 0) << Describe(r);
    std::set<std::string> ours;
    for (const JsonRecord& rec : Records(r))
        if (rec.Num("is_dir") == 0) ours.insert(rec.Str("file_name"));
    size_t theirs = 0;
    for (const PublishedPartition& p : volumes) {
        if (!HaveTool("fls")) break;
        RunResult ls = RunProgram({"fls", "-r", "-o", std::to_string(p.start), image.string()});
        std::istringstream lines(ls.out);
        for (std::string line; std::getline(lines, line);) theirs += line.rfind("r/r", 0) == 0;
    }
    std::printf("1-extend-part: kestrel's damaged scan lists %zu files; fls -r -o on the six partitions %zu\n",
                ours.size(), theirs);
    for (const char* name :
         {"primary-1.txt", "primary-2.txt", "primary-3.txt", "second-1.txt", "second-2.txt", "second-3.txt"})
        EXPECT_TRUE(ours.count(name)) << name;
}

}  // namespace
