/*
 * Decides which records the results page shows, in what order, and which are ticked.
 * ScreenFilterAdmits judges one record against the filter bar, and ViewList orders pointers to
 * records. The list owns just the type folders it makes itself. The tick functions change records
 * in the store without updating any total, so UpdateTickSummary has to run after them; it also
 * writes the byte total to the shared recovery state.
 */
#include "app/result_view.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/text.h"
#include "filetypes/file_type_man.h"
#include "records/scan_mode.h"
#include "recovery/recovery_state.h"

namespace kestrel {

namespace {

constexpr int64_t kDay = 86400;

}  // namespace

std::time_t LocalTimeValue(const LocalTime& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // The clock time is taken as standard time, for summer dates too. Since the custom ranges of
    // the filter and of the name search are both converted here, a change affects both.
    tm.tm_isdst = 0;
    return std::mktime(&tm);
}

LocalTime ToLocalTime(std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Set bits are alternatives, and neighbouring ranges share their limit: exactly 1048576 bytes pass
// with bit 2 as well as with bit 4. Flags of 0 admit nothing, so callers test for 0 first and skip
// the call.
bool SizeFlagsAdmit(int32_t flags, int64_t s) {
    constexpr int64_t k512K = 524288, k1M = 1048576, k512M = 536870912, k1G = 1073741824;
    return ((flags & 1) && s < k512K) || ((flags & 2) && s >= k512K && s <= k1M) ||
           ((flags & 4) && s >= k1M && s <= k512M) || ((flags & 8) && s >= k512M && s <= k1G) ||
           ((flags & 16) && s >= k1G);
}

namespace {

// The start of the local day that holds `now`; TimeAdmits counts its days back from here.
std::time_t LocalMidnight(std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    return LocalTimeValue({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0});
}

// The type bit each category needs.
int32_t TypeBit(int32_t category) {
    switch (category) {
        case kCategoryDocument: return 2;
        case kCategoryPicture: return 1;
        case kCategoryVideo: return 4;
        case kCategoryAudio: return 8;
        case kCategoryCompress: return 16;
        case kCategoryOther: return 32;
        default: return 0;  // outside 1 ... 6: passes
    }
}

// One matching bit is enough. Days are steps of 86400 seconds from today's midnight, so bit 4
// covers today and the six days before it. Bits 1, 4 and 8 have no upper limit and also admit
// times later than `now`.
bool TimeAdmits(const ScreenFilter& f, int64_t t, std::time_t now) {
    const int64_t midnight = LocalMidnight(now);
    if ((f.time_flags & 1) && t >= midnight) return true;
    if ((f.time_flags & 2) && t > midnight - kDay && t < midnight) return true;
    if ((f.time_flags & 4) && t > midnight - 6 * kDay) return true;
    if ((f.time_flags & 8) && t > midnight - 30 * kDay) return true;
    if ((f.time_flags & 16) && t >= LocalTimeValue(f.custom_start) && t <= LocalTimeValue(f.custom_end)) return true;
    return false;
}

// UTF-8 text compared as its UTF-16 code units: code-point order except that characters beyond
// U+FFFF (surrogate pairs, D800-DFFF) sort below U+E000-U+FFFF.
uint32_t Utf16Key(const std::string& s, size_t& i) {
    const auto b = uint8_t(s[i]);
    uint32_t cp = b;
    // The lead byte tells the length of the character in bytes.
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A character cut off at the end of the text counts as one byte: nothing is read past the end,
    // and the index still moves on.
    if (i + n > s.size()) n = 1;
    if (n > 1) {
        // Keeps the payload bits of the lead byte. For E4 B8 AD, n is 3 and the mask 0x0F leaves
        // 4; the two following bytes add six bits each and give U+4E2D.
        cp = b & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) cp = cp << 6 | (uint8_t(s[i + k]) & 0x3F);
    }
    i += n;
    // U+1F600 gives 0xD800 + (0xF600 >> 10) = 0xD83D.
    return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp;  // the high surrogate decides
}

// Returns -1, 0 or 1; a text that is the beginning of the other sorts before it.
int CompareUtf16(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const size_t i0 = i, j0 = j;
        const uint32_t x = Utf16Key(a, i), y = Utf16Key(b, j);
        if (x != y) return x < y ? -1 : 1;
        // Same high surrogate: the rest of the two characters decide.
        if (x >= 0xD800 && x < 0xDC00) {
            // Comparing the UTF-8 bytes is enough here, because their order is the order of the
            // code points.
            const std::string ca = a.substr(i0, i - i0), cb = b.substr(j0, j - j0);
            if (ca != cb) return ca < cb ? -1 : 1;
        }
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

void ScreenFilter::Reset(std::time_t now) {
    // A group of flags that is 0 filters nothing, so after this every record is admitted.
    state_flags = type_flags = time_flags = size_flags = 0;
    custom_start = LocalTime{};
    custom_end = ToLocalTime(now);
}

// The groups are combined with "and", the bits inside a group with "or": type flags 3 with size
// flags 1 admit pictures and documents below 512 KB. Folders pass whatever the filter says.
bool ScreenFilterAdmits(const ScreenFilter& f, CFileItemData& r, std::time_t now) {
    if (r.is_dir) return true;
    // State 0 and state 3 both let deleted and existing files through.
    const int32_t state = f.state_flags & 3;
    if (state == 1 && !r.is_delete) return false;
    if (state == 2 && r.is_delete) return false;
    if (f.type_flags) {
        std::optional<int32_t> category = CFileTypeMan::Instance().CategoryOf(CFileTypeMan::DisplayExtension(r));
        // Once a type is chosen, an extension without a category is turned down, unlike a category
        // for which TypeBit gives 0.
        if (!category) return false;
        const int32_t bit = TypeBit(*category);
        if (bit && !(f.type_flags & bit)) return false;
    }
    if (f.time_flags && !TimeAdmits(f, r.modify_time_value, now)) return false;
    if (f.size_flags && !SizeFlagsAdmit(f.size_flags, r.file_size)) return false;
    return true;
}

// Destroys the type folders too, so pointers returned by MakeTypeFolder must not be used
// afterwards.
void ViewList::Clear() {
    m_items.clear();
    m_folders.clear();
}

// Makes a folder record for a node of the type tree: "docx (12)" under the category path "A"
// becomes the name "docx" with the path "文件类型\A\docx\". The list keeps ownership, but the entry is
// not added to m_items here.
CFileItemData* ViewList::MakeTypeFolder(const std::string& node_text, const std::string& category_path,
                                        const std::string& extension, bool ticked) {
    auto r = std::make_unique<CFileItemData>();
    const size_t cut = node_text.rfind('(');
    // The last '(' is the cut, and without one the whole text is the name.
    r->file_name = node_text.substr(0, cut);
    // The node text "ext (n)": the name is the extension, without the blank before the count.
    while (!r->file_name.empty() && r->file_name.back() == ' ') r->file_name.pop_back();
    const std::string root = "文件类型";
    std::string path = category_path.find(root) == std::string::npos ? root + "\\" + category_path : category_path;
    r->file_path = path + "\\" + r->file_name + "\\";
    r->is_dir = 1;
    r->in_tree = 1;
    r->is_checked = ticked ? 1 : 0;
    // Marks the entry as made up for the view; RunNameSearch skips it by this value.
    r->attrib = kTypeFolderAttrib;
    r->extra_text = extension;
    m_folders.push_back(std::move(r));
    return m_folders.back().get();
}

// Backup records come first, then deleted files, then the rest, each group newest first. In a deep
// scan the deleted flag makes no group of its own. The sort is stable, so records with equal times
// keep their earlier order.
void ViewList::Arrange(int scan_mode) {
    auto group = [scan_mode](const CFileItemData* r) {
        if (r->is_backup_item) return 0;
        if (scan_mode != SCAN_DEEP && r->is_delete) return 1;
        return 2;
    };
    std::stable_sort(m_items.begin(), m_items.end(), [&](const CFileItemData* a, const CFileItemData* b) {
        const int ga = group(a), gb = group(b);
        if (ga != gb) return ga < gb;
        return a->modify_time_value > b->modify_time_value;
    });
}

bool ViewList::SortByColumn(const std::string& column, bool ascending) {
    using Less = bool (*)(const CFileItemData*, const CFileItemData*);
    Less less = nullptr;
    if (column == "ListName")
        less = [](const CFileItemData* a, const CFileItemData* b) {
            return CompareUtf16(a->file_name, b->file_name) < 0;
        };
    else if (column == "ListSize")
        less = [](const CFileItemData* a, const CFileItemData* b) { return a->file_size < b->file_size; };
    else if (column == "ListType")
        less = [](const CFileItemData* a, const CFileItemData* b) {
            return CompareUtf16(a->extension, b->extension) < 0;
        };
    else if (column == "ListTime")
        less = [](const CFileItemData* a, const CFileItemData* b) {
            // Compares the time as text, not as a number, so the order depends on how modify_time
            // is written.
            return CompareUtf16(a->modify_time.str(), b->modify_time.str()) < 0;
        };
    else if (column == "ListPath")
        less = [](const CFileItemData* a, const CFileItemData* b) {
            return CompareUtf16(a->file_path.str(), b->file_path.str()) < 0;
        };
    else if (column == "ListAttr")
        less = [](const CFileItemData* a, const CFileItemData* b) { return a->attrib < b->attrib; };
    else if (column == "ListPos")
        less = [](const CFileItemData* a, const CFileItemData* b) { return a->file_pos < b->file_pos; };
    // An unknown column name leaves the list as it was.
    if (!less) return false;
    if (ascending)
        std::sort(m_items.begin(), m_items.end(), less);
    else
        std::sort(m_items.begin(), m_items.end(),
                  [less](const CFileItemData* a, const CFileItemData* b) { return less(b, a); });
    return true;
}

// True when the new node belongs before the existing one. Two common extensions follow the table:
// "doc" goes before an existing "pdf", as 0 <= 6. A common one goes before any other.
bool TypeNodeInsertBefore(const std::string& existing, const std::string& added) {
    static const std::array<const char*, 24> kFirst = {"doc", "docx", "xls", "xlsx", "ppt",  "pptx", "pdf", "csv",
                                                       "png", "jpg",  "bmp", "ico",  "jpeg", "gif",  "tif", "psd",
                                                       "mp4", "mov",  "wmv", "mp3",  "wma",  "wav",  "zip", "rar"};
    // The position in the table is the rank, and -1 means not listed. The comparison is exact, so
    // "PDF" is not found.
    auto rank = [](const std::string& e) -> int {
        for (size_t i = 0; i < kFirst.size(); ++i)
            if (e == kFirst[i]) return int(i);
        return -1;
    };
    const int re = rank(existing), ra = rank(added);
    if (re >= 0 && ra >= 0) return ra <= re;
    if (re >= 0) return false;
    if (ra >= 0) return true;
    // Neither is a common one: an existing name that starts with a letter and sorts below the new
    // one (case ignored) keeps its place before it.
    const char first = existing.empty() ? '\0' : existing[0];
    // An existing "abc" stays before a new "xyz", but an existing "7z" starts with a digit, so the
    // new node goes before it.
    if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))
        if (AsciiLower(existing) < AsciiLower(added)) return false;
    return true;
}

// Ticks or unticks a record and, for a folder, everything reachable through its child lists.
void SetTicked(FileItemMap& store, int64_t index, bool flag, int view_mode, int scan_mode) {
    // The folder's tree is walked with a stack; a damaged child list that loops is walked once.
    std::vector<int64_t> pending = {index};
    std::unordered_set<int64_t> seen;
    while (!pending.empty()) {
        const int64_t i = pending.back();
        pending.pop_back();
        CFileItemData* r = store.Find(i);
        // Indexes without a record are skipped, as are those already handled.
        if (!r || !seen.insert(i).second) continue;
        // In view mode 2, outside a deep scan, files that are not deleted keep the tick they have.
        // Folders are not exempt, and their children are still visited.
        const bool keep = view_mode == 2 && scan_mode != SCAN_DEEP && !r->is_dir && !r->is_delete;
        if (!keep) r->is_checked = flag ? 1 : 0;
        if (r->is_dir) pending.insert(pending.end(), r->child_list.begin(), r->child_list.end());
    }
}

void TickExtension(FileItemMap& store, const std::string& extension, bool flag) {
    // An extension the type table does not know changes nothing.
    std::optional<TypeInfo> info = CFileTypeMan::Instance().Lookup(extension);
    if (!info) return;
    for (int32_t i : info->indexes)
        if (CFileItemData* r = store.Find(i)) r->is_checked = flag ? 1 : 0;
}

TickSummary UpdateTickSummary(const FileItemMap& store) {
    TickSummary s;
    for (const auto& [key, r] : store) {
        // Folders add nothing themselves; the ticked files inside them are counted as records of
        // their own.
        if (!r || r->is_dir || !r->is_checked) continue;
        ++s.files;
        s.bytes += r->file_size;
    }
    // Written even when nothing is ticked, so a total from an earlier selection does not remain.
    GetRecoveryState().total_bytes = s.bytes;
    return s;
}

}  // namespace kestrel
