#pragma once
// The export folder of a recovery run chosen in the window: the checks before anything is written
// (a folder on the scanned device would overwrite the very data being recovered; a folder without
// room would end the run half-done) and the time-stamped folder each run writes into.
#include <cstdint>
#include <ctime>
#include <string>

namespace kestrel {

// The product folder below the chosen export path, holding one time-stamped folder per run.
inline constexpr const char* kExportProductFolder = "KestrelRecovery";

enum class ExportRefusal {
    kNone,
    kEmpty,            // no path entered
    kOnScannedDevice,  // the path lies on what is being scanned
    kInvalid,          // the path cannot be made into a folder
    kNoSpace,          // the folder's file system lacks room for the bytes to recover
};

struct ExportCheck {
    ExportRefusal refusal = ExportRefusal::kNone;
    std::string why;     // the mount, device or system error behind a refusal, for the log and the user
    std::string folder;  // the export path, absolute, ending in "/" (when not refused)
};

// Where the window suggests exporting when no folder was used before: the user's home folder
// + "KestrelRecovery" ($HOME, else the password database's home, else /tmp).
std::string DefaultExportPath();

// Whole MiB the user may still write below `folder` (statvfs f_bavail); -1 when unknown.
int64_t FreeMiBFor(const std::string& folder);

// The checks in the order the user meets them: empty path, on the scanned device (`scanned` is the
// device or image file read; empty skips the check), creatable folder (missing parents are made),
// room for `bytes_needed`: free MiB (rounded down) minus bytes_needed / 1 MiB must stay above 0.
ExportCheck CheckExportPath(const std::string& path, const std::string& scanned, int64_t bytes_needed);

// The run's own folder: `export_folder` + "KestrelRecovery/" + the local time as "YYYYmmdd-HHMMSS"
// + "/", created new (never an existing folder: a second run within the same second takes the
// numbered name "YYYYmmdd-HHMMSS(1)"). Empty, with *err set to the errno, when it cannot be made.
std::string MakeRunFolder(const std::string& export_folder, std::time_t now, int* err);

}  // namespace kestrel
