/*
 * Keeps the registry of file types as a map from extension to entry, with m_mutex guarding the
 * map, the icon maker and the building flag. Initialise fills it from the type table on a worker
 * thread, and m_building with m_builtCv holds back IndexFoundFile and Rebuild until that fill is
 * over. Found files then add their index to an entry, created on demand for an unknown extension.
 * Lookups hand out copies, so callers keep no reference into the map once the lock is gone. Ticks
 * changed here reach the type table through SyncToTable.
 */
#include "filetypes/file_type_man.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "base/format_utils.h"
#include "base/text.h"
#include "filetypes/base_type.h"

namespace kestrel {

namespace {

constexpr const char* kUnknownKey = "Unknown";

// The error_code overload does not throw: a path that cannot be examined counts as absent, and so
// does a directory.
bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// "JPG" and "jpg" share one key; an empty extension gets the capitalised "Unknown".
std::string KeyOf(const std::string& ext) { return ext.empty() ? kUnknownKey : AsciiLower(ext); }

std::string WithoutTrailingBlank(std::string name) {
    if (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

}  // namespace

bool IsValidTypeExtension(const std::string& ext) {
    size_t n = Utf8Length(ext);
    return n >= 1 && n <= 20 && ext.find_first_of("$?~ ") == std::string::npos;
}

CFileTypeMan& CFileTypeMan::Instance() {
    static CFileTypeMan instance;
    return instance;
}

// Users copy the maker out under the lock and call the copy, so a replacement affects later icons
// and leaves existing entries as they are until a Rebuild.
void CFileTypeMan::SetIconMaker(TypeIconMaker maker) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iconMaker = std::move(maker);
}

void CFileTypeMan::Initialise(const std::string& icon_folder) {
    m_iconFolder = icon_folder.empty() ? GetProgramFolder() + "Data/File" : icon_folder;
    CreateDirectories(m_iconFolder);
    m_folderIcon = m_iconFolder + "/floder.png";
    TypeIconMaker maker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        maker = m_iconMaker;
        // Set before the thread starts, so that a caller arriving right after Initialise waits
        // even if the worker has not run yet.
        m_building = true;
    }
    // With no icon on disk and no maker, or a maker that fails, the path falls back to a relative
    // one.
    if (!FileExists(m_folderIcon) && !(maker && maker("", m_folderIcon))) m_folderIcon = "type/floder.png";
    try {
        std::thread([this] {
            // Runs without the lock, because AddEntry takes the non-recursive m_mutex itself for
            // each record.
            FillFromTable();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_building = false;
            }
            m_builtCv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: build here so the registry is usable all the same.
        FillFromTable();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_building = false;
    }
}

void CFileTypeMan::WaitUntilBuilt() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_builtCv.wait(lock, [this] { return !m_building; });
}

// The found-file indexes and the entries made for unknown types go with the clear, and ticks come
// back from the table: call SyncToTable first to keep the current selection.
void CFileTypeMan::Rebuild() {
    // A fill still running from Initialise would add the old table's entries after the clear.
    WaitUntilBuilt();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_map.clear();
    }
    FillFromTable();
}

void CFileTypeMan::FillFromTable() {
    for (const auto& [key, record] : CTypeDataMan::Instance().Table()) AddEntry(record);
}

// Call without m_mutex held, since it is locked here to copy the maker. An icon already on disk is
// reused without asking the maker.
void CFileTypeMan::MakeIcon(TypeInfo& info) {
    info.icon_ready = false;
    if (m_iconFolder.empty()) return;  // not initialised: no icon folder yet
    info.icon_path = m_iconFolder + "/" + info.ext + ".png";
    TypeIconMaker maker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        maker = m_iconMaker;
    }
    if (FileExists(info.icon_path)) {
        info.icon_ready = true;
    } else if (maker) {
        info.icon_ready = maker(info.ext, info.icon_path);
        // A failed attempt drops the path, while a missing maker leaves it set with icon_ready
        // false.
        if (!info.icon_ready) info.icon_path.clear();
    } else {
        // Icons come from the window system; without it the path is kept for a later Rebuild.
        info.icon_ready = false;
    }
}

