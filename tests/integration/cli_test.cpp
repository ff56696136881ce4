// kestrel-cli end to end on an NTFS volume made by mkntfs and written through ntfs-3g: what the scan
// lists, what recovery writes, how selections and bad arguments behave, and that a damaged table or
// an output folder on the scanned device never costs data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <set>

#include "tests/integration/cli_harness.h"

namespace {

using namespace kestrel_e2e;

const fs::path kFixtures = KESTREL_FIXTURE_DIR;

// `args` starts at the subcommand. UTC keeps times independent of the machine, and the log goes to
// the fixture folder, outside the scratch folders whose contents the tests inspect.
RunResult RunCli(std::vector<std::string> args, std::chrono::seconds timeout = std::chrono::seconds(300)) {
    args.insert(args.begin(), KESTREL_CLI);
    return RunProgram(args, {"KESTREL_LOG=" + (kFixtures / "cli-test.log").string(), "TZ=UTC"}, timeout);
}

// `skip` says the machine cannot make the fixture, `error` that making it went wrong; at most one
// is set, and `entries` is to be used only when both are empty.
struct SampleVolume {
    fs::path image = kFixtures / "ntfs-sample.img";
    fs::path manifest = kFixtures / "ntfs-sample.manifest";
    std::vector<ManifestEntry> entries;
    std::string skip;
    std::string error;
};

// Built once per process; the fixture script keeps it across processes (stamp of recipe + script).
const SampleVolume& Sample() {
    // The result is kept whatever it is, so after a failed build the later tests report the same
    // error without running the script again.
    static const SampleVolume s = [] {
        SampleVolume v;
        fs::create_directories(kFixtures);
        v.skip = NtfsFixtureSkipReason();
        if (!v.skip.empty()) return v;
        v.error = MakeNtfsFixture(v.image, "20M", "sample");
        if (v.error.empty()) v.entries = ReadManifest(v.manifest);
        // The tests loop over the manifest, and a cut-off one would let them pass with hardly
        // anything checked.
        if (v.error.empty() && v.entries.size() < 30) v.error = "the sample manifest lists too few files";
        return v;
    }();
    return s;
}

// The expected file_path of a manifest folder: the volume's own form, "X:\dir\sub\".
std::string VolumePath(const std::string& letter_root, const std::string& dir) {
    // With root "X:\", "docs/2023" becomes "X:\docs\2023\", while the empty folder stays "X:\" and
    // gets no second backslash.
    std::string p = letter_root + dir;
    std::replace(p.begin(), p.end(), '/', '\\');
    if (!dir.empty()) p += '\\';
    return p;
}

// Exact, case-sensitive match of the whole relative path; null when the manifest has no such file.
const ManifestEntry* FindEntry(const std::vector<ManifestEntry>& m, const std::string& rel) {
    for (const auto& e : m)
        if (e.rel == rel) return &e;
    return nullptr;
}

class CliSample : public ::testing::Test {
protected:
    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can rely
    // on the image and its entries.
    void SetUp() override {
        const SampleVolume& s = Sample();
        if (!s.skip.empty()) GTEST_SKIP() << s.skip;
        ASSERT_TRUE(s.error.empty()) << s.error;
    }
    const SampleVolume& sample() const { return Sample(); }

