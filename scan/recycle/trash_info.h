#pragma once
// The ".trashinfo" file of a freedesktop.org Trash entry: where the item lived and when it was
// trashed. Its text is untrusted (any program, or a hostile volume, may have written it).
#include <string>
#include <string_view>

namespace kestrel {

// An info file is a few short lines; anything longer is read only this far.
constexpr size_t kMaxTrashInfoBytes = 64 * 1024;

struct TrashDeletionDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct TrashInfo {
    bool has_path = false;
    std::string path;  // percent-decoded bytes: absolute, or relative to the folder holding the trash
    bool has_date = false;
    TrashDeletionDate date;  // local time
};

// Reads the keys of the "[Trash Info]" group (keys before any group count too); the first value of a
// key wins; a date that is not "YYYY-MM-DDThh:mm:ss" with valid fields is absent.
TrashInfo ParseTrashInfo(std::string_view text);

// "%XX" escapes to bytes. A malformed escape, and "%00" (no file name holds a NUL), stay as written.
std::string PercentDecode(std::string_view s);

// "YYYY-MM-DDThh:mm:ss" (a space for the "T" is accepted); false for anything else.
bool ParseTrashDate(std::string_view s, TrashDeletionDate* out);

}  // namespace kestrel
