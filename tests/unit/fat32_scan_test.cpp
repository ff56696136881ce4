// The FAT32 volume scan over a tiny hand-made volume written to a temporary image file: the tree walk,
// deleted directories and their lost clusters, the orphan pass, chains to runs, and hostile layouts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "fat32_volume_builder.h"
#include "records/scan_state.h"
#include "scan/fat/fs_fat.h"

namespace kestrel {
namespace {

using namespace fat32_test;

constexpr uint16_t kNoDate = 0;

// Root (cluster 2):
//   Documents\           live, cluster 3
//   a long file name.txt live, 1200 bytes in clusters 10, 11, 20
//   deleted long name.bin deleted, 700 bytes from cluster 30
//   EMPTY.TXT            0 bytes, no cluster
//   AFTER.TXT            live, 10 bytes at 40
//   _LDDIR\              deleted, cluster 50 (full) and 51 (free since), holding 14 files and SUB\ (75)
//   LOOP.BIN             live, chain 100 -> 101 -> 100
//   CYC\                 live, chain 110 -> 111 -> 110
// Documents (cluster 3): report.txt (600 bytes, 41-42), BAD.TXT with date 0, LATE.TXT (44), SELF\ (3)
// Cluster 80: a directory no entry leads to (its ".." is a zeroed cluster 90): LOST.TXT, LOSTSUB\ (82)
struct Layout {
    MiniVolume v;
    Bytes fragmented = Pattern(1200, 1);
    Bytes deleted = Pattern(700, 2);
    Bytes report = Pattern(600, 3);

    Layout() {
        Short deleted_entry{"DELETE~1BIN", 0x20, 30, 700};
        deleted_entry.deleted = true;
        Short olddir{"OLDDIR     ", 0x10, 50};
        olddir.deleted = true;
        v.Write({2}, Join({Named("Documents", {"DOCUME~1   ", 0x10, 3}),
                           Named("a long file name.txt", {"ALONGF~1TXT", 0x20, 10, 1200}),
                           Named("deleted long name.bin", deleted_entry), ShortEntry({"EMPTY   TXT", 0x20, 0, 0}),
                           ShortEntry({"AFTER   TXT", 0x20, 40, 10}), ShortEntry(olddir),
                           ShortEntry({"LOOP    BIN", 0x20, 100, 3 * 512}), ShortEntry({"CYC        ", 0x10, 110})}));
        v.Chain({10, 11, 20});
        v.Write({10, 11, 20}, fragmented);
        v.Write({30, 31}, deleted);
        v.End(40);
        v.Link(100, 101);
        v.Link(101, 100);
        v.Link(110, 111);
        v.Link(111, 110);
        v.Write({110}, Join({DotEntries(110, 0), ShortEntry({"INCYC   TXT", 0x20, 112, 20})}));
        v.End(112);

        Short bad{"BAD     TXT", 0x20, 43, 5};
        bad.date = kNoDate;
        v.Write({3}, Join({DotEntries(3, 0), ShortEntry({"REPORT  TXT", 0x20, 41, 600, kDate, kTime, 0x18}),
                           ShortEntry({"SELF       ", 0x10, 3}), ShortEntry(bad),
                           ShortEntry({"LATE    TXT", 0x20, 44, 5})}));
        v.End(3);
        v.Chain({41, 42});
        v.Write({41, 42}, report);
        v.End(43);
        v.End(44);

        // The deleted directory: its first cluster full (2 dot entries, 12 files, SUB, and the first
        // piece of a long name), the rest in cluster 51.
        Bytes first = DotEntries(50, 0);
        for (int i = 0; i < 12; ++i) {
            Short f{"F" + std::to_string(100 + i) + "    TXT", 0x20, uint32_t(60 + i), 50};
            f.deleted = true;
            first = Join({first, ShortEntry(f)});
        }
        first = Join({first, ShortEntry({"SUB        ", 0x10, 75})});
        Short tail{"TAIL    TXT", 0x20, 73, 50};
        tail.deleted = true;
        Short tail_long = tail;
        tail_long.name11 = "LONGTA~1TXT";
        tail_long.cluster = 74;
        v.Write({50, 51}, Join({first, Named("the long tail of the folder.txt", tail_long), ShortEntry(tail)}));
        v.Write({75}, Join({DotEntries(75, 50), ShortEntry({"INSUB   TXT", 0x20, 76, 20})}));

        Bytes lost = Join(
            {DotEntries(80, 90), ShortEntry({"LOST    TXT", 0x20, 81, 100}), ShortEntry({"LOSTSUB    ", 0x10, 82})});
        v.Write({80}, lost);
        v.End(80);
        v.End(81);
        v.Write({82}, Join({DotEntries(82, 80), ShortEntry({"INNER   TXT", 0x20, 83, 30})}));
        v.End(82);
        v.End(83);
    }
};

class Fat32Scan : public ::testing::Test {
protected:
    void SetUp() override { GetScanState().scan_mode = 0; }
    void TearDown() override {
        device.Close();
        if (!path.empty()) unlink(path.c_str());
    }

