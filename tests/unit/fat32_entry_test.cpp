// FAT32 decoders on hand-made bytes: geometry, dates and times, entry names (long, short, deleted,
// mismatched), directory-start and directory-cluster tests, chains and their runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/format_utils.h"
#include "fat32_volume_builder.h"
#include "scan/fat/fat_entry.h"
#include "scan/fat/fat_table.h"

namespace kestrel::fat32 {
namespace {

using namespace fat32_test;

// Builds small byte buffers in memory, hands them to the FAT decoders and compares what comes back
// with values worked out by hand. The tests follow the order in which a volume is read: boot
// sector to Geometry, raw table to entries, directory entry to name, directory cluster to verdict,
// chain to byte runs. Cases sit in tables whose text label is printed on failure, and no test
// depends on another. View only points into the buffer it is given, so that buffer must outlive
// the call that reads it.
ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }

TEST(Fat32Geometry, DerivesTheLayoutAndRefusesWhatIsNotFat32) {
    MiniVolume v;
    std::optional<Geometry> g = ReadGeometry(ByteView(v.bytes.data(), 512));
    // ASSERT stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(g);
    EXPECT_EQ(g->cluster_size, 512u);
    EXPECT_EQ(g->first_data_sector, 96u);
    // 4096 sectors less 32 reserved and two tables of 32 leave 4000 one-sector clusters, numbered
    // 2 to 4001.
    EXPECT_EQ(g->cluster_count, 4000u);
    EXPECT_EQ(g->root_cluster, 2u);
    EXPECT_TRUE(HasBootSignature(ByteView(v.bytes.data(), 512)));

    // One damaged boot sector field per row: where it lies, what to store, and how many
    // little-endian bytes it takes.
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        int width;
    } broken[] = {
        {"4096-byte sectors", 11, 4096, 2},
        {"no sectors per cluster", 13, 0, 1},
        {"3 sectors per cluster", 13, 3, 1},
        {"no table", 16, 0, 1},
        {"table beyond the volume", 36, 0x7FFFFFFF, 4},
        {"no sectors", 32, 0, 4},
    };
    for (const Case& c : broken) {
        // A fresh volume for each row, so a refusal can come only from the one field that row
        // damages.
        MiniVolume w;
        if (c.width == 1) w.bytes[c.offset] = uint8_t(c.value);
        if (c.width == 2) PutLe16(&w.bytes[c.offset], uint16_t(c.value));
        if (c.width == 4) PutLe32(&w.bytes[c.offset], c.value);
        EXPECT_FALSE(ReadGeometry(ByteView(w.bytes.data(), 512))) << c.what;
    }
    PutLe32(&v.bytes[44], 0x0FFFFFF0);  // a root cluster outside the volume falls back to 2
    EXPECT_EQ(ReadGeometry(ByteView(v.bytes.data(), 512))->root_cluster, 2u);
    // 9 lies within clusters 2 to 4001, so it is kept as read.
    PutLe32(&v.bytes[44], 9);
    EXPECT_EQ(ReadGeometry(ByteView(v.bytes.data(), 512))->root_cluster, 9u);
    // The file system text fills bytes 82 to 89, so 89 bytes cut off its last character.
    EXPECT_FALSE(ReadGeometry(ByteView(v.bytes.data(), 89)));
}

