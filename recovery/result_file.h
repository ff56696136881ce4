#pragma once
// The scan result file (".dgrp"): a snapshot of the result store and the position a long scan had
// reached, kept as an encrypted SQLite database with the tables `info` and `dgrp`.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/file_item.h"
#include "storage/device_reader.h"

namespace kestrel {

// The fixed password every result file is keyed with. $KESTREL_DGRP_PASSWORD replaces it (files
// written under another password are unreadable with this one).
inline constexpr const char* kResultFilePassword = "Ks";
inline constexpr const char* kResultFilePasswordVariable = "KESTREL_DGRP_PASSWORD";
std::string ResultFilePassword();

// Result files live in "dgrp/" below the program folder ($KESTREL_PROGRAM_DIR when set).
// $KESTREL_DGRP_DIR, or a folder set with SetResultFileFolder (tests), takes its place. The text ends
// in "/".
inline constexpr const char* kResultFolderVariable = "KESTREL_DGRP_DIR";
std::string ResultFileFolder();
void SetResultFileFolder(const std::string& folder);  // "" returns to the default

// MD5 of the device's first 2048 bytes as 32 lower-case hex digits; "" without an open device.
std::string DeviceFingerprint(DeviceHandle identify);

// "_Id" + disk + "_Pr" + drive + "_Md" + mode + "_" + fingerprint + ".dgrp" (no folder).
std::string ResultFileName(uint32_t disk_number, const std::string& drive, int32_t scan_mode,
                           const std::string& fingerprint);

struct ResultFileNameParts {
    uint32_t disk_number = 0;
    std::string drive;
    int32_t scan_mode = 0;
};
// Reads the three parts back from a path's file name; a missing part stays empty (0).
ResultFileNameParts ParseResultFileName(const std::string& path);

// The `info` row: where the deep or damaged scan had arrived, and its progress 0..10000.
struct ResultFileInfo {
    uint64_t sector = 0;
    int32_t progress = 0;
};

using ResultProgress = std::function<void(int32_t)>;

// Writes the store and the info row to `path` in one transaction. The file is built under a temporary
// name in the same folder and renamed over `path` only when complete, so a crash or failure leaves the
// previous file as it was. False when nothing was written (an empty store writes nothing).
// progress receives count / size x 10000 after each record.
bool WriteResultFile(const std::string& path, const FileItemMap& store, const ResultFileInfo& info,
                     const ResultProgress& progress);

// Reads a result file into the store (each record under its index_, not linked). `loaded` receives the
// records read, in file order. False when the file is not a readable result file (then nothing is
// read); true once the info row was read, even if the rows end early on a damaged file (the rows read
// so far stay). progress receives rows read / rows x 5000. cancel, polled while SQLite works, ends the
// read early.
bool ReadResultFile(const std::string& path, FileItemMap* store, ResultFileInfo* info,
                    std::vector<CFileItemData*>* loaded, const ResultProgress& progress,
                    const std::function<bool()>& cancel);

// True when `path` opens as a result file under the current password and holds its two tables and a
// readable info row (nothing else is read): a file to be imported is checked before the results on
// screen are given up for it.
bool IsResultFile(const std::string& path);

// Records read from a file carry their saved child lists and counts; announcing them again through
// AddFileItem rebuilds both, so they are emptied first (else every list and count would double).
void PrepareForAnnounce(const std::vector<CFileItemData*>& loaded);
// Drops repeated entries from the records' child lists, keeping the first of each (the root lists the
// unknown directory both by its own rule and when the directory is linked to it).
void DropRepeatedChildren(const std::vector<CFileItemData*>& loaded);

}  // namespace kestrel
