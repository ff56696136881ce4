// The FAT scan on FAT32, FAT16 and FAT12 volumes made by mkfs.fat and written by mtools: live files
// (one of them in pieces), long and Chinese names, deleted files, a deleted folder, a deleted folder of
// 300 files and a folder whose parent directory was wiped. Every file is found under its folder with its
// size, date and state, the files whose bytes are still on the volume come back through the recovery
// writer, and The Sleuth Kit's fls and icat on the same image list and recover no more.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "base/text.h"
#include "records/scan_state.h"
#include "recovery/recovery_writer.h"
#include "scan/fat/fat_entry.h"
#include "scan/fat/fs_fat.h"
#include "scan/scan_man.h"
#include "storage/device_reader.h"
#include "tests/integration/cli_harness.h"
#include "tests/integration/ntfs_image.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using kestrel_e2e::Describe;
using kestrel_e2e::HaveTool;
using kestrel_e2e::RunProgram;
using kestrel_e2e::RunResult;
using kestrel_fixture::Sha256Hex;
using kestrel_fixture::TestBytes;

// 2021-06-15 10:20:30 UTC: the modification time every copied file keeps (mcopy -m, TZ=UTC). Every
// file's bytes stay on the volume: deletions come last, and nothing is written after them.
constexpr time_t kFileTime = 1623752430;
constexpr const char* kFileTimeText = "2021-06-15 10:20:30 ";
constexpr int kManyFiles = 300;
// Bump when the recipe below changes: the cached images are rebuilt.
constexpr const char* kRecipeVersion = "fat-recipe-4";

// One volume per FAT type, each as small as its type allows with the same files on it.
struct FatVariant {
    const char* name;
    const char* bits;     // mkfs.fat -F
    const char* sectors;  // mkfs.fat -s: sectors per cluster
    const char* kib;      // volume size
    FsCode code;          // what the boot sector classifies as
    fat32::FatType type;
};
const FatVariant kVariants[] = {
    // 512-byte clusters: 64 MiB gives the 65,525 clusters FAT32 needs and small files stay whole.
    {"fat32", "32", "1", "65536", FS_FAT32, fat32::FatType::kFat32},
    {"fat16", "16", "1", "16384", FS_FAT16, fat32::FatType::kFat16},
    // 1 KiB clusters: 4 MiB stays under the 4,085 clusters that make a FAT16.
    {"fat12", "12", "2", "4096", FS_FAT12, fat32::FatType::kFat12},
};

struct Expected {
    std::string path;  // "/"-separated as written
    std::string content;
    bool deleted = false;
    std::string listed_name;    // the name the scan gives when it differs (a deleted 8.3 name)
    std::string listed_folder;  // the folder when it differs (below a lost folder)
    std::string Name() const {
        if (!listed_name.empty()) return listed_name;
        size_t s = path.rfind('/');
        return s == std::string::npos ? path : path.substr(s + 1);
    }
    std::string Folder() const {
        if (!listed_folder.empty()) return listed_folder;
        std::string f = "X:\\";
        size_t s = path.rfind('/');
        if (s != std::string::npos) f += path.substr(0, s + 1);
        std::replace(f.begin(), f.end(), '/', '\\');
        return f;
    }
};

class FatVolume {
public:
    std::string error;
    fs::path image;
    std::vector<Expected> files;

    static std::string ToolsMissing() {
        for (const char* t : {"mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree"})
            if (!HaveTool(t))
                return std::string(t) + " is missing (scripts/install-deps.sh installs dosfstools and mtools)";
        return "";
    }

    FatVolume(const FatVariant& v, const fs::path& dir)
        : image(dir / (std::string(v.name) + ".img")), m_variant(v), m_dir(dir) {
        DescribeFiles();
        const fs::path stamp = dir / "recipe.txt";
        if (fs::exists(image) && kestrel_e2e::ReadAll(stamp) == kRecipeVersion) return;
        fs::remove_all(dir);
        fs::create_directories(dir / "src");
        Build();
        if (error.empty()) std::ofstream(stamp) << kRecipeVersion;
    }

