// The exFAT scanner on a volume made by mkfs.exfat and written through exfat-fuse on a loop device:
// every file written, live or deleted, is listed under its folder with its size and state, the engine
// recovers the same bytes (fragmented files included), files deleted by hand as Windows deletes them
// (their chain kept) come back whole, and the listing is compared with The Sleuth Kit's fls on the
// same image.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "ntfs_image.h"
#include "records/scan_state.h"
#include "recovery/recovery_state.h"
#include "recovery/recovery_writer.h"
#include "scan/exfat/fs_exfat.h"
#include "scan/scan_man.h"
#include "tests/integration/cli_harness.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using kestrel_e2e::Describe;
using kestrel_e2e::RunProgram;
using kestrel_e2e::RunResult;
using kestrel_fixture::Sha256Hex;
using kestrel_fixture::TestBytes;

// The name is 57 UTF-16 units long. An exFAT name entry holds 15 of them, so this name spans four
// entries and the scanner has to join them.
const std::string kLongChineseName = "长文件名_这是一个用于测试的非常长的中文文件名称_with_a_latin_tail_0123456789.txt";
// Each of these short names takes three 32-byte entries, so 150 files need 14400 bytes in the
// folder: four clusters if a cluster is 4 KiB.
constexpr int kManyFiles = 150;

// One file as the tests expect to find it. The content stays in memory, so sizes and hashes are
// checked against what was written and not against a second read of the volume.
struct Written {
    std::string path;  // "/"-separated, below the volume root
    std::string content;
    bool deleted = false;     // unlinked itself or below a removed folder
    bool fragmented = false;  // written in rounds against another file
};

// What goes on the volume, in the order it is written.
struct Recipe {
    std::vector<Written> files;
    // Removed with everything below them. Files under such a folder must also carry deleted =
    // true, because the tests read that flag and do not work it out from this list.
    std::vector<std::string> removed_dirs;

    Recipe() {
        // Two files appended in turn, each round synced: the driver hands out their clusters
        // alternately, so both end up in pieces.
        files.push_back({"frag_a.bin", TestBytes(600000, 1), false, true});
        files.push_back({"frag_b.bin", TestBytes(600000, 2), false, true});
        files.push_back({"frag_gone.bin", TestBytes(300000, 3), true, true});
        // In pieces and below a folder that is removed. exfat-fuse clears a removed file's chain in
        // the table as well as in the bitmap, so neither it nor frag_gone.bin can come back whole.
        files.push_back({"trash/frag_c.bin", TestBytes(300000, 9), true, true});
        files.push_back({"hello.txt", "hello, exFAT\n"});
        files.push_back({"docs/report.bin", TestBytes(300000, 4)});
        files.push_back({"docs/old/deleted.bin", TestBytes(50000, 5), true});
        files.push_back({"中文目录/" + kLongChineseName, TestBytes(10000, 6)});
        files.push_back({"中文目录/说明.txt", "删除测试。\n"});
        files.push_back({"trash/a.txt", TestBytes(5000, 7), true});
        files.push_back({"trash/sub/b.txt", TestBytes(7000, 8), true});
        // A folder that grows while other files take the clusters after it: its own clusters are
        // not consecutive.
        for (int i = 0; i < kManyFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "many/file%03d.txt", i);
            files.push_back({name, TestBytes(size_t(100 + i), uint32_t(100 + i))});
            // Runs for i = 0, 40, 80 and 120, which puts four pad files between the files of the
            // growing folder.
            if (i % 40 == 0) files.push_back({"pad" + std::to_string(i) + ".bin", TestBytes(5000, uint32_t(1000 + i))});
        }
        removed_dirs = {"trash"};
    }
    // The text is the cache key of the built image: any change to a path, a content or a flag
    // forces a rebuild. The removed folders and the steps of WriteFiles are not part of it, so a
    // change there needs a new version in the first line.
    std::string Describe() const {
        std::ostringstream d;
        d << "exfat v2\n";
        for (const Written& f : files)
            d << f.path << "\t" << Sha256Hex(f.content.data(), f.content.size()) << "\t" << f.deleted << f.fragmented
              << "\n";
        return d.str();
    }
};

