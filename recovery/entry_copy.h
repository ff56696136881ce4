#pragma once
// Copies an item that still exists as a file or folder (a trash entry, a backup copy) out into the
// output folder. The source is only read: nothing in it is changed, and no symbolic link in it is
// ever followed, so a link planted in a trashed folder cannot pull files from elsewhere into the copy.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/recycle/folder_walk.h"

namespace kestrel {

struct CopyTally {
    uint32_t files = 0;
    uint32_t folders = 0;
    uint32_t links = 0;
    uint32_t skipped = 0;  // sockets, pipes, devices: no data to copy
    uint32_t failed = 0;   // entries that could not be copied whole (each is logged)
    uint64_t bytes = 0;
};

// Copies the entry `name` of the open folder `src_dir` into output_folder under the first free form
// of `out_name` (which must be a safe single component; see SanitizePathComponent). A regular file is
// copied byte for byte, a folder with everything below it, a symbolic link as a link holding the same
// text; the modification times are kept. `stop` (may be null) ends a folder copy between entries.
// True when the entry was copied whole.
bool CopyEntryOut(int src_dir, const std::string& name, const std::string& output_folder, const std::string& out_name,
                  CopyTally* tally, std::string* created, const std::atomic<bool>* stop = nullptr);

// Copies a regular file opened for reading into `out`; 0, or the errno of the failing read or write.
int CopyFileBytes(int in, int out, uint64_t* copied);

}  // namespace kestrel
