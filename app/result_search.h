#pragma once
// The results page's name search without any window code: the advanced options, which records match
// a name, and the order the matches are shown in. The window runs a search on a thread of its own and
// shows what it returns.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "app/result_view.h"

namespace kestrel {

// The advanced search bar's choice. range: 0 none chosen, 1 the current list, 2 the whole result;
// size flags as the filter bar's; time flags: 1 by creation, 2 by modification, between start and end.
struct SearchOptions {
    bool match_case = false, whole_name = false;
    int32_t range = 0, size_flags = 0, time_flags = 0;
    LocalTime start, end;
    // Everything off, start 1970-01-01 00:00:00, end the local time `now`.
    void Reset(std::time_t now);
};

// One search: the typed text with the options in force. Without match case, A-Z fold to a-z in the
// text and the names alike; other characters (Chinese names, accented letters) match as they are.
class NameSearch {
public:
    NameSearch(std::string_view text, const SearchOptions& options);
    bool Matches(const CFileItemData& r) const;

private:
    bool NameMatches(std::string_view name) const;
    std::string m_text;
    bool m_matchCase, m_wholeName;
    int32_t m_sizeFlags, m_timeFlags;
    int64_t m_start, m_end;
};

struct SearchOutcome {
    std::vector<CFileItemData*> matches;
    bool sorted = false;  // left in the store's order when the whole result matched
    bool cancelled = false;
};

// Range 1 looks at the current list in its order (the type view's folder entries are not found files
// and are skipped); otherwise at every record of the store, in the store's order. The matches are
// sorted unless the whole store was searched and every record matched. `cancel` ends the walk early.
SearchOutcome RunNameSearch(const NameSearch& search, int32_t range, const ViewList& current,
                            const FileItemMap& store, const std::atomic<bool>* cancel = nullptr);

// Backup-folder records first, then folders before files, then files of the common types before the
// rest, then the newest modification first.
void SortSearchMatches(std::vector<CFileItemData*>& matches);

}  // namespace kestrel