// 2023-05-07 09:03:11 local time, set on hello.txt: an odd second needs the 10-ms increment.
time_t HelloTime() {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 4 is May.
    t.tm_year = 2023 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 3;
    // exFAT stores seconds in steps of two: 11 becomes 5 steps, 10 seconds, plus an increment of
    // 100 times 10 ms.
    t.tm_sec = 11;
    // A negative value lets mktime find out whether daylight saving time applies on that date.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Looks in fixed folders instead of PATH, so tools in the sbin folders are found even when PATH
// leaves those out.
bool OnPath(const std::string& tool) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/bin", "/usr/local/sbin"})
        if (access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

// Returns the first unmet requirement as a skip message, or "" when the volume can be built. SetUp
// calls it again to tell a missing tool from a failed build.
std::string ToolsMissing() {
    if (geteuid() != 0) return "needs root for loop devices and FUSE mounts";
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "umount"})
        if (!OnPath(tool)) return std::string(tool) + " is missing (run scripts/install-deps.sh)";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) return "/dev/loop-control is not available";
    return "";
}

// The fifth field of a mountinfo line is the mount point. The kernel writes it with symbolic links
// resolved, so the folder is made canonical before the comparison.
bool IsMountPoint(const std::string& dir) {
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

// Appends n bytes and forces them to the device before it returns, which is what makes the driver
// allocate clusters round by round. Returns false if any step fails.
bool AppendSynced(const fs::path& p, const char* data, size_t n) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return false;
    bool ok = true;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. A result
    // of zero or less ends it as a failure.
    for (size_t done = 0; ok && done < n;) {
        ssize_t w = write(fd, data + done, n - done);
        ok = w > 0;
        if (ok) done += size_t(w);
    }
    // The call stands before "&& ok", here and in the next line, so that fsync and close run even
    // after a failed write and the descriptor is not leaked.
    ok = fsync(fd) == 0 && ok;
    return close(fd) == 0 && ok;
}

