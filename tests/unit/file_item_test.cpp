// The found-file record and the filing rules of the scanner base.
#include <gtest/gtest.h>

#include "base/message_sink.h"
#include "base/messages.h"
#include "records/file_item.h"
#include "records/scan_state.h"
#include "scan/fs_base.h"

using namespace kestrel;

namespace {

// Builds a loose record that no store knows yet. The default size of 100 gets a file past the rule
// against empty files, so tests that don't care about size can leave it out.
std::unique_ptr<CFileItemData> Item(int32_t index, int32_t parent, const std::string& name, bool dir,
                                    int64_t size = 100, bool deleted = false) {
    auto r = std::make_unique<CFileItemData>();
    r->index_ = index;
    r->parent_index = parent;
    r->file_name = name;
    r->is_dir = dir;
    r->file_size = size;
    r->is_delete = deleted;
    return r;
}

// Gives each test a fresh store and a base that files into it. The base holds plain pointers to
// the store and the sink, so it is declared last and therefore destroyed first.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scan state is shared by the whole process, so the mode must be set before the base
        // is built: under mode 2 the constructor would not file the unknown directory. Building
        // over an empty store also zeroes the found counters that the tests read.
        GetScanState().scan_mode = 0;
        base = std::make_unique<FsBase>(&store, &sink);
        base->SetVolumeRoot("C:\\");
    }
    CFileItemData* File(std::unique_ptr<CFileItemData> r) {
        // Taken before the move, which leaves r empty. The pointer is good for as long as the
        // store keeps the record.
        CFileItemData* raw = r.get();
        EXPECT_TRUE(base->AddOwnedItem(std::move(r)));
        return raw;
    }
    FileItemMap store;
    RecordingSink sink;
    std::unique_ptr<FsBase> base;
};

// The extension is the lower-cased text after the last dot or path separator, which is why
// "dir\\NAME" gives "name" while "README", having neither, gives an empty text.
TEST(FileItem, ExtensionRule) {
    struct {
        const char* name;
        const char* ext;
    } cases[] = {
        {"archive.tar.gz", "gz"}, {"README", ""},    {"A.DOCX", "docx"}, {"dir\\NAME", "name"}, {"a//B", "b"},
        {"照片.JPG", "jpg"},      {"trailing.", ""},
    };
    for (const auto& c : cases) {
        CFileItemData r;
        r.file_name = c.name;
        EXPECT_EQ(r.GetExtension(), c.ext) << c.name;
    }
}

// A QM backup loses its "qm" marks: "abqm" shows as "ab", and "qmqm" leaves nothing, so the
// extension before it counts. A WPS backup shows the inner extension, or its own when there is
// none, as in "c.et".
TEST(FileItem, BackupExtensionRules) {
    struct {
        const char* name;
        bool qm, wps;
        const char* ext;
    } cases[] = {
        {"report.docx.qmqm", true, false, "docx"},
        {"x.abqm", true, false, "ab"},
        {"a.docx.wps", false, true, "docx"},
        {"a.doc.wps", false, true, "doc"},
        {"b.xlsx.et", false, true, "xlsx"},
        {"b.xls.et", false, true, "xls"},
        {"c.et", false, true, "et"},
    };
    for (const auto& c : cases) {
        CFileItemData r;
        r.file_name = c.name;
        r.is_backup_item = 1;
        r.is_qm_backup = c.qm;
        r.is_wps_backup = c.wps;
        EXPECT_EQ(r.GetDisplayExtension(), c.ext) << c.name;
    }
}

