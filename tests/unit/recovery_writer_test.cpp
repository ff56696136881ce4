/*
 * Recovers records from a sparse image file filled with known bytes and compares the output with
 * the same image ranges, covering resident records, fragmented runs and contiguous extents. The
 * image is built once for the suite and no test writes to it; each test gets its own output
 * folder, log file and scan controller. A test puts records into the controller's store, sets
 * options, runs a writer made on the spot and then checks files, counters, log text and posted
 * messages. Counters, stop flag and last message sit in shared state behind GetRecoveryState(), so
 * SetUp resets them before each test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/message_sink.h"
#include "base/messages.h"
#include "recovery/recovery_state.h"
#include "recovery/recovery_writer.h"
#include "scan/scan_man.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1 << 20;
// Three default chunks of 19,660,800 bytes starting at kLargePos end at 64.25 MiB, so the largest
// file tested stays clear of kTailPos. The image has to end exactly where the tail pattern ends,
// because one case reads up to the device end and compares every byte before it.
constexpr int64_t kImageSize = 72 * kMiB;
constexpr int64_t kMftPos = 0x10000;
constexpr int64_t kRunA = 0x20000;       // 8192 patterned bytes
constexpr int64_t kRunB = kMiB;          // 8192 patterned bytes; runs use the first 5000
constexpr int64_t kLargePos = 8 * kMiB;  // patterned blocks up to 64.5 MiB
constexpr int64_t kTailPos = 70 * kMiB;  // patterned up to the end of the image

// Mixes three bytes of the offset, so data read from the wrong place shows up in a comparison:
// kRunA (0x20000) starts with 0x02 ^ 0x5A = 0x58, kRunB (0x100000) with 0x10 ^ 0x5A = 0x4A. Bits
// from 24 up do not count, so offsets exactly 16 MiB apart carry the same byte.
uint8_t Pattern(int64_t o) { return uint8_t(o ^ (o >> 8) ^ (o >> 16) ^ 0x5A); }

// The true content of the resident test record (what the fix-up must give back).
uint8_t RecordByte(size_t k) { return uint8_t(0x40 + k * 7); }

void WritePattern(int fd, int64_t at, int64_t len) {
    std::vector<uint8_t> b(static_cast<size_t>(len));
    for (int64_t i = 0; i < len; ++i) b[size_t(i)] = Pattern(at + i);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), at), ssize_t(len));
}

// A failed open or read gives an empty string and a read past the end a shorter one, so trouble
// appears as a mismatch in the caller's comparison and not as an error of its own.
std::string ReadRange(const std::string& path, int64_t at, int64_t len) {
    std::string s(size_t(len), '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = fd < 0 ? -1 : pread(fd, s.data(), s.size(), at);
    if (fd >= 0) close(fd);
    s.resize(n > 0 ? size_t(n) : 0);
    return s;
}

std::string ReadAll(const std::string& path) { return ReadRange(path, 0, int64_t(fs::file_size(path))); }

// True when the file equals image[at, at + len), compared piecewise to keep memory small.
bool SameAsImage(const std::string& path, const std::string& image, int64_t at, int64_t len) {
    // The length has to be checked first: the loop looks at the first len bytes only and would
    // accept a file with extra data behind them.
    if (int64_t(fs::file_size(path)) != len) return false;
    for (int64_t done = 0; done < len; done += 4 * kMiB) {
        int64_t n = std::min(4 * kMiB, len - done);
        if (ReadRange(path, done, n) != ReadRange(image, at + done, n)) return false;
    }
    return true;
}

class StopAfterBytes : public RecordingSink {
public:
    explicit StopAfterBytes(int64_t limit) : m_limit(limit) {}
    void Post(uint32_t id, intptr_t w, intptr_t l) override {
        RecordingSink::Post(id, w, l);
        // The stop is raised from inside the progress post, while the writer is still at work,
        // which makes the moment repeatable without a second thread. The base class records the
        // message first, so Count() includes the post that triggered the stop.
        if (id == WM_RECOVERY_PROGRESS && GetRecoveryState().done_bytes >= m_limit)
            GetRecoveryState().stop_requested = true;
    }

private:
    int64_t m_limit;
};

class RecoveryWriterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/kestrel-recovery-image-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        s_image = tmpl;
        ASSERT_EQ(ftruncate(fd, kImageSize), 0);  // sparse: only the patterned blocks take disk
        uint8_t rec[1024];
        for (size_t k = 0; k < sizeof rec; ++k) rec[k] = RecordByte(k);
        std::memcpy(rec, "FILE", 4);
        rec[4] = 48;  // update sequence array offset
        // Bytes 48 and 49 hold the check value AB CD, and 50 to 53 the true bytes for offsets 510,
        // 511, 1022 and 1023. Both sector ends are then overwritten with the check value, the way
        // NTFS stores a record on disk. A reader that skipped the fix-up would return AB CD at 510
        // where RecordByte gives 32 39.
        rec[48] = 0xAB;
        rec[49] = 0xCD;
        rec[50] = RecordByte(510);
        rec[51] = RecordByte(511);
        rec[52] = RecordByte(1022);
        rec[53] = RecordByte(1023);
        rec[510] = rec[1022] = 0xAB;
        rec[511] = rec[1023] = 0xCD;
        ASSERT_EQ(pwrite(fd, rec, sizeof rec, kMftPos), ssize_t(sizeof rec));
        WritePattern(fd, kRunA, 8192);
        WritePattern(fd, kRunB, 8192);
        // Blocks straddling every 256 KiB boundary, so each chunk edge (19,660,800 = 75 x 256 KiB,
        // and 1 MiB) has known bytes on both sides.
        for (int64_t at = kLargePos; at < kLargePos + 57 * kMiB; at += 256 * 1024) WritePattern(fd, at - 2048, 4096);
        WritePattern(fd, kTailPos, kImageSize - kTailPos);
        close(fd);
    }
    static void TearDownTestSuite() { unlink(s_image.c_str()); }

    void SetUp() override {
        char tmpl[] = "/tmp/kestrel-recovery-out-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        // Only the name is set; the folder is not created, so the writer has to make it. The
        // trailing slash lets tests append a file name directly.
        m_out = m_root + "/out/";
        m_log = m_root + "/log.txt";
        SetLogPath(m_log);
        ASSERT_TRUE(m_scan.OpenScanDevice(s_image));
        m_scan.SetVolumeRoot("X:\\");
        // This state outlives the fixture. Without the reset, counters and the last message of one
        // test would leak into the assertions of the next.
        GetRecoveryState().ResetRun();
        GetRecoveryState().total_bytes = 0;
        GetRecoveryState().SetLastInfo("");
    }
    void TearDown() override {
        m_scan.CloseScanDevice();
        fs::remove_all(m_root);
    }

    // Put hands the record to the store, and the returned pointer is that same object: tests
    // change it afterwards and compare it with what they find while walking the store, and none of
    // them deletes it. An empty runs list means one contiguous extent at pos. The record starts
    // out ticked, so RecoverCheckedItems picks it up unless a test clears the mark.
    CFileItemData* Add(int32_t index, const std::string& name, int64_t pos, int64_t size, int64_t alloc,
                       std::vector<DataRun> runs = {}, const std::string& path = "X:\\") {
        auto* r = new CFileItemData;
        r->index_ = index;
        r->parent_index = ROOT_INDEX;
        r->file_name = name;
        r->file_path = path;
        r->file_pos = pos;
        r->file_size = size;
        r->file_alloc_ize = alloc;
        r->data_runs = std::move(runs);
        r->is_checked = 1;
        m_scan.Store().Put(index, r);
        return r;
    }
    // The data position is the record's start plus shift, so shift is the offset of the value
    // inside the 1024-byte record. The allocation of 4096 is larger than any such value and sets
    // the buffer size ReadItemData returns.
    CFileItemData* AddResident(int32_t index, const std::string& name, int64_t mft_pos, int64_t shift, int64_t size) {
        CFileItemData* r = Add(index, name, mft_pos + shift, size, 4096);
        r->is_esident = 1;
        r->mft_pos = mft_pos;
        return r;
    }
    std::string Log() { return fs::exists(m_log) ? ReadAll(m_log) : ""; }
    static std::string Resident(size_t shift, size_t len) {
        std::string s;
        for (size_t k = shift; k < shift + len; ++k) s += char(RecordByte(k));
        return s;
    }

    static std::string s_image;
    // A writer over the fixture's controller with the options the test set.
    RecoveryWriter Writer() { return RecoveryWriter(m_scan, m_options); }

    CScanMan m_scan;
    RecoveryOptions m_options;
    RecordingSink m_sink;
    std::string m_root, m_out, m_log;
};
std::string RecoveryWriterTest::s_image;

TEST_F(RecoveryWriterTest, ResidentDataIsFixedUpAndBoundedByTheRecord) {
    struct Case {
        int64_t mft_pos, shift, size;
        size_t expect_len;
        uint32_t failed;
    };
    // The first value covers bytes 152 to 451 and never touches a sector end; the second covers
    // 400 to 1023 and so needs all four repaired bytes. The third starts at 1000, which leaves
    // 1024 - 1000 = 24 bytes of the 300 claimed.
    const Case cases[] = {
        {kMftPos, 0x98, 300, 300, 0},          // the usual small resident value
        {kMftPos, 400, 624, 624, 0},           // runs over both fixed-up sector ends
        {kMftPos, 1000, 300, 24, 1},           // claims more than the record holds: clamped, failed
        {kMftPos, 2000, 10, 0, 1},             // starts outside the record
        {kImageSize + 4096, 0x98, 300, 0, 1},  // record past the device end
    };
    int32_t index = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        std::string name = "res" + std::to_string(index) + ".bin";
        AddResident(index, name, c.mft_pos, c.shift, c.size);
        Writer().RecoverItem(index++, m_out, &m_sink);
        std::string expect = c.mft_pos == kMftPos ? Resident(size_t(c.shift), c.expect_len) : "";
        EXPECT_EQ(ReadAll(m_out + name), expect);
        // Expected counts are per case and not running totals, so each RecoverItem call has to
        // start its counters afresh. A file that failed still counts as done.
        EXPECT_EQ(GetRecoveryState().failed_files.load(), c.failed);
        EXPECT_EQ(GetRecoveryState().done_files.load(), 1u);
    }
}

TEST_F(RecoveryWriterTest, RunsLandAtTheirOwnOffsetsAndFailedRunsLeaveGaps) {
    const std::string a = ReadRange(s_image, kRunA, 8192);
    const std::string b = ReadRange(s_image, kRunB, 5000);
    struct Case {
        std::vector<DataRun> runs;
        std::string expect;
        uint32_t failed;
    };
    // The lengths of the runs decide the output, not the record's size of 13192: with a bad
    // 512-byte run in the middle, the last run still lands at 8192 + 512 = 8704 and the file grows
    // to 13704 bytes, the gap reading as zeros. Negative or zero lengths take up no room. The
    // failed counter goes up by one for the file.
    const Case cases[] = {
        {{{kRunA, 8192, 2}, {kRunB, 5000, 2}}, a + b, 0},
        {{{kRunA, 8192, 2}, {-512, 512, 1}, {kRunB, 5000, 2}}, a + std::string(512, '\0') + b, 1},
        {{{kRunA, 8192, 2}, {kImageSize + kMiB, 512, 1}, {kRunB, 5000, 2}}, a + std::string(512, '\0') + b, 1},
        {{{kRunA, 8192, 2}, {kRunB, -5, 1}, {kRunB, 0, 0}}, a, 1},
        {{{kRunA, 8192, 2}, {kImageSize + kMiB, 512, 1}}, a, 1},  // a failed last run: a short file
    };
    int32_t index = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        std::string name = "runs" + std::to_string(index) + ".dat";
        Add(index, name, kRunA, 13192, 13312, c.runs);
        Writer().RecoverItem(index++, m_out, &m_sink);
        EXPECT_EQ(ReadAll(m_out + name), c.expect);
        EXPECT_EQ(GetRecoveryState().failed_files.load(), c.failed);
    }
}

TEST_F(RecoveryWriterTest, ContiguousExtentsOnBothSidesOfTheSingleReadLimit) {
    m_options.chunk_size = kMiB;
    struct Case {
        int64_t pos, size, alloc;
        size_t extent_posts;
        uint32_t failed;
        int64_t expect_len;
    };
    // With no runs the writer works from position, size and allocation. An allocation of exactly
    // kSmallExtentLimit still means one read, and one byte more switches to chunks, here 3 MiB / 1
    // MiB = 3 posts. In the last case the device ends at 72 MiB, so just 2 MiB, or two chunks, can
    // be read from 70 MiB, and the file counts as failed.
    const Case cases[] = {
        {kRunA, 8192, 8192, 1, 0, 8192},
        {kLargePos, 3 * kMiB, kSmallExtentLimit, 1, 0, 3 * kMiB},      // one read
        {kLargePos, 3 * kMiB, kSmallExtentLimit + 1, 3, 0, 3 * kMiB},  // chunked
        {kLargePos, 3 * kMiB, 4096, 3, 0, 3 * kMiB},                   // size above its allocation
        {kTailPos, int64_t(1) << 40, 4096, 2, 1, 2 * kMiB},            // absurd size: stops at the end
    };
    int32_t index = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        RecordingSink sink;
        std::string name = "c" + std::to_string(index) + ".bin";
        Add(index, name, c.pos, c.size, c.alloc);
        Writer().RecoverItem(index++, m_out, &sink);
        EXPECT_TRUE(SameAsImage(m_out + name, s_image, c.pos, c.expect_len));
        EXPECT_EQ(GetRecoveryState().failed_files.load(), c.failed);
        // Two posts frame the record; the rest are one per read extent or chunk.
        EXPECT_EQ(sink.Count(WM_RECOVERY_PROGRESS), 2 + c.extent_posts);
        EXPECT_EQ(sink.Count(WM_RECOVERY_DONE), 1u);
    }
}

TEST_F(RecoveryWriterTest, LargeExtentOfExactlyThreeChunks) {
    const int64_t size = 3 * int64_t(kChunkSize);
    // Guards the premise of the test: if the limit were raised above this size, the extent would
    // go through in one read and the chunk edges would no longer be exercised.
    ASSERT_GT(size, kSmallExtentLimit);
    Add(400, "big.iso", kLargePos, size, size);
    Writer().RecoverItem(400, m_out, &m_sink);
    EXPECT_TRUE(SameAsImage(m_out + "big.iso", s_image, kLargePos, size));
    EXPECT_EQ(GetRecoveryState().failed_files.load(), 0u);
    EXPECT_EQ(GetRecoveryState().done_bytes.load(), size);
    EXPECT_DOUBLE_EQ(GetRecoveryState().percent.load(), 100.0);
    EXPECT_EQ(m_sink.Count(WM_RECOVERY_PROGRESS), 2u + 3u);
}

// A file cut short by Stop would look whole by its name: it is removed and not counted done, in one
// extent and between the runs of a fragmented file; the file finished before the stop stays.
TEST_F(RecoveryWriterTest, StopRemovesTheUnfinishedFileOnly) {
    m_options.chunk_size = kMiB;
    struct Case {
        const char* what;
        std::vector<DataRun> runs;
    };
    const Case cases[] = {
        {"one extent", {}},
        {"between runs", {{kLargePos, 3 * kMiB, 0}, {kLargePos + 8 * kMiB, 3 * kMiB, 0}}},
    };
    int32_t index = 410;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GetRecoveryState().ResetRun();
        fs::remove_all(m_out);
        CFileItemData* done = Add(index++, "done.bin", kRunA, 8192, 8192);
        CFileItemData* big = Add(index++, "big.bin", kLargePos, 53 * kMiB, 53 * kMiB, c.runs);
        if (!c.runs.empty()) big->file_size = 6 * kMiB;
        // Records from the previous round are still in the store, so all ticks but the two of this
        // round are cleared; otherwise the older pair would be recovered as well.
        for (auto& [k, r] : m_scan.Store()) r->is_checked = r == done || r == big;
        // The limit lies past done.bin (8192 bytes) and 2 MiB into big.bin, before its first 3 MiB
        // are complete. The stop therefore comes after the first file is finished and well before
        // the second is, in both cases.
        StopAfterBytes sink(8192 + 2 * kMiB);
        Writer().RecoverCheckedItems(m_out, &sink);
        EXPECT_EQ(ReadAll(m_out + "done.bin"), ReadRange(s_image, kRunA, 8192));
        EXPECT_FALSE(fs::exists(m_out + "big.bin"));
        EXPECT_EQ(GetRecoveryState().done_files.load(), 1u);
        EXPECT_EQ(GetRecoveryState().failed_files.load(), 0u);
        EXPECT_NE(GetRecoveryState().LastInfo().find("big.bin was not finished"), std::string::npos);
        EXPECT_EQ(sink.Count(WM_RECOVERY_DONE), 1u);
    }
}

TEST_F(RecoveryWriterTest, KeepDirChoosesTheFolderAndExistingFilesAreNeverReplaced) {
    CFileItemData* r = Add(500, "x.txt", kRunA, 8192, 8192, {}, "X:\\Users\\a\\Docs\\");
    EXPECT_EQ(Writer().BuildItemOutputPath(m_out, r), m_out + "Users/a/Docs/x.txt");
    EXPECT_EQ(Writer().RecoverItemToFolder(m_out, r, true, nullptr), m_out + "Users/a/Docs/x.txt");
    m_options.keep_dir = false;
    EXPECT_EQ(Writer().BuildItemOutputPath(m_out, r), m_out + "x.txt");
    EXPECT_EQ(Writer().RecoverItemToFolder(m_out, r, true, nullptr), m_out + "x.txt");
    // x.txt exists from the call before and x(1).txt is planted here, so the numbering has to pass
    // over both and settle on x(2).txt.
    std::ofstream(m_out + "x(1).txt") << "original";
    EXPECT_EQ(Writer().RecoverItemToFolder(m_out, r, true, nullptr), m_out + "x(2).txt");
    EXPECT_EQ(ReadAll(m_out + "x(1).txt"), "original");
    EXPECT_EQ(ReadAll(m_out + "x.txt"), ReadRange(s_image, kRunA, 8192));
    EXPECT_EQ(ReadAll(m_out + "x(2).txt"), ReadRange(s_image, kRunA, 8192));
    // Unchecked records and directories are not written.
    EXPECT_EQ(Writer().RecoverItemToFolder(m_out, r, false, nullptr), "");
    r->is_dir = 1;
    EXPECT_EQ(Writer().RecoverItemToFolder(m_out, r, true, nullptr), "");
}

TEST_F(RecoveryWriterTest, HostileNamesAndPlantedLinksStayInsideTheOutputFolder) {
    const std::string elsewhere = m_root + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(m_out);
    ASSERT_EQ(symlink(elsewhere.c_str(), (m_out + "Users").c_str()), 0);
    // The target does not exist, so a check that follows links would find the name free, and
    // creating the file would then write through the link into elsewhere. The link itself has to
    // count as an existing name.
    ASSERT_EQ(symlink((elsewhere + "/victim").c_str(), (m_out + "victim").c_str()), 0);
    struct Case {
        std::string name, path;
    };
    const Case cases[] = {
        {"..", "X:\\"},
        {"../../etc/passwd", "X:\\..\\..\\"},
        {"a/b", "X:\\d\\..\\..\\"},
        {std::string("ctl\x01\n.txt"), "X:\\s\x01ub\\"},
        {std::string(300, 'L') + ".txt", "X:\\" + std::string(300, 'D') + "\\"},
        {"planted.txt", "X:\\Users\\"},  // the folder is a link: falls back to the flat place
        {"victim", "X:\\"},              // the name is a link: a numbered new file instead
    };
    int32_t index = 600;
    for (const Case& c : cases) Add(index++, c.name, kRunA, 100, 512, {}, c.path);
    Writer().RecoverCheckedItems(m_out, &m_sink);

    EXPECT_EQ(GetRecoveryState().done_files.load(), std::size(cases));
    EXPECT_EQ(GetRecoveryState().failed_files.load(), 0u);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    size_t files = 0;
    // Walks the whole test root and not just the output folder, so a file that escaped one level
    // up would be found. The log lives there too and is skipped. A total equal to the number of
    // cases also shows that no record overwrote another.
    for (const auto& e : fs::recursive_directory_iterator(m_root)) {
        if (!e.is_regular_file() || e.path() == m_log) continue;
        ++files;
        EXPECT_EQ(e.path().string().rfind(m_out, 0), 0u) << e.path();
        EXPECT_EQ(fs::file_size(e.path()), 100u) << e.path();
    }
    EXPECT_EQ(files, std::size(cases));
    EXPECT_TRUE(fs::is_regular_file(m_out + "planted.txt"));
    EXPECT_TRUE(fs::is_regular_file(m_out + "victim(1)"));
    // The first attempt, through the linked folder, is logged as a failure although the file
    // counts as recovered, because the flat place took it.
    EXPECT_NE(Log().find("create file failed, fileName=" + m_out + "Users/planted.txt _err="), std::string::npos);
}

TEST_F(RecoveryWriterTest, UncreatableOutputCountsFailedAndTheRunGoesOn) {
    // A regular file where a folder is needed makes creation fail below it. Unlike missing
    // permissions, this holds for root as well.
    const std::string blocker = m_root + "/not-a-folder";
    std::ofstream(blocker) << "x";
    Add(700, "one.txt", kRunA, 100, 512);
    Add(701, "two.txt", kRunA, 100, 512);
    Writer().RecoverCheckedItems(blocker, &m_sink);
    EXPECT_EQ(GetRecoveryState().failed_files.load(), 2u);
    EXPECT_EQ(GetRecoveryState().done_files.load(), 2u);
    EXPECT_EQ(m_sink.Count(WM_RECOVERY_DONE), 1u);
    std::string log = Log();
    EXPECT_NE(log.find("create file failed, fileName=" + blocker + "/one.txt _err="), std::string::npos);
    EXPECT_NE(log.find(", try create file, filename=" + blocker + "/one.txt"), std::string::npos);
}

TEST_F(RecoveryWriterTest, WriteFailureSetsLastInfoAndKeepsWhatWasWritten) {
    Add(710, "grow.bin", kRunA, 8192, 8192);
    // A file size limit makes the write fail part-way, as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process; once it is ignored, the write returns EFBIG instead.
    // With a limit of 4096 the first half of the 8192 bytes gets written and the rest fails. Only
    // the soft limit is lowered, so it can be raised again, and both settings are restored before
    // the assertions run.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Writer().RecoverItem(710, m_out, &m_sink);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(GetRecoveryState().failed_files.load(), 1u);
    EXPECT_EQ(GetRecoveryState().done_files.load(), 1u);
    EXPECT_EQ(GetRecoveryState().LastInfo().rfind(
                  "ReadDiskBytes more FileSystem min file failed, fileName=grow.bin _err=" + std::to_string(EFBIG), 0),
              0u);
    // Unlike a file cut short by Stop, one cut short by a write error stays on disk with the part
    // that was written.
    EXPECT_EQ(ReadAll(m_out + "grow.bin"), ReadRange(s_image, kRunA, 4096));
}

TEST_F(RecoveryWriterTest, ElsewhereItemsFailVisiblyAndARecycleTargetRestoresOnlyBinEntries) {
    CFileItemData* recycled = Add(800, "r.txt", 0, 10, 10);
    recycled->parent_index = RECYCLE_ROOT_INDEX;
    CFileItemData* backup = Add(801, "b.txt", 0, 10, 10);
    backup->is_backup_item = 1;
    Writer().RecoverCheckedItems(m_out, &m_sink);
    EXPECT_EQ(GetRecoveryState().failed_files.load(), 2u);
    // Neither item exists: no trash entry and no backup file lies behind them.
    EXPECT_NE(Log().find("recycle bin entry not found, fileName=r.txt"), std::string::npos);
    EXPECT_NE(Log().find("backup copy failed"), std::string::npos);

    // After a scan of the bin alone the ticked bin entries are restored (this one is missing, and says
    // so) and nothing else is tried: a run that did nothing must not look like one that succeeded.
    RecordingSink sink;
    m_scan.SetPathTarget(CScanMan::kRecycleTarget);
    // Remembers where the log ends now, so the searches below see only what the second run adds.
    // The backup record is still ticked, yet it must neither be tried nor counted.
    const size_t logged = Log().size();
    Writer().RecoverCheckedItems(m_out, &sink);
    EXPECT_EQ(GetRecoveryState().failed_files.load(), 1u);
    EXPECT_NE(Log().find("recycle bin entry not found, fileName=r.txt", logged), std::string::npos);
    EXPECT_EQ(Log().find("backup copy failed", logged), std::string::npos);
    ASSERT_FALSE(sink.Messages().empty());
    EXPECT_EQ(sink.Messages().back().id, WM_RECOVERY_DONE);
    EXPECT_EQ(sink.Count(WM_RECOVERY_DONE), 1u);
}

TEST_F(RecoveryWriterTest, ReadersReturnTheRecordBytes) {
    CFileItemData* res = AddResident(900, "res.txt", kMftPos, 400, 624);
    CFileItemData* runs = Add(901, "runs.dat", kRunA, 13192, 13312, {{kRunA, 8192, 2}, {kRunB, 5000, 2}});
    Add(902, "tiny.txt", kRunB, 100, 512);
    CFileItemData* huge = Add(903, "huge.bin", 0, int64_t(1) << 40, int64_t(1) << 40);

    // Left uninitialised on purpose of the check below: the value fills 624 bytes, and the other
    // 76 must come back as zeros written by the reader.
    uint8_t head[700];
    Writer().ReadItemHeadInto(res, head, sizeof head);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), sizeof head), Resident(400, 624) + std::string(76, '\0'));
    Writer().ReadItemHeadInto(runs, head, 64);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 64), ReadRange(s_image, kRunA, 64));

    // The buffer has the size of the allocation, not of the file: 4096 bytes here, of which 624
    // are data and 3472 zeros.
    std::vector<uint8_t> data = Writer().ReadItemData(res);
    ASSERT_EQ(data.size(), 4096u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 624), Resident(400, 624));
    EXPECT_EQ(std::count(data.begin() + 624, data.end(), 0), 4096 - 624);

    data = Writer().ReadItemData(runs);
    ASSERT_EQ(data.size(), 13312u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 13192),
              ReadRange(s_image, kRunA, 8192) + ReadRange(s_image, kRunB, 5000));
    EXPECT_EQ(std::count(data.begin() + 13192, data.end(), 0), 13312 - 13192);
    // What a thumbnail or preview cannot read is no failed recovery.
    CFileItemData* broken = Add(904, "broken.dat", kRunA, 8192, 8192, {{-512, 4096, 2}, {kRunA, -1, 2}});
    GetRecoveryState().failed_files = 0;
    EXPECT_EQ(Writer().ReadItemData(broken).size(), 8192u);
    EXPECT_EQ(GetRecoveryState().failed_files.load(), 0u);
    // A claimed size of 1 TiB has to give an empty result, not an attempt to allocate that much.
    EXPECT_TRUE(Writer().ReadItemData(huge).empty());
    EXPECT_TRUE(Writer().ReadItemData(nullptr).empty());

    std::vector<uint8_t> h = Writer().ReadItemHead(902);
    ASSERT_EQ(h.size(), 512u);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 100), ReadRange(s_image, kRunB, 100));
    EXPECT_EQ(std::count(h.begin() + 100, h.end(), 0), 412);
    EXPECT_TRUE(Writer().ReadItemHead(12345).empty());
}

TEST_F(RecoveryWriterTest, PreviewLoadPostsAnOwnedBuffer) {
    Add(950, "runs.dat", kRunA, 13192, 13312, {{kRunA, 8192, 2}, {kRunB, 5000, 2}});
    Writer().LoadPreviewData(950, &m_sink);
    ASSERT_EQ(m_sink.Count(WM_RECOVERY_DONE), 1u);
    Message m = m_sink.Messages().back();
    // The message carries the buffer as a number in wparam and its size in lparam.
    // TakePreviewBuffer turns the number back into an owner, so whoever receives the message has
    // to call it.
    auto buffer = TakePreviewBuffer(m.wparam);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(intptr_t(buffer->size()), m.lparam);
    EXPECT_EQ(std::string(buffer->begin(), buffer->begin() + 8192), ReadRange(s_image, kRunA, 8192));

    // An unknown record, and no device: done with nothing (the preview waits for the answer).
    RecordingSink none;
    Writer().LoadPreviewData(12345, &none);
    // The same record loaded a moment ago, so the closed device is what makes this load come back
    // empty.
    m_scan.CloseScanDevice();
    Writer().LoadPreviewData(950, &none);
    ASSERT_EQ(none.Messages().size(), 2u);
    for (const Message& done : none.Messages()) {
        EXPECT_EQ(done.id, WM_RECOVERY_DONE);
        EXPECT_EQ(done.wparam, 0);
        EXPECT_EQ(done.lparam, 0);
    }
}

}  // namespace
}  // namespace kestrel