// Loop device, FUSE driver and mount, each undone in the destructor whatever happened before.
class Mounted {
public:
    // The order matters: unmount, wait for the driver to finish writing, then detach the loop
    // device. Detaching earlier could cut off data that the image still needs. The unmount is
    // retried while the folder is busy, 40 times 250 ms or about 10 seconds.
    ~Mounted() {
        if (!m_mnt.empty() && IsMountPoint(m_mnt)) {
            for (int i = 0; i < 40 && RunProgram({"umount", m_mnt}).exit_code != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if (m_driver > 0) {
            // The driver in the foreground ends once the unmount has written everything out.
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the driver still runs, so this waits up to 400
            // times 25 ms, about 10 seconds.
            for (int i = 0; i < 400 && waitpid(m_driver, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            // If the loop above already reaped the driver, this call returns -1 and no signal is
            // sent. A result of 0 means the driver is still running and has to be ended.
            if (waitpid(m_driver, &status, WNOHANG) == 0) {
                kill(m_driver, SIGTERM);
                waitpid(m_driver, &status, 0);
            }
        }
        if (!m_loop.empty()) RunProgram({"losetup", "-d", m_loop});
    }

    // Returns "" once the volume is mounted, otherwise the reason. Each resource goes into its
    // member as soon as it exists, so the destructor can undo a mount that failed halfway.
    std::string Mount(const fs::path& image, const fs::path& mnt, const std::string& log) {
        RunResult l = RunProgram({"losetup", "--find", "--show", image.string()});
        if (l.exit_code != 0) return "losetup: " + Describe(l);
        m_loop = l.out.substr(0, l.out.find('\n'));
        std::error_code ec;
        fs::create_directories(mnt, ec);
        m_mnt = mnt.string();
        // The driver reads from /dev/null and sends both output streams to the log. The error
        // stream is duplicated after the output stream has been opened on the log, so both share
        // one descriptor.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // -d keeps the driver in the foreground (its debug lines go to the log).
        std::vector<std::string> argv = {"mount.exfat-fuse", "-d", m_loop, m_mnt};
        // posix_spawnp wants a null-terminated array of writable pointers. They point into the
        // strings of argv, which must stay unchanged until the call.
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&m_driver, args[0], &actions, nullptr, args.data(), environ) != 0) m_driver = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (m_driver <= 0) return "cannot start mount.exfat-fuse";
        // A driver in the foreground does not exit when the mount is ready, so the mount table is
        // polled instead, 200 times 50 ms or about 10 seconds.
        for (int i = 0; i < 200; ++i) {
            if (IsMountPoint(m_mnt)) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "mount.exfat-fuse did not mount " + m_loop + " (see " + log + ")";
    }

private:
    std::string m_loop, m_mnt;
    pid_t m_driver = -1;
};

// Fills the mounted volume and returns "" or the first write error. Deletions come after all the
// writes, so no later file of the recipe can take over the clusters of a deleted one.
std::string WriteFiles(const Recipe& recipe, const fs::path& mnt) {
    std::error_code ec;
    for (const Written& f : recipe.files) fs::create_directories((mnt / f.path).parent_path(), ec);
    std::vector<const Written*> woven;
    for (const Written& f : recipe.files)
        if (f.fragmented) woven.push_back(&f);
    constexpr size_t kRound = 100000;
    // Each round appends up to 100000 bytes to each woven file that still has data. Files of
    // 300000 bytes drop out after three rounds and those of 600000 after six; the seventh round
    // writes nothing, leaves any at 0 and ends the loop.
    for (size_t round = 0, any = 1; any; ++round) {
        any = 0;
        for (const Written* f : woven) {
            size_t off = round * kRound;
            if (off >= f->content.size()) continue;
            if (!AppendSynced(mnt / f->path, f->content.data() + off, std::min(kRound, f->content.size() - off)))
                return "cannot write " + f->path;
            any = 1;
        }
    }
    for (const Written& f : recipe.files)
        if (!f.fragmented && !AppendSynced(mnt / f.path, f.content.data(), f.content.size()))
            return "cannot write " + f.path;
    // The time is set after the content is written, because a later write would replace it. The
    // two values are the access and the modification time.
    const time_t t = HelloTime();
    struct timespec times[2] = {{t, 0}, {t, 0}};
    if (utimensat(AT_FDCWD, (mnt / "hello.txt").c_str(), times, 0) != 0) return "cannot set the time of hello.txt";
    for (const std::string& d : recipe.removed_dirs) fs::remove_all(mnt / d, ec);
    // Files below a removed folder are already gone by now, hence the check for existence.
    for (const Written& f : recipe.files)
        if (f.deleted && fs::exists(mnt / f.path)) fs::remove(mnt / f.path, ec);
    sync();
    return "";
}

// Builds the image once per recipe (cached beside the other fixtures).
struct Volume {
    std::string image;
    std::string error;
};
// Returns the path of a finished image, or an error and no path. An image whose stored description
// equals the recipe's is reused as it is.
Volume BuildVolume(const Recipe& recipe) {
    Volume v;
    const fs::path dir = fs::path(KESTREL_FIXTURE_DIR) / "exfat" / "scan";
    std::error_code ec;
    fs::create_directories(dir, ec);
    int lock = open((dir / "lock").c_str(), O_RDWR | O_CREAT, 0644);
    // Test processes running at the same time share this folder. The exclusive lock makes the
    // second one wait, and it then finds the finished image. Closing the descriptor releases the
    // lock.
    if (lock >= 0) flock(lock, LOCK_EX);
    const fs::path image = dir / "volume.img";
    const std::string key = recipe.Describe();
    if (!(fs::exists(image) && kestrel_e2e::ReadAll(dir / "description") == key)) {
        // The description goes first and is written back last, so a build that breaks off in
        // between leaves no valid description and the next run starts over.
        fs::remove(dir / "description", ec);
        const std::string log = (dir / "build.log").string();
        fs::remove(log, ec);
        fs::remove(image, ec);
        { std::ofstream(image, std::ios::binary); }
        fs::resize_file(image, 64 << 20, ec);
        RunResult mk = RunProgram({"mkfs.exfat", image.string()});
        if (ec || mk.exit_code != 0) {
            v.error = "mkfs.exfat: " + Describe(mk);
        } else {
            Mounted m;
            v.error = m.Mount(image, dir / "mnt", log);
            if (v.error.empty()) v.error = WriteFiles(recipe, dir / "mnt");
        }  // unmounted and detached here
        // Written after the block above has destroyed Mounted, when the driver has been given time
        // to write everything out. An image with an error never gets a description.
        if (v.error.empty()) std::ofstream(dir / "description", std::ios::binary) << key;
    }
    if (lock >= 0) close(lock);
    if (v.error.empty()) v.image = image.string();
    return v;
}

// Turns a recipe path into the folder text of a record, with a backslash at the end:
// "docs/old/deleted.bin" gives "X:\docs\old\", and a file in the root gives "X:\".
std::string FolderOf(const std::string& path) {
    std::string folder = "X:\\";
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) folder += path.substr(0, slash + 1);
    for (char& c : folder)
        if (c == '/') c = '\\';
    return folder;
}
std::string NameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The image is built once for the suite, and each test scans it afresh into its own store. The
// checks then run on the records through Find, and on the raw device through the chain and read
// helpers.
class ExfatVolume : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_why = ToolsMissing();
        if (!s_why.empty()) return;
        Volume v = BuildVolume(Recipe());
        s_why = v.error;
        s_image = v.image;
        s_built = v.error.empty();
    }
    void SetUp() override {
        if (!s_built) {
            if (ToolsMissing().empty()) FAIL() << s_why;  // the tools are here: a failed build is a failure
            GTEST_SKIP() << s_why;
        }
        GetScanState().scan_mode = 0;
        // The image is opened twice: by m_scan, whose store receives the records and which the
        // recovery writer uses later, and by m_device for the scanner and the tests' own reads.
        ASSERT_TRUE(m_scan.OpenScanDevice(s_image));
        m_scan.SetVolumeRoot("X:\\");
        ASSERT_TRUE(m_device.Open(s_image));
        FsExfat scanner(&m_scan.Store(), nullptr);
        scanner.SetVolumeRoot("X:\\");
        scanner.Scan(&m_device, 0, "");
        // The scanner ends with this method, so the values the tests need from it are copied out
        // here.
        m_corrupt = scanner.CorruptSets();
        m_geometry = scanner.Geometry();
    }
    void TearDown() override { m_scan.CloseScanDevice(); }

