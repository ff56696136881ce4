// Unreadable sectors as a damaged disk has them: a FAT32 volume made by mkfs.fat and mtools, served
// through a FUSE file whose chosen sector fails with EIO (tests/tools/faulty_image_fs), recovered by
// kestrel-cli. Only the bad sector's own bytes may be lost, and the user must be told which.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <iostream>
#include <random>
#include <thread>

#include "tests/integration/cli_harness.h"

namespace {

using namespace kestrel_e2e;

std::string Bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

std::map<std::string, std::string> Files() {
    return {{"big.bin", Bytes(12 << 20, 1)},
            {"note.txt", "a note that must survive\n"},
            {"photo.bin", Bytes(300000, 2)},
            {"after.bin", Bytes(2 << 20, 3)}};
}

// A 32 MiB FAT32 volume (512-byte clusters) made by mkfs.fat, the files copied in by mtools. With
// `fragment`, every other one of 20 filler files is deleted first, so the first file copied after
// fills the holes and its chain jumps from hole to hole.
void MakeFat32(const fs::path& dir, const fs::path& img, const std::map<std::string, std::string>& files,
               bool fragment = false) {
    ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "32", "-C", img.string(), "65536"}).exit_code, 0);
    const std::vector<std::string> env = {"MTOOLS_SKIP_CHECK=1"};
    for (int i = 0; fragment && i < 20; ++i) {
        const std::string name = "filler" + std::to_string(i) + ".bin";
        std::ofstream(dir / name, std::ios::binary) << Bytes(64 << 10, uint32_t(100 + i));
        ASSERT_EQ(RunProgram({"mcopy", "-i", img.string(), (dir / name).string(), "::/" + name}, env).exit_code, 0);
    }
    for (int i = 0; fragment && i < 20; i += 2)
        ASSERT_EQ(RunProgram({"mdel", "-i", img.string(), "::/filler" + std::to_string(i) + ".bin"}, env).exit_code, 0);
    if (fragment) {
        // The next-free hint of FSInfo (sector 1, offset 492) set to "unknown": allocation starts over
        // from the volume's first cluster, into the holes.
        std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(512 + 492);
        f.write("\xFF\xFF\xFF\xFF", 4);
        ASSERT_TRUE(f.good());
    }
    for (const auto& [name, data] : files) {
        std::ofstream(dir / name, std::ios::binary) << data;
        RunResult r =
            RunProgram({"mcopy", "-i", img.string(), (dir / name).string(), "::/" + name}, {"MTOOLS_SKIP_CHECK=1"});
        ASSERT_EQ(r.exit_code, 0) << Describe(r);
    }
}

std::string SkipReason() {
    if (std::string(KESTREL_FAULTY_FS).empty()) return "faulty_image_fs was not built (libfuse3-dev is missing)";
    if (!IsRoot() || access("/dev/fuse", R_OK | W_OK) != 0) return "needs root and /dev/fuse";
    for (const char* t : {"mkfs.fat", "mcopy", "mmd"})
        if (!HaveTool(t)) return std::string(t) + " is missing";
    return "";
}

