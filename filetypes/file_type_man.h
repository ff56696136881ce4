#pragma once
// The run-time registry of file types for the user interface: one entry per extension with its
// category, selection, description and icon, plus the indexes of the found files of that type.
// The result store offers every file it accepts here (IndexFoundFile).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filetypes/type_table.h"
#include "records/file_item.h"

namespace kestrel {

struct TypeInfo {
    int32_t category = kCategoryOther;
    bool checked = true;
    bool icon_ready = false;
    std::string ext;        // lower case
    std::string icon_path;  // icon folder + "/" + ext + ".png"
    std::string desc;
    std::vector<int32_t> indexes;  // index_ of the found files of this type
    size_t count() const { return indexes.size(); }
};

// Makes the 32 x 32 PNG icon of a type (ext) or, with an empty ext, of a folder at png_path; true
// when the file was written. Installed by the GUI; without it no icon is made.
using TypeIconMaker = std::function<bool(const std::string& ext, const std::string& png_path)>;

class CFileTypeMan {
public:
    static CFileTypeMan& Instance();

    // Builds the icon folder (program folder + "Data/File" unless given) and the folder icon, then
    // fills the map from the type table on a detached worker thread.
    void Initialise(const std::string& icon_folder = "");
    // Empties the map and fills it again from the type table on the caller's thread.
    void Rebuild();
    // Blocks until the start-up worker has filled the map (returns at once when none runs).
    void WaitUntilBuilt();

    // The store's hook: true when the file is counted under its (possibly new) type.
    bool IndexFoundFile(CFileItemData* r);
    // IndexFoundFile as a result store's indexer (FileItemMap::SetIndexer).
    TypeIndexer Indexer() {
        return [this](CFileItemData* r) { return IndexFoundFile(r); };
    }
    // Forgets the found files of every type (when the store is cleared).
    void ClearFoundFiles();

    static bool IsPlainText(const std::string& extension);
    // The display extension the registry files a record under (also written to its extension).
    static std::string DisplayExtension(CFileItemData& r);

    void SyncToTable();
    void SelectAll();
    // Sets one entry's selection (the settings window's tick); unknown names are ignored.
    void SetChecked(const std::string& name, bool checked);
    bool CategoryState(int32_t category) const;
    std::optional<TypeInfo> Lookup(const std::string& name) const;
    // The entry without its file list (indexes stays empty; `found` receives its length): what
    // per-record callers need, without copying a list that grows with every file found.
    std::optional<TypeInfo> LookupHeader(const std::string& name, size_t* found = nullptr) const;
    // The entry's category alone (no copy of its file list), or nothing without an entry.
    std::optional<int32_t> CategoryOf(const std::string& name) const;
    std::string TreeLabel(const std::string& name) const;
    std::string IconForType(const std::string& name) const;
    std::string IconForTreeNode(const std::string& name) const;
    std::string SelectionSummary() const;
    std::vector<TypeInfo> Entries() const;

    void SetIconMaker(TypeIconMaker maker);
    bool m_bAddUnknown = true;
    const std::string& IconFolder() const { return m_iconFolder; }
    const std::string& FolderIcon() const { return m_folderIcon; }

private:
    CFileTypeMan() = default;
    void FillFromTable();
    // Adds one entry built from a record; false when the record is skipped.
    bool AddEntry(const TypeData& record);
    // Icon path and readiness of a new entry (the lock is not held: icon making may be slow).
    void MakeIcon(TypeInfo& info);

    mutable std::mutex m_mutex;
    std::condition_variable m_builtCv;
    bool m_building = false;
    std::map<std::string, TypeInfo> m_map;
    std::string m_iconFolder;
    std::string m_folderIcon;
    TypeIconMaker m_iconMaker;
};

// 1 to 20 characters and none of "$", "?", "~" or a blank.
bool IsValidTypeExtension(const std::string& ext);

}  // namespace kestrel