    // Name, folder and kind must all match, so a file and a folder of the same name stay apart.
    // Returns nullptr when there is no match; the record remains in the store of m_scan.
    const CFileItemData* Find(const std::string& path, bool dir = false) const {
        for (const auto& [index, r] : m_scan.Store())
            if (r->file_name == NameOf(path) && r->file_path.str() == FolderOf(path) && r->is_dir == (dir ? 1 : 0))
                return r;
        return nullptr;
    }
    // Clusters of a chain in the allocation table, read here without the scanner.
    size_t ChainPieces(uint32_t first) {
        std::vector<uint8_t> fat(size_t(m_geometry.FatBytes()));
        uint32_t got = 0;
        EXPECT_TRUE(ReadDiskBytes(&m_device, m_geometry.FatOffset(), uint32_t(fat.size()), fat.data(), &got));
        ByteView v(fat.data(), fat.size());
        size_t pieces = 1;
        // n limits the walk to the number of clusters, so a chain that loops still ends. Each
        // table entry is four bytes, and a value outside the heap ends the chain.
        for (uint32_t c = first, n = 0; n < m_geometry.cluster_count; ++n) {
            uint32_t next = v.U32(size_t(c) * 4);
            if (!m_geometry.InHeap(next)) break;
            // A new piece starts wherever the next cluster is not the following number: 10, 11,
            // 20, 21 counts as two pieces.
            pieces += next != c + 1;
            c = next;
        }
        return pieces;
    }
    // A record's bytes as recovery reads them: its runs, or one extent from its position.
    std::string ReadRecord(const CFileItemData& r) {
        std::string bytes;
        std::vector<DataRun> runs = r.data_runs;
        if (runs.empty()) runs.push_back({r.file_pos, r.file_size, 0});
        for (const DataRun& run : runs) {
            std::string part(size_t(run.length), '\0');
            ReadAtZeroFilled(&m_device, uint64_t(run.offset), part.data(), part.size());
            bytes += part;
        }
        return bytes;
    }
    // Turns a record's position back into a cluster number. Heap clusters are numbered from 2, so
    // with clusters of 4096 bytes a file 12288 bytes into the heap starts at cluster 12288 / 4096
    // + 2 = 5. The position must lie inside the heap.
    uint32_t ClusterOf(const CFileItemData& r) const {
        return uint32_t((uint64_t(r.file_pos) - m_geometry.ClusterOffset(2)) / m_geometry.cluster_size + 2);
    }

