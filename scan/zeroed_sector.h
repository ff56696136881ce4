#pragma once
// Directory entries after an unreadable sector. A scan reads an unreadable sector as zeros, and a
// zero entry means "no more entries" in FAT and exFAT folders - which would lose every entry after
// the bad sector. Drivers zero a folder's clusters as they grow it, so entries that follow a whole
// zero sector in the same folder are real: the zeros were a sector that could not be read.
#include <cstddef>

#include "base/bytes.h"
#include "platform/byte_source.h"

namespace kestrel {

// Where entries go on after an end mark at `pos` (both offsets into `entries`, which starts on a
// sector boundary), or 0 where the folder really ends: no whole 512-byte sector of zeros lies between
// `pos` and the next non-zero byte, or nothing follows.
inline size_t EntriesAfterZeroedSector(ByteView entries, size_t pos, size_t entry_size) {
    constexpr size_t kSector = kSectorSize;
    const uint8_t* data = entries.data();
    size_t q = pos;
    while (q < entries.size() && data[q] == 0) ++q;
    if (q >= entries.size()) return 0;
    const size_t whole_sector_start = (pos + kSector - 1) / kSector * kSector;
    if (whole_sector_start + kSector > q) return 0;
    return q / entry_size * entry_size;
}

}  // namespace kestrel
