// The name search without its window: which names match, the size and date options, the range, and
// the order of the matches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/result_search.h"

namespace kestrel {
namespace {

// Only name lacks a default, so a test can write {"a.txt"} and add later fields by position. To
// reach created, as in {"made-late.jpg", 100, 1000, false, false, 9000}, the two flags before it
// must be spelled out.
struct Recipe {
    const char* name;
    int64_t size = 0;
    int64_t modified = 0;
    bool dir = false;
    bool backup = false;
    int64_t created = 0;
};

// A store of the recipes, indexes 1, 2, ... in the recipes' order.
void Fill(FileItemMap& store, const std::vector<Recipe>& recipes) {
    int32_t index = 0;
    for (const Recipe& c : recipes) {
        auto* r = new CFileItemData;
        // The counter is raised before use, so the first record gets 1, and the same number serves
        // as its key in the store. Records are therefore told apart by index and may share a name.
        r->index_ = ++index;
        r->file_name = c.name;
        // A folder gets an empty extension even when its name contains a dot.
        r->extension = c.dir ? "" : ExtensionOf(c.name);
        r->file_size = c.size;
        r->modify_time_value = c.modified;
        r->create_time_value = c.created;
        r->is_dir = c.dir;
        r->is_backup_item = c.backup;
        store.Put(index, r);
    }
}

// Copies the names out in the order of v, so a comparison checks order as well as content. Each
// pointer is dereferenced, so v must hold no nulls.
std::vector<std::string> Names(const std::vector<CFileItemData*>& v) {
    std::vector<std::string> out;
    for (const CFileItemData* r : v) out.push_back(r->file_name);
    return out;
}

SearchOptions Options(bool match_case = false, bool whole = false) {
    SearchOptions o;
    // Reset comes first so that the two arguments have the last word on their fields.
    o.Reset(2000000000);
    o.match_case = match_case;
    o.whole_name = whole;
    return o;
}

TEST(NameSearch, NamesMatchByCaseAndWholeName) {
    struct Case {
        const char* text;
        bool match_case, whole;
        std::vector<std::string> found;
    } cases[] = {
        {"a.txt", false, true, {"A.TXT", "a.txt"}},
        {"a.txt", false, false, {"A.TXT", "a.txt", "a.txt.bak", "data.txt"}},
        {"a.txt", true, true, {"a.txt"}},
        {"a.txt", true, false, {"a.txt", "a.txt.bak", "data.txt"}},
        // Only A-Z fold: a Chinese name matches as it is, and É is not é.
        {"照片", false, false, {"旅行照片.JPG"}},
        {"é", false, false, {"é.doc"}},
        {"", false, true, {"A.TXT", "a.txt", "a.txt.bak", "data.txt", "旅行照片.JPG", "É.doc", "é.doc"}},
    };
    const std::vector<Recipe> files = {{"A.TXT"},         {"a.txt"},  {"a.txt.bak"}, {"data.txt"},
                                       {"旅行照片.JPG"}, {"É.doc"}, {"é.doc"}};
    for (const Case& c : cases) {
        NameSearch s(c.text, Options(c.match_case, c.whole));
        std::vector<std::string> found;
        FileItemMap store;
        Fill(store, files);
        for (const auto& [index, r] : store)
            if (s.Matches(*r)) found.push_back(r->file_name);
        // A failed expectation does not stop the loop, so the message has to say which row it came
        // from.
        EXPECT_EQ(found, c.found) << c.text << " case " << c.match_case << " whole " << c.whole;
    }
}

TEST(NameSearch, SizeSparesFoldersAndDatesBindThem) {
    FileItemMap store;
    Fill(store, {{"small.jpg", 100, 1000},
                 {"edge.jpg", 1048576, 1000},  // belongs to both neighbouring ranges
                 {"big.jpg", 2000000, 1000},
                 {"folder", 0, 5000, true},
                 {"made-late.jpg", 100, 1000, false, false, 9000}});
    SearchOptions o = Options();
    // The upper bound is inclusive: 1048576 bytes is exactly 1 MB and matches, while 100 and
    // 2000000 fall outside. The folder has size 0 and still passes.
    o.size_flags = 2;  // 512KB~1MB
    std::vector<std::string> found;
    for (const auto& [i, r] : store)
        if (NameSearch("", o).Matches(*r)) found.push_back(r->file_name);
    EXPECT_EQ(found, (std::vector<std::string>{"edge.jpg", "folder"}));

    // Fresh options drop the size condition, so the dates are tested alone.
    o = Options();
    o.time_flags = 2;  // modified between start and end
    o.start = ToLocalTime(900);
    // The end is inclusive too, since the matching files were modified at exactly 1000. The
    // folder, at 5000, is left out, and made-late.jpg matches although it was created at 9000.
    o.end = ToLocalTime(1000);
    found.clear();
    for (const auto& [i, r] : store)
        if (NameSearch("", o).Matches(*r)) found.push_back(r->file_name);
    EXPECT_EQ(found, (std::vector<std::string>{"small.jpg", "edge.jpg", "big.jpg", "made-late.jpg"}));
    o.time_flags = 1;  // by creation instead: only the file created at 9000 is in a window around it
    o.start = ToLocalTime(8000);
    o.end = ToLocalTime(10000);
    found.clear();
    for (const auto& [i, r] : store)
        if (NameSearch("", o).Matches(*r)) found.push_back(r->file_name);
    EXPECT_EQ(found, (std::vector<std::string>{"made-late.jpg"}));
}

TEST(NameSearch, WholeResultKeepsStoreOrderOnlyWhenEverythingMatches) {
    FileItemMap store;
    Fill(store, {{"old.jpg", 1, 100}, {"x.abc", 1, 900}, {"dir", 0, 50, true}, {"new.jpg", 1, 500}, {"b.jpg", 1, 10, false, true}});
    ViewList none;
    // An empty list does not narrow this search: scope 2 goes through the store.
    SearchOutcome all = RunNameSearch(NameSearch("", Options()), 2, none, store);
    EXPECT_FALSE(all.sorted);
    EXPECT_EQ(Names(all.matches), (std::vector<std::string>{"old.jpg", "x.abc", "dir", "new.jpg", "b.jpg"}));

    // Some matched: backups, then folders, then common types newest first, then the rest.
    store.Put(6, [] {
        auto* r = new CFileItemData;
        r->index_ = 6;
        r->file_name = "zzz.bin";
        return r;
    }());
    // "dir" has no dot, so five of six records match and the result is sorted. b.jpg leads as a
    // backup despite its time of 10, and x.abc, at 900 the newest, still follows the .jpg files.
    SearchOutcome some = RunNameSearch(NameSearch(".", Options()), 0, none, store);
    EXPECT_TRUE(some.sorted);
    EXPECT_EQ(Names(some.matches), (std::vector<std::string>{"b.jpg", "new.jpg", "old.jpg", "x.abc", "zzz.bin"}));
    some = RunNameSearch(NameSearch("", Options()), 0, none, store);
    EXPECT_FALSE(some.sorted) << "every record matched";
}

TEST(NameSearch, CurrentListLooksOnlyAtTheListAndSkipsTypeFolders) {
    FileItemMap store;
    Fill(store, {{"a.jpg", 1, 10}, {"b.jpg", 1, 20}, {"a.png", 1, 30}});
    ViewList jpgs;
    jpgs.Append(store.Find(1));
    jpgs.Append(store.Find(2));
    jpgs.Append(jpgs.MakeTypeFolder("a (1)", "id_picture", "a", false));  // named like a match, not a file
    // a.png contains the text as well, but it is only in the store, so scope 1 does not find it.
    SearchOutcome out = RunNameSearch(NameSearch("a", Options()), 1, jpgs, store);
    EXPECT_EQ(Names(out.matches), (std::vector<std::string>{"a.jpg"}));
    // Scope 2 with the same list does reach a.png, which comes first because 30 is newer than 10.
    EXPECT_EQ(Names(RunNameSearch(NameSearch("a", Options()), 2, jpgs, store).matches),
              (std::vector<std::string>{"a.png", "a.jpg"}));

    // The flag is set before the search starts, so the outcome does not depend on thread timing.
    // Only cancelled is checked, not which matches were gathered.
    std::atomic<bool> cancel{true};
    FileItemMap many;
    std::vector<Recipe> lots(10000, Recipe{"f.jpg"});
    Fill(many, lots);
    EXPECT_TRUE(RunNameSearch(NameSearch("", Options()), 2, jpgs, many, &cancel).cancelled);
}

}  // namespace
}  // namespace kestrel