    static inline std::string s_why, s_image;
    static inline bool s_built = false;
    CScanMan m_scan;
    RawDevice m_device;
    size_t m_corrupt = 0;
    exfat::Geometry m_geometry;
};

TEST_F(ExfatVolume, ListsEveryFileUnderItsFolderWithSizeStateAndTime) {
    Recipe recipe;
    for (const Written& f : recipe.files) {
        SCOPED_TRACE(f.path);
        const CFileItemData* r = Find(f.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->file_size, int64_t(f.content.size()));
        EXPECT_EQ(r->is_delete, f.deleted ? 1 : 0);
        EXPECT_FALSE(r->create_time.empty());
    }
    struct Folder {
        std::string path;
        bool deleted;
    };
    // The recipe has no entries for folders: they come into being as parents of files, so their
    // expected state is listed here. trash/sub counts as deleted because its parent was removed
    // with its whole content.
    for (const Folder& d : {Folder{"docs", false}, Folder{"docs/old", false}, Folder{"中文目录", false},
                            Folder{"many", false}, Folder{"trash", true}, Folder{"trash/sub", true}}) {
        const CFileItemData* r = Find(d.path, true);
        ASSERT_TRUE(r) << d.path;
        EXPECT_EQ(r->is_delete, d.deleted ? 1 : 0) << d.path;
    }
    const CFileItemData* hello = Find("hello.txt");
    // The record's time text is local time without leading zeros. The odd second shows that the
    // 10-ms increment was read.
    EXPECT_EQ(hello->modify_time, "2023-5-7 9:3:11");
    EXPECT_EQ(hello->modify_time_value, int64_t(HelloTime()));
    // The link between a file and its folder must hold even when both are deleted.
    EXPECT_EQ(Find("trash/sub/b.txt")->parent_index, Find("trash/sub", true)->index_);
    EXPECT_EQ(m_corrupt, 0u);
    EXPECT_EQ(GetScanState().progress.load(), 10000);
}

TEST_F(ExfatVolume, FragmentedFilesCarryTheirExtentsAndTheFragmentedFolderKeepsItsFiles) {
    for (const char* name : {"frag_a.bin", "frag_b.bin"}) {
        const CFileItemData* r = Find(name);
        ASSERT_TRUE(r) << name;
        // Checks the fixture before the scanner: if the driver had written the file in one piece,
        // the run count below would prove nothing.
        EXPECT_GE(ChainPieces(ClusterOf(*r)), 2u) << name << " was not written in pieces";
        EXPECT_EQ(r->data_runs.size(), ChainPieces(ClusterOf(*r))) << name;
        int64_t total = 0;
        for (const DataRun& run : r->data_runs) total += run.length;
        // The lengths must add up to the exact file size. 600000 is not a multiple of any cluster
        // size from 512 bytes up, so the last run has to stop at the end of the file and not at
        // the end of its cluster.
        EXPECT_EQ(total, r->file_size);
    }
    const CFileItemData* many = Find("many", true);
    ASSERT_TRUE(many);
    EXPECT_GE(ChainPieces(ClusterOf(*many)), 2u) << "the folder's clusters came out consecutive";
    EXPECT_EQ(many->child_count, uint64_t(kManyFiles));
    // The last file written lies near the end of the folder's entries, so it is found only if the
    // scan follows the folder past its first piece.
    EXPECT_TRUE(Find("many/file149.txt"));
    // A file in one piece carries no runs: its position and size are enough, and ReadRecord relies
    // on that.
    EXPECT_TRUE(Find("hello.txt")->data_runs.empty());
}