TEST(BadSectors, OneUnreadableSectorCostsOnlyItsOwnBytesAndIsReported) {
    if (std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;

    const fs::path dir = ScratchDir("bad-sector");
    const fs::path img = dir / "fat32.img";
    const std::map<std::string, std::string> files = Files();
    ASSERT_NO_FATAL_FAILURE(MakeFat32(dir, img, files));
    const std::vector<std::string> env = {"KESTREL_LOG=" + (dir / "kestrel-cli.log").string()};

    // The sector to fail: 10,000 sectors into the 12 MiB file, which mtools wrote in one piece.
    RunResult scan = RunProgram({KESTREL_CLI, "scan", img.string(), "--json"}, env);
    ASSERT_EQ(scan.exit_code, 0) << Describe(scan);
    long long big_pos = -1;
    for (const JsonRecord& r : ParseJsonLines(scan.out, nullptr))
        if (r.Str("file_name") == "big.bin") big_pos = r.Num("file_pos");
    ASSERT_GT(big_pos, 0);
    const uint64_t bad = uint64_t(big_pos) / 512 + 10000;
    const size_t in_file = size_t(bad * 512 - uint64_t(big_pos));
    {
        std::ifstream f(img, std::ios::binary);
        std::string sector(512, '\0');
        f.seekg(std::streamoff(bad * 512));
        f.read(sector.data(), 512);
        ASSERT_EQ(sector, files.at("big.bin").substr(in_file, 512)) << "big.bin is not where its first cluster says";
    }

    FaultyMount mount(img, bad, dir / "mnt");
    ASSERT_TRUE(mount.Ready()) << "the faulty file system did not come up";
    {
        std::ifstream f(mount.Image(), std::ios::binary);
        std::string sector(512, '\0');
        f.seekg(std::streamoff(bad * 512));
        ASSERT_FALSE(f.read(sector.data(), 512)) << "the chosen sector reads back";
    }
    // Recovered from the image file, and from a read-only loop device over it (the block-device path,
    // read for direct access): only the bad sector's bytes are lost, and the user is told which.
    auto check = [&](const std::string& target, const fs::path& out) {
        RunResult rec = RunProgram({KESTREL_CLI, "recover", target, "--out", out.string()}, env);
        ASSERT_TRUE(rec.Exited()) << Describe(rec);
        EXPECT_EQ(rec.exit_code, 2) << Describe(rec);
        const std::string said = rec.out + rec.err;
        EXPECT_NE(said.find("big.bin"), std::string::npos) << said;
        EXPECT_NE(said.find(std::to_string(bad)), std::string::npos) << said;
        EXPECT_NE(said.find("partly recovered: 1"), std::string::npos) << said;

        std::map<std::string, fs::path> got;
        for (const auto& [rel, path] : FilesBelow(out)) got[path.filename().string()] = path;
        for (const auto& [name, data] : files) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(got.count(name)) << "not recovered";
            const std::string back = ReadAll(got[name]);
            ASSERT_EQ(back.size(), data.size());
            if (name != "big.bin") {
                EXPECT_TRUE(back == data);
                continue;
            }
            // Every byte but the bad sector's is the disk's; the bad sector's are zeros.
            EXPECT_EQ(back.substr(0, in_file), data.substr(0, in_file));
            EXPECT_EQ(back.substr(in_file, 512), std::string(512, '\0'));
            EXPECT_EQ(back.substr(in_file + 512), data.substr(in_file + 512));
        }
    };
    {
        SCOPED_TRACE("image file");
        check(mount.Image().string(), dir / "out");
    }
    RunResult loop = RunProgram({"losetup", "-r", "-f", "--show", mount.Image().string()});
    if (loop.exit_code != 0) {
        std::cerr << "no loop device here (" << loop.err << "): the block-device path is left out\n";
        return;
    }
    // Detached before the file system under it is unmounted, whatever the checks say.
    struct Detach {
        std::string device;
        ~Detach() { RunProgram({"losetup", "-d", device}); }
    } loop_device{loop.out.substr(0, loop.out.find('\n'))};
    SCOPED_TRACE("loop device " + loop_device.device);
    check(loop_device.device, dir / "out-loop");
}

}  // namespace

namespace {

// A bad sector inside a folder's entries costs the files named there, not the rest of the folder, and
// the scan says which sector it could not read.
TEST(BadSectors, AnUnreadableFolderSectorLosesOnlyItsOwnEntries) {
    if (std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
    const fs::path dir = ScratchDir("bad-folder-sector");
    const fs::path img = dir / "fat32.img";
    ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "32", "-C", img.string(), "65536"}).exit_code, 0);
    const std::vector<std::string> mtools_env = {"MTOOLS_SKIP_CHECK=1"};
    ASSERT_EQ(RunProgram({"mmd", "-i", img.string(), "::/docs"}, mtools_env).exit_code, 0);
    constexpr int kFiles = 60;
    for (int i = 1; i <= kFiles; ++i) {
        const fs::path f = dir / ("report_number_" + std::to_string(i) + ".txt");
        std::ofstream(f) << "report " << i << "\n";
        ASSERT_EQ(RunProgram({"mcopy", "-i", img.string(), f.string(), "::/docs/"}, mtools_env).exit_code, 0);
    }
    // A sector of the folder's entries past its first: short entries with extension TXT, archive bit.
    const std::string bytes = ReadAll(img);
    auto short_txt = [&](size_t at) { return bytes.compare(at + 8, 3, "TXT") == 0 && bytes[at + 11] == 0x20; };
    std::vector<uint64_t> entry_sectors;
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32)
        if (short_txt(at) && (entry_sectors.empty() || entry_sectors.back() != at / 512))
            entry_sectors.push_back(at / 512);
    ASSERT_GE(entry_sectors.size(), 4u);
    const uint64_t bad = entry_sectors[2];
    size_t lost = 0;  // the files whose short entries lie in it
    for (size_t at = bad * 512; at < (bad + 1) * 512; at += 32) lost += short_txt(at);
    ASSERT_GT(lost, 0u);

    FaultyMount mount(img, bad, dir / "mnt");
    ASSERT_TRUE(mount.Ready()) << "the faulty file system did not come up";
    RunResult scan = RunProgram({KESTREL_CLI, "scan", mount.Image().string(), "--json"},
                                {"KESTREL_LOG=" + (dir / "kestrel-cli.log").string()});
    ASSERT_TRUE(scan.Exited()) << Describe(scan);
    EXPECT_EQ(scan.exit_code, 2) << Describe(scan);
    EXPECT_NE(scan.err.find("1 unreadable sector (" + std::to_string(bad) + ")"), std::string::npos) << scan.err;
    // A file whose long name lay in the bad sector keeps its short name.
    size_t listed = 0;
    for (const JsonRecord& r : ParseJsonLines(scan.out, nullptr)) listed += r.Num("is_dir") == 0;
    EXPECT_EQ(listed, size_t(kFiles) - lost);
}

}  // namespace

