#pragma once
// Copying out the records that still exist as files elsewhere: recycle-bin entries and other
// applications' backup copies. The sources are only read; nothing in a trash or backup folder changes.
#include <cstdint>
#include <string>

#include "base/message_sink.h"
#include "records/file_item.h"
#include "scan/backup/fs_third_recovery.h"
#include "scan/recycle/fs_recyclebin.h"

namespace kestrel {

// Copies the recycle-bin entry with that index into output_folder (files byte for byte, folders
// whole) and counts it in RecoveryState: one more done file, and each part that failed as a failed
// file. An output folder inside a trash folder is refused.
bool RestoreTrashEntry(FsRecyclebin& bin, const std::string& output_folder, int64_t index, MessageSink* window);

// folder + the document name (sanitized for the host), made unique like MakeUniquePath; "" for a
// record from no backup folder or an empty folder.
std::string BackupOutputName(const std::string& folder, const CFileItemData& r);
// Copies the backup record's file into output_folder under its document name (a free form of it)
// and counts it in RecoveryState: one more done file, a failure also as a failed file.
bool CopyBackupItem(FsThirdRecovery& backups, const std::string& output_folder, int64_t index, MessageSink* window);

}  // namespace kestrel