// The Sleuth Kit on the same image: how many deleted files fls lists and icat gives back byte for
// byte, beside how many the engine gives back.
TEST_F(ExfatVolume, RecoversDeletedFilesAtLeastAsOftenAsTheSleuthKit) {
    if (!OnPath("fls") || !OnPath("icat")) GTEST_SKIP() << "fls or icat (sleuthkit) is missing";
    RunResult fls = RunProgram({"fls", "-r", "-p", "-d", s_image});
    ASSERT_EQ(fls.exit_code, 0) << Describe(fls);
    std::map<std::string, std::string> inode;  // path -> inode of a deleted file
    std::istringstream lines(fls.out);
    std::smatch m;
    // Matches deleted regular files, such as "r/r * 393:", a tab and the path, and captures the
    // inode number and the path. Lines with anything between the number and the colon do not
    // match.
    const std::regex entry(R"(^r/r \* (\d+):\t(.*)$)");
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, entry)) inode[m[2]] = m[1];
    Recipe recipe;
    int deleted = 0, ours = 0, theirs = 0;
    for (const Written& f : recipe.files) {
        if (!f.deleted) continue;
        ++deleted;
        const std::string want = Sha256Hex(f.content.data(), f.content.size());
        if (const CFileItemData* r = Find(f.path)) {
            const std::string bytes = ReadRecord(*r);
            ours += Sha256Hex(bytes.data(), bytes.size()) == want;
        }
        auto it = inode.find(f.path);
        // A deleted file that fls does not list counts as not recovered on its side.
        if (it == inode.end()) continue;
        RunResult cat = RunProgram({"icat", s_image, it->second});
        theirs += cat.exit_code == 0 && Sha256Hex(cat.out.data(), cat.out.size()) == want;
    }
    std::printf("exFAT deleted files: %d; kestrel byte-identical %d, fls/icat byte-identical %d\n", deleted, ours,
                theirs);
    // The two counts are compared with each other and not with the number of deleted files, since
    // the fragmented ones lost their chains and cannot come back whole.
    EXPECT_GE(ours, theirs);
}