TEST(FileItem, PositionAndAttributeTexts) {
    CFileItemData r;
    // One more than 32 bits can hold: the text is hexadecimal, and a position cut to 32 bits would
    // read "1".
    r.file_pos = (int64_t(1) << 32) + 1;
    EXPECT_EQ(r.GetPositionText(), "100000001");
    // Each attribute name carries its own trailing space, so the last one ends in a space too.
    EXPECT_EQ(NtfsAttributeText(0x2 | 0x4 | 0x10000000), "隐藏 系统 目录 ");
    EXPECT_EQ(NtfsAttributeText(0x40000), "");  // bits outside the table end after the rounds
    EXPECT_EQ(FatAttributeText(0), "读/写 ");
    // 0x21 is archive (0x20) plus read-only (0x01). The FAT text names the higher bit first,
    // whereas the NTFS text above starts from the low bits.
    EXPECT_EQ(FatAttributeText(0x21), "存档 只读 ");
    GetScanState().fat_display = true;
    r.attrib = 0x10;
    EXPECT_EQ(r.GetAttributeText(), "目录 ");
    // Put back because the flag is global and later tests would inherit it. The directory bit 0x10
    // reads the same in both displays.
    GetScanState().fat_display = false;
    EXPECT_EQ(r.GetAttributeText(), "目录 ");
    r.attrib = 0x1;
    EXPECT_EQ(r.GetAttributeText(), "只读 ");
}

TEST(FileItem, CopyRuleDropsListsAndCounts) {
    CFileItemData r;
    r.file_name = "a.txt";
    r.file_size = 7;
    r.child_count = 3;
    r.child_list = {1, 2};
    r.parent_list = IndexPath{5, 9};
    r.data_runs = {{4096, 7, 1}};
    r.SetCreateTime("2020-02-03 04:05:06");
    auto c = r.Copy();
    EXPECT_EQ(c->file_name, "a.txt");
    EXPECT_EQ(c->file_size, 7);
    EXPECT_EQ(c->create_time, "2020-02-03 04:05:06");
    // Compared with the source's value, not a literal: what matters is that the number travels
    // with the text.
    EXPECT_EQ(c->create_time_value, r.create_time_value);
    EXPECT_EQ(c->child_count, 0u);
    EXPECT_TRUE(c->child_list.empty() && c->parent_list.empty() && c->data_runs.empty());
}

TEST_F(StoreTest, RefusesEmptyNamesAndEmptyFiles) {
    // Only a plain pointer is handed over, so a refused record still belongs to the test, which
    // frees it.
    auto empty_file = Item(40, 5, "zero.bin", false, 0);
    EXPECT_FALSE(base->AddFileItem(empty_file.get()));
    auto nameless = Item(41, 5, "", false, 10);
    EXPECT_FALSE(base->AddFileItem(nameless.get()));
    EXPECT_FALSE(base->AddFileItem(nullptr));
    File(Item(42, 5, "emptydir", true, 0));
    EXPECT_NE(store.Find(42), nullptr);
}

TEST_F(StoreTest, RootAndUnknownDirectory) {
    CFileItemData* unknown = store.Find(UNKNOWN_DIR_INDEX);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->file_name, kUnknownDirName);
    CFileItemData* root = File(Item(ROOT_INDEX, ROOT_INDEX, ".", true, 0));
    EXPECT_TRUE(root->file_path.empty());
    // The root is its own parent and so appears as its own first child (5). The unknown directory
    // (0), filed by the constructor before any root existed, is linked once the root arrives.
    EXPECT_EQ(root->child_list, (std::vector<int64_t>{5, 0}));
    EXPECT_EQ(unknown->file_path, "C:\\");
    EXPECT_EQ(root->in_tree, 1);
}

TEST_F(StoreTest, DuplicateIndexMovesFileToNextFreeNumber) {
    File(Item(ROOT_INDEX, ROOT_INDEX, ".", true, 0));
    CFileItemData* a = File(Item(30, 5, "a.txt", false));
    CFileItemData* b = File(Item(30, 5, "b.txt", false));
    EXPECT_EQ(a->index_, 30);
    // The record's own index_ is rewritten along with its key, so the two still agree.
    EXPECT_EQ(b->index_, 31);
    EXPECT_EQ(store.Find(31), b);
}