bool CFileTypeMan::AddEntry(const TypeData& record) {
    if (record.ext.empty() || !IsValidTypeExtension(record.ext)) return false;
    TypeInfo info;
    info.ext = KeyOf(record.ext);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An early test that spares a duplicate the cost of icon making; the first record for an
        // extension wins.
        if (m_map.count(info.ext)) return false;
    }
    info.category = record.category;
    info.checked = record.checked;
    info.desc = record.desc;
    MakeIcon(info);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lock was released during icon making, so emplace decides again whether the key is new.
    // The key is copied before info is moved from, as a pair initialises its first member first.
    return m_map.emplace(info.ext, std::move(info)).second;
}

std::string CFileTypeMan::DisplayExtension(CFileItemData& r) {
    std::string ext = r.is_backup_item ? BackupDisplayExtension(r) : ExtensionOf(r.file_name);
    // The placeholder also goes into the record, so its extension and the registry key agree.
    if (ext.empty()) ext = kUnknownKey;
    r.extension = ext;
    return ext;
}

bool CFileTypeMan::IndexFoundFile(CFileItemData* r) {
    if (!r) return false;
    std::string key = DisplayExtension(*r);
    std::unique_lock<std::mutex> lock(m_mutex);
    // A file found while the start-up worker still fills the map would otherwise create its known
    // type as an unknown one.
    m_builtCv.wait(lock, [this] { return !m_building; });
    auto it = m_map.find(key);
    if (it != m_map.end()) {
        // An unticked type refuses the file and does not record its index.
        if (!it->second.checked) return false;
        it->second.indexes.push_back(r->index_);
        return true;
    }
    if (!m_bAddUnknown) return false;
    // Released because MakeIcon locks m_mutex itself and may be slow; iterators obtained before
    // this point must not be used afterwards.
    lock.unlock();
    TypeInfo info;
    info.ext = key;
    info.category = kCategoryOther;
    info.checked = true;
    MakeIcon(info);
    lock.lock();
    // Another thread may have added the key meanwhile. If two threads each find a first "xyz"
    // file, the second emplace yields the first one's entry, and both indexes end up in that list,
    // provided it is still ticked.
    auto [pos, inserted] = m_map.emplace(key, std::move(info));
    if (!inserted && !pos->second.checked) return false;
    pos->second.indexes.push_back(r->index_);
    return true;
}

void CFileTypeMan::ClearFoundFiles() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [key, info] : m_map) info.indexes.clear();
}

// The comparison is exact: "txt" matches, "TXT" and ".txt" do not.
bool CFileTypeMan::IsPlainText(const std::string& extension) {
    static const std::set<std::string> kPlain = {
        "txt", "log",  "ini", "inf", "bat", "htm", "html", "css", "js", "hh",   "hpp",   "cpp", "h",    "c",      "cc",
        "qss", "json", "xml", "md",  "py",  "csv", "svg",  "xmp", "pm", "java", "plist", "cs",  "aspx", "cshtml", "go"};
    return kPlain.count(extension) != 0;
}

void CFileTypeMan::SyncToTable() {
    // Ticks are copied first so that the table is updated with m_mutex released.
    std::map<std::string, bool> states;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [key, info] : m_map) states[key] = info.checked;
    }
    CTypeDataMan& table = CTypeDataMan::Instance();
    for (const auto& [ext, record] : table.Table()) {
        // Table keys are normalised for the search; an extension without an entry keeps its
        // setting in the table.
        auto it = states.find(KeyOf(ext));
        if (it != states.end()) table.SetChecked(ext, it->second);
    }
}

void CFileTypeMan::SelectAll() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [key, info] : m_map) info.checked = true;
    }
    for (const auto& c : CTypeDataMan::Instance().Checkers())
        if (c) c->m_bEnable = true;
}

