#pragma once
// Decoders of NTFS structures into native values and found-file records (the boot sector's geometry
// is storage/boot_ntfs.h). Each takes checked views over untrusted bytes and never reads outside them;
// the volume scans and the deep scan share them.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "records/file_item.h"
#include "scan/ntfs/ntfs_layout.h"

namespace kestrel::ntfs {

// Applies the update-sequence fix-up of a 1024-byte record in place: the saved sector ends at 50 and
// 52 go back to 510 and 1022. Returns whether both sector ends held the update sequence number
// (a torn write otherwise); the fix-up is applied either way. Buffers under 1024 bytes are left as
// they are and give false.
bool ApplyFixup(std::span<uint8_t> record);

// One attribute header in native form. `length` is already taken modulo the record size.
struct AttrHeader {
    uint32_t type = 0;
    uint32_t length = 0;
    bool non_resident = false;
    uint16_t name_offset = 0;
    uint32_t value_length = 0;
    uint16_t value_offset = 0;
    uint16_t runlist_offset = 0;
    int64_t allocated_size = 0;
    int64_t real_size = 0;

    // The first 64 bytes at `offset`; what lies past the record reads as zero.
    static AttrHeader Read(ByteView record, size_t offset);
};

// The resident value of the attribute at `offset`, cut to the value length and to the record; empty
// for a non-resident attribute or a value offset outside the record.
ByteView AttributeValue(ByteView record, size_t offset, const AttrHeader& h);
// The run list of the non-resident attribute at `offset`, from its run-list offset to the end of the
// attribute, cut to the record; empty when the attribute is too short to hold one.
ByteView AttributeRunList(ByteView record, size_t offset, const AttrHeader& h);

// The table's own $DATA: a copy of its run list and its header.
struct MftDataRuns {
    std::vector<uint8_t> runs;
    AttrHeader header;
};
// Walks record 0 (already fixed up) from offset 56 to its $DATA attribute.
std::optional<MftDataRuns> ReadMftDataRuns(ByteView record0);

// Decodes a run list into extents with volume byte offsets; the last run is cut so the lengths add up
// to `real_size` (never below 0 nor beyond the run's clusters). Ends at the end marker, a sparse run,
// a field too wide or not wholly inside `runs`, an offset before the volume start, or an arithmetic
// overflow.
std::vector<DataRun> DecodeRuns(ByteView runs, int64_t real_size, uint64_t cluster_size);

// The texts and values FormatFileTime and ParseDateTime give for FILETIMEs, remembered per second:
// the records of one volume share comparatively few seconds, and the local-time conversion, the
// formatting and the parsing back cost more than the rest of a record. Not shared between threads.
class FileTimeTexts {
public:
    struct Entry {
        TimeText text;      // FormatFileTime
        int64_t value = 0;  // ParseDateTime of the whole text
    };
    const Entry& Get(uint64_t filetime);

private:
    static constexpr size_t kSlots = 1024;  // a power of two
    struct Slot {
        uint64_t key = 0;
        bool used = false;
        Entry entry;
    };
    std::unique_ptr<Slot[]> m_slots;
};

// Fills name, flags, sizes, times and parent from a $FILE_NAME value. `keep` becomes true only for a
// DOS-space name (so a later $FILE_NAME replaces it), even when the name itself is unusable.
// `times`, when given, serves the time texts.
bool ParseFileName(const AttrHeader& h, ByteView value, CFileItemData& r, bool& keep, FileTimeTexts* times = nullptr);

// Fills the data location from the $DATA attribute at `attr_offset` of the record at device position
// `record_pos`. Run offsets are volume offsets plus start_sector * 512 (device offsets).
bool ParseData(const AttrHeader& h, ByteView record, size_t attr_offset, int64_t record_pos, uint64_t start_sector,
               uint64_t cluster_size, CFileItemData& r);

// Keeps a resident record's size inside its 1024-byte record image: a $FILE_NAME met after $DATA may
// promise more than the record holds.
void CapResidentSize(CFileItemData& r);

// The former path stored in a recycle bin "$I" file; empty when the version is unknown.
std::string ReadRecycleInfoPath(ByteView info);

// FILETIME (100 ns since 1601) as local time "%d-%02d-%02d %02d:%02d:%02d"; empty for 0 and for
// values no calendar can hold.
std::string FormatFileTime(uint64_t filetime);

// Splits a former path at its last "\" into the record's file_name and file_path.
void ApplyFormerPath(const std::string& path, CFileItemData& r);

}  // namespace kestrel::ntfs