TEST_F(StoreTest, PathsLinksAndCountsThreeLevelsDeep) {
    CFileItemData* root = File(Item(ROOT_INDEX, ROOT_INDEX, ".", true, 0));
    CFileItemData* d1 = File(Item(20, 5, "Users", true, 0));
    CFileItemData* d2 = File(Item(21, 20, "a", true, 0));
    CFileItemData* d3 = File(Item(22, 21, "Docs", true, 0));
    CFileItemData* f = File(Item(23, 22, "gone.docx", false, 500, true));
    CFileItemData* g = File(Item(24, 22, "kept.docx", false, 700));
    // file_path is the folder that holds the item, ending in a backslash, without the item's own
    // name.
    EXPECT_EQ(f->file_path, "C:\\Users\\a\\Docs\\");
    EXPECT_EQ(f->parent_list, (std::vector<int64_t>{5, 20, 21, 22}));
    EXPECT_EQ(g->parent_list, f->parent_list);
    for (CFileItemData* d : {root, d1, d2, d3}) {
        // Only files count, and they count in every directory above them: the root shows 2
        // although three directories also lie below it.
        EXPECT_EQ(d->child_count, 2u) << d->file_name;
        EXPECT_EQ(d->child_del_count, 1u) << d->file_name;
    }
    EXPECT_EQ(d3->child_list, (std::vector<int64_t>{23, 24}));
    EXPECT_EQ(GetScanState().found_count.load(), 2u);
    EXPECT_EQ(GetScanState().found_bytes.load(), 1200);
}

TEST_F(StoreTest, OrphanGoesUnderUnknownAndStaysThere) {
    File(Item(ROOT_INDEX, ROOT_INDEX, ".", true, 0));
    CFileItemData* orphan = File(Item(50, 60, "early.txt", false));
    EXPECT_EQ(orphan->parent_index, UNKNOWN_DIR_INDEX);
    // The path of indexes runs from the root (5) to the unknown directory (0). Number 60 is gone
    // from the record, so filing directory 60 later has nothing to reconnect.
    EXPECT_EQ(orphan->parent_list, (std::vector<int64_t>{5, 0}));
    EXPECT_EQ(orphan->file_path, "C:\\");
    File(Item(60, 5, "late", true, 0));
    EXPECT_EQ(orphan->parent_index, UNKNOWN_DIR_INDEX);
    EXPECT_EQ(store.Find(UNKNOWN_DIR_INDEX)->child_list.back(), 50);
}

TEST_F(StoreTest, RecycledDollarRFileIsNotCounted) {
    CFileItemData* root = File(Item(ROOT_INDEX, ROOT_INDEX, ".", true, 0));
    File(Item(70, 5, "$R1A2B3C.docx", false, 999));
    EXPECT_EQ(GetScanState().found_count.load(), 0u);
    EXPECT_EQ(root->child_count, 0u);
    // The file is still linked under its parent; only the counting passes it over.
    EXPECT_EQ(root->child_list.back(), 70);
}

TEST_F(StoreTest, ParentCycleDoesNotHang) {
    File(Item(ROOT_INDEX, ROOT_INDEX, ".", true, 0));
    File(Item(80, 5, "x", true, 0));
    File(Item(81, 80, "y", true, 0));
    // A damaged volume repeats directory number 80 with 81 as its parent: the chain now loops.
    File(Item(80, 81, "x2", true, 0));
    // Filing under 81 needs the way up through its parents, which must end despite the loop, with
    // the file counted once.
    File(Item(82, 81, "f.txt", false));
    EXPECT_EQ(GetScanState().found_count.load(), 1u);
}

TEST_F(StoreTest, TypeTableMayDeclineCounting) {
    File(Item(ROOT_INDEX, ROOT_INDEX, ".", true, 0));
    // A false result from the indexer keeps the record out of the totals but not out of the store.
    store.SetIndexer([](CFileItemData* r) { return r->file_name != "skip.me"; });
    CFileItemData* skipped = File(Item(90, 5, "skip.me", false));
    store.SetIndexer(nullptr);
    EXPECT_EQ(store.Find(90), skipped);
    EXPECT_EQ(GetScanState().found_count.load(), 0u);
}

TEST_F(StoreTest, PerItemMessageOnlyWhenSwitchedOn) {
    File(Item(ROOT_INDEX, ROOT_INDEX, ".", true, 0));
    File(Item(100, 5, "quiet.txt", false));
    EXPECT_EQ(sink.Count(WM_ITEM_FOUND), 0u);
    base->SetNotifyEachItem(true);
    CFileItemData* loud = File(Item(101, 5, "loud.txt", false));
    auto msgs = sink.Messages();
    // Must be an ASSERT: back() below needs at least one message.
    ASSERT_EQ(sink.Count(WM_ITEM_FOUND), 1u);
    EXPECT_EQ(msgs.back().wparam, reinterpret_cast<intptr_t>(loud));
}

