#pragma once
// What the results page shows, without any window code: the filter bar's admission test, the view
// list (the records the list and the grid display, in order), the type tree's extension order and
// ticking with its summary. The window (app/ui) drives these on its own thread.
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "records/file_item.h"

namespace kestrel {

// A calendar time as the date pickers give it (local time).
struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The filter bar's state. Flags: state 1 lost (deleted), 2 existing; type 1 picture, 2 document,
// 4 video, 8 audio, 16 compressed, 32 other; time 1 today, 2 yesterday, 4 last 7 days, 8 last month,
// 16 custom; size 1 "<512KB", 2 "512KB~1MB", 4 "1MB~512MB", 8 "512MB~1GB", 16 ">1GB". 0: no test.
struct ScreenFilter {
    int32_t state_flags = 0, type_flags = 0, time_flags = 0, size_flags = 0;
    LocalTime custom_start, custom_end;
    // All flags 0, start 1970-01-01 00:00:00, end the local time `now`.
    void Reset(std::time_t now);
};

// A picker's time as the C library's mktime gives it (daylight-saving flag 0).
std::time_t LocalTimeValue(const LocalTime& t);
// The local time of `now` as a picker shows it.
LocalTime ToLocalTime(std::time_t now);
// The size ranges shared by the filter bar and the search: any chosen range that holds the size.
bool SizeFlagsAdmit(int32_t flags, int64_t size);

// FilterAndAppend's test: true when the record may enter the view list. Directories always pass.
// `now` is the present (the time options count from today's local midnight).
bool ScreenFilterAdmits(const ScreenFilter& f, CFileItemData& r, std::time_t now);

// The view list: record pointers in display order. It owns only the folder records it makes for the
// type view; the store owns the rest.
class ViewList {
public:
    size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    CFileItemData* operator[](size_t i) const { return m_items[i]; }
    const std::deque<CFileItemData*>& Items() const { return m_items; }

    void Append(CFileItemData* r) { m_items.push_back(r); }
    // Empties the list and releases the folder records it made.
    void Clear();
    // The type view's folder record of one extension below a category: named after the extension
    // node's text cut before its last "(", under the category's path, carrying the extension.
    CFileItemData* MakeTypeFolder(const std::string& node_text, const std::string& category_path,
                                  const std::string& extension, bool ticked);

    // Backup-folder records first, then (except in deep scans, scan mode 2) deleted ones, then the
    // rest; newest modification first within each group, earlier order kept among equal times.
    void Arrange(int scan_mode);
    // Sorts by a list column ("ListName", "ListSize", "ListType", "ListTime", "ListPath", "ListAttr",
    // "ListPos"); texts by their UTF-16 code units, case counting. False for an unknown column.
    bool SortByColumn(const std::string& column, bool ascending);

private:
    std::deque<CFileItemData*> m_items;
    std::vector<std::unique_ptr<CFileItemData>> m_folders;
};

// The attribute value that marks a folder record made by the type view.
constexpr uint32_t kTypeFolderAttrib = uint32_t(-99999);

// Order of the extension nodes below a category of the type tree: true when `added` goes before
// `existing`. Common extensions first in a fixed order, then the others.
bool TypeNodeInsertBefore(const std::string& existing, const std::string& added);

// Ticking. view_mode: 0 type view, 1 path view, 2 deleted view; scan_mode is a ScanMode.
// Sets is_checked on the record and, for a directory, on everything below it; from the deleted view
// of a scan other than the deep scan, files that still exist are left as they are.
void SetTicked(FileItemMap& store, int64_t index, bool flag, int view_mode, int scan_mode);
// Sets is_checked on every record the type registry files under the extension.
void TickExtension(FileItemMap& store, const std::string& extension, bool flag);

struct TickSummary {
    uint64_t files = 0;
    int64_t bytes = 0;
};
// Counts the ticked files of the store and their bytes, and makes the bytes the recovery total.
TickSummary UpdateTickSummary(const FileItemMap& store);

}  // namespace kestrel
