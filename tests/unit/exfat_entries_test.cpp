// exFAT decoders on hand-made bytes: boot sector checks, entry sets (live, deleted, broken),
// timestamps, the directory walk across reads, and chains turned into extents.
#include <gtest/gtest.h>

#include <map>

#include "exfat_builder.h"
#include "scan/exfat/exfat_entries.h"

namespace kestrel::exfat {
namespace {

using exfat_test::EntrySetBytes;
using exfat_test::FileRecipe;
using exfat_test::Join;

// The view is built from the vector's pointer and size, so the vector must stay alive and keep its
// size while a decoder reads through it.
ByteView View(const std::vector<uint8_t>& b) { return ByteView(b.data(), b.size()); }

TEST(ExfatBootSector, AcceptsTheDriversLayoutAndRefusesImpossibleGeometry) {
    exfat_test::Image image;
    std::vector<uint8_t> good(image.Bytes().begin(), image.Bytes().begin() + 512);
    std::optional<Geometry> g = ReadBootSector(View(good));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->cluster_size, 512u);
    EXPECT_EQ(g->cluster_count, exfat_test::Image::kClusters);
    EXPECT_EQ(g->root_cluster, 2u);
    // Cluster numbers start at 2, so cluster 3 lies one cluster into the heap: 32 sectors of 512
    // bytes plus 512 gives byte 16896, counted from the start of the volume, not of the disk.
    EXPECT_EQ(g->ClusterOffset(3), 32u * 512 + 512);

