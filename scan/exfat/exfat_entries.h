#pragma once
// Decoders of exFAT structures into native values: entry sets, timestamps and cluster chains (the
// boot sector is storage/boot_exfat.h). Each takes checked views over untrusted bytes and never reads
// outside them; the volume scan and the deep scan share them.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "records/file_item.h"
#include "scan/exfat/exfat_layout.h"

namespace kestrel::exfat {

// True when the entries begin like a file's set (file, stream extension, file name; in use or not)
// or like a root directory (volume label in use or not, allocation bitmap, up-case table).
bool IsEntrySetStart(ByteView entries);

// "Y-M-D h:m:s" without zero padding; the 10-ms increment (0..199) adds its whole seconds. The
// UTC-offset bytes are not applied: the stamp is shown as the writer's local time.
std::string FormatExfatTimestamp(uint32_t timestamp, uint8_t increment_10ms);

// The set checksum over all entries of a set except the checksum field itself. as_in_use computes it
// as if every entry's in-use bit were set, the state in which a deleted set was last written.
uint16_t EntrySetChecksum(ByteView set, bool as_in_use);

// One decoded file entry set.
struct EntrySet {
    bool deleted = false;
    uint8_t secondary_count = 0;
    uint16_t attributes = 0;
    uint32_t create_timestamp = 0;
    uint32_t modify_timestamp = 0;
    uint32_t access_timestamp = 0;
    uint8_t create_10ms = 0;
    uint8_t modify_10ms = 0;
    uint8_t stream_flags = 0;
    uint64_t valid_data_length = 0;
    uint64_t data_length = 0;
    uint32_t first_cluster = 0;
    std::string name;  // UTF-8
    bool checksum_ok = false;

    bool IsDirectory() const { return (attributes & kAttribDirectory) != 0; }
    bool NoFatChain() const { return (stream_flags & kNoFatChain) != 0; }
};

enum class SetStatus {
    kOk,
    kNotASet,  // the first entry is no file entry
    kCorrupt,  // a file entry whose set breaks a rule (reason tells which)
};
struct DecodedSet {
    SetStatus status = SetStatus::kNotASet;
    const char* reason = "";
    EntrySet set;
};

// Decodes the set that begins at the first entry of `entries` (the view may hold more). The
// secondary count must be 2..18 and every secondary entry present; the stream extension comes
// first, then exactly the name entries its name length needs, then only vendor entries; every
// entry shares the file entry's in-use state. The checksum is computed, not required.
DecodedSet DecodeEntrySet(ByteView entries);

// Walks a directory's entries as they are read: an entry set may straddle two reads. Entries of a
// set read while no set is open (leftovers of a longer deleted set) are passed over.
class EntryWalker {
public:
    enum class Step {
        kGoOn,     // every whole entry was used; feed the next bytes
        kEnd,      // the end-of-directory entry
        kForeign,  // a type no directory holds: the bytes are not (or no longer) a directory
    };
    using SetHandler = std::function<void(const EntrySet&)>;

    // Walks the whole 32-byte entries of `bytes` (a partial trailing entry is ignored), handing
    // each complete, well-formed set to on_set.
    Step Feed(ByteView bytes, const SetHandler& on_set);
    // Sets that broke a rule and were skipped, and why the last one was.
    size_t CorruptSets() const { return m_corrupt; }
    const char* LastReason() const { return m_lastReason; }

private:
    void Reject(const char* reason);

    std::array<uint8_t, kMaxSetEntries * kEntrySize> m_set{};
    size_t m_have = 0;  // entries of the open set collected so far; 0 when none is open
    size_t m_want = 0;  // entries the open set has in all
    size_t m_corrupt = 0;
    const char* m_lastReason = "";
};

// The value of a cluster's entry in the allocation table (0 when it cannot be read).
using NextCluster = std::function<uint32_t(uint32_t)>;

// Follows a file's chain from `first` for the clusters `size` bytes need and turns it into extents
// at device byte offsets (volume offset plus `volume_base`): consecutive clusters merge into one
// run and the last run is cut so the lengths add up to `size`. Empty when the chain ends early,
// leaves the heap, or comes back to a cluster it passed; the walk takes at most one step per
// cluster of the heap.
std::vector<DataRun> ChainToRuns(const Geometry& g, uint64_t volume_base, uint32_t first, uint64_t size,
                                 const NextCluster& next);

}  // namespace kestrel::exfat
