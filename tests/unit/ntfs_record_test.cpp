// NTFS record decoding on hand-made records: fix-up, names, run lists, data location, "$I" paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ntfs_record_builder.h"
#include "records/scan_state.h"
#include "scan/ntfs/fs_ntfs.h"
#include "scan/ntfs/ntfs_record.h"

namespace kestrel {
namespace {

using ntfs_test::Bytes;
using ntfs_test::FileNameAttr;
using ntfs_test::RecordBuilder;

// The view borrows the array, so the record must stay in a named variable while the view is used.
ByteView View(const std::array<uint8_t, 1024>& a) { return ByteView(a.data(), a.size()); }

// store comes before ntfs because ntfs is given its address: members are built in order of
// declaration and destroyed in reverse. The scan mode is global state and outlives the fixture.
class NtfsRecordTest : public ::testing::Test {
protected:
    void SetUp() override { GetScanState().scan_mode = 2; }  // no unknown directory: the store stays empty
    FileItemMap store;
    FsNtfs ntfs{&store, nullptr};
};

TEST(NtfsFixup, RestoresSectorEndsAndReportsTornWrites) {
    std::array<uint8_t, 1024> rec{};
    PutLe16(&rec[48], 0x0007);
    rec[50] = 0xAB;
    rec[51] = 0xCD;
    rec[52] = 0xEF;
    rec[53] = 0x01;
    PutLe16(&rec[510], 0x0007);
    PutLe16(&rec[1022], 0x0007);
    // Copied before the fix-up, which changes its argument in place; only the second sector's end
    // then disagrees with the number 7.
    auto torn = rec;
    torn[1022] = 0x09;

    EXPECT_TRUE(ntfs::ApplyFixup(rec));
    EXPECT_EQ(rec[510], 0xAB);
    EXPECT_EQ(rec[511], 0xCD);
    EXPECT_EQ(rec[1022], 0xEF);
    EXPECT_EQ(rec[1023], 0x01);

    EXPECT_FALSE(ntfs::ApplyFixup(torn));
    EXPECT_EQ(torn[1022], 0xEF);  // applied all the same

    // 600 bytes hold the first sector end but not the second; the buffer must be refused without
    // touching byte 510.
    std::vector<uint8_t> small(600, 0x55);
    EXPECT_FALSE(ntfs::ApplyFixup(small));
    EXPECT_EQ(small[510], 0x55);
}

TEST_F(NtfsRecordTest, FileNameSpaceOrderDecidesTheName) {
    const uint64_t dos_time = ntfs_test::kSampleFileTime;
    // One day apart, so the creation time shows which of the two attributes was used, not just
    // which name.
    const uint64_t win_time = dos_time + 86400ULL * 10000000ULL;
    struct Case {
        uint8_t first_space;
        const char* first;
        uint8_t second_space;
        const char* second;
        const char* want;
        uint64_t want_time;
    };
    const Case cases[] = {
        {2, "LONGNA~1.TXT", 1, "long name.txt", "long name.txt", win_time},  // DOS, then Win32
        {1, "long name.txt", 2, "LONGNA~1.TXT", "long name.txt", win_time},  // Win32, then DOS
        {3, "short.txt", 1, "other.txt", "short.txt", win_time},             // Win32+DOS stops the search
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        FileNameAttr a{.name = c.first, .name_space = c.first_space};
        // The attribute expected to win gets win_time in all three cases: b when a is the DOS
        // name, otherwise a.
        FileNameAttr b{.name = c.second, .name_space = c.second_space};
        (c.first_space == 2 ? a : b).created = dos_time;
        (c.first_space == 2 ? b : a).created = win_time;
        auto rec = RecordBuilder(40).StandardInfo().FileName(a).FileName(b).Build();
        auto r = ntfs.ParseFileRecord(View(rec), 0, 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->file_name, c.want);
        // Both sides are formatted in the same time zone, so the check holds wherever the test
        // runs.
        EXPECT_EQ(r->create_time.str(), ntfs::FormatFileTime(c.want_time));
    }
}

TEST_F(NtfsRecordTest, FileNameFieldsAndFlags) {
    // The flags combine hidden (2), system (4) and the directory bit 0x10000000. The builder never
    // sets the directory bit in the record header, so is_dir cannot come from there.
    FileNameAttr f{.name = "资料 文件夹", .parent = 77, .flags = 0x10000006, .allocated = 0, .real = 0};
    auto rec = RecordBuilder(41, false).StandardInfo().FileName(f).Build();
    auto r = ntfs.ParseFileRecord(View(rec), 0, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->file_name, "资料 文件夹");
    // The reference was written with sequence number 1 from bit 48 up; 77 shows that part is left
    // out.
    EXPECT_EQ(r->parent_index, 77);
    EXPECT_EQ(r->index_, 41);
    EXPECT_EQ(r->is_dir, 1);
    EXPECT_EQ(r->is_sys_hide, 1);
    EXPECT_EQ(r->is_delete, 1);
    EXPECT_EQ(r->attrib, 0x10000006u);
}

TEST_F(NtfsRecordTest, NameLengthBeyondRecordIsRefused) {
    RecordBuilder b(42);
    // The padding ends at 926, so the value starts at 950 and the name at 1016, leaving exactly 8
    // bytes for "abcd". Rounding makes the attribute state 104 bytes, up to 1030, which is past
    // the record.
    b.StandardInfo().PadTo(1024 - 0x18 - 66 - 8);
    b.FileName({.name = "abcd"});  // cut off by the record end
    auto rec = b.Build();
    // Last() is the $FILE_NAME attribute, as it was added last. Its length byte lies at 1014,
    // clear of the protected sector end, so it can be changed after Build().
    rec[b.Last() + 0x18 + 64] = 200;  // 400 bytes of name: far past the record
    EXPECT_FALSE(ntfs.ParseFileRecord(View(rec), 0, 0));
}

// The entries of `want` are byte offset, byte length and cluster count. Length may be smaller than
// the clusters hold, when the real size cuts the run.
struct RunCase {
    const char* what;
    Bytes runs;
    int64_t real_size;
    std::vector<DataRun> want;
};

TEST(NtfsDecodeRuns, Cases) {
    constexpr int64_t C = 4096;
    // A run starts with a byte whose low half counts the length bytes and whose high half counts
    // the offset bytes; the offset is relative to the previous run. So 11 01 F0 twice gives
    // cluster 240, read as unsigned, then 240 - 16 = 224. A bad run ends the list but keeps the
    // runs before it: 2 - 16 falls before the volume, so only the run at cluster 2 remains. In the
    // overlap case clusters 16 to 19 are followed by a run at 18.
    const RunCase cases[] = {
        {"first offset F0 is positive, later F0 moves back",
         {0x11, 0x01, 0xF0, 0x11, 0x01, 0xF0, 0x00},
         2 * C,
         {{0xF0 * C, C, 1}, {(0xF0 - 0x10) * C, C, 1}}},
        {"last run cut to the real size",
         {0x11, 0x01, 0x10, 0x11, 0x01, 0x05, 0x00},
         5000,
         {{16 * C, 4096, 1}, {21 * C, 904, 1}}},
        {"sparse run ends the list",
         {0x11, 0x02, 0x10, 0x01, 0x03, 0x11, 0x01, 0x20, 0x00},
         10 * C,
         {{16 * C, 2 * C, 2}}},
        {"list without end marker: last run ends at the buffer", {0x11, 0x02, 0x10}, 5000, {{16 * C, 5000, 2}}},
        {"truncated offset field", {0x31, 0x05, 0x10, 0x00}, 5000, {}},
        {"length field of 5 bytes", {0x15, 1, 0, 0, 0, 0, 0x10}, 5000, {}},
        {"offset field of 5 bytes", {0x51, 1, 0, 0, 0, 0, 0x10}, 5000, {}},
        {"run before the volume start", {0x11, 0x01, 0x02, 0x11, 0x01, 0xF0, 0x00}, 2 * C, {{2 * C, C, 1}}},
        {"real size beyond the clusters", {0x11, 0x01, 0x10, 0x00}, 1 << 20, {{16 * C, C, 1}}},
        {"real size negative", {0x11, 0x01, 0x10, 0x00}, -5, {{16 * C, 0, 1}}},
        {"cluster count beyond 32 bits signed", {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00}, 5000, {}},
        {"one extent repeated ends the list where it comes again",
         {0x11, 0x04, 0x10, 0x11, 0x04, 0x00, 0x11, 0x04, 0x00, 0x00},
         12 * C,
         {{16 * C, 4 * C, 4}}},
        {"a run overlapping an earlier one ends the list",
         {0x11, 0x04, 0x10, 0x11, 0x04, 0x02, 0x00},
         8 * C,
         {{16 * C, 4 * C, 4}}},
        {"runs past the real size hold none of the file",
         {0x11, 0x02, 0x10, 0x11, 0x02, 0x10, 0x11, 0x02, 0x10, 0x00},
         3 * C,
         {{16 * C, 2 * C, 2}, {32 * C, C, 2}}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        // An exact-size heap copy: any read past it trips the address sanitizer.
        std::vector<uint8_t> exact(c.runs);
        EXPECT_EQ(ntfs::DecodeRuns(ByteView(exact.data(), exact.size()), c.real_size, C), c.want);
    }
}

TEST(NtfsDecodeRuns, OverflowAndZeroClusterSizeStop) {
    // 0xFFFFFF clusters of 2^45 bytes come to nearly 2^69 bytes, so the length overflows 64 bits
    // although the offset, 16 clusters or 2^49, fits.
    Bytes runs = {0x33, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0x00, 0x00};
    EXPECT_TRUE(ntfs::DecodeRuns(ByteView(runs.data(), runs.size()), 1, uint64_t(1) << 45).empty());
    // Each jump moves 2^62 - 2^31 bytes: the third jump would pass 2^63.
    Bytes far = {0x11, 0x01, 0x01, 0x00};
    // Inserting before the last byte keeps the end marker in place. The offsets are 2^31, 2^62 and
    // 2^63 - 2^31; the next one no longer fits, which leaves three runs.
    for (int i = 0; i < 3; ++i) far.insert(far.end() - 1, {0x41, 0x01, 0xFF, 0xFF, 0xFF, 0x7F});
    EXPECT_EQ(ntfs::DecodeRuns(ByteView(far.data(), far.size()), INT64_MAX, uint64_t(1) << 31).size(), 3u);
    // A cluster size of zero, as an unusable boot sector gives, must yield no runs.
    EXPECT_TRUE(ntfs::DecodeRuns(ByteView(runs.data(), runs.size()), 1, 0).empty());
}

TEST_F(NtfsRecordTest, ResidentDataLocation) {
    Bytes content(300);
    // The pattern repeats only after 256 bytes, so content read from a slightly wrong offset would
    // not match.
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7);
    RecordBuilder b(43);
    // The earlier attributes already end at 56 + 96 + 104 = 0x100, so PadTo adds nothing here; the
    // assertion below guards that position.
    b.StandardInfo().FileName({.name = "t.txt"}).PadTo(0x100).Resident(0x80, content);
    ASSERT_EQ(b.Last(), 0x100u);
    auto rec = b.Build();
    auto r = ntfs.ParseFileRecord(View(rec), 0x10000, 0);
    ASSERT_TRUE(r);
    // Record position 0x10000 plus attribute 0x100 plus value offset 0x18.
    EXPECT_EQ(r->file_pos, 0x10118);
    EXPECT_EQ(r->mft_pos, 0x10000);
    EXPECT_EQ(r->file_size, 300);
    // No boot sector was set, so this rests on the default cluster size of 4096: 300 bytes take
    // one cluster.
    EXPECT_EQ(r->file_alloc_ize, 4096);
    EXPECT_EQ(r->is_esident, 1);
    EXPECT_TRUE(r->data_runs.empty());
    // The content spans bytes 280 to 579 and so crosses the protected sector end at 510. The
    // record is passed as it lies on disk, so the match also shows that the two replaced bytes are
    // restored.
    EXPECT_EQ(FsNtfs::ResidentData(View(rec), *r), content);
}

TEST_F(NtfsRecordTest, ResidentValueOutsideTheRecord) {
    struct Case {
        const char* what;
        uint32_t value_length;
        uint16_t value_offset;
        int64_t want_size;
        uint8_t want_resident;
    };
    const Case cases[] = {
        {"length past the record end is cut", 5000, 0x18, 1024 - 0x118, 1},
        {"offset past the record gives no location", 10, 0xFFF0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordBuilder b(44);
        b.StandardInfo().FileName({.name = "x.bin"}).PadTo(0x100).Resident(0x80, Bytes(16, 1));
        auto rec = b.Build();
        // Only the value's length and offset are changed, at 272 and 276, away from the sector
        // ends, so the fix-up still succeeds. The first case keeps 1024 - 280 = 744 bytes; the
        // second still gives a named record, but with size 0 and not marked resident.
        PutLe32(&rec[0x100 + 16], c.value_length);
        PutLe16(&rec[0x100 + 20], c.value_offset);
        auto r = ntfs.ParseFileRecord(View(rec), 0, 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->file_size, c.want_size);
        EXPECT_EQ(r->is_esident, c.want_resident);
    }
}

TEST_F(NtfsRecordTest, NonResidentDataAddsTheStartSector) {
    Bytes runs = {0x21, 0x02, 0x00, 0x01, 0x11, 0x01, 0x10, 0x00};  // 2 clusters at 256, 1 at 272
    auto rec =
        RecordBuilder(45).StandardInfo().FileName({.name = "big.bin"}).NonResident(0x80, runs, 3 * 4096, 10000).Build();
    // The partition starts at sector 2048, which shifts the runs but not mft_pos: the record
    // position is passed in and kept as it is.
    auto r = ntfs.ParseFileRecord(View(rec), 0x4000, 2048);
    ASSERT_TRUE(r);
    const int64_t base = 2048 * 512;
    // The last run covers one cluster but holds only the remaining 1808 bytes, so its length is
    // less than its cluster size.
    std::vector<DataRun> want = {{base + 256 * 4096, 8192, 2}, {base + 272 * 4096, 10000 - 8192, 1}};
    EXPECT_EQ(r->data_runs, want);
    EXPECT_EQ(r->file_pos, want[0].offset);
    EXPECT_EQ(r->file_size, 10000);
    EXPECT_EQ(r->file_alloc_ize, 3 * 4096);
    EXPECT_EQ(r->is_esident, 0);
    EXPECT_EQ(r->mft_pos, 0x4000);
}

// A run that reaches past the volume's end ends the file's list there: a file never holds more
// than its volume (the volume here: 100 clusters of 4 KiB, backup boot sector included).
TEST_F(NtfsRecordTest, RunsPastTheVolumeEndTheList) {
    // The sector count in the boot sector leaves out the backup sector: 799 + 1 = 800 sectors, or
    // 100 clusters of 8. The other tests of this fixture set no boot sector.
    auto boot = kestrel::ntfs_test::BootSector(512, 8, 100 * 8 - 1, 4);
    ntfs.SetBootSector(ByteView(boot.data(), boot.size()));
    Bytes runs = {0x11, 0x02, 0x10, 0x11, 0x08, 0x50, 0x00};  // 2 clusters at 16, then 8 at 96 (past 100)
    // The second run would cover clusters 96 to 103 and is dropped whole, not shortened to the
    // four that exist. The file size must follow, from 40960 down to the 8192 bytes the first run
    // holds.
    auto rec = RecordBuilder(47).FileName({.name = "x.bin"}).NonResident(0x80, runs, 10 * 4096, 10 * 4096).Build();
    auto r = ntfs.ParseFileRecord(View(rec), 0x4000, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data_runs, (std::vector<DataRun>{{16 * 4096, 2 * 4096, 2}}));
    EXPECT_EQ(r->file_size, 2 * 4096);
    // Wholly past the end: no data location at all.
    Bytes far = {0x11, 0x02, 0x70, 0x00};  // 2 clusters at 112
    auto rec2 = RecordBuilder(48).FileName({.name = "y.bin"}).NonResident(0x80, far, 2 * 4096, 2 * 4096).Build();
    auto r2 = ntfs.ParseFileRecord(View(rec2), 0x4000, 0);
    ASSERT_TRUE(r2);
    EXPECT_TRUE(r2->data_runs.empty());
    EXPECT_EQ(r2->file_size, 0);
}

TEST_F(NtfsRecordTest, NonResidentSizeIsCutToTheAllocation) {
    Bytes runs = {0x11, 0x01, 0x10, 0x00};
    // The attribute claims 9999 bytes of data in 4096 allocated bytes; the smaller figure is the
    // one that counts.
    auto rec = RecordBuilder(46).FileName({.name = "a"}).NonResident(0x80, runs, 4096, 9999).Build();
    auto r = ntfs.ParseFileRecord(View(rec), 0, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->file_size, 4096);
}

TEST_F(NtfsRecordTest, RecordsThatGiveNothing) {
    auto good = RecordBuilder(47).StandardInfo().FileName({.name = "a.txt"}).Build();
    // The copies differ from a good record in one point: signature, or a first attribute offset
    // equal to the record size. The third record has attributes but no name.
    auto not_file = good;
    std::memcpy(not_file.data(), "BAAD", 4);
    auto far_first = good;
    PutLe16(&far_first[20], 1024);
    auto only_info = RecordBuilder(48).StandardInfo().Build();
    for (const auto* rec : {&not_file, &far_first, &only_info}) EXPECT_FALSE(ntfs.ParseFileRecord(View(*rec), 0, 0));
    EXPECT_FALSE(ntfs.ParseFileRecord(ByteView(good.data(), 1000), 0, 0));  // short buffer
    // The unchanged record must still decode, or the refusals above would prove nothing.
    EXPECT_TRUE(ntfs.ParseFileRecord(View(good), 0, 0));
}

TEST_F(NtfsRecordTest, ParseFileRecordLeavesTheBytesAlone) {
    auto rec = RecordBuilder(49).StandardInfo().FileName({.name = "a.txt"}).Build();
    auto before = rec;
    ntfs.ParseFileRecord(View(rec), 0, 0);
    // The fix-up has to work on a copy. Done in place, it would turn the update sequence number 1
    // at bytes 510 and 1022 back into zero, and this comparison would fail.
    EXPECT_EQ(rec, before);
}

TEST(NtfsRecycleInfo, FormerPath) {
    struct Case {
        const char* what;
        Bytes data;
        std::string want;
    };
    // Has an ordinary backslash at unit 35, where the next path has its control character, so it
    // shows that a normal character there is kept.
    Bytes v1_stray = ntfs_test::RecycleInfo(1, "C:\\Users\\someone\\Documents\\projects\\X\\report.doc");
    // A control character at unit 35 is dropped from version-1 paths.
    Bytes v1_with_ctl =
        ntfs_test::RecycleInfo(1, std::string("C:\\Users\\someone\\Documents\\projects") + '\x05' + "\\report.doc");
    Bytes unknown = ntfs_test::RecycleInfo(2, "C:\\a.txt");
    unknown[0] = 3;
    Bytes unterminated = ntfs_test::RecycleInfo(2, "C:\\abc.txt");
    // Removes the two-byte terminator while the header still counts 11 units for a 10-unit path,
    // so reading has to stop at the end of the buffer.
    unterminated.resize(unterminated.size() - 2);
    const Case cases[] = {
        {"version 2", ntfs_test::RecycleInfo(2, "C:\\Users\\u\\Desktop\\a.txt"), "C:\\Users\\u\\Desktop\\a.txt"},
        {"version 1", ntfs_test::RecycleInfo(1, "D:\\文档\\b.docx"), "D:\\文档\\b.docx"},
        {"version 1 long path", v1_stray, "C:\\Users\\someone\\Documents\\projects\\X\\report.doc"},
        {"version 1 stray control", v1_with_ctl, "C:\\Users\\someone\\Documents\\projects\\report.doc"},
        {"unknown version", unknown, ""},
        {"no terminator", unterminated, "C:\\abc.txt"},
        {"empty", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ntfs::ReadRecycleInfoPath(ByteView(c.data.data(), c.data.size())), c.want);
    }
}

TEST(NtfsFileTime, LocalTimeText) {
    const char* old_tz = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the text getenv returned. Afterwards old_tz
    // only tells whether the variable was set at all.
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed variable before times are formatted.
    tzset();
    // The checks are EXPECT, not ASSERT, so a failure does not return early and leave the process
    // in UTC for later tests.
    EXPECT_EQ(ntfs::FormatFileTime(ntfs_test::kSampleFileTime), "2020-01-02 03:04:05");
    EXPECT_EQ(ntfs::FormatFileTime(0), "");
    // Zero and values beyond INT64_MAX give no text, while INT64_MAX itself still does. A single
    // tick of 100 ns is a real time, cut to the whole second.
    EXPECT_EQ(ntfs::FormatFileTime(~0ULL), "");
    EXPECT_FALSE(ntfs::FormatFileTime(0x7FFFFFFFFFFFFFFFULL).empty());
    EXPECT_EQ(ntfs::FormatFileTime(1), "1601-01-01 00:00:00");
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(NtfsGeometry, ClusterSizeFromTheBootSector) {
    struct Case {
        uint16_t bps;
        uint8_t spc;
        uint64_t want_cluster;
    };
    // Values above 0x80 are negative powers of two: 0xF4 is -12, so 2^12 sectors of 512 bytes make
    // 2 MiB. 0x81 would mean 2^127 sectors and gives 0, as do zero sizes.
    const Case cases[] = {{512, 8, 4096}, {4096, 1, 4096}, {512, 0xF4, 2u << 20},
                          {512, 0, 0},    {0, 8, 0},       {512, 0x81, 0}};
    for (const Case& c : cases) {
        auto boot = ntfs_test::BootSector(c.bps, c.spc, 1000, 4);
        // Cast to int because a uint8_t would be printed as a character.
        EXPECT_EQ(ntfs::ReadGeometry(ByteView(boot.data(), boot.size())).cluster_size, c.want_cluster) << int(c.spc);
    }
}

TEST(NtfsMftRuns, ReadsTheTableDataRunList) {
    Bytes runs = {0x11, 0x04, 0x04, 0x00};
    auto rec = RecordBuilder(0).StandardInfo().FileName({.name = "$MFT"}).NonResident(0x80, runs, 16384, 16384).Build();
    // Unlike the ParseFileRecord tests, this one restores the sector ends itself before the record
    // is read.
    ntfs::ApplyFixup(rec);
    auto got = ntfs::ReadMftDataRuns(View(rec));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header.real_size, 16384);
    // The returned bytes may go on into the attribute's padding: 4 run bytes sit in an attribute
    // of 72 bytes, 8 of them after the header. Hence only the beginning is compared.
    ASSERT_GE(got->runs.size(), runs.size());
    EXPECT_TRUE(std::equal(runs.begin(), runs.end(), got->runs.begin()));

    auto no_data = RecordBuilder(0).StandardInfo().FileName({.name = "$MFT"}).Build();
    ntfs::ApplyFixup(no_data);
    // A table record without $DATA must give no result instead of an empty run list.
    EXPECT_FALSE(ntfs::ReadMftDataRuns(View(no_data)));
}

}  // namespace
}  // namespace kestrel