    std::optional<fat32::Geometry> Geometry() const {
        std::vector<uint8_t> boot(512);
        std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(boot.data()), 512);
        return fat32::ReadGeometry(ByteView(boot.data(), boot.size()));
    }
    // The first cluster of the root entry `name` (in the root's first sector).
    uint32_t RootEntryCluster(const std::string& name) const {
        std::optional<fat32::Geometry> g = Geometry();
        if (!g) return 0;
        std::vector<uint8_t> root(512);
        std::ifstream f(image, std::ios::binary);
        f.seekg(std::streamoff((g->HasFixedRoot() ? g->root_dir_sector : g->ClusterSector(g->root_cluster)) * 512));
        f.read(reinterpret_cast<char*>(root.data()), 512);
        ByteView v(root.data(), root.size());
        for (size_t pos = 0; v.Has(pos, 32) && v.U8(pos) != 0;) {
            fat32::EntryName n = fat32::GetEntryName(v, pos);
            if (!n.complete) break;
            if (n.name == name) return g->FirstClusterOf(n.entry);
            pos = n.next;
        }
        return 0;
    }

private:
    void Add(const std::string& path, std::string content, bool deleted = false, std::string listed_name = "",
             std::string listed_folder = "") {
        files.push_back({path, std::move(content), deleted, std::move(listed_name), std::move(listed_folder)});
    }

    void DescribeFiles() {
        Add("top/sub/o1.bin", TestBytes(5000, 1), false, "", "X:\\");
        Add("top/sub/orphan two.bin", TestBytes(70000, 2), false, "", "X:\\");
        Add("top/sub/deeper/d.txt", "deep inside a lost folder\n", false, "", "X:\\deeper\\");
        Add("frag.bin", TestBytes(100000, 3));
        Add("other.bin", TestBytes(20000, 4));
        Add("readme.txt", "read me\n");
        Add("A long file name with spaces.txt", TestBytes(3000, 5));
        Add("中文目录/中文文件名_测试文档.txt", TestBytes(4000, 6));
        Add("docs/report.bin", TestBytes(300000, 7));
        Add("docs/sub/deep.txt", "deep\n");
        Add("deleted file.bin", TestBytes(50000, 8), true);
        Add("deleted.txt", TestBytes(700, 9), true, "_eleted.txt");
        Add("中文目录/删除的文件.txt", TestBytes(900, 10), true);
        Add("trash can/alpha file.bin", TestBytes(9000, 11), true);
        Add("trash can/inner dir/beta file.bin", TestBytes(12000, 12), true);
        for (int i = 1; i <= kManyFiles; ++i)
            Add("many files/file_number_" + std::to_string(i) + ".txt", TestBytes(100 + i, 100 + i), true);
    }

    bool Tool(std::vector<std::string> argv) {
        if (!error.empty()) return false;
        RunResult r = RunProgram(argv, {"MTOOLS_SKIP_CHECK=1", "LC_ALL=C.UTF-8", "TZ=UTC"});
        if (!r.Exited() || r.exit_code != 0) error = argv[0] + " failed: " + kestrel_e2e::Describe(r);
        return error.empty();
    }
    std::string Source(const Expected& e) {
        fs::path p = m_dir / "src" / e.path;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << e.content;
        struct timeval tv[2] = {{kFileTime, 0}, {kFileTime, 0}};
        utimes(p.c_str(), tv);
        return p.string();
    }
    void Copy(const std::vector<const Expected*>& es, const std::string& folder) {
        std::vector<std::string> argv{"mcopy", "-m", "-i", image.string()};
        for (const Expected* e : es) argv.push_back(Source(*e));
        argv.push_back("::" + folder);
        Tool(argv);
    }
    const Expected* Find(const std::string& path) const {
        for (const Expected& e : files)
            if (e.path == path) return &e;
        return nullptr;
    }
    void Patch(uint64_t offset, const std::string& bytes) {
        int fd = open(image.c_str(), O_WRONLY);
        if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) != ssize_t(bytes.size()))
            error = "patch failed";
        if (fd >= 0) close(fd);
    }

    // FAT32's FSInfo: next free cluster unknown, so the allocator searches from the volume start as
    // it does on FAT12/16, which have no FSInfo.
    void ForgetNextFree() {
        if (m_variant.type == fat32::FatType::kFat32) Patch(512 + 492, std::string(4, '\xFF'));
    }

    void Build() {
        Tool({"mkfs.fat", "-F", m_variant.bits, "-s", m_variant.sectors, "-C", image.string(), m_variant.kib});
        // Old data where the files go: their clusters' slack holds it, not zeros, so only a reader that
        // stops at each file's length gets the file's bytes.
        Expected filler{"filler.bin", TestBytes(2 << 20, 14), false, "", ""};
        Copy({&filler}, "");
        Tool({"mdel", "-i", image.string(), "::filler.bin"});
        ForgetNextFree();
        // The folder that is later lost is written first, so its entry lies in the root's first cluster.
        for (const char* d : {"::top", "::top/sub", "::top/sub/deeper"}) Tool({"mmd", "-i", image.string(), d});
        Copy({Find("top/sub/o1.bin"), Find("top/sub/orphan two.bin")}, "top/sub/");
        Copy({Find("top/sub/deeper/d.txt")}, "top/sub/deeper/");

        // A hole before other.bin, then the allocator sent back to the volume start: frag.bin fills the
        // hole and goes on after other.bin.
        Expected gap{"gap.bin", TestBytes(20000, 13), false, "", ""};
        Copy({&gap}, "");
        Copy({Find("other.bin")}, "");
        Tool({"mdel", "-i", image.string(), "::gap.bin"});
        ForgetNextFree();
        Copy({Find("frag.bin")}, "");

        Copy({Find("readme.txt"), Find("A long file name with spaces.txt")}, "");
        for (const char* d :
             {"::中文目录", "::docs", "::docs/sub", "::trash can", "::trash can/inner dir", "::many files"})
            Tool({"mmd", "-i", image.string(), d});
        Copy({Find("中文目录/中文文件名_测试文档.txt"), Find("中文目录/删除的文件.txt")}, "中文目录/");
        Copy({Find("docs/report.bin")}, "docs/");
        Copy({Find("docs/sub/deep.txt")}, "docs/sub/");
        Copy({Find("deleted file.bin"), Find("deleted.txt")}, "");
        Copy({Find("trash can/alpha file.bin")}, "trash can/");
        Copy({Find("trash can/inner dir/beta file.bin")}, "trash can/inner dir/");
        std::vector<const Expected*> many;
        for (const Expected& e : files)
            if (e.path.rfind("many files/", 0) == 0) many.push_back(&e);
        Copy(many, "many files/");

        for (const char* f : {"::deleted file.bin", "::deleted.txt", "::中文目录/删除的文件.txt"})
            Tool({"mdel", "-i", image.string(), f});
        Tool({"mdeltree", "-i", image.string(), "::trash can"});
        Tool({"mdeltree", "-i", image.string(), "::many files"});

        // "top" loses its directory cluster: "sub" and everything below it can no longer be reached.
        uint32_t top = RootEntryCluster("top");
        if (error.empty() && top < 2) error = "top not found in the root";
        std::optional<fat32::Geometry> g = Geometry();
        if (error.empty() && !g) error = "the boot sector does not decode";
        if (error.empty()) Patch(g->ClusterSector(top) * 512, std::string(g->cluster_size, '\0'));
    }

    FatVariant m_variant;
    fs::path m_dir;
};

