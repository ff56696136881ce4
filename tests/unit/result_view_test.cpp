// The results page without its window: the filter bar's admission test, the view list's order, the
// type tree's extension order and ticking with its summary.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/result_view.h"
#include "filetypes/file_type_man.h"
#include "filetypes/type_table.h"
#include "recovery/recovery_state.h"

namespace kestrel {
namespace {

// Local midnight of a fixed day, and times around it.
std::time_t Local(int y, int mo, int d, int h, int mi, int s) {
    // The fields are rebased for std::tm: years count from 1900 and months from 0, so 2026-12-13
    // is stored as 126, 11 and 13.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Zero tells mktime to read the fields as standard time. The dates used in these cases fall in
    // December, January and February.
    tm.tm_isdst = 0;
    return std::mktime(&tm);
}

// A record to offer the filter (records cannot be copied: cases hold what to build).
struct FileRecipe {
    const char* name;
    int64_t size;
    int64_t mtime;
    bool deleted = false;
    bool dir = false;
};
// The helper fixes `dir` at false, so the one directory case builds its FileRecipe directly.
FileRecipe File(const char* name, int64_t size, int64_t mtime, bool deleted = false) {
    return {name, size, mtime, deleted, false};
}

void LoadTypes() {
    TypeTable t;
    // Categories 1 to 6 get one extension each, and "odd" gets 9, a category outside the range the
    // type filter has bits for.
    for (auto [cat, ext] :
         {std::pair{2, "jpg"}, {1, "doc"}, {3, "mp4"}, {4, "mp3"}, {5, "zip"}, {6, "tmp"}, {9, "odd"}})
        t[ext] = TypeData{true, cat, ext, ext, 0};
    // The table has to be set before Rebuild, because the registry is filled from it; in the other
    // order the lookups would still see the previous test's types.
    CTypeDataMan::Instance().SetTable(t);
    CFileTypeMan::Instance().Rebuild();
}

// `now` is handed in instead of read from the clock, so the outcome doesn't depend on the day the
// test runs. The flag groups are combined with "and", the bits inside one group with "or", and a
// group of 0 restricts nothing.
TEST(ScreenFilter, AdmissionByStateTypeTimeAndSize) {
    LoadTypes();
    const std::time_t now = Local(2026, 12, 13, 15, 0, 0);
    const std::time_t midnight = Local(2026, 12, 13, 0, 0, 0);
    ScreenFilter none;
    none.Reset(now);
    auto with = [&](int32_t state, int32_t type, int32_t time, int32_t size) {
        ScreenFilter f = none;
        // Bit 1 asks for deleted files and bit 2 for existing ones; 3 admits both.
        f.state_flags = state;
        // The bits don't follow the category numbers: bit 1 admits category 2 (jpg) and refuses
        // category 1 (doc), while bit 8 admits category 4 and bit 32 category 6. An extension
        // without a registry entry fails even the full mask 63, yet category 9 passes with bit 1
        // alone.
        f.type_flags = type;
        // Windows are counted back from local midnight, not from `now`, and their lower edge is
        // exclusive: yesterday refuses midnight - 86400 and admits one second more. Today has no
        // upper limit, so a file dated five days ahead passes.
        f.time_flags = time;
        // Neighbouring size ranges can share an edge: 524288 is already too big for bit 1, but
        // 1048576 passes under bit 2 as well as under bit 4.
        f.size_flags = size;
        return f;
    };
    // Time bit 16 selects the custom range. Its end is inclusive: 31 January 23:59:59 passes and
    // the next second, 1 February 00:00:00, doesn't.
    ScreenFilter custom = with(0, 0, 16, 0);
    custom.custom_start = {2026, 1, 1, 0, 0, 0};
    custom.custom_end = {2026, 1, 31, 23, 59, 59};
    // It is not deleted and carries time 0, so the state and time filters would refuse it if it
    // were a file.
    const FileRecipe dir{"d", 0, 0, false, true};
    struct Case {
        const char* what;
        ScreenFilter f;
        FileRecipe r;
        bool admitted;
    };
    const Case cases[] = {
        {"no filter", none, File("a.jpg", 10, 0), true},
        {"a directory passes every filter", with(1, 1, 1, 1), dir, true},
        {"lost files only: deleted", with(1, 0, 0, 0), File("a.jpg", 10, 0, true), true},
        {"lost files only: existing", with(1, 0, 0, 0), File("a.jpg", 10, 0), false},
        {"existing only: deleted", with(2, 0, 0, 0), File("a.jpg", 10, 0, true), false},
        {"both states", with(3, 0, 0, 0), File("a.jpg", 10, 0, true), true},
        {"pictures: a jpg", with(0, 1, 0, 0), File("a.JPG", 10, 0), true},
        {"pictures: a doc", with(0, 1, 0, 0), File("a.doc", 10, 0), false},
        {"documents and audio: an mp3", with(0, 2 | 8, 0, 0), File("a.mp3", 10, 0), true},
        {"other: a tmp", with(0, 32, 0, 0), File("a.tmp", 10, 0), true},
        {"any type: no registry entry", with(0, 63, 0, 0), File("a.qqq", 10, 0), false},
        {"any type: a category outside 1-6", with(0, 1, 0, 0), File("a.odd", 10, 0), true},
        {"today: in the future", with(0, 0, 1, 0), File("a", 1, now + 86400 * 5), true},
        {"today: just before midnight", with(0, 0, 1, 0), File("a", 1, midnight - 1), false},
        {"yesterday: at its midnight", with(0, 0, 2, 0), File("a", 1, midnight - 86400), false},
        {"yesterday: a second later", with(0, 0, 2, 0), File("a", 1, midnight - 86400 + 1), true},
        {"yesterday: today", with(0, 0, 2, 0), File("a", 1, midnight), false},
        {"last 7 days: 6 days before midnight", with(0, 0, 4, 0), File("a", 1, midnight - 6 * 86400), false},
        {"last 7 days: a second later", with(0, 0, 4, 0), File("a", 1, midnight - 6 * 86400 + 1), true},
        {"last month: 30 days before midnight", with(0, 0, 8, 0), File("a", 1, midnight - 30 * 86400), false},
        {"custom: inside", custom, File("a", 1, Local(2026, 1, 15, 12, 0, 0)), true},
        {"custom: its last second", custom, File("a", 1, Local(2026, 1, 31, 23, 59, 59)), true},
        {"custom: after it", custom, File("a", 1, Local(2026, 2, 1, 0, 0, 0)), false},
        {"<512KB: 524287", with(0, 0, 0, 1), File("a", 524287, 0), true},
        {"<512KB: 524288", with(0, 0, 0, 1), File("a", 524288, 0), false},
        {"512KB~1MB: 1048576", with(0, 0, 0, 2), File("a", 1048576, 0), true},
        {"1MB~512MB: 1048576", with(0, 0, 0, 4), File("a", 1048576, 0), true},
        {">1GB: 1073741823", with(0, 0, 0, 16), File("a", 1073741823, 0), false},
        {"512MB~1GB or >1GB: 1073741824", with(0, 0, 0, 8 | 16), File("a", 1073741824, 0), true},
        {"time and size both needed", with(0, 0, 1, 1), File("a", 10, midnight - 5), false},
    };
    for (const Case& c : cases) {
        CFileItemData r;
        r.file_name = c.r.name;
        r.file_size = c.r.size;
        r.modify_time_value = c.r.mtime;
        r.is_delete = c.r.deleted ? 1 : 0;
        r.is_dir = c.r.dir ? 1 : 0;
        EXPECT_EQ(ScreenFilterAdmits(c.f, r, now), c.admitted) << c.what;
    }
}

TEST(ViewList, ArrangementPutsBackupsAndLostFilesFirstNewestFirst) {
    // The vector gets its full size up front because the view keeps pointers to its elements;
    // growing it later would leave them dangling.
    std::vector<CFileItemData> rs(6);
    const struct {
        int backup, deleted;
        int64_t t;
    } setup[] = {{0, 0, 50}, {0, 1, 10}, {1, 0, 5}, {0, 1, 40}, {0, 0, 50}, {1, 1, 7}};
    ViewList v;
    for (size_t i = 0; i < rs.size(); ++i) {
        // The index records the position at insertion, which lets order() show how the view has
        // moved each record.
        rs[i].index_ = int32_t(i);
        rs[i].is_backup_item = uint8_t(setup[i].backup);
        rs[i].is_delete = uint8_t(setup[i].deleted);
        rs[i].modify_time_value = setup[i].t;
        v.Append(&rs[i]);
    }
    auto order = [&v] {
        std::vector<int> o;
        for (CFileItemData* r : v.Items()) o.push_back(r->index_);
        return o;
    };
    v.Arrange(0);
    // Backups 5 and 2 lead with times 7 and 5, then the deleted 3 and 1 with 40 and 10, then the
    // existing 0 and 4, although their time of 50 is the newest of all.
    EXPECT_EQ(order(), (std::vector<int>{5, 2, 3, 1, 0, 4}));  // equal times keep their order (0 before 4)
    v.Arrange(2);                                              // a deep scan: backups, then everything else by time
    // The deleted flag no longer counts here: behind backups 5 and 2 the times run 50, 50, 40, 10.
    EXPECT_EQ(order(), (std::vector<int>{5, 2, 0, 4, 3, 1}));
}

TEST(ViewList, ColumnSortAndTypeFolders) {
    std::vector<CFileItemData> rs(4);
    const char* names[] = {"b", "B", "\xEF\xBC\xA1", "\xF0\x9F\x98\x80"};  // U+FF21 sorts above a surrogate pair
    ViewList v;
    for (size_t i = 0; i < rs.size(); ++i) {
        rs[i].index_ = int32_t(i);
        rs[i].file_name = names[i];
        // Sizes run 10, 9, 8, 7, so a descending sort has to give back the insertion order.
        rs[i].file_size = int64_t(10 - i);
        rs[i].attrib = i == 0 ? 0x80000000u : uint32_t(i);
        v.Append(&rs[i]);
    }
    auto order = [&v] {
        std::vector<int> o;
        for (CFileItemData* r : v.Items()) o.push_back(r->index_);
        return o;
    };
    ASSERT_TRUE(v.SortByColumn("ListName", true));
    // Names compare by UTF-16 unit and with case: 0x42, 0x62, 0xD83D, 0xFF21. Comparing the UTF-8
    // bytes would put record 2 before 3, since 0xEF is less than 0xF0.
    EXPECT_EQ(order(), (std::vector<int>{1, 0, 3, 2}));
    ASSERT_TRUE(v.SortByColumn("ListSize", false));
    EXPECT_EQ(order(), (std::vector<int>{0, 1, 2, 3}));
    ASSERT_TRUE(v.SortByColumn("ListAttr", true));  // unsigned: the high bit sorts last
    EXPECT_EQ(order(), (std::vector<int>{1, 2, 3, 0}));
    EXPECT_FALSE(v.SortByColumn("Nope", true));

    // The count is cut from the label, so "docx (12)" gives the folder name "docx". With the last
    // argument true the root "文件类型" is put before the parent; the call with false passes a parent
    // that already contains it.
    CFileItemData* folder = v.MakeTypeFolder("docx (12)", "图片", "docx", true);
    EXPECT_EQ(folder->file_name, "docx");
    EXPECT_EQ(folder->file_path.str(), "文件类型\\图片\\docx\\");
    EXPECT_EQ(folder->attrib, kTypeFolderAttrib);
    EXPECT_EQ(folder->extra_text.str(), "docx");
    EXPECT_EQ(v.MakeTypeFolder("a (1)", "文件类型\\文档", "a", false)->file_path.str(), "文件类型\\文档\\a\\");
    v.Clear();
    EXPECT_TRUE(v.empty());
}

TEST(TypeTree, ExtensionOrder) {
    struct Case {
        const char* existing;
        const char* added;
        bool before;
    };
    // True means that `added` goes in front of `existing`. "doc" goes ahead of both "xls" and
    // "abc", whichever was there first; "abc" and "abd" follow the alphabet. An equal name goes in
    // front, and so does the newcomer when one of the two starts with a digit or is empty.
    const Case cases[] = {
        {"xls", "doc", true},  {"doc", "xls", false}, {"doc", "doc", true},  {"abc", "doc", true},
        {"doc", "abc", false}, {"abd", "abc", true},  {"abc", "abd", false}, {"ABC", "abd", false},
        {"1abc", "abc", true}, {"abc", "1abc", true}, {"", "abc", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TypeNodeInsertBefore(c.existing, c.added), c.before) << c.existing << " / " << c.added;
}

TEST(Ticking, FoldersTickTheirTreeAndTheSummaryCountsFiles) {
    FileItemMap store;
    // A parent must be added before its children, because the link into its child_list is made
    // only if the store already finds it.
    auto add = [&](int32_t index, int32_t parent, bool dir, bool deleted, int64_t size) {
        auto* r = new CFileItemData;
        r->index_ = index;
        r->parent_index = parent;
        r->is_dir = dir ? 1 : 0;
        r->is_delete = deleted ? 1 : 0;
        r->file_size = size;
        store.Put(index, r);
        // The root is its own parent and is already in the store at this point; without `p != r`
        // it would be listed as its own child.
        if (CFileItemData* p = store.Find(parent); p && p != r) p->child_list.push_back(index);
        return r;
    };
    add(ROOT_INDEX, ROOT_INDEX, true, false, 0);
    add(10, ROOT_INDEX, true, false, 0);
    add(11, 10, false, false, 100);  // an existing file
    add(12, 10, false, true, 200);   // a deleted one
    add(13, 10, true, true, 0);
    add(14, 13, false, true, 300);
    store.Find(13)->child_list.push_back(10);  // a damaged list pointing back up: walked once

    SetTicked(store, 10, true, 2, 0);  // the deleted view of a quick scan
    EXPECT_EQ(store.Find(11)->is_checked, 0);
    EXPECT_EQ(store.Find(12)->is_checked, 1);
    EXPECT_EQ(store.Find(14)->is_checked, 1);
    TickSummary s = UpdateTickSummary(store);
    // Files 12 and 14 count, 200 + 300 = 500 bytes. Folders 10 and 13 are not counted as files.
    EXPECT_EQ(s.files, 2u);
    EXPECT_EQ(s.bytes, 500);
    // UpdateTickSummary also publishes the byte total in the shared recovery state, besides
    // returning it.
    EXPECT_EQ(GetRecoveryState().total_bytes.load(), 500);

    SetTicked(store, 10, true, 2, 2);  // a deep scan's deleted view ticks everything below
    // The existing file 11 is now included: 100 + 200 + 300 = 600.
    EXPECT_EQ(UpdateTickSummary(store).bytes, 600);
    // View 1 is not limited to deleted files: the existing file and both deleted ones lose their
    // ticks.
    SetTicked(store, 10, false, 1, 0);
    EXPECT_EQ(UpdateTickSummary(store).files, 0u);
}

}  // namespace
}  // namespace kestrel