TEST_F(StoreTest, AlreadyStoredRecordsAreLinkedNotStoredTwice) {
    File(Item(ROOT_INDEX, ROOT_INDEX, ".", true, 0));
    auto r = Item(110, 5, "loaded.bin", false);
    // The store owns the record from Put on, so the unique_ptr has to release it on the next line
    // or it would be freed twice.
    store.Put(110, r.get());
    CFileItemData* raw = r.release();
    EXPECT_TRUE(base->AddStoredItem(raw));
    EXPECT_EQ(store.Find(110), raw);
    // Had the record been treated as new, its taken number 110 would have moved it to 111.
    EXPECT_EQ(store.Find(111), nullptr);
    EXPECT_EQ(GetScanState().found_count.load(), 1u);
}

TEST(FsBaseConstruction, ResetsCountersOnlyForAnEmptyStore) {
    FileItemMap store;
    ScanState& s = GetScanState();
    s.scan_mode = 0;
    // Non-zero values planted so that the reset can be seen.
    s.found_count = 7;
    s.stop = true;
    FsBase first(&store, nullptr);  // files the unknown directory, so the store is no longer empty
    EXPECT_EQ(s.found_count.load(), 0u);
    EXPECT_FALSE(s.stop.load());
    s.found_count = 3;
    FsBase second(&store, nullptr);
    EXPECT_EQ(s.found_count.load(), 3u);
    // In mode 2 a base starts with per-item messages on and files no unknown directory, leaving
    // its store empty.
    s.scan_mode = 2;
    FileItemMap deep_store;
    FsBase deep(&deep_store, nullptr);
    EXPECT_TRUE(deep_store.empty());
    EXPECT_TRUE(deep.NotifyEachItem());
    s.scan_mode = 0;
}

TEST(FileItemMapTest, ClearResetsAndKeepsDisplacedAliveUntilThen) {
    FileItemMap store;
    auto* a = new CFileItemData();
    auto* b = new CFileItemData();
    store.Put(1, a);
    store.Put(1, b);  // a is displaced but views may still point at it
    EXPECT_EQ(store.Find(1), b);
    // The size counts keys, so the displaced record is not included although it is still alive.
    EXPECT_EQ(store.size(), 1u);
    store.Clear();  // releases both (ASan checks for leaks and double frees)
    EXPECT_TRUE(store.empty());
}

// Empty folders go from a large store in one pass: every other record is still found under its key,
// in filing order, and new records file as before.
TEST(FileItemMapTest, EraseIfKeepsTheRestFindable) {
    FileItemMap store;
    constexpr int kCount = 5000;
    for (int i = 0; i < kCount; ++i) {
        auto* r = new CFileItemData();
        r->index_ = i * 7;
        r->is_dir = i % 3 == 0 ? 1 : 0;
        store.Put(r->index_, r);
    }
    const size_t erased = store.EraseIf([](const CFileItemData& r) { return r.is_dir != 0; });
    // Directories are i = 0, 3, ..., 4998, which makes (5000 + 2) / 3 = 1667 and leaves 3333
    // files.
    EXPECT_EQ(erased, size_t((kCount + 2) / 3));
    EXPECT_EQ(store.size(), size_t(kCount) - erased);
    // Keys were filed in rising order from 0, so starting at -1 and demanding a strict rise proves
    // both the order and that no key comes twice.
    int64_t previous = -1;
    for (const auto& [key, r] : store) {
        EXPECT_GT(key, previous);
        EXPECT_EQ(r->is_dir, 0);
        previous = key;
    }
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(store.Contains(i * 7), i % 3 != 0) << i;
    // 1 is no multiple of 7, so this key was never used.
    store.Put(1, new CFileItemData());
    EXPECT_NE(store.Find(1), nullptr);
    // The 3333 files plus the record just added: 3334.
    EXPECT_EQ(store.EraseIf([](const CFileItemData&) { return true; }), size_t(kCount) - erased + 1);
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(store.Find(7), nullptr);
    store.Put(2, new CFileItemData());
    EXPECT_NE(store.Find(2), nullptr);
}

}  // namespace
