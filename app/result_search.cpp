/*
 * Finds records by name, size and time and puts the matches in display order. NameSearch prepares
 * the text and the options once; RunNameSearch then walks the current list or the whole store,
 * tests each candidate with Matches and passes the hits to SortSearchMatches. The outcome holds
 * pointers to the records, not copies, so it is usable only while those records live.
 */
#include "app/result_search.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace kestrel {

namespace {

// Matches found before the stop are dropped, so a cancelled search carries no partial list.
SearchOutcome Cancelled() {
    SearchOutcome out;
    out.cancelled = true;
    return out;
}

// Bytes outside A-Z pass unchanged, so UTF-8 sequences stay intact and the locale plays no part.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool CommonExtension(std::string_view ext) {
    static const std::array<std::string_view, 30> kCommon = {
        "cvs", "doc", "docx", "pdf", "pptx", "ppt", "rtf", "txt", "xls", "xlsx", "xml", "dxf", "dwg", "png",  "jpg",
        "gif", "bmp", "jpeg", "mp3", "wmv",  "exe", "qlv", "mp4", "qsv", "flv",  "mov", "avi", "rmvb", "zip", "rar"};
    // The longest entries have four characters, so longer extensions are turned down without a
    // lower-cased copy.
    if (ext.size() > 4) return false;
    const std::string lower = AsciiLower(ext);
    return std::find(kCommon.begin(), kCommon.end(), lower) != kCommon.end();
}

}  // namespace

void SearchOptions::Reset(std::time_t now) {
    match_case = whole_name = false;
    range = size_flags = time_flags = 0;
    start = LocalTime{};
    end = ToLocalTime(now);
}

NameSearch::NameSearch(std::string_view text, const SearchOptions& o)
    : m_text(o.match_case ? std::string(text) : AsciiLower(text)),
      m_matchCase(o.match_case),
      m_wholeName(o.whole_name),
      m_sizeFlags(o.size_flags),
      m_timeFlags(o.time_flags),
      m_start(LocalTimeValue(o.start)),
      m_end(LocalTimeValue(o.end)) {}

bool NameSearch::NameMatches(std::string_view name) const {
    // An empty text fits any name, even with whole_name set, so size and time can be searched
    // alone.
    if (m_text.empty()) return true;
    // The lengths must agree here because std::equal below reads as many characters of m_text as
    // the name has.
    if (m_wholeName && name.size() != m_text.size()) return false;
    if (m_matchCase) return m_wholeName ? name == m_text : name.find(m_text) != std::string_view::npos;
    auto same = [](char a, char b) { return FoldAscii(a) == b; };  // the text is folded already
    if (m_wholeName) return std::equal(name.begin(), name.end(), m_text.begin(), same);
    return std::search(name.begin(), name.end(), m_text.begin(), m_text.end(), same) != name.end();
}

bool NameSearch::Matches(const CFileItemData& r) const {
    if (!NameMatches(r.file_name)) return false;
    // The size test passes over folders; the time test below does not.
    if (m_sizeFlags && !r.is_dir && !SizeFlagsAdmit(m_sizeFlags, r.file_size)) return false;
    // With both bits set one time in the range is enough: flags 3 admit a record created inside it
    // but modified later. Both ends belong to the range.
    if (m_timeFlags) {
        const bool created = (m_timeFlags & 1) && r.create_time_value >= m_start && r.create_time_value <= m_end;
        const bool modified = (m_timeFlags & 2) && r.modify_time_value >= m_start && r.modify_time_value <= m_end;
        if (!created && !modified) return false;
    }
    return true;
}

SearchOutcome RunNameSearch(const NameSearch& search, int32_t range, const ViewList& current,
                            const FileItemMap& store, const std::atomic<bool>* cancel) {
    SearchOutcome out;
    size_t candidates = 0, walked = 0;
    auto offer = [&](CFileItemData* r) {
        if (!r) return;
        ++candidates;
        if (search.Matches(*r)) out.matches.push_back(r);
    };
    // The flag is read every few thousand records: a cancelled search of a million ends at once.
    auto stopped = [&] { return cancel && (++walked & 4095) == 0 && cancel->load(std::memory_order_relaxed); };
    if (range == 1) {
        for (CFileItemData* r : current.Items()) {
            if (stopped()) return Cancelled();
            if (r && r->attrib != kTypeFolderAttrib) offer(r);
        }
    } else {
        for (const auto& entry : store) {
            if (stopped()) return Cancelled();
            offer(entry.second);
        }
    }
    // Equal counts mean that nothing was filtered out; the store's order is then kept and the sort
    // saved.
    const bool everything = range != 1 && out.matches.size() == candidates;
    if (!out.matches.empty() && !everything) {
        SortSearchMatches(out.matches);
        out.sorted = true;
    }
    return out;
}

void SortSearchMatches(std::vector<CFileItemData*>& matches) {
    // One key per record, made once: the comparison runs n log n times over a million matches.
    struct Keyed {
        int group;
        int64_t modified;
        CFileItemData* r;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(matches.size());
    for (CFileItemData* r : matches) {
        // Backup records take groups 0 to 2 and the others 3 to 5; within each three come folders,
        // common types, the rest. An ordinary "docx" file gets 3 + 1 = 4.
        int group = r->is_backup_item ? 0 : 3;
        group += r->is_dir ? 0 : (CommonExtension(r->extension) ? 1 : 2);
        keyed.push_back({group, r->modify_time_value, r});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.group != b.group) return a.group < b.group;
        return a.modified > b.modified;
    });
    for (size_t i = 0; i < keyed.size(); ++i) matches[i] = keyed[i].r;
}

}  // namespace kestrel