// Windows deletes a file by clearing the in-use bit of its entries and its clusters in the bitmap and
// leaves its chain in the table (exfat-fuse clears the chain too). The two fragmented live files,
// deleted so by hand on a copy of the volume, come back whole through their chains; The Sleuth Kit
// beside, on the same copy.
TEST_F(ExfatVolume, FilesDeletedWithTheirChainKeptComeBackWhole) {
    // The edits are made in memory and written to a copy, so the cached image stays as it was for
    // the other tests.
    std::string img = kestrel_e2e::ReadAll(s_image);
    const uint64_t cs = m_geometry.cluster_size;
    // Reads a 32-bit field at a byte offset, or 0 past the end of the image. On-disk values are
    // little-endian and are copied as they stand, which needs a little-endian host.
    auto u32 = [&img](uint64_t at) {
        uint32_t v = 0;
        if (at + 4 <= img.size()) std::memcpy(&v, img.data() + at, 4);
        return v;
    };
    // Lists the clusters of a chain from the table in the image. The limit on the size ends a
    // chain that loops.
    auto chain = [&](uint32_t first) {
        std::vector<uint32_t> out;
        for (uint32_t c = first; m_geometry.InHeap(c) && out.size() < m_geometry.cluster_count;
             c = u32(m_geometry.FatOffset() + uint64_t(c) * 4))
            out.push_back(c);
        return out;
    };
    std::vector<uint32_t> root = chain(m_geometry.root_cluster);
    uint32_t bitmap = 0;
    // Entry type 0x81 in the root folder describes the allocation bitmap, and its first cluster is
    // stored 20 bytes into the entry.
    for (uint32_t c : root)
        for (uint64_t at = m_geometry.ClusterOffset(c); at < m_geometry.ClusterOffset(c) + cs; at += 32)
            if (uint8_t(img[at]) == 0x81) bitmap = u32(at + 20);
    ASSERT_TRUE(m_geometry.InHeap(bitmap));
    const std::vector<std::string> names = {"frag_a.bin", "frag_b.bin"};
    for (const std::string& name : names) {
        const CFileItemData* r = Find(name);
        ASSERT_TRUE(r && !r->is_delete) << name;
        const uint32_t first = ClusterOf(*r);
        bool found = false;
        for (uint32_t c : root) {
            const uint64_t begin = m_geometry.ClusterOffset(c), end = begin + cs;
            for (uint64_t at = begin; at + 64 <= end && !found; at += 32) {
                // 0x85 is a file entry in use and 0xC0 the stream entry that follows it, with the
                // first cluster 20 bytes in. Comparing that cluster identifies the file without
                // putting its name together from the name entries.
                if (uint8_t(img[at]) != 0x85 || uint8_t(img[at + 32]) != 0xC0 || u32(at + 32 + 20) != first) continue;
                // The second byte of the file entry counts the entries after it, so the set is one
                // longer. The set must end inside this cluster, since the next cluster of the
                // folder may lie elsewhere in the image.
                const size_t entries = 1 + uint8_t(img[at + 1]);
                ASSERT_LE(at + entries * 32, end) << name << ": its entry set crosses a cluster";
                // Clearing the top bit marks an entry as not in use: 0x85 becomes 0x05, 0xC0
                // becomes 0x40 and 0xC1 becomes 0x41. The rest of each entry stays readable.
                for (size_t e = 0; e < entries; ++e) img[at + e * 32] = char(uint8_t(img[at + e * 32]) & 0x7F);
                found = true;
            }
        }
        ASSERT_TRUE(found) << name;
        std::vector<uint32_t> clusters = chain(first);
        // Makes sure the table really holds a chain for the file's size, as the test depends on
        // that chain surviving.
        ASSERT_GE(clusters.size(), uint64_t(r->file_size) / cs);
        for (uint32_t c : clusters) {
            // Bit 0 of the bitmap stands for cluster 2. Cluster 21 gives 19, so byte 2 and bit 3
            // are cleared. The bitmap is addressed as one consecutive extent from its first
            // cluster.
            const uint64_t at = m_geometry.ClusterOffset(bitmap) + (c - 2) / 8;
            img[at] = char(uint8_t(img[at]) & ~(1u << ((c - 2) % 8)));
        }
    }
    const fs::path copy =
        fs::temp_directory_path() / ("kestrel-exfat-kept-chains-" + std::to_string(getpid()) + ".img");
    // The temporary stream closes at the end of this statement, so the whole copy is written
    // before the device opens it.
    std::ofstream(copy, std::ios::binary).write(img.data(), std::streamsize(img.size()));

    // A store and a device of its own keep this scan apart from the records that SetUp made from
    // the unedited image.
    FileItemMap store;
    RawDevice device;
    ASSERT_TRUE(device.Open(copy.string()));
    FsExfat scanner(&store, nullptr);
    scanner.SetVolumeRoot("X:\\");
    scanner.Scan(&device, 0, "");
    RunResult fls = RunProgram({"fls", "-r", "-p", "-d", copy.string()});
    std::map<std::string, std::string> recipe;
    for (const Written& f : Recipe().files) recipe[f.path] = Sha256Hex(f.content.data(), f.content.size());
    int ours = 0, theirs = 0;
    for (const std::string& name : names) {
        const CFileItemData* r = nullptr;
        for (const auto& [index, rec] : store)
            if (rec->file_name == name && rec->file_path.str() == "X:\\") r = rec;
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->is_delete, 1) << name;
        EXPECT_GE(r->data_runs.size(), 2u) << name;
        std::string bytes;
        // There is no fallback to a single extent as in ReadRecord, because at least two runs are
        // expected here.
        for (const DataRun& run : r->data_runs) {
            std::string part(size_t(run.length), '\0');
            ReadAtZeroFilled(&device, uint64_t(run.offset), part.data(), part.size());
            bytes += part;
        }
        ours += Sha256Hex(bytes.data(), bytes.size()) == recipe[name];
        std::smatch m;
        // The names hold no character a pattern reads otherwise but ".", which matches itself too.
        if (fls.exit_code == 0 && std::regex_search(fls.out, m, std::regex("r/r \\* (\\d+):\\t" + name + "\n"))) {
            RunResult cat = RunProgram({"icat", copy.string(), m[1]});
            theirs += cat.exit_code == 0 && Sha256Hex(cat.out.data(), cat.out.size()) == recipe[name];
        }
    }
    device.Close();
    fs::remove(copy);
    std::printf(
        "exFAT files deleted with their chain kept: %zu; kestrel byte-identical %d, fls/icat byte-identical %d\n",
        names.size(), ours, theirs);
    // Full recovery is required of the engine alone; the other tool's count is printed for
    // comparison.
    EXPECT_EQ(ours, int(names.size()));
}