    void ScanImage(const MiniVolume& v, uint64_t start = 0, uint64_t read_limit = 0) {
        path = v.Save(Bytes(size_t(start) * 512, 0));
        ASSERT_TRUE(device.Open(path));
        FsFat fat(&store, nullptr);
        fat.SetVolumeRoot("X:\\");
        if (read_limit) fat.SetReadLimit(read_limit);
        fat.Scan(&device, start, "");
        EXPECT_EQ(fat.BytesPerSector(), 512u);
    }

    const CFileItemData* Find(const std::string& folder, const std::string& name) const {
        for (const auto& [index, r] : store)
            if (r->file_name == name && r->file_path.str() == folder) return r;
        return nullptr;
    }
    size_t CountNamed(const std::string& name) const {
        size_t n = 0;
        for (const auto& [index, r] : store) n += r->file_name == name;
        return n;
    }
    std::string Read(const CFileItemData& r) {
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
        return bytes;
    }
    static std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

    std::string path;
    RawDevice device;
    FileItemMap store;
};

TEST_F(Fat32Scan, TreeWalkFilesLiveAndDeletedEntriesWithTheirData) {
    Layout l;
    ScanImage(l.v);
    const CFileItemData* root = store.Find(ROOT_INDEX);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->file_name, ".");
    EXPECT_EQ(root->attrib, 0x14u);

    const CFileItemData* frag = Find("X:\\", "a long file name.txt");
    ASSERT_TRUE(frag);
    EXPECT_EQ(frag->is_delete, 0);
    EXPECT_EQ(frag->parent_index, ROOT_INDEX);
    EXPECT_EQ(frag->file_pos, int64_t(MiniVolume::ClusterOffset(10)));
    EXPECT_EQ(frag->file_alloc_ize, 3 * 512);
    EXPECT_EQ(frag->data_runs.size(), 2u);
    EXPECT_EQ(Read(*frag), Str(l.fragmented));
    EXPECT_EQ(frag->modify_time, "2016-03-05 14:07:08 ");
    EXPECT_EQ(frag->access_time, "2016-03-05");

    const CFileItemData* del = Find("X:\\", "deleted long name.bin");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->is_delete, 1);
    EXPECT_TRUE(del->data_runs.empty());
    EXPECT_EQ(Read(*del), Str(l.deleted));

    // An empty file is listed without a position and does not end the directory; a date of 0 does
    // (until the orphan pass).
    const CFileItemData* empty = Find("X:\\", "EMPTY.TXT");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->file_size, 0);
    EXPECT_EQ(empty->file_pos, 0);
    EXPECT_TRUE(Find("X:\\", "AFTER.TXT"));
    const CFileItemData* docs = Find("X:\\", "Documents");
    ASSERT_TRUE(docs && docs->is_dir);
    const CFileItemData* report = Find("X:\\Documents\\", "report.txt");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->parent_index, docs->index_);
    EXPECT_EQ(Read(*report), Str(l.report));
    EXPECT_FALSE(Find("X:\\Documents\\", "BAD.TXT"));
    const CFileItemData* late = Find("X:\\Documents\\", "LATE.TXT");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->parent_index, docs->index_);
    EXPECT_EQ(GetScanState().progress.load(), 10000);
}

TEST_F(Fat32Scan, DeletedFolderKeepsItsFilesAcrossItsLostCluster) {
    Layout l;
    ScanImage(l.v);
    const CFileItemData* old = Find("X:\\", "_LDDIR");
    ASSERT_TRUE(old && old->is_dir && old->is_delete);
    for (int i = 0; i < 12; ++i) {
        const CFileItemData* f = Find("X:\\_LDDIR\\", "_" + std::to_string(100 + i) + ".TXT");
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->is_delete, 1);
        EXPECT_EQ(f->parent_index, old->index_);
    }
    // Cluster 51 is read with the folder's own path; the long name that crosses into it is whole.
    EXPECT_TRUE(Find("X:\\_LDDIR\\", "_AIL.TXT"));
    EXPECT_TRUE(Find("X:\\_LDDIR\\", "the long tail of the folder.txt"));
    // A live-marked folder inside keeps its flag; its files follow it.
    const CFileItemData* sub = Find("X:\\_LDDIR\\", "SUB");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->is_delete, 0);
    const CFileItemData* insub = Find("X:\\_LDDIR\\SUB\\", "INSUB.TXT");
    ASSERT_TRUE(insub);
    EXPECT_EQ(insub->is_delete, 0);
    EXPECT_EQ(store.Find(ROOT_INDEX)->child_del_count, 15u);
}