void CFileTypeMan::SetChecked(const std::string& name, bool checked) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_map.find(KeyOf(name));
    if (it != m_map.end()) it->second.checked = checked;
}

// One ticked type is enough for true; a category without entries gives false.
bool CFileTypeMan::CategoryState(int32_t category) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [key, info] : m_map)
        if (info.category == category && info.checked) return true;
    return false;
}

std::optional<TypeInfo> CFileTypeMan::Lookup(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_map.find(KeyOf(name));
    if (it == m_map.end()) return std::nullopt;
    return it->second;
}

std::optional<TypeInfo> CFileTypeMan::LookupHeader(const std::string& name, size_t* found) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_map.find(KeyOf(name));
    if (it == m_map.end()) return std::nullopt;
    const TypeInfo& t = it->second;
    if (found) *found = t.indexes.size();
    // Copied field by field to leave out indexes, so a field added to TypeInfo must be added here
    // too.
    TypeInfo header;
    header.category = t.category;
    header.checked = t.checked;
    header.icon_ready = t.icon_ready;
    header.ext = t.ext;
    header.icon_path = t.icon_path;
    header.desc = t.desc;
    return header;
}

std::optional<int32_t> CFileTypeMan::CategoryOf(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_map.find(KeyOf(name));
    if (it == m_map.end()) return std::nullopt;
    return it->second.category;
}

// Category identifiers take precedence over extensions. A type gives its extension and file count,
// such as "jpg (3)"; an unknown name gives an empty string.
std::string CFileTypeMan::TreeLabel(const std::string& name) const {
    for (int32_t c = 0; c < kCategoryCount; ++c)
        if (name == CategoryInfo(c)->identifier) return CategoryInfo(c)->display;
    size_t found = 0;
    std::optional<TypeInfo> info = LookupHeader(name, &found);
    if (!info) return "";
    char count[32];
    std::snprintf(count, sizeof count, " (%d)", int(found));
    return info->ext + count;
}

std::string CFileTypeMan::IconForType(const std::string& name) const {
    std::optional<TypeInfo> info = LookupHeader(AsciiLower(WithoutTrailingBlank(name)));
    return info && info->icon_ready ? info->icon_path : "";
}

std::string CFileTypeMan::IconForTreeNode(const std::string& name) const {
    std::string n = WithoutTrailingBlank(name);
    // Starts at 1, so category 0 gets the general file icon, like a name that matches no category.
    for (int32_t c = 1; c < kCategoryCount; ++c)
        if (n == CategoryInfo(c)->display) return m_iconFolder + "/" + n + ".png";
    return m_iconFolder + "/file.png";
}

std::string CFileTypeMan::SelectionSummary() const {
    int total = 0, checked = 0;
    int counts[kCategoryCount] = {}, checks[kCategoryCount] = {};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [key, info] : m_map) {
            ++total;
            checked += info.checked;
            // Keeps the array index in range; an entry with another category still counts in the
            // totals.
            if (info.category >= 0 && info.category < kCategoryCount) {
                ++counts[info.category];
                checks[info.category] += info.checked;
            }
        }
    }
    char buf[512];
    // Each pair is types, then ticked types: [Doc,12,5] means 12 document types with 5 ticked.
    std::snprintf(buf, sizeof buf,
                  "Select File Type: [Total:]%d [Check:]%d [Doc,%d,%d] [Video,%d,%d] [Audio,%d,%d] [Compress,%d,%d] "
                  "[Other,%d,%d] ",
                  total, checked, counts[kCategoryDocument], checks[kCategoryDocument], counts[kCategoryVideo],
                  checks[kCategoryVideo], counts[kCategoryAudio], checks[kCategoryAudio], counts[kCategoryCompress],
                  checks[kCategoryCompress], counts[kCategoryOther], checks[kCategoryOther]);
    return buf;
}

// Full copies in key order, file lists included, so the cost grows with the number of files found.
std::vector<TypeInfo> CFileTypeMan::Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<TypeInfo> v;
    for (const auto& [key, info] : m_map) v.push_back(info);
    return v;
}

}  // namespace kestrel