TEST_F(ExfatVolume, EngineRecoversLiveAndDeletedUnfragmentedFilesByteForByte) {
    Recipe recipe;
    std::map<std::string, const Written*> expect;
    for (const Written& f : recipe.files) {
        if (f.deleted && f.fragmented) continue;  // their chains were cleared: see the recipe
        // Find hands out const records, but the selection mark has to be set on the record in the
        // store, where RecoverCheckedItems looks for it.
        CFileItemData* r = const_cast<CFileItemData*>(Find(f.path));
        ASSERT_TRUE(r) << f.path;
        r->is_checked = 1;
        expect[f.path] = &f;
    }
    char tmpl[] = "/tmp/kestrel-exfat-recover-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string out = std::string(tmpl) + "/";
    // Clears the shared recovery state first, so that the failure count below belongs to this run.
    GetRecoveryState().ResetRun();
    RecoveryWriter(m_scan).RecoverCheckedItems(out, nullptr);
    EXPECT_EQ(GetRecoveryState().failed_files.load(), 0u);
    for (const auto& [path, f] : expect) {
        SCOPED_TRACE(path);
        // Recovery rebuilds the folder tree below the target, so docs/report.bin of the volume is
        // expected at the same relative path under out.
        EXPECT_EQ(kestrel_e2e::Sha256File(out + path), Sha256Hex(f->content.data(), f->content.size()));
    }
    fs::remove_all(tmpl);
}

TEST_F(ExfatVolume, ListingMatchesTheSleuthKit) {
    if (!OnPath("fls")) GTEST_SKIP() << "fls (sleuthkit) is missing";
    RunResult fls = RunProgram({"fls", "-r", "-p", s_image});
    ASSERT_EQ(fls.exit_code, 0) << Describe(fls);
    // "r/r * 393:\tpath" or "d/d 396:\tpath"; metadata files and virtual entries start with "$".
    // fls also sweeps every cluster for stray entries ($OrphanFiles): that is the deep scan's work,
    // not the tree walk's, so they are counted apart.
    std::set<std::string> theirs;
    int orphans = 0;
    std::istringstream lines(fls.out);
    for (std::string line; std::getline(lines, line);) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string path = line.substr(tab + 1);
        // Orphans are counted here and then dropped by the next test, since their path starts with
        // "$" as well.
        if (path.rfind("$OrphanFiles/", 0) == 0) ++orphans;
        if (path.rfind("$", 0) == 0) continue;
        const bool deleted = line.find(" * ") != std::string::npos;
        // Both sides are brought to one form: "d " or "f ", the path with forward slashes, and "
        // *" when deleted. A difference in kind or state therefore shows up just like a missing
        // name.
        theirs.insert((line[0] == 'd' ? "d " : "f ") + path + (deleted ? " *" : ""));
    }
    std::set<std::string> ours;
    for (const auto& [index, r] : m_scan.Store()) {
        // These two indexes belong to the store's own folders and not to entries on the volume, so
        // they are left out.
        if (r->index_ == ROOT_INDEX || r->index_ == UNKNOWN_DIR_INDEX) continue;
        // Cuts the three characters of "X:\", so that the folder "X:\docs\" and the name
        // "report.bin" give "docs\report.bin" before the slashes are turned.
        std::string path = r->file_path.str().substr(3) + r->file_name;
        for (char& c : path)
            if (c == '\\') c = '/';
        ours.insert((r->is_dir ? "d " : "f ") + path + (r->is_delete ? " *" : ""));
    }
    std::vector<std::string> only_theirs, only_ours;
    // set_difference needs sorted input, which std::set provides. It runs in both directions to
    // catch entries missing on either side.
    std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(only_theirs));
    std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(only_ours));
    RecordProperty("kestrel_entries", int(ours.size()));
    RecordProperty("fls_entries", int(theirs.size()));
    RecordProperty("fls_orphans", orphans);
    std::printf("exFAT listing: kestrel %zu entries, fls %zu entries (+%d orphan entries)\n", ours.size(),
                theirs.size(), orphans);
    std::string diff;
    for (const std::string& s : only_theirs) diff += "only fls: " + s + "\n";
    for (const std::string& s : only_ours) diff += "only kestrel: " + s + "\n";
    EXPECT_TRUE(only_theirs.empty() && only_ours.empty()) << diff;
}

}  // namespace
}  // namespace kestrel