class FatImageScan : public ::testing::TestWithParam<FatVariant> {
protected:
    void SetUp() override {
        GetScanState().scan_mode = 0;
        if (std::string why = FatVolume::ToolsMissing(); !why.empty()) GTEST_SKIP() << why;
        volume = std::make_unique<FatVolume>(GetParam(), fs::path(KESTREL_FIXTURE_DIR) / GetParam().name);
        ASSERT_TRUE(volume->error.empty()) << volume->error;
        ASSERT_TRUE(device.Open(volume->image.string()));
        FsFat fat(&store, nullptr);
        fat.SetVolumeRoot("X:\\");
        fat.Scan(&device, 0, "");
    }

    const CFileItemData* Find(const Expected& e) const {
        for (const auto& [index, r] : store)
            if (!r->is_dir && r->file_name == e.Name() && r->file_path.str() == e.Folder()) return r;
        return nullptr;
    }
    std::string DataHash(const CFileItemData& r) {
        std::string bytes;
        if (r.data_runs.empty()) {
            bytes.resize(size_t(r.file_size));
            ReadAtZeroFilled(&device, uint64_t(r.file_pos), bytes.data(), bytes.size());
        }
        for (const DataRun& run : r.data_runs) {
            std::string part(size_t(run.length), '\0');
            ReadAtZeroFilled(&device, uint64_t(run.offset), part.data(), part.size());
            bytes += part;
        }
        return Sha256Hex(bytes.data(), bytes.size());
    }

    std::unique_ptr<FatVolume> volume;
    RawDevice device;
    FileItemMap store;
};