// The count of data clusters tells FAT12 from FAT16; a block in the FAT32 form stays FAT32 at any
// count. The fixed root of FAT12/16 lies between the tables and the data area.
TEST(Fat32Geometry, ClusterCountTellsTheTypes) {
    // Each total is 1 reserved sector, two tables, 32 root sectors and the data clusters. The
    // first row gives 1 + 24 + 32 + 4084 = 4141 sectors. The rows sit on both sides of the FAT12
    // limit and at the top of FAT16, so an off-by-one in either direction shows.
    struct Case {
        const char* what;
        uint32_t total_sectors;
        uint8_t per_cluster;
        uint16_t table16;  // 0: the FAT32 form
        uint16_t root_entries;
        FatType type;
        uint32_t clusters;
    } cases[] = {
        {"4,084 clusters", 1 + 2 * 12 + 32 + 4084, 1, 12, 512, FatType::kFat12, 4084},
        {"4,085 clusters", 1 + 2 * 17 + 32 + 4085, 1, 17, 512, FatType::kFat16, 4085},
        {"65,524 clusters", 1 + 2 * 256 + 32 + 65524 * 2, 2, 256, 512, FatType::kFat16, 65524},
        {"FAT32 form, few clusters", 4096, 1, 0, 0, FatType::kFat32, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MiniVolume v;
        uint8_t* b = v.bytes.data();
        b[13] = c.per_cluster;
        // Rewrites the FAT32 boot sector in the FAT12/16 form. With table16 at 0 the builder's own
        // fields stay, and 4000 clusters would mean FAT12 if the count alone decided.
        if (c.table16) {
            PutLe16(b + 14, 1);
            PutLe16(b + 17, c.root_entries);
            // The sector count has a 16-bit and a 32-bit field, and the unused one is 0. The third
            // row has 1 + 512 + 32 + 131048 = 131593 sectors, too many for 16 bits, so it goes
            // into the field at 32.
            PutLe16(b + 19, uint16_t(c.total_sectors <= 0xFFFF ? c.total_sectors : 0));
            PutLe32(b + 32, c.total_sectors <= 0xFFFF ? 0 : c.total_sectors);
            PutLe16(b + 22, c.table16);
            PutLe32(b + 36, 0x00FFFFFF);  // FAT16's serial and label live here: not a table size
        }
        std::optional<Geometry> g = ReadGeometry(ByteView(b, 512));
        ASSERT_TRUE(g);
        EXPECT_EQ(g->type, c.type);
        EXPECT_EQ(g->cluster_count, c.clusters);
        EXPECT_EQ(g->HasFixedRoot(), c.table16 != 0);
        if (c.table16) {
            EXPECT_EQ(g->root_dir_sector, 1u + 2u * c.table16);
            // 512 root entries of 32 bytes fill 32 sectors. In the FAT12 row the root starts at
            // sector 25 and the data at 57.
            EXPECT_EQ(g->first_data_sector, g->root_dir_sector + 32);
        }
    }
}

TEST(Fat32Table, WidenTableUnpacksTwelveAndSixteenBitEntries) {
    // FAT12: entries 0xFF8, 0xFFF, 0x003, 0xABC packed two in three bytes.
    const uint8_t twelve[] = {0xF8, 0xFF, 0xFF, 0x03, 0xC0, 0xAB};
    // In each three bytes the middle one is shared: its low half tops the first entry, its high
    // half starts the second. 03 C0 AB gives 0x003 and then 0xC | 0xAB0 = 0xABC. Ten entries are
    // asked for but six bytes hold four, so four come back.
    EXPECT_EQ(WidenTable(ByteView(twelve, sizeof twelve), FatType::kFat12, 10),
              (std::vector<uint32_t>{0xFF8, 0xFFF, 0x003, 0xABC}));
    const uint8_t sixteen[] = {0xF8, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x34, 0x12};
    // Here the count is the limit: the bytes hold four entries, and the last, 0x1234, is left out.
    EXPECT_EQ(WidenTable(ByteView(sixteen, sizeof sixteen), FatType::kFat16, 3),
              (std::vector<uint32_t>{0xFFF8, 0xFFFF, 0x0003}));
}

TEST(Fat32Time, FormatsDateAndTime) {
    // A nonzero time adds the clock and a trailing blank, which callers comparing strings must
    // expect. Seconds are stored halved: 4 means 8.
    EXPECT_EQ(FormatFatTime(kDate, kTime), "2016-03-05 14:07:08 ");
    // A time of 0 gives the date alone, so midnight is not shown.
    EXPECT_EQ(FormatFatTime(kDate, 0), "2016-03-05");
    EXPECT_EQ(FormatFatTime(0, 0), "1980-00-00");
    // Fields are printed without a range check: year 1980 + 127, month 15, seconds 31 * 2.
    // Rejecting such values is not the formatter's job.
    EXPECT_EQ(FormatFatTime(0xFFFF, 0xFFFF), "2107-15-31 31:63:62 ");
}

TEST(Fat32Time, ValidDatesArePastWithMonthAndDay) {
    // A fixed present keeps the results independent of the clock of the machine.
    const int64_t now = ParseDateTime("2020-01-01 00:00:00");
    EXPECT_TRUE(IsValidFatDate(kDate, kTime, now));
    EXPECT_FALSE(IsValidFatDate(0, 0, now));                                   // month and day 0
    EXPECT_FALSE(IsValidFatDate(uint16_t((36 << 9) | 5), kTime, now));         // month 0
    EXPECT_FALSE(IsValidFatDate(uint16_t((40 << 9) | (6 << 5) | 1), 0, now));  // 2020-06-01: after now
}

TEST(Fat32ShortName, TrimsJoinsAndReplaces) {
    // Names are the raw 11 bytes, 8 for the name and 3 for the extension. Case flags 0x18 lower
    // both parts. The literal after \x05 is split because a hex escape would otherwise swallow the
    // letters ABC as further digits.
    struct Case {
        Short entry;
        const char* name;
    } cases[] = {
        {{"README  TXT"}, "README.TXT"},
        {{"README  TXT", 0x20, 0, 0, kDate, kTime, 0x18}, "readme.txt"},
        {{"MAKEFILE   "}, "MAKEFILE"},
        {{"A B     C  "}, "A.C"},            // the name ends at its first blank
        {{" X      TXT"}, " X.TXT"},         // the first byte always counts
        {{"OLD     DIR", 0x10}, "OLD.DIR"},  // directories keep their extension
        {{"DELETED TXT", 0x20, 0, 0, kDate, kTime, 0, true}, "_ELETED.TXT"},
        {{"A*B?C<  T:T"}, "A_B_C_.T_T"},
        {{"\x05"
          "ABC    TXT"},
         "_ABC.TXT"},
        {{"\xC4\xE3\xBA\xC3    TXT"}, "____.TXT"},
    };
    for (const Case& c : cases) {
        // Copies the entry out, since the buffer made by ShortEntry is gone at the end of this
        // statement.
        DirEntry e = *ReadStruct<DirEntry>(View(ShortEntry(c.entry)), 0);
        EXPECT_EQ(ShortName(e), c.name) << c.entry.name11;
    }
}

TEST(Fat32EntryName, LongNamesCountOnlyWhenTheyBelongToTheShortEntry) {
    const Short live{"LONGFI~1TXT", 0x20, 5, 100};
    Short deleted = live;
    // Only the entry's first byte becomes 0xE5. LongEntries still takes the checksum from the full
    // name11, so the stored short name no longer yields that checksum by itself, yet the long name
    // must still be accepted.
    deleted.deleted = true;
    Short other = live;
    other.name11 = "OTHERF~1TXT";

    Bytes mismatched = LongEntries(Utf16("a long file name.txt"), other);
    mismatched.resize(mismatched.size());
    Bytes mismatched_all = Join({mismatched, ShortEntry(live)});
    // The checksum matches here, as both come from the same 11 bytes. The pieces are refused only
    // because they are deleted and the short entry is live.
    Bytes deleted_run_live_short = Join({LongEntries(Utf16("stale name.txt"), deleted), ShortEntry(live)});
    Bytes label = ShortEntry({"MY VOLUME  ", 0x08});

    struct Case {
        const char* what;
        Bytes bytes;
        std::string name;
        bool long_name;
    } cases[] = {
        {"long name", Named("a long file name.txt", live), "a long file name.txt", true},
        {"deleted long name", Named("a long file name.txt", deleted), "a long file name.txt", true},
        {"Chinese, two pieces", Named("中文文件名字_测试.txt", live), "中文文件名字_测试.txt", true},
        {"astral plane", Named("emoji 😀.txt", live), "emoji 😀.txt", true},
        {"exactly 13 characters", Named("thirteen_char", live), "thirteen_char", true},
        {"checksum of another entry", mismatched_all, "LONGFI~1.TXT", false},
        {"deleted pieces before a live entry", deleted_run_live_short, "LONGFI~1.TXT", false},
        {"cut at the first ?", Named("what?.txt", live), "what", true},
        {"a slash is no separator", Named("a/b\\c.txt", live), "a_b_c.txt", true},
        {"volume label", label, "", false},
    };
    for (const Case& c : cases) {
        EntryName n = GetEntryName(View(c.bytes), 0);
        EXPECT_TRUE(n.complete) << c.what;
        EXPECT_EQ(n.name, c.name) << c.what;
        EXPECT_EQ(n.long_name, c.long_name) << c.what;
        // Rejected pieces and the volume label are consumed too, so a caller stepping by next does
        // not meet them again.
        EXPECT_EQ(n.next, c.bytes.size()) << c.what;
    }
}

TEST(Fat32EntryName, BrokenPiecesFallBackToTheShortName) {
    const Short s{"LONGFI~1TXT", 0x20, 5, 100};
    Bytes b = Named("a long file name with three pieces.txt", s);
    Bytes wrong_ordinal = b;
    // The 38 characters take three pieces, stored last first with ordinals 3, 2, 1. The change
    // makes them 3, 3, 1.
    wrong_ordinal[32] = 3;  // second piece claims ordinal 3
    EXPECT_EQ(GetEntryName(View(wrong_ordinal), 0).name, "LONGFI~1.TXT");
    Bytes lone_surrogate = Named("ab", s);
    PutLe16(&lone_surrogate[3], 0xD800);  // second character: an unpaired high surrogate
    EXPECT_EQ(GetEntryName(View(lone_surrogate), 0).name, "a");
    Bytes question_first = Named("?x", s);
    // Cutting at the question mark leaves nothing, and an empty long name gives way to the short
    // one.
    EXPECT_EQ(GetEntryName(View(question_first), 0).name, "LONGFI~1.TXT");
}

TEST(Fat32EntryName, PiecesRunningOffTheBytesAreIncomplete) {
    const Short s{"LONGFI~1TXT", 0x20, 5, 100};
    Bytes b = Named("a long file name with three pieces.txt", s);
    b.resize(b.size() - 32);
    EntryName n = GetEntryName(View(b), 0);
    EXPECT_FALSE(n.complete);
    // next stays at the first piece, so the same name can be read again once more bytes are there.
    EXPECT_EQ(n.next, 0u);
    // Pieces followed by the end mark name nothing and stop there.
    b.resize(b.size() + 32, 0);
    n = GetEntryName(View(b), 0);
    EXPECT_TRUE(n.complete);
    EXPECT_TRUE(n.name.empty());
    // next is 96, the end mark itself and not the byte after it, so the caller still sees the
    // mark.
    EXPECT_EQ(n.next, b.size() - 32);
}

// The deep scan looks at every sector of a volume, so it takes only "." and ".." written exactly as
// formatters write them, "." naming a data cluster, with an entry after them.
TEST(Fat32Directory, StartSectorAsTheDeepScanTakesIt) {
    const Bytes file = ShortEntry({"A       TXT", 0x20, 9, 10});
    const Bytes dot = ShortEntry({".          ", 0x10, 7});
    struct Case {
        const char* what;
        Bytes sector;
        bool start;
    } cases[] = {
        {"dot entries and a file", Join({DotEntries(7, 0), file}), true},
        {"no entry after them", DotEntries(7, 0), false},
        {"dot names cluster 0", Join({DotEntries(0, 0), file}), false},
        {"dot dot with a blank inside", Join({dot, ShortEntry({". .        ", 0x10, 0}), file}), false},
        {"dot dot first", Join({ShortEntry({"..         ", 0x10, 0}), dot, file}), false},
    };
    for (Case& c : cases) {
        c.sector.resize(512, 0);
        EXPECT_EQ(IsDirectoryStartSector(View(c.sector)), c.start) << c.what;
    }
    const Bytes whole = Join({DotEntries(7, 0), file});
    EXPECT_FALSE(IsDirectoryStartSector(View(whole).Slice(0, 95)));  // the third entry cut off
}

TEST(Fat32Directory, StartAndPlausibleClusters) {
    Bytes start = DotEntries(7, 0);
    start.resize(512, 0);
    // Dot entries with nothing after them are enough here, while IsDirectoryStartSector refuses
    // the same bytes.
    EXPECT_TRUE(IsDirectoryStart(View(start)));
    EXPECT_EQ(EntryCluster(View(start), 0), 7u);
    Bytes not_start = Join({ShortEntry({"..         ", 0x10, 3}), ShortEntry({".          ", 0x10, 7})});
    EXPECT_FALSE(IsDirectoryStart(View(not_start)));

    Short deleted{"GONE    TXT", 0x20, 30, 900};
    deleted.deleted = true;
    // Two names of three entries each, then SUB and EMPTY: eight entries, 256 bytes. The zeros
    // from there on form the end mark.
    Bytes dir =
        Join({Named("a long file name.txt", {"LONGFI~1TXT", 0x20, 20, 5000}), Named("deleted long name.bin", deleted),
              ShortEntry({"SUB        ", 0x10, 40}), ShortEntry({"EMPTY   TXT", 0x20, 0, 0})});
    dir.resize(512, 0);
    EXPECT_TRUE(IsPlausibleDirectoryCluster(View(dir), 4001));
    EXPECT_TRUE(HasEndMark(View(dir)));

    Bytes garbage_after_end = dir;
    garbage_after_end[500] = 1;
    Bytes far_cluster = dir;
    // Byte 90 is the low half of the cluster number in the third entry, the short entry of the
    // first name. 5000 lies beyond cluster 4001.
    PutLe16(&far_cluster[26 + 32 * 2], 5000);
    Bytes text(512);
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("The quick brown fox jumps over the lazy dog. "[i % 45]);
    Bytes random(512);
    std::srand(7);
    for (uint8_t& b : random) b = uint8_t(std::rand());
    Bytes dot = start;
    struct Case {
        const char* what;
        // A reference spares copies. The temporary in the zeros row lives as long as the array
        // only because Case is an aggregate initialized with braces; a constructor would leave it
        // dangling.
        const Bytes& bytes;
    } refused[] = {
        {"bytes after the end mark", garbage_after_end},
        {"cluster outside the volume", far_cluster},
        {"text", text},
        {"random bytes", random},
        {"a directory start", dot},
        {"zeros", Bytes(512, 0)},
    };
    for (const Case& c : refused) EXPECT_FALSE(IsPlausibleDirectoryCluster(View(c.bytes), 4001)) << c.what;
}

TEST(Fat32Table, ChainsEndAtAnyNonLinkAndNeverLoop) {
    AllocationTable t;
    std::vector<uint32_t> v(16, 0);
    v[2] = 3;
    v[3] = 4;
    v[4] = 0x0FFFFFFF;  // 2-3-4
    v[5] = 6;
    v[6] = 5;  // 5-6-5...
    v[7] = 0xF0000008;
    v[8] = 0x0FFFFFF7;  // reserved top bits dropped; bad-cluster mark ends
    v[9] = 100;         // beyond the table
    t.Assign(v);
    EXPECT_EQ(t.Follow(2, 100).clusters, (std::vector<uint32_t>{2, 3, 4}));
    // The second argument caps the number of clusters returned, even where the chain goes on.
    EXPECT_EQ(t.Follow(2, 2).clusters, (std::vector<uint32_t>{2, 3}));
    AllocationTable::Chain loop = t.Follow(5, 100);
    EXPECT_TRUE(loop.cyclic);
    // Each cluster of a loop is listed once, and the walk stops when 5 comes up again.
    EXPECT_EQ(loop.clusters, (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(t.Follow(7, 100).clusters, (std::vector<uint32_t>{7, 8}));
    EXPECT_EQ(t.Follow(9, 100).clusters, (std::vector<uint32_t>{9}));
    // Even a start beyond the 16 entries is returned as a chain of one.
    EXPECT_EQ(t.Follow(40, 100).clusters, (std::vector<uint32_t>{40}));
    EXPECT_EQ(t.ChainLength(5), 2u);
    EXPECT_FALSE(t.Follow(2, 100).cyclic);  // the marks of one walk are gone before the next
}

TEST(Fat32Table, ChainsBecomeMergedRunsCutToTheSize) {
    MiniVolume v;
    Geometry g = *ReadGeometry(ByteView(v.bytes.data(), 512));
    const uint64_t base = 63 * 512;  // a volume starting at sector 63
    std::vector<uint32_t> chain{10, 11, 12, 20, 21, 5};
    // 2660 bytes need six clusters. Neighbours merge, so 10-12 give 1536 bytes, 20-21 give 1024,
    // and cluster 5 gives the last 100. Runs keep chain order, not disk order.
    std::vector<DataRun> runs = ChainToRuns(chain, g, base, 5 * 512 + 100);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (DataRun{int64_t(base + MiniVolume::ClusterOffset(10)), 3 * 512, 3}));
    EXPECT_EQ(runs[1], (DataRun{int64_t(base + MiniVolume::ClusterOffset(20)), 2 * 512, 2}));
    EXPECT_EQ(runs[2], (DataRun{int64_t(base + MiniVolume::ClusterOffset(5)), 100, 1}));
    EXPECT_EQ(ChainToRuns(chain, g, base, 3 * 512).size(), 1u);               // longer chain: only what the size needs
    // 3073 bytes need a seventh cluster. The result is empty rather than a partial list, so a
    // caller cannot mistake it for the whole file.
    EXPECT_TRUE(ChainToRuns(chain, g, base, 6 * 512 + 1).empty());            // chain shorter than the size
    EXPECT_TRUE(ChainToRuns(std::vector<uint32_t>{1}, g, base, 10).empty());  // not a data cluster
    EXPECT_TRUE(ChainToRuns(chain, g, base, 0).empty());
}

}  // namespace
}  // namespace kestrel::fat32