    // Uses EXPECT because ASSERT needs a function returning void. After a failed scan the test
    // goes on with whatever was parsed, so callers check that what they need is there.
    std::vector<JsonRecord> ScanSample() {
        RunResult r = RunCli({"scan", sample().image.string(), "--json"});
        EXPECT_TRUE(r.Exited() && r.exit_code == 0) << Describe(r);
        std::vector<std::string> bad;
        auto records = ParseJsonLines(r.out, &bad);
        EXPECT_TRUE(bad.empty()) << "not a JSON record: " << (bad.empty() ? "" : bad[0]);
        return records;
    }
};

// First each record is checked on its own, then the manifest's files are looked up among the
// records, and last the folders, which the manifest does not list and which are derived from its
// paths.
TEST_F(CliSample, ScanListsEveryFileLiveAndDeletedWithItsFolderSizeAndState) {
    auto records = ScanSample();
    ASSERT_FALSE(records.empty());

    // Keys as the program writes them, "is_esident" and "file_alloc_ize" included: these are part
    // of the output's format, and respelling them here makes the test fail.
    static const char* kKeys[] = {"file_name",   "file_path",    "extension",   "create_time",    "modify_time",
                                  "access_time", "is_delete",    "is_dir",      "is_sys_hide",    "is_esident",
                                  "index_",      "parent_index", "attrib",      "file_size",      "file_alloc_ize",
                                  "file_pos",    "mft_pos",      "child_count", "child_del_count"};
    std::string root;  // "X:\" as the program lettered the volume
    for (size_t i = 0; i < records.size(); ++i) {
        const JsonRecord& r = records[i];
        // A key may be in either map; only its presence is checked, not whether it holds text or a
        // number.
        for (const char* k : kKeys) ASSERT_TRUE(r.text.count(k) || r.num.count(k)) << "record " << i << " lacks " << k;
        for (const char* flag : {"is_delete", "is_dir", "is_sys_hide", "is_esident"})
            ASSERT_TRUE(r.Num(flag) == 0 || r.Num(flag) == 1) << r.Str("file_name") << ": " << flag;
        // Equal neighbours are allowed: the order must not fall, but index_ need not be unique.
        if (i > 0) {
            EXPECT_LE(records[i - 1].Num("index_"), r.Num("index_")) << "records not ordered by index_";
        }
        std::string p = r.Str("file_path");
        // Records without a path are exempt from the checks of form and letter below.
        if (p.empty()) continue;
        // The length is tested first, which keeps p[0] and compare(1, ...) in range; the cast is
        // needed because isupper is undefined for negative values.
        ASSERT_TRUE(p.size() >= 3 && std::isupper(static_cast<unsigned char>(p[0])) && p.compare(1, 2, ":\\") == 0)
            << "file_path not in the volume's form: " << p;
        // The letter is taken from the first path found instead of being fixed here; the later
        // paths must then agree with it.
        if (root.empty()) root = p.substr(0, 3);
        EXPECT_EQ(p.substr(0, 3), root) << "one volume, one letter";
    }
    ASSERT_FALSE(root.empty());

    for (const ManifestEntry& e : sample().entries) {
        if (e.size == 0) continue;  // an empty file has nothing to recover: the store refuses it
        std::string want_path = VolumePath(root, e.Dir());
        // All matches are gathered, not just the first, so a file listed twice fails as surely as
        // one not listed. The pointers stay valid because `records` is not changed any more.
        std::vector<const JsonRecord*> hits;
        for (const auto& r : records)
            if (r.Num("is_dir") == 0 && r.Str("file_name") == e.Name() && r.Str("file_path") == want_path)
                hits.push_back(&r);
        ASSERT_EQ(hits.size(), 1u) << e.rel << " expected once as " << want_path << e.Name();
        EXPECT_EQ(hits[0]->Num("file_size"), e.size) << e.rel;
        EXPECT_EQ(hits[0]->Num("is_delete"), e.deleted ? 1 : 0) << e.rel;
    }

    // Folders: the recipe removes folders only whole, so a folder is deleted exactly when every
    // file below it is.
    std::map<std::string, bool> folders;  // "dir/sub" -> deleted
    for (const ManifestEntry& e : sample().entries) {
        // Climbs from the file's folder to the root: "docs/2023", then "docs", then "" ends the
        // loop. Files directly in the root add no folder.
        for (std::string d = e.Dir(); !d.empty();
             d = d.rfind('/') == std::string::npos ? "" : d.substr(0, d.rfind('/'))) {
            // The first file seen sets the state and each further one is ANDed in: one deleted and
            // one live file below "docs" give true && false, a live folder. Empty files count
            // here, although the check above passes over them.
            auto [it, fresh] = folders.emplace(d, e.deleted);
            if (!fresh) it->second = it->second && e.deleted;
        }
    }
    for (const auto& [dir, deleted] : folders) {
        // "docs/2023" splits into parent "docs" and name "2023"; for "docs" the parent is empty
        // and VolumePath gives just the root.
        std::string parent = dir.rfind('/') == std::string::npos ? "" : dir.substr(0, dir.rfind('/'));
        std::string name = dir.substr(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
        auto it = std::find_if(records.begin(), records.end(), [&](const JsonRecord& r) {
            return r.Num("is_dir") == 1 && r.Str("file_name") == name && r.Str("file_path") == VolumePath(root, parent);
        });
        // Fatal, since the next line reads through the iterator.
        ASSERT_NE(it, records.end()) << "folder " << dir << " not listed";
        EXPECT_EQ(it->Num("is_delete"), deleted ? 1 : 0) << "folder " << dir;
    }
}

TEST_F(CliSample, RecoverDeletedWritesEachDeletedFileByteIdenticalInItsFolder) {
    fs::path out = ScratchDir("recover-deleted") / "out";
    RunResult r = RunCli({"recover", sample().image.string(), "--out", out.string(), "--deleted"});
    ASSERT_TRUE(r.Exited() && r.exit_code == 0) << Describe(r);

    std::set<std::string> want;
    for (const auto& e : sample().entries)
        if (e.deleted) want.insert(e.rel);
    // The match refers into r.out and copies nothing, so r must stay alive and unchanged while m
    // is used.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.out, m, std::regex(R"(recovered (\d+) of (\d+) files \(.*\) into (.+) in [0-9.]+ s; failed: (\d+))")))
        << r.out;
    // The first number is what was written, the second what was selected; both must equal the
    // manifest's count of deleted files.
    EXPECT_EQ(std::stoul(m[1]), want.size());
    EXPECT_EQ(std::stoul(m[2]), want.size());
    EXPECT_EQ(m[4], "0");

    auto got = FilesBelow(out);
    std::set<std::string> got_names;
    for (const auto& [rel, path] : got) got_names.insert(rel);
    // Comparing the sets catches surplus files, such as a live one recovered by mistake, as well
    // as missing ones.
    EXPECT_EQ(got_names, want);
    for (const auto& [rel, path] : got) {
        // Null for a file the manifest does not know; the comparison of the sets has already
        // reported it.
        const ManifestEntry* e = FindEntry(sample().entries, rel);
        if (e) {
            EXPECT_EQ(Sha256File(path), e->sha256) << rel << " differs from what was written";
        }
    }
}

TEST_F(CliSample, SelectionsPickExactlyTheChosenFiles) {
    // --index takes record numbers from a scan.
    auto records = ScanSample();
    // Takes the first file of that name in any folder, so it suits only names that occur once in
    // the sample. "" means not found and is caught before it could be passed to --index.
    auto index_of = [&](const std::string& name) -> std::string {
        for (const auto& r : records)
            if (r.Str("file_name") == name && r.Num("is_dir") == 0) return std::to_string(r.Num("index_"));
        return "";
    };
    std::string big = index_of("big.bin"), tiny = index_of("tiny.txt");
    ASSERT_FALSE(big.empty());
    ASSERT_FALSE(tiny.empty());

    auto ends_with = [](const std::string& s, const std::string& t) {
        // The length check comes first: without it the subtraction would wrap around for a name
        // shorter than the suffix.
        return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
    };
    struct Case {
        const char* label;
        std::vector<std::string> args;
        // States independently which manifest files `args` should select; the program's choice is
        // measured against it.
        std::function<bool(const ManifestEntry&)> pick;
        bool flat;
    };
    // Several --match options add up, while --deleted narrows what they select. The [&] lambdas
    // refer to ends_with above, which must live as long as this table.
    const std::vector<Case> cases = {
        {"deleted, flat", {"--deleted", "--flat"}, [](const ManifestEntry& e) { return e.deleted; }, true},
        {"name glob, live and deleted",
         {"--match", "*.png"},
         [&](const ManifestEntry& e) { return ends_with(e.rel, ".png"); },
         false},
        {"two globs, one on dir/name",
         {"--match", "docs/2023/*", "--match", "*.zip"},
         [](const ManifestEntry& e) { return e.rel.rfind("docs/2023/", 0) == 0 || e.rel == "archive/bundle.zip"; },
         false},
        {"glob within the deleted",
         {"--deleted", "--match", "*.txt"},
         [&](const ManifestEntry& e) { return e.deleted && ends_with(e.rel, ".txt"); },
         false},
        {"by index",
         {"--index", big, "--index", tiny},
         [](const ManifestEntry& e) { return e.rel == "media/big.bin" || e.rel == "tiny.txt"; },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A folder for each case, so files recovered by an earlier selection cannot show up in a
        // later one.
        fs::path out = ScratchDir("select-" + std::to_string(n++)) / "out";
        std::vector<std::string> args = {"recover", sample().image.string(), "--out", out.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = RunCli(args);
        ASSERT_TRUE(r.Exited() && r.exit_code == 0) << Describe(r);

        // A flat recovery drops the folders, so a file "docs/a.txt" is awaited as "a.txt". Two
        // chosen files of the same name would share one key here.
        std::map<std::string, std::string> want;  // where it must land -> sha256
        for (const auto& e : sample().entries)
            if (c.pick(e)) want[c.flat ? e.Name() : e.rel] = e.sha256;
        // Were nothing expected, an empty output folder would match and the case would prove
        // nothing.
        ASSERT_FALSE(want.empty());
        std::map<std::string, std::string> got;
        for (const auto& [rel, path] : FilesBelow(out)) got[rel] = Sha256File(path);
        // Place and content are compared in one go: a missing, surplus, misplaced or altered file
        // each makes the maps differ.
        EXPECT_EQ(got, want);
    }
}

// The same bytes reached two ways: the loop device over the image, and the image file itself, each
// mounted by ntfs-3g. Whichever the scan reads, an output folder in either mount lands on the data
// being recovered and must be refused for that reason, before any scan. The mounts are read-only
// only so that a missing refusal cannot damage the fixture.
TEST_F(CliSample, RefusesAnOutputFolderOnTheScannedDevice) {
    if (!HaveTool("losetup") || access("/dev/loop-control", R_OK | W_OK) != 0)
        GTEST_SKIP() << "loop devices are not available here (losetup, /dev/loop-control)";
    const std::string image = sample().image.string();
    // Taken before anything is mounted and compared at the end, after all the runs.
    std::string before = Sha256File(image);
    fs::path dir = ScratchDir("refuse");
    fs::path on_loop = dir / "on-loop", on_file = dir / "on-file";
    fs::create_directories(on_loop);
    fs::create_directories(on_file);

    // Cleans up also when an ASSERT leaves the test early. The mounts go first, since one of them
    // sits on the loop device; detaching is then tried up to 50 times, 100 ms apart, in case the
    // device is still busy.
    struct Mounts {
        std::string loop;
        std::vector<fs::path> mounted;
        ~Mounts() {
            for (const auto& m : mounted) RunProgram({"umount", m.string()});
            for (int i = 0; !loop.empty() && i < 50; ++i) {
                if (RunProgram({"losetup", "-d", loop}).exit_code == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    } m;
    RunResult lo = RunProgram({"losetup", "--find", "--show", "-r", image});
    ASSERT_EQ(lo.exit_code, 0) << Describe(lo);
    // losetup prints the device it chose followed by a newline, which must not become part of the
    // path.
    m.loop = lo.out.substr(0, lo.out.find('\n'));
    for (const auto& [source, at] : {std::pair<std::string, fs::path>{m.loop, on_loop}, {image, on_file}}) {
        RunResult mo = RunProgram({"ntfs-3g", "-o", "ro", source, at.string()});
        ASSERT_EQ(mo.exit_code, 0) << Describe(mo);
        // Noted only after a successful mount, so the destructor unmounts just what was mounted.
        m.mounted.push_back(at);
    }

    // Two targets times three output folders: each source is paired with a folder on its own mount
    // and with one reached through the other, where the paths alone do not show that the data is
    // the same.
    for (const std::string& target : {m.loop, image}) {
        for (const fs::path& out : {on_loop / "recovered", on_loop / "docs", on_file / "recovered"}) {
            SCOPED_TRACE("recover " + target + " --out " + out.string());
            RunResult r = RunCli({"recover", target, "--out", out.string(), "--deleted"});
            ASSERT_TRUE(r.Exited()) << Describe(r);
            EXPECT_EQ(r.exit_code, 1) << Describe(r);
            // rfind with position 0 can match only at the start, so this demands the program's
            // prefix at the very beginning of the message.
            EXPECT_EQ(r.err.rfind("kestrel-cli: ", 0), 0u) << r.err;
            // Exit status 1 alone could come from any other error, such as a folder that cannot be
            // made on a read-only mount; the wording shows that the refusal was meant.
            EXPECT_NE(r.err.find("scanned"), std::string::npos) << "not refused as the scanned device: " << r.err;
            EXPECT_EQ(r.out.find("recovered"), std::string::npos) << r.out;
        }
    }
    EXPECT_FALSE(fs::exists(on_loop / "recovered"));
    EXPECT_FALSE(fs::exists(on_file / "recovered"));
    EXPECT_EQ(Sha256File(image), before);
}

// A damaged or hostile table may yield nothing, but never a crash, a hang, a file outside the
// output folder, or a write to the scanned image.
TEST_F(CliSample, DamagedMasterFileTableNeverCrashesHangsOrWrites) {
    // Held in memory whole and copied for each kind of damage, so the damages do not add up and
    // the shared fixture is never written to.
    std::string pristine = ReadAll(sample().image);
    ASSERT_GT(pristine.size(), 1024u * 1024u);
    // Low byte first, as the boot sector stores its numbers: 00 02 is 0x200, 512 bytes per sector.
    auto u16 = [&](size_t o) { return size_t(uint8_t(pristine[o])) | size_t(uint8_t(pristine[o + 1])) << 8; };
    size_t bytes_per_sector = u16(11), sectors_per_cluster = uint8_t(pristine[13]);
    uint64_t mft_cluster = 0;
    // Eight bytes from offset 48, again low byte first, hence read from the last to the first. The
    // cluster number is then turned into bytes: cluster 4 with 8 sectors of 512 bytes gives offset
    // 16384.
    for (int i = 7; i >= 0; --i) mft_cluster = mft_cluster << 8 | uint8_t(pristine[48 + i]);
    size_t mft = size_t(mft_cluster * sectors_per_cluster * bytes_per_sector);
    // Were the offset wrong, the damage would land elsewhere and the runs below would pass without
    // having met a broken table.
    ASSERT_EQ(pristine.compare(mft, 4, "FILE"), 0) << "the table is not where the boot sector says";

    struct Damage {
        const char* label;
        // The first record to damage and how many from there on: 64 and 48 cover records 64 to
        // 111.
        size_t first_record, records;
        bool keep_signature;  // "FILE" kept so the decoder works through the garbage
        size_t keep_bytes;    // bytes of each record left as they were
    };
    // From plain garbage to damage that looks ever more genuine: the more of a record is kept, the
    // further the decoder gets before it meets random values. Record 0 describes the table itself
    // and record 5 is the root folder, so the last two rows hit what the rest of the volume is
    // found through.
    const Damage damages[] = {
        {"random bytes over user records", 64, 48, false, 0},
        {"FILE signature over random bytes", 60, 60, true, 4},
        {"headers kept, attributes random", 64, 48, true, 56},
        {"the table's own record with a random run list", 0, 1, true, 0x100},
        {"system records and the root folder random", 0, 16, true, 48},
    };
    // A fixed seed makes a failure repeatable. The generator runs on from row to row, so adding or
    // moving a row changes the bytes of those after it.
    std::mt19937 rng(7);
    int n = 0;
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.label);
        fs::path dir = ScratchDir("hostile-" + std::to_string(n++));
        std::string bytes = pristine;
        for (size_t rec = d.first_record; rec < d.first_record + d.records; ++rec) {
            // Records are taken to be 1024 bytes long and the table to lie in one piece: record 64
            // starts 65536 bytes after record 0.
            size_t at = mft + rec * 1024;
            for (size_t i = d.keep_bytes; i < 1024; ++i) bytes[at + i] = char(rng());
            if (d.keep_signature) bytes.replace(at, 4, "FILE");
        }
        fs::path image = dir / "damaged.img";
        std::ofstream(image, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        // Taken after the damage was written: the scan and the recovery must leave the damaged
        // image exactly as it is.
        std::string before = Sha256File(image);

        RunResult scan = RunCli({"scan", image.string(), "--json"}, std::chrono::seconds(120));
        ASSERT_TRUE(scan.Exited()) << Describe(scan);
        // Finding nothing usable is as acceptable as finding something; what counts is an orderly
        // exit within the 120 seconds.
        EXPECT_TRUE(scan.exit_code == 0 || scan.exit_code == 1) << Describe(scan);
        std::vector<std::string> bad;
        // The records themselves are ignored, as their content depends on the garbage. Names made
        // of random bytes must still come out as valid JSON lines.
        ParseJsonLines(scan.out, &bad);
        EXPECT_TRUE(bad.empty()) << "not a JSON record: " << (bad.empty() ? "" : bad[0]);

        RunResult rec = RunCli({"recover", image.string(), "--out", (dir / "out").string()}, std::chrono::seconds(120));
        ASSERT_TRUE(rec.Exited()) << Describe(rec);
        // Status 2 is allowed here and not for the scan above: a recovery from a broken table may
        // succeed in part.
        EXPECT_TRUE(rec.exit_code == 0 || rec.exit_code == 1 || rec.exit_code == 2) << Describe(rec);
        // A garbled name that climbs one level up would land beside "out". The log cannot disturb
        // this check, as RunCli keeps it in the fixture folder.
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_TRUE(entry.path().filename() == "out" || entry.path().filename() == "damaged.img")
                << "written outside the output folder: " << entry.path();
        EXPECT_EQ(Sha256File(image), before) << "the scanned image changed";
    }
}

// Needs neither root nor a fixture: every bad call is one line on stderr and exit status 1.
TEST(CliErrors, BadArgumentsAndUnreadableTargetsGiveOneLineAndStatusOne) {
    fs::path dir = ScratchDir("errors");
    fs::path zeros = dir / "zeros.img";
    std::ofstream(zeros).close();
    // Eight MiB of zeros: a readable target without a boot sector, which gets past opening and
    // fails only in the search for a volume.
    fs::resize_file(zeros, 8 * 1024 * 1024);
    fs::path out = dir / "out";
    std::string missing = (dir / "no-such.img").string();

    struct Case {
        std::vector<std::string> args;
        // The line must name the actual problem: the path for a target that cannot be used, the
        // option or mode for a wrong call.
        std::string needle;  // part of the message
    };
    const std::vector<Case> cases = {
        {{"scan"}, "missing target"},
        {{"scan", missing, "--json"}, missing},
        {{"scan", zeros.string(), "--mode", "bogus"}, "unknown mode"},
        {{"scan", zeros.string(), "--json"}, "no NTFS found"},
        {{"scan", dir.string()}, dir.string()},
        {{"recover", zeros.string()}, "--out"},
        {{"recover", missing, "--out", out.string()}, missing},
        {{"recover", zeros.string(), "--out", out.string(), "--deleted"}, "no NTFS found"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        RunResult r = RunCli(c.args, std::chrono::seconds(60));
        ASSERT_TRUE(r.Exited()) << Describe(r);
        EXPECT_EQ(r.exit_code, 1) << Describe(r);
        EXPECT_EQ(r.err.rfind("kestrel-cli: ", 0), 0u) << r.err;
        // Exactly one newline: the message is a single line, and it is ended.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
        // Holds with --json as well, so a program reading standard output never takes an error for
        // a record.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // Looked at once after all cases, because the failing recoveries share this folder.
    EXPECT_FALSE(fs::exists(out)) << "a failed recovery created its output folder";
}

// Each run starts and ends like the window does: settings written back in their own layout, the log
// started afresh with the start and exit lines, and the run's temp folder gone afterwards.
TEST(CliStartup, SettingsLogAndTempFolderLikeTheWindow) {
    fs::path dir = ScratchDir("startup");
    fs::path program = dir / "program", tmp = dir / "tmp", log = dir / "cli.log";
    fs::create_directories(program);
    fs::create_directories(tmp);
    { std::ofstream(log) << "an older run's lines\n"; }
    // The first run finds no config.json and has to write one; the second starts from what the
    // first left. Both must end in the same state.
    for (int run = 0; run < 2; ++run) {
        RunResult r = RunProgram(
            {KESTREL_CLI, "devices", "--json"},
            {"KESTREL_PROGRAM_DIR=" + program.string(), "TMPDIR=" + tmp.string(), "KESTREL_LOG=" + log.string()},
            std::chrono::seconds(60));
        ASSERT_TRUE(r.Exited()) << Describe(r);
        ASSERT_EQ(r.exit_code, 0) << Describe(r);
        const std::string config = ReadAll(program / "config.json");
        // Two bytes of mark and at least one UTF-16 unit, so a file holding the mark alone does
        // not pass.
        ASSERT_GE(config.size(), 4u) << "no config.json after run " << run;
        EXPECT_EQ(config.substr(0, 2), std::string("\xFF\xFE", 2)) << "config.json must be UTF-16LE with its mark";
        const std::string text = ReadAll(log);
        EXPECT_EQ(text.find("an older run"), std::string::npos) << "the log is emptied at each start";
        // A missing text gives npos, the largest value, and load < exit would then hold without an
        // exit line; that is why both are first checked for having been found.
        const size_t load = text.find("Load Info"), exit = text.find("Exit");
        EXPECT_NE(load, std::string::npos) << text;
        EXPECT_NE(exit, std::string::npos) << text;
        EXPECT_LT(load, exit) << text;
        EXPECT_NE(text.find(std::string(44, '=')), std::string::npos) << text;
        EXPECT_TRUE(fs::is_empty(tmp)) << "a temp folder was left behind";
    }
}

// By default each run logs into a file of its own in the user's private state folder, so nothing
// in the shared temporary folder can be planted in its way and runs side by side keep their logs.
TEST(CliStartup, EachRunLogsIntoItsOwnFileInThePrivateStateFolder) {
    fs::path dir = ScratchDir("state-log");
    fs::path tmp = dir / "tmp", program = dir / "program";
    fs::create_directories(tmp);
    fs::create_directories(program);
    fs::create_directories(dir / "home");
    struct Case {
        // Names the variable that should decide the folder.
        const char* name;
        std::string state_home;  // "" as when unset
        fs::path folder;
    };
    // HOME is set in both rows, so the first also shows that XDG_STATE_HOME wins over it. Of the
    // second row's path only "home" exists beforehand; the program makes the rest.
    const Case cases[] = {
        {"XDG_STATE_HOME", (dir / "state").string(), dir / "state" / "kestrel"},
        {"HOME", "", dir / "home" / ".local" / "state" / "kestrel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int run = 0; run < 2; ++run) {
            // KESTREL_LOG is passed empty instead of being left out, since otherwise a value the
            // test run inherited would reach the program and choose the log.
            RunResult r =
                RunProgram({KESTREL_CLI, "devices", "--json"},
                           {"KESTREL_PROGRAM_DIR=" + program.string(), "TMPDIR=" + tmp.string(),
                            "KESTREL_LOG=", "XDG_STATE_HOME=" + c.state_home, "HOME=" + (dir / "home").string()},
                           std::chrono::seconds(60));
            ASSERT_TRUE(r.Exited()) << Describe(r);
            ASSERT_EQ(r.exit_code, 0) << Describe(r);
            EXPECT_TRUE(fs::is_empty(tmp)) << "the run left something in the temporary folder";
        }
        struct stat st {};
        // lstat does not follow links, so a link standing where the folder should be fails the
        // check for a directory.
        ASSERT_EQ(lstat(c.folder.c_str(), &st), 0) << "no state folder " << c.folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type; what remains must give the owner full access and nobody
        // else any.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        int logs = 0;
        for (const auto& e : fs::directory_iterator(c.folder)) {
            const std::string text = ReadAll(e.path());
            EXPECT_EQ(e.path().extension(), ".log") << e.path();
            EXPECT_NE(text.find("Load Info"), std::string::npos) << e.path();
            EXPECT_NE(text.find("Exit"), std::string::npos) << e.path();
            ++logs;
        }
        // Two runs, two files: one would mean the second overwrote or continued the first. In the
        // HOME row, more than two would show that runs of the first row logged there as well.
        EXPECT_EQ(logs, 2) << "each run keeps a log of its own";
    }
}

// A log named in $KESTREL_LOG that turns out to be a link is neither emptied nor written through,
// nor is its target made; the run says so and goes on.
TEST(CliStartup, ALinkGivenAsTheLogIsNeverFollowed) {
    fs::path dir = ScratchDir("log-link");
    fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    for (bool target_exists : {true, false}) {
        SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
        // The two passes use different target names, so the file made in the first cannot stand in
        // for the missing one of the second.
        fs::path target = dir / (target_exists ? "precious.txt" : "made.txt"), log = dir / "cli.log";
        if (target_exists) std::ofstream(target) << "someone's data\n";
        // Removes the link of the previous pass, not the file it points to; create_symlink would
        // fail on a name already taken.
        fs::remove(log);
        fs::create_symlink(target, log);
        RunResult r =
            RunProgram({KESTREL_CLI, "devices", "--json"},
                       {"KESTREL_PROGRAM_DIR=" + dir.string(), "TMPDIR=" + tmp.string(), "KESTREL_LOG=" + log.string()},
                       std::chrono::seconds(60));
        ASSERT_TRUE(r.Exited()) << Describe(r);
        // A log that cannot be opened is not fatal: the command still does its work and only warns
        // on stderr.
        EXPECT_EQ(r.exit_code, 0) << Describe(r);
        if (target_exists)
            EXPECT_EQ(ReadAll(target), "someone's data\n");
        else
            EXPECT_FALSE(fs::exists(target)) << "the link's target was made";
        // The link must also still be there, not replaced by a regular file of the same name.
        EXPECT_TRUE(fs::is_symlink(log));
        EXPECT_NE(r.err.find("cannot open the log " + log.string()), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// A volume whose file system yields no file points the user at the modes that read below it.
TEST(CliScan, NothingFoundThroughTheFileSystemNamesTheDeeperModes) {
    if (!HaveTool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat is missing";
    const fs::path dir = ScratchDir("nothing-found");
    const fs::path img = dir / "empty.img";
    // -C makes the file itself, with the size in blocks of 1024 bytes: 40000 gives 40,960,000
    // bytes. Nothing is copied in, so the volume is valid but empty.
    ASSERT_EQ(RunProgram({"mkfs.fat", "-F", "32", "-C", img.string(), "40000"}).exit_code, 0);
    RunResult r = RunProgram({KESTREL_CLI, "scan", img.string()}, {"KESTREL_LOG=" + (dir / "log").string()});
    // Finding no files is not an error; the advice goes to stderr and the status stays 0.
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_NE(r.err.find("--mode damaged or --mode deep"), std::string::npos) << r.err;
    RunResult deep =
        RunProgram({KESTREL_CLI, "scan", img.string(), "--mode", "deep"}, {"KESTREL_LOG=" + (dir / "log").string()});
    // A user who already chose the deep scan must not be told to try it. Only the absence of the
    // advice is checked here, not what the scan finds.
    EXPECT_EQ(deep.err.find("--mode damaged or --mode deep"), std::string::npos) << deep.err;
}

}  // namespace