namespace {

// The deep scan of an image file with an unreadable sector names that sector, whether the file is
// looked at in place or read.
TEST(BadSectors, TheDeepScanNamesAnUnreadableSector) {
    if (std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
    const fs::path dir = ScratchDir("bad-sector-deep");
    const fs::path img = dir / "fat32.img";
    ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "32", "-C", img.string(), "65536"}).exit_code, 0);
    std::string notes;
    for (int i = 0; notes.size() < 6000; ++i) notes += "Field notes, day " + std::to_string(i) + ": rain, then sun.\n";
    std::ofstream(dir / "notes.txt") << notes;
    ASSERT_EQ(RunProgram({"mcopy", "-i", img.string(), (dir / "notes.txt").string(), "::/notes.txt"},
                         {"MTOOLS_SKIP_CHECK=1"})
                  .exit_code,
              0);
    const std::string bytes = ReadAll(img);
    const size_t at = bytes.find("Field notes, day 0");
    ASSERT_NE(at, std::string::npos);
    const uint64_t bad = at / 512 + 4;  // inside the notes
    FaultyMount mount(img, bad, dir / "mnt");
    ASSERT_TRUE(mount.Ready()) << "the faulty file system did not come up";
    RunResult scan = RunProgram({KESTREL_CLI, "scan", mount.Image().string(), "--mode", "deep", "--json"},
                                {"KESTREL_LOG=" + (dir / "kestrel-cli.log").string()});
    ASSERT_TRUE(scan.Exited()) << Describe(scan);
    EXPECT_EQ(scan.exit_code, 2) << Describe(scan);
    EXPECT_NE(scan.err.find("1 unreadable sector (" + std::to_string(bad) + ")"), std::string::npos) << scan.err;
}

// An unreadable sector of the first allocation table is read from the second: the file whose chain
// runs through it comes back whole (the sector is still named as unreadable).
TEST(BadSectors, AnUnreadableSectorOfTheFirstTableIsReadFromTheSecond) {
    if (std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
    const fs::path dir = ScratchDir("bad-fat-sector");
    const fs::path img = dir / "fat32.img";
    const std::map<std::string, std::string> files = Files();
    ASSERT_NO_FATAL_FAILURE(MakeFat32(dir, img, files, true));
    const std::vector<std::string> env = {"KESTREL_LOG=" + (dir / "kestrel-cli.log").string()};
    RunResult scan = RunProgram({KESTREL_CLI, "scan", img.string(), "--json"}, env);
    // after.bin, copied first, filled the holes: the entry of its first cluster links to its next piece.
    long long first_pos = -1;
    for (const JsonRecord& r : ParseJsonLines(scan.out, nullptr))
        if (r.Str("file_name") == "after.bin") first_pos = r.Num("file_pos");
    ASSERT_GT(first_pos, 0) << Describe(scan);
    const std::string boot = ReadAll(img).substr(0, 512);
    auto le = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(boot[at + size_t(i)]);
        return v;
    };
    const uint64_t per_cluster = le(13, 1), reserved = le(14, 2), tables = le(16, 1), per_table = le(36, 4);
    const uint64_t first_data = reserved + tables * per_table;
    const uint64_t cluster = (uint64_t(first_pos) / 512 - first_data) / per_cluster + 2;
    const uint64_t bad = reserved + cluster * 4 / 512;

    FaultyMount mount(img, bad, dir / "mnt");
    ASSERT_TRUE(mount.Ready()) << "the faulty file system did not come up";
    RunResult rec = RunProgram({KESTREL_CLI, "recover", mount.Image().string(), "--out", (dir / "out").string()}, env);
    ASSERT_TRUE(rec.Exited()) << Describe(rec);
    EXPECT_NE(rec.err.find("1 unreadable sector (" + std::to_string(bad) + ")"), std::string::npos) << rec.err;
    EXPECT_NE(rec.out.find("; failed: 0"), std::string::npos) << rec.out;
    EXPECT_EQ(rec.out.find("partly"), std::string::npos) << rec.out;
    std::map<std::string, fs::path> got;
    for (const auto& [rel, path] : FilesBelow(dir / "out")) got[path.filename().string()] = path;
    for (const auto& [name, data] : files) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(got.count(name));
        EXPECT_TRUE(ReadAll(got[name]) == data);
    }
}

}  // namespace