TEST_F(Fat32Scan, LoopsEndAndLostFoldersGoUnderTheUnknownFolder) {
    Layout l;
    ScanImage(l.v);
    const CFileItemData* loop = Find("X:\\", "LOOP.BIN");
    ASSERT_TRUE(loop);
    EXPECT_TRUE(loop->data_runs.empty());  // the contiguous extent stands in for a looping chain
    EXPECT_EQ(CountNamed("INCYC.TXT"), 1u);
    EXPECT_EQ(CountNamed("SELF"), 1u);
    EXPECT_EQ(CountNamed("report.txt"), 1u);  // SELF leads back to Documents, read once

    const CFileItemData* lost = Find("X:\\", "LOST.TXT");
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->parent_index, UNKNOWN_DIR_INDEX);
    EXPECT_EQ(lost->is_delete, 0);
    EXPECT_EQ(lost->data_runs.size(), 1u);
    const CFileItemData* lostsub = Find("X:\\", "LOSTSUB");
    ASSERT_TRUE(lostsub);
    const CFileItemData* inner = Find("X:\\LOSTSUB\\", "INNER.TXT");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->parent_index, lostsub->index_);
}

TEST_F(Fat32Scan, EveryEntryIsFiledOnce) {
    Layout l;
    ScanImage(l.v);
    std::map<std::pair<int64_t, std::string>, int> seen;
    for (const auto& [index, r] : store) {
        if (index == ROOT_INDEX || index == UNKNOWN_DIR_INDEX) continue;
        EXPECT_EQ(++seen[std::make_pair(r->file_pos, r->file_name)], 1) << r->file_name;
    }
    EXPECT_EQ(seen.size(), 31u);  // the layout's entries, EMPTY.TXT included
}

TEST_F(Fat32Scan, ADeletedFolderDoesNotTakeOverTheLiveFolderInItsCluster) {
    MiniVolume v;
    Short old{"OLD        ", 0x10, 9};
    old.deleted = true;
    v.Write({2}, Join({ShortEntry(old), ShortEntry({"NEW        ", 0x10, 9})}));
    v.Write({9}, Join({DotEntries(9, 0), ShortEntry({"NEWFILE TXT", 0x20, 10, 100})}));
    v.End(9);
    v.End(10);
    ScanImage(v);
    const CFileItemData* f = Find("X:\\NEW\\", "NEWFILE.TXT");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->is_delete, 0);
    EXPECT_EQ(CountNamed("NEWFILE.TXT"), 1u);
}

TEST_F(Fat32Scan, ALiveFileHoldingDirectoryBytesIsNoLostFolder) {
    // Two live files whose contents begin like a directory (a volume image kept as a file): a long one
    // the orphan pass does not read, and a one-cluster one it reads with its neighbours.
    MiniVolume v;
    v.Write({2}, Join({ShortEntry({"DISK    IMG", 0x20, 20, 40 * 512}), ShortEntry({"SMALL   IMG", 0x20, 70, 512})}));
    std::vector<uint32_t> disk;
    for (uint32_t c = 20; c < 60; ++c) disk.push_back(c);
    v.Chain(disk);
    v.Write({20}, Join({DotEntries(300, 0), ShortEntry({"INDISK  TXT", 0x20, 301, 10})}));
    v.End(70);
    v.Write({70}, Join({DotEntries(310, 0), ShortEntry({"INSMALL TXT", 0x20, 311, 10})}));
    v.Write({71}, Join({DotEntries(71, 0), ShortEntry({"LOST    TXT", 0x20, 72, 10})}));  // a free cluster
    ScanImage(v);
    EXPECT_TRUE(Find("X:\\", "DISK.IMG"));
    EXPECT_TRUE(Find("X:\\", "SMALL.IMG"));
    EXPECT_EQ(CountNamed("INDISK.TXT"), 0u);
    EXPECT_EQ(CountNamed("INSMALL.TXT"), 0u);
    const CFileItemData* lost = Find("X:\\", "LOST.TXT");
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->is_delete, 1);
}

