#pragma once
// Decoders of FAT structures into native values: directory entries with their long and short
// names, FAT dates and times (the boot sector's geometry is storage/boot_fat32.h). Each takes a checked
// view over untrusted bytes and never reads outside it; the volume scan and the deep scan share them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "scan/fat/fat_layout.h"

namespace kestrel::fat32 {

// "%d-%02d-%02d" of a FAT date and, when time is not 0, " %02d:%02d:%02d " of the time (with its
// trailing blank).
std::string FormatFatTime(uint16_t date, uint16_t time);
// FormatFatTime's text and its value in seconds since 1970 (ParseDateTime of the text).
struct FatTime {
    std::string text;
    int64_t value = 0;
};
FatTime MakeFatTime(uint16_t date, uint16_t time);
// False when the date and time lie after `now` (seconds since 1970, local time as the records keep
// it); otherwise true when month and day are both set.
bool IsValidFatDate(uint16_t date, uint16_t time, int64_t now);
// The same test of a date and its time as MakeFatTime gave it.
bool IsValidFatDate(uint16_t date, const FatTime& time, int64_t now);

// MakeFatTime remembered per date and time: the entries of a volume share few of them, and the
// formatting and reading back cost more than the rest of an entry.
class FatTimeCache {
public:
    const FatTime& Get(uint16_t date, uint16_t time);

private:
    static constexpr size_t kSlots = 1024;
    struct Slot {
        bool used = false;
        uint32_t key = 0;
        FatTime time;
    };
    std::vector<Slot> m_slots = std::vector<Slot>(kSlots);
};

// The checksum a long name carries of its short entry's 11 name bytes.
uint8_t ShortNameChecksum(const uint8_t* name11);
// The 8.3 name as a text: blanks trimmed, "." before a non-empty extension, the lower-case flags of
// byte 12 applied, and bytes no name may hold (control bytes, 0x7F and above, and "*/:<>?\) made "_",
// so a deleted entry's name begins with "_".
std::string ShortName(const DirEntry& e);
// File and directory entries: no volume-label bit and none of the reserved bits.
bool IsAcceptedAttribute(uint8_t attrib);

// One entry with its name, read at an entry position of a directory's bytes.
struct EntryName {
    size_t next = 0;         // position after the short entry
    bool complete = true;    // false: a long-name run reaches the end of the bytes before its short entry
    DirEntry entry{};        // the short entry
    std::string name;        // empty: the entry is to be skipped
    bool long_name = false;  // the name came from long-name entries
};
// Reads the entry at pos. Long-name entries in front of a short entry give its name when they agree
// with it (same checksum throughout and with the short entry, ordinals counting down to 1, deleted
// together); otherwise the short name stands. The long name is cut at its first "?" or undecodable
// character, and "\" "/" and control characters in it become "_".
EntryName GetEntryName(ByteView entries, size_t pos);

// A directory's first cluster: "." then ".." (blanks removed, no extension), first byte ".".
bool IsDirectoryStart(ByteView cluster);
// The stricter test the deep scan applies to every sector: "." and ".." padded with blanks exactly as
// formatters write them, "." naming a cluster from 2 up, and a third entry after them.
bool IsDirectoryStartSector(ByteView sector);
// First cluster of the n-th entry of a directory's bytes (0 when it is not there); FAT12/16 entries
// have no high half.
uint32_t EntryCluster(ByteView entries, size_t n, FatType type = FatType::kFat32);

// Strict test that a cluster following a deleted directory's first cluster still holds that
// directory's entries and not file data: every entry is a plausible short entry (accepted attribute,
// legal name bytes, cluster inside the volume, a real modification date and time) or a consistent
// long-name entry, deleted or not; after the first end mark only zeros; at least one entry; no "."
// entries.
bool IsPlausibleDirectoryCluster(ByteView cluster, uint32_t max_cluster, FatType type = FatType::kFat32);
// Whether some entry of the bytes begins with the end-of-directory mark.
bool HasEndMark(ByteView entries);

}  // namespace kestrel::fat32