    struct Case {
        const char* what;
        size_t off;
        uint8_t value;
        bool ok;
    };
    // Each row overwrites one byte of a sound sector, so a refusal can be traced to that byte.
    // Byte 108 is the sector size as a power of two and byte 109 the further shift to the cluster
    // size: with 512-byte sectors, 9 + 16 = 25 gives 32 MiB, the largest accepted, and 9 + 17 = 26
    // is refused. A shift of 255 has to be refused before it is used, since shifting an integer
    // that far is undefined in C++.
    const Case cases[] = {
        {"jump", 0, 0xE9, false},
        {"nop", 2, 0x00, false},
        {"signature", 511, 0x00, false},
        {"name", 7, 'X', false},
        {"sector shift 8", 108, 8, false},
        {"sector shift 13", 108, 13, false},
        {"4096-byte sectors", 108, 12, true},
        {"32 MiB cluster", 109, 16, true},
        {"64 MiB cluster", 109, 17, false},
        {"shift 255", 109, 255, false},
        {"no clusters", 92, 0, false},  // with bytes 93..95 zero: a count of 0
        {"no heap", 88, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        b[c.off] = c.value;
        // The cluster count is a little-endian 32-bit number at bytes 92 to 95. A row changes only
        // its low byte, and a count above 255 would stay nonzero without this.
        if (std::string(c.what) == "no clusters") b[93] = 0, b[94] = 0, b[95] = 0;
        EXPECT_EQ(ReadBootSector(View(b)).has_value(), c.ok);
    }
    // One byte less than a sector must be refused by its length, even though the fields in it are
    // sound.
    EXPECT_FALSE(ReadBootSector(View(good).Slice(0, 511)));
}

TEST(ExfatEntrySet, LiveAndDeletedSetsDecodeAlike) {
    FileRecipe f;
    f.name = u"report.txt";
    f.first_cluster = 40;
    f.size = 3000;
    f.attrib = 0x21;
    for (bool deleted : {false, true}) {
        SCOPED_TRACE(deleted);
        f.deleted = deleted;
        std::vector<uint8_t> b = EntrySetBytes(f);
        // Ten characters fit in one name entry, which holds 15, so the set is a file entry, a
        // stream entry and a name entry: 3 * 32 = 96 bytes.
        ASSERT_EQ(b.size(), 96u);
        // Deletion clears bit 7 of an entry's type byte and keeps the rest, so 0x85 becomes 0x05.
        EXPECT_EQ(b[0], deleted ? 0x05 : 0x85);
        DecodedSet d = DecodeEntrySet(View(b));
        ASSERT_EQ(d.status, SetStatus::kOk) << d.reason;
        EXPECT_EQ(d.set.name, "report.txt");
        EXPECT_EQ(d.set.deleted, deleted);
        EXPECT_EQ(d.set.valid_data_length, 3000u);
        EXPECT_EQ(d.set.first_cluster, 40u);
        EXPECT_EQ(d.set.attributes, 0x21);
        // The recipe leaves its flags alone, so this also pins the builder's default: a file is
        // contiguous unless a test asks for a chain.
        EXPECT_TRUE(d.set.NoFatChain());
        EXPECT_FALSE(d.set.IsDirectory());
        // A deleted set was summed while it was live; it still verifies with the bits restored.
        EXPECT_TRUE(d.set.checksum_ok);
    }
}

TEST(ExfatEntrySet, NamesSpanEntriesAndKeepSurrogatePairsWhole) {
    struct Case {
        std::u16string name;
        std::string utf8;
        size_t entries;
    };
    // The entry count is 2 plus the UTF-16 length divided by 15, rounded up: 20 units need 4
    // entries and the longest name, 255 units, needs 19. In the third row the pair takes units 14
    // and 15, so converting each name entry by itself would cut it in half. Its expected text is
    // two literals because a hex escape would otherwise take the following b as a further digit.
    const Case cases[] = {
        {u"twenty_characters.tx", "twenty_characters.tx", 4},
        {u"中文目录名", "中文目录名", 3},
        // U+1F600 split across the first and second name entries.
        {std::u16string(14, u'a') + u"\U0001F600" + u"b",
         std::string(14, 'a') + "\xF0\x9F\x98\x80"
                                "b",
         4},
        {std::u16string(255, u'x'), std::string(255, 'x'), 19},
    };
    for (const Case& c : cases) {
        FileRecipe f;
        f.name = c.name;
        f.first_cluster = 5;
        f.size = 1;
        std::vector<uint8_t> b = EntrySetBytes(f);
        EXPECT_EQ(b.size() / 32, c.entries);
        DecodedSet d = DecodeEntrySet(View(b));
        ASSERT_EQ(d.status, SetStatus::kOk) << d.reason;
        EXPECT_EQ(d.set.name, c.utf8);
        EXPECT_TRUE(d.set.checksum_ok);
    }
}

TEST(ExfatEntrySet, BrokenSetsAreCorruptNotMisread) {
    FileRecipe base;
    base.name = u"a.bin";
    base.first_cluster = 9;
    base.size = 10;
    // Works on a copy of the base recipe, so one case's change can't leak into the next.
    auto with = [&](auto change) {
        FileRecipe f = base;
        change(f);
        return EntrySetBytes(f);
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The base set has two secondary entries. A delta of -1 leaves a count too small for a stream
    // and a name, and +1 asks for a fourth entry that the 96 bytes don't hold. In the last row 16
    // characters need two name entries but one is written.
    std::vector<Case> cases = {
        {"count 1", with([](FileRecipe& f) { f.count_delta = -1; })},
        {"count past the bytes", with([](FileRecipe& f) { f.count_delta = 1; })},
        {"extra name entry", with([](FileRecipe& f) { f.extra_name_entries = 1; })},
        {"name longer than its entries", with([](FileRecipe& f) {
             f.name = std::u16string(16, u'n');
             f.extra_name_entries = -1;
         })},
    };
    // A set has at most 18 secondary entries: one stream and 17 names, enough for 255 characters.
    // The buffer is grown to the full 20 entries and filled with name types, so the count is
    // refused for its value and not because bytes are short.
    std::vector<uint8_t> count19 = EntrySetBytes(base);
    count19[1] = 19;
    count19.resize(20 * 32, 0);
    for (size_t e = 3; e < 20; ++e) count19[e * 32] = 0xC1;
    cases.push_back({"count 19", count19});
    std::vector<uint8_t> mixed = EntrySetBytes(base);
    mixed[64] &= 0x7F;  // a deleted name entry in a live set
    cases.push_back({"mixed in-use state", mixed});
    // Entry 1 must be the stream, because the name length and the first cluster are read from it.
    std::vector<uint8_t> no_stream = EntrySetBytes(base);
    no_stream[32] = 0xC1;
    cases.push_back({"name where the stream belongs", no_stream});
    // Byte 3 of the stream entry is the name length in UTF-16 units.
    std::vector<uint8_t> zero_name = EntrySetBytes(base);
    zero_name[32 + 3] = 0;
    cases.push_back({"name length 0", zero_name});
    // The name entry starts at byte 64 and its characters two bytes later, so bytes 66 and 67 are
    // the first UTF-16 unit.
    std::vector<uint8_t> nul_name = EntrySetBytes(base);
    nul_name[66] = nul_name[67] = 0;
    cases.push_back({"name starting with NUL", nul_name});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DecodeEntrySet(View(c.bytes)).status, SetStatus::kCorrupt);
    }
    // Bytes that don't begin with a file entry get a status of their own, which lets a caller tell
    // other directory entries from damaged sets.
    EXPECT_EQ(DecodeEntrySet(View(exfat_test::RootHeader())).status, SetStatus::kNotASet);
}

TEST(ExfatEntrySet, ChecksumMismatchIsReportedNotFatal) {
    FileRecipe f;
    f.name = u"x.txt";
    f.first_cluster = 7;
    f.size = 100;
    std::vector<uint8_t> b = EntrySetBytes(f);
    // Byte 41 is the second byte of the 64-bit valid data length at byte 40, so flipping its
    // lowest bit turns 100 into 356 and leaves the stored sum as it was.
    b[33 + 8] ^= 1;  // the stream's size changed behind the checksum's back
    DecodedSet d = DecodeEntrySet(View(b));
    ASSERT_EQ(d.status, SetStatus::kOk);
    EXPECT_FALSE(d.set.checksum_ok);
}

TEST(ExfatTimestamp, TenMillisecondIncrementAddsWholeSeconds) {
    const uint32_t t = exfat_test::Stamp(2023, 5, 7, 9, 3, 10);
    struct Case {
        uint32_t stamp;
        uint8_t inc;
        const char* text;
    };
    // The stamp holds seconds in steps of two, so odd seconds come from the increment, in units of
    // 10 ms: 99 is 0.99 s and adds nothing, 100 to 199 add one second. In the last row the seconds
    // field is 31, meaning 62 s; with the added second that is 63, shown as 3 with no carry into
    // the minute.
    const Case cases[] = {
        {t, 0, "2023-5-7 9:3:10"},
        {t, 99, "2023-5-7 9:3:10"},
        {t, 100, "2023-5-7 9:3:11"},
        {t, 199, "2023-5-7 9:3:11"},
        {t, 200, "2023-5-7 9:3:10"},  // past the defined range: ignored
        {exfat_test::Stamp(2107, 12, 31, 23, 59, 58), 150, "2107-12-31 23:59:59"},
        {exfat_test::Stamp(1980, 1, 1, 0, 0, 0), 0, "1980-1-1 0:0:0"},
        {0x0000001F | (1u << 16) | (1u << 21), 100, "1980-1-1 0:0:3"},  // 62 s wraps as the stored value asks
    };
    for (const Case& c : cases) EXPECT_EQ(FormatExfatTimestamp(c.stamp, c.inc), c.text);
}

TEST(ExfatEntrySetStart, FileSetsLiveOrDeletedAndRootHeaders) {
    FileRecipe f;
    f.name = u"n";
    f.size = 1;
    f.first_cluster = 3;
    std::vector<uint8_t> live = EntrySetBytes(f);
    f.deleted = true;
    std::vector<uint8_t> deleted = EntrySetBytes(f);
    std::vector<uint8_t> root = exfat_test::RootHeader();
    std::vector<uint8_t> root_deleted_label = root;
    root_deleted_label[0] = 0x03;
    std::vector<uint8_t> root_deleted_bitmap = root;
    root_deleted_bitmap[32] = 0x01;
    std::vector<uint8_t> two_entries(live.begin(), live.begin() + 64);
    // Padding back to 96 bytes keeps the length from being the reason for the refusal; the type of
    // the first entry has to decide.
    std::vector<uint8_t> starts_with_name(live.begin() + 32, live.end());
    starts_with_name.resize(96, 0xC1);
    struct Case {
        const char* what;
        // A reference, so the vectors named in the table must outlive it; a temporary here would
        // dangle once the table is built.
        const std::vector<uint8_t>& b;
        bool start;
    };
    const Case cases[] = {
        {"live", live, true},
        {"deleted", deleted, true},
        {"root", root, true},
        {"root with deleted label", root_deleted_label, true},
        {"root with deleted bitmap", root_deleted_bitmap, false},
        {"too short", two_entries, false},
        {"stream first", starts_with_name, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsEntrySetStart(View(c.b)), c.start) << c.what;
}

struct Walked {
    std::vector<std::string> names;
    EntryWalker::SetHandler Handler() {
        // The handler captures this object's address, so the object must stay in place while a
        // walker can still call it. The star tells deleted sets from live ones in the expected
        // lists.
        return [this](const EntrySet& s) { names.push_back(s.name + (s.deleted ? "*" : "")); };
    }
};

TEST(ExfatEntryWalker, SetsStraddleReadsAndLeftoversArePassedOver) {
    FileRecipe a, b, gone;
    a.name = u"first_file_with_a_long_name.txt";  // 4 entries
    b.name = u"b";
    gone.name = u"deleted_longer_name_here.dat";
    gone.deleted = true;
    for (FileRecipe* f : {&a, &b, &gone}) f->size = 1, f->first_cluster = 4;
    // A live short set over the start of a longer deleted one leaves deleted name entries behind.
    std::vector<uint8_t> gone_bytes = EntrySetBytes(gone);
    // The deleted set has four entries. Dropping the first 96 bytes leaves its second name entry,
    // with no file entry in front of it.
    std::vector<uint8_t> leftovers(gone_bytes.begin() + 96, gone_bytes.end());
    std::vector<uint8_t> all = Join({exfat_test::RootHeader(), EntrySetBytes(a), EntrySetBytes(b), leftovers,
                                     gone_bytes, std::vector<uint8_t>(32, 0), EntrySetBytes(b)});
    // The root header takes 96 bytes, so a cut at 32 splits the header, while cuts at 160 and 224
    // fall inside the first file's set.
    for (size_t cut : {size_t(32), size_t(160), size_t(224), size_t(5 * 32)}) {
        SCOPED_TRACE(cut);
        EntryWalker w;
        Walked out;
        // Running out of bytes in mid-set is not the end: the walker keeps what it has and
        // completes the set on the next call.
        EXPECT_EQ(w.Feed(View(all).Slice(0, cut), out.Handler()), EntryWalker::Step::kGoOn);
        // The zeroed entry ends the directory, so the set after it is not reported and "b" appears
        // once below.
        EXPECT_EQ(w.Feed(View(all).From(cut), out.Handler()), EntryWalker::Step::kEnd);
        EXPECT_EQ(out.names,
                  (std::vector<std::string>{"first_file_with_a_long_name.txt", "b", "deleted_longer_name_here.dat*"}));
        // Orphaned deleted name entries are normal residue and must not raise the corruption
        // count.
        EXPECT_EQ(w.CorruptSets(), 0u);
    }
}

TEST(ExfatEntryWalker, BrokenSetIsSkippedAndTheWalkResynchronises) {
    FileRecipe ok, bad;
    ok.name = u"ok.txt";
    bad.name = u"bad.txt";
    ok.size = bad.size = 1;
    ok.first_cluster = bad.first_cluster = 4;
    // The count becomes 5, so the set claims six entries: its own three and the three of the set
    // behind it. Skipping the claimed span after rejecting it would lose a sound file.
    bad.count_delta = 3;  // swallows the next set's file entry
    std::vector<uint8_t> count_zero = EntrySetBytes(ok);
    count_zero[1] = 0;
    std::vector<uint8_t> all = Join({EntrySetBytes(bad), EntrySetBytes(ok), count_zero, EntrySetBytes(ok)});
    EntryWalker w;
    Walked out;
    EXPECT_EQ(w.Feed(View(all), out.Handler()), EntryWalker::Step::kGoOn);
    EXPECT_EQ(out.names, (std::vector<std::string>{"ok.txt", "ok.txt"}));
    // One for the overlong count and one for the zero count; the stream and name left behind by
    // the zero count add nothing.
    EXPECT_EQ(w.CorruptSets(), 2u);

    // An entry of an unknown type ends the walk as foreign data. The set before it has already
    // been handed out and stays; the one after it is never reached.
    std::vector<uint8_t> foreign = Join({EntrySetBytes(ok), std::vector<uint8_t>(32, 0x7E), EntrySetBytes(ok)});
    EntryWalker w2;
    Walked out2;
    EXPECT_EQ(w2.Feed(View(foreign), out2.Handler()), EntryWalker::Step::kForeign);
    EXPECT_EQ(out2.names.size(), 1u);
}

Geometry SmallGeometry() {
    exfat_test::Image image;
    // The optional is dereferenced unchecked, which relies on the builder's default boot sector
    // being accepted, as the first test asserts.
    return *ReadBootSector(ByteView(image.Bytes().data(), 512));
}

TEST(ExfatChain, RunsMergeConsecutiveClustersAndAddUpToTheSize) {
    const Geometry g = SmallGeometry();
    const uint64_t base = 63 * 512;
    auto offset = [&](uint32_t c) { return int64_t(base + g.ClusterOffset(c)); };
    // The chain runs 10, 11, 12, 40, 41, 13. Clusters merge only when they follow each other in
    // chain order, so 13 is a run of its own although it lies right after 12 on disk.
    std::map<uint32_t, uint32_t> fat = {{10, 11}, {11, 12}, {12, 40}, {40, 41}, {41, 13}, {13, 0xFFFFFFFF}};
    // A cluster without an entry answers 0, the mark of a free cluster. Testing with count first
    // keeps the lookup from inserting entries.
    NextCluster next = [&](uint32_t c) { return fat.count(c) ? fat[c] : 0; };

    EXPECT_EQ(ChainToRuns(g, base, 10, 6 * 512, next),
              (std::vector<DataRun>{{offset(10), 1536, 3}, {offset(40), 1024, 2}, {offset(13), 512, 1}}));
    // The last run is cut to the size; clusters past the size are not followed.
    EXPECT_EQ(ChainToRuns(g, base, 10, 3 * 512 + 100, next),
              (std::vector<DataRun>{{offset(10), 1536, 3}, {offset(40), 100, 1}}));
    // A single byte still occupies a cluster: the length is 1 and so is the cluster count.
    EXPECT_EQ(ChainToRuns(g, base, 10, 1, next), (std::vector<DataRun>{{offset(10), 1, 1}}));

    struct Case {
        const char* what;
        std::map<uint32_t, uint32_t> fat;
        uint32_t first;
        uint64_t size;
    };
    // A chain that can't supply the whole size gives no runs, not the part that was readable, so a
    // caller can treat an empty result as failure. Valid clusters are 2 to kClusters + 1, which
    // puts kClusters + 2 and 1 just outside. A size of 0 also gives an empty result.
    const Case broken[] = {
        {"ends early", {{10, 0xFFFFFFFF}}, 10, 2 * 512},
        {"free entry", {{10, 0}}, 10, 2 * 512},
        {"bad cluster", {{10, 0xFFFFFFF7}}, 10, 2 * 512},
        {"past the heap", {{10, exfat_test::Image::kClusters + 2}}, 10, 2 * 512},
        {"loop to itself", {{10, 10}}, 10, 3 * 512},
        {"loop back", {{10, 11}, {11, 12}, {12, 11}}, 10, 5 * 512},
        {"first outside", {}, 1, 512},
        {"larger than the heap", {}, 10, uint64_t(exfat_test::Image::kClusters + 1) * 512},
        {"empty", {}, 10, 0},
    };
    for (const Case& c : broken) {
        std::map<uint32_t, uint32_t> f = c.fat;
        NextCluster n = [&](uint32_t k) { return f.count(k) ? f[k] : 0; };
        EXPECT_TRUE(ChainToRuns(g, base, c.first, c.size, n).empty()) << c.what;
    }
}

TEST(ExfatChain, WalkIsBoundedByTheClusterCount) {
    const Geometry g = SmallGeometry();
    size_t calls = 0;
    // A chain that visits every cluster in a long cycle: the walk stops after the size's clusters.
    NextCluster next = [&](uint32_t c) {
        ++calls;
        return c + 1 < exfat_test::Image::kClusters + 2 ? c + 1 : 2;
    };
    // The size is the whole heap, so each cluster is visited once and, being consecutive, they
    // merge into one run.
    std::vector<DataRun> runs = ChainToRuns(g, 0, 2, g.HeapBytes(), next);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].length, int64_t(g.HeapBytes()));
    // N clusters are joined by N - 1 links. The first comes from the caller, and the last one's
    // entry is not looked up because the size is already covered.
    EXPECT_EQ(calls, size_t(exfat_test::Image::kClusters - 1));
}

}  // namespace
}  // namespace kestrel::exfat