TEST_P(FatImageScan, TheVolumeIsOfItsType) {
    std::optional<fat32::Geometry> g = volume->Geometry();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->type, GetParam().type);
    uint8_t boot[512] = {};
    ASSERT_EQ(ReadAtZeroFilled(&device, 0, boot, sizeof boot), sizeof boot);
    EXPECT_EQ(ClassifyBootSector(boot), GetParam().code);
}

TEST_P(FatImageScan, EveryFileIsListedUnderItsFolderWithItsData) {
    for (const Expected& e : volume->files) {
        SCOPED_TRACE(e.path);
        const CFileItemData* r = Find(e);
        ASSERT_TRUE(r) << e.Name() << " not in " << e.Folder();
        EXPECT_EQ(r->file_size, int64_t(e.content.size()));
        EXPECT_EQ(r->is_delete, e.deleted ? 1 : 0);
        EXPECT_EQ(r->modify_time, kFileTimeText);
        EXPECT_EQ(DataHash(*r), Sha256Hex(e.content.data(), e.content.size()));
    }
    for (const char* dir : {"docs", "sub", "中文目录", "trash can", "inner dir", "many files", "deeper"}) {
        bool found = false;
        for (const auto& [index, r] : store) found = found || (r->is_dir && r->file_name == dir);
        EXPECT_TRUE(found) << dir;
    }
    // Lost below a wiped folder: under the unknown folder, live, with their chains.
    const CFileItemData* orphan = Find(volume->files[1]);
    ASSERT_TRUE(orphan);
    EXPECT_EQ(orphan->parent_index, UNKNOWN_DIR_INDEX);
    EXPECT_GE(orphan->data_runs.size(), 1u);
    EXPECT_EQ(GetScanState().progress.load(), 10000);
}

TEST_P(FatImageScan, TheFragmentedFileComesBackFromItsChain) {
    const Expected& frag = volume->files[3];
    ASSERT_EQ(frag.path, "frag.bin");
    const CFileItemData* r = Find(frag);
    ASSERT_TRUE(r);
    EXPECT_GE(r->data_runs.size(), 2u);
    // The Sleuth Kit agrees that its sectors are not in one piece.
    if (HaveTool("fls") && HaveTool("istat")) {
        RunResult ls = RunProgram({"fls", volume->image.string()});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(ls.out, m, std::regex(R"(r/r (\d+):\tfrag\.bin)"))) << ls.out;
        RunResult st = RunProgram({"istat", volume->image.string(), m[1]});
        std::istringstream sectors(st.out.substr(st.out.find("Sectors:")));
        std::string word;
        long long prev = -1, breaks = 0;
        while (sectors >> word)
            if (std::all_of(word.begin(), word.end(), ::isdigit)) {
                long long s = std::stoll(word);
                breaks += prev >= 0 && s != prev + 1;
                prev = s;
            }
        EXPECT_GE(breaks, 1) << st.out;
    }
}

TEST_P(FatImageScan, EveryEntryIsListedOnce) {
    std::set<std::pair<int64_t, std::string>> seen;
    for (const auto& [index, r] : store) {
        if (index == ROOT_INDEX || index == UNKNOWN_DIR_INDEX) continue;
        EXPECT_TRUE(seen.insert({r->file_pos, r->file_name}).second) << r->file_path.str() << r->file_name;
    }
}

TEST_P(FatImageScan, DeletedFolderOfManyFilesMatchesTheSleuthKit) {
    size_t ours = 0;
    for (const auto& [index, r] : store) ours += !r->is_dir && r->file_path.str() == "X:\\many files\\";
    EXPECT_EQ(ours, size_t(kManyFiles));
    if (!HaveTool("fls")) GTEST_SKIP() << "fls is missing: no comparison with The Sleuth Kit";
    RunResult r = RunProgram({"fls", "-r", "-p", "-d", volume->image.string()}, {"LC_ALL=C.UTF-8"});
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    size_t in_folder = 0, orphaned = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("r/r", 0) != 0 && line.rfind("-/r", 0) != 0) continue;
        in_folder += line.find("\tmany files/") != std::string::npos;
        orphaned += line.find("$OrphanFiles/") != std::string::npos;
    }
    std::cout << "deleted folder of " << kManyFiles << " files: FsFat lists " << ours << " in it; fls -r -p -d lists "
              << in_folder << " in it and " << orphaned << " files under $OrphanFiles\n";
    EXPECT_GE(ours, in_folder);
}

