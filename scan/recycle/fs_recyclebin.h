#pragma once
// The recycle bin scanner. On this host the recycle bin is the freedesktop.org Trash: every trash
// folder of the user (trash_dirs.h) is listed as entry records under the root record "回收站"; the
// recovery writer copies an entry out of the trash, which keeps it (recovery/elsewhere_copy.h). No
// device is read.
#include <cstdint>
#include <string>
#include <vector>

#include "scan/fs_base.h"
#include "scan/recycle/trash_dirs.h"
#include "scan/recycle/trash_info.h"
#include "scan/recycle/volume_paths.h"

namespace kestrel {

inline constexpr const char* kRecycleRootName = "回收站";
inline constexpr const char* kFolderExtension = "folder";

// A key for a new record: the low 32 bits of its address, moved on past keys the store holds and
// past the fixed indexes (root, unknown folder, recycle-bin root), which a directory would replace.
int32_t UnusedRecordIndex(const FileItemMap* store, const void* record);

class FsRecyclebin : public FsBase {
public:
    // This host's trash folders (HostTrashLocations) and drive letters (VolumePathMap::FromHost).
    FsRecyclebin(FileItemMap* store, MessageSink* window);
    FsRecyclebin(FileItemMap* store, MessageSink* window, TrashLocations where, VolumePathMap paths);

    // Files one entry record per item in the trash folders; returns at the end or on the stop flag.
    void ScanRecycleBin();
    // Where the record's item lies in the trash now: its trash folder and its name in files/, checked
    // to be the same item (RefreshShellItem finds it again when the name was reused); false when gone.
    struct EntryPlace {
        std::string trash;
        std::string entry;
    };
    bool Locate(CFileItemData& r, EntryPlace* place);
    // The user's trash folders (nothing may be written inside them).
    std::vector<std::string> TrashFolderPaths() const;
    // Finds the record's item again (same name, former folder, size and deletion date) and makes it
    // the record's shell_item; clears shell_item when no item matches.
    bool RefreshShellItem(CFileItemData* r);

private:
    struct Item;
    // The item `entry` of a trash folder whose files/ and info/ are open; false when it is gone.
    bool Describe(const TrashDir& dir, int files, int info, const std::string& entry, Item* item);
    template <typename Visit>
    void ForEachItem(Visit visit);
    std::string ShownFolder(const Item& item);
    bool Matches(const CFileItemData& r, const Item& item);

    TrashLocations m_where;
    VolumePathMap m_paths;
};

}  // namespace kestrel
