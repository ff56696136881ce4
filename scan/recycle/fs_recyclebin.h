#pragma once
// The recycle bin scanner. On this host the recycle bin is the freedesktop.org Trash: every trash
// folder of the user (trash_dirs.h) is listed as entry records under the root record "回收站", and a
// recovered entry is copied out of the trash, which keeps it (nothing is moved, so nothing can be lost
// when the program dies half-way). No device is read.
#include <cstdint>
#include <string>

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
    // Copies the entry with that index into output_folder (files byte for byte, folders whole) and
    // counts it in RecoveryState: one more done file, and each part that failed as a failed file.
    // The trash is never changed; an output folder inside a trash folder is refused.
    bool RestoreEntry(const std::string& output_folder, int64_t index);
    // Finds the record's item again (same name, former folder, size and deletion date) and makes it
    // the record's shell_item; clears shell_item when no item matches.
    bool RefreshShellItem(CFileItemData* r);

private:
    struct Item;
    // The item `entry` of a trash folder whose files/ and info/ are open; false when it is gone.
    bool Describe(const TrashDir& dir, int files, int info, const std::string& entry, Item* item);
    template <typename Visit> void ForEachItem(Visit visit);
    std::string ShownFolder(const Item& item);
    bool Matches(const CFileItemData& r, const Item& item);
    bool CopyOut(const std::string& folder, CFileItemData& r);

    TrashLocations m_where;
    VolumePathMap m_paths;
};

}  // namespace kestrel