// The Sleuth Kit on the same image: a file counts for it when fls lists an entry of that name
// (anywhere, $OrphanFiles included) and icat gives its bytes; for us when it is listed under its folder
// with those bytes. Live and deleted are counted apart.
TEST_P(FatImageScan, ListsAndRecoversAtLeastAsManyAsTheSleuthKit) {
    if (!HaveTool("fls") || !HaveTool("icat")) GTEST_SKIP() << "fls or icat is missing (sleuthkit)";
    const std::string img = volume->image.string();
    RunResult ls = RunProgram({"fls", "-r", "-p", img}, {"LC_ALL=C.UTF-8"});
    ASSERT_EQ(ls.exit_code, 0) << Describe(ls);
    std::multimap<std::string, std::string> inodes;  // lower-case name -> inode
    std::istringstream lines(ls.out);
    const std::regex entry(R"(^[-r]/r (?:\* )?(\d+):\t(.*)$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, entry)) continue;
        std::string path = m[2];
        inodes.emplace(AsciiLower(path.substr(path.rfind('/') + 1)), m[1]);
    }
    struct Tally {
        int files = 0, ours_listed = 0, ours_same = 0, tsk_listed = 0, tsk_same = 0;
    } tally[2];  // live, deleted
    for (const Expected& e : volume->files) {
        Tally& t = tally[e.deleted ? 1 : 0];
        ++t.files;
        const std::string want = Sha256Hex(e.content.data(), e.content.size());
        if (const CFileItemData* r = Find(e)) {
            ++t.ours_listed;
            t.ours_same += DataHash(*r) == want;
        }
        auto [from, to] = inodes.equal_range(AsciiLower(e.Name()));
        t.tsk_listed += from != to;
        bool same = false;
        for (auto it = from; it != to && !same; ++it) {
            RunResult cat = RunProgram({"icat", img, it->second});
            same = cat.exit_code == 0 && Sha256Hex(cat.out.data(), cat.out.size()) == want;
        }
        t.tsk_same += same;
    }
    for (int d = 0; d < 2; ++d) {
        const Tally& t = tally[d];
        std::printf("%s %s files: %d; kestrel lists %d, %d byte-identical; fls/icat list %d, %d byte-identical\n",
                    GetParam().name, d ? "deleted" : "live", t.files, t.ours_listed, t.ours_same, t.tsk_listed,
                    t.tsk_same);
        EXPECT_GE(t.ours_listed, t.tsk_listed);
        EXPECT_GE(t.ours_same, t.tsk_same);
    }
    EXPECT_EQ(tally[0].ours_same, tally[0].files);
}

TEST_P(FatImageScan, RecoveryWriterGivesBackTheOriginalBytes) {
    CScanMan sm;
    ASSERT_TRUE(sm.OpenScanDevice(volume->image.string()));
    FsFat fat(&sm.Store(), nullptr);
    fat.SetVolumeRoot("X:\\");
    fat.Scan(&device, 0, "");
    sm.SetVolumeRoot("X:\\");
    std::map<std::string, const Expected*> wanted;  // output path below the folder -> file
    for (const Expected& e : volume->files) {
        for (const auto& [index, r] : sm.Store())
            if (!r->is_dir && r->file_name == e.Name() && r->file_path.str() == e.Folder()) {
                r->is_checked = 1;
                std::string rel = e.Folder().substr(3) + e.Name();
                std::replace(rel.begin(), rel.end(), '\\', '/');
                wanted[rel] = &e;
            }
    }
    ASSERT_EQ(wanted.size(), volume->files.size());
    fs::path out = kestrel_e2e::ScratchDir(std::string(GetParam().name) + "-recover");
    RecoveryWriter(sm).RecoverCheckedItems(out.string(), nullptr);
    std::map<std::string, fs::path> got = kestrel_e2e::FilesBelow(out);
    for (const auto& [rel, e] : wanted) {
        SCOPED_TRACE(rel);
        ASSERT_TRUE(got.count(rel));
        EXPECT_EQ(kestrel_e2e::Sha256File(got[rel]), Sha256Hex(e->content.data(), e->content.size()));
    }
    sm.CloseScanDevice();
}

INSTANTIATE_TEST_SUITE_P(Types, FatImageScan, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<FatVariant>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kestrel