TEST_F(Fat32Scan, AFolderReadWholeIsNotReadAgainButItsSubfoldersAre) {
    // INNER's "." names no cluster, so no look at single clusters finds it: only going on from OUTER,
    // which the walk read whole, reaches the entry after the one the walk stopped at.
    MiniVolume v;
    v.Write({2}, ShortEntry({"OUTER      ", 0x10, 5}));
    v.Write({5},
            Join({DotEntries(5, 0), ShortEntry({"INNER      ", 0x10, 6}), ShortEntry({"OUT     TXT", 0x20, 7, 10})}));
    v.End(5);
    Short bad{"BAD     TXT", 0x20, 8, 5};
    bad.date = kNoDate;
    v.Write({6}, Join({DotEntries(0, 5), ShortEntry(bad), ShortEntry({"LATER   TXT", 0x20, 9, 10})}));
    for (uint32_t c : {6u, 7u, 8u, 9u}) v.End(c);
    ScanImage(v);
    EXPECT_EQ(CountNamed("OUT.TXT"), 1u);
    const CFileItemData* inner = Find("X:\\OUTER\\", "INNER");
    ASSERT_TRUE(inner);
    const CFileItemData* later = Find("X:\\OUTER\\INNER\\", "LATER.TXT");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->parent_index, inner->index_);
}

TEST_F(Fat32Scan, BackupBootSectorAndStartSector) {
    Layout l;
    std::fill(l.v.bytes.begin(), l.v.bytes.begin() + 512, 0);
    ScanImage(l.v, 63);
    const CFileItemData* frag = Find("X:\\", "a long file name.txt");
    ASSERT_TRUE(frag);
    EXPECT_EQ(frag->file_pos, int64_t(63 * 512 + MiniVolume::ClusterOffset(10)));
    EXPECT_EQ(Read(*frag), Str(l.fragmented));
}

TEST_F(Fat32Scan, HugeDirectoriesAreReadInPiecesUnderTheirOwnPath) {
    MiniVolume v;
    v.Write({2}, ShortEntry({"BIG        ", 0x10, 3}));
    Bytes entries = DotEntries(3, 0);
    for (int i = 0; i < 30; ++i)
        entries = Join({entries, Named("file number " + std::to_string(i) + " in a big folder.txt",
                                       {"FILE~" + std::to_string(100 + i) + "TXT", 0x20, uint32_t(200 + i), 10})});
    const std::vector<uint32_t> chain{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_LE(entries.size(), chain.size() * 512);
    v.Chain(chain);
    v.Write(chain, entries);
    for (int i = 0; i < 30; ++i) v.End(uint32_t(200 + i));
    ScanImage(v, 0, 1024);  // two clusters a piece: pieces end inside long names
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(Find("X:\\BIG\\", "file number " + std::to_string(i) + " in a big folder.txt")) << i;
}

TEST_F(Fat32Scan, DamagedBootSectorsNeverFaultTheScan) {
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        int width;
        bool scanned;
    } cases[] = {
        {"no sectors per cluster", 13, 0, 1, false},
        {"huge tables", 36, 0x7FFFFFF0, 4, false},
        {"volume far beyond the image", 32, 0xFFFFFFF0, 4, true},
        {"root cluster at the volume end", 44, 4001, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layout l;
        for (size_t copy : {size_t(0), size_t(6 * 512)}) {
            uint8_t* b = l.v.bytes.data() + copy + c.offset;
            if (c.width == 1)
                *b = uint8_t(c.value);
            else
                PutLe32(b, c.value);
        }
        store.Clear();
        TearDown();
        ScanImage(l.v);
        EXPECT_EQ(store.Contains(ROOT_INDEX), c.scanned);
        // Lost folders are still found when the root is not where the boot sector says.
        if (c.scanned) {
            EXPECT_TRUE(Find("X:\\", "report.txt") || Find("X:\\Documents\\", "report.txt"));
        }
    }
}

TEST_F(Fat32Scan, StopEndsTheScan) {
    Layout l;
    path = l.v.Save();
    ASSERT_TRUE(device.Open(path));
    FsFat fat(&store, nullptr);
    GetScanState().stop = true;
    fat.Scan(&device, 0, "");
    GetScanState().stop = false;
    EXPECT_EQ(store.size(), 1u);  // the unknown folder its construction filed
}

TEST_F(Fat32Scan, FoundDirectoryFilesItsFilesUnderTheUnknownFolder) {
    MiniVolume v;
    FsFat fat(&store, nullptr);
    ASSERT_TRUE(fat.SetBootSector(ByteView(v.bytes.data(), 512), 100));
    Bytes entries = Join({DotEntries(9, 0), Named("found file.doc", {"FOUNDF~1DOC", 0x20, 12, 4000}),
                          ShortEntry({"SUBDIR     ", 0x10, 13})});
    uint64_t counter = 1000;
    fat.ParseFoundDirectory(ByteView(entries.data(), entries.size()), counter, "X:\\found\\");
    EXPECT_EQ(counter, 1001u);
    const CFileItemData* f = Find("X:\\found\\", "found file.doc");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->parent_index, UNKNOWN_DIR_INDEX);
    EXPECT_EQ(f->file_pos, int64_t(100 * 512 + MiniVolume::ClusterOffset(12)));
    EXPECT_FALSE(Find("X:\\found\\", "SUBDIR"));
}

}  // namespace
}  // namespace kestrel
