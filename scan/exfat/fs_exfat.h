#pragma once
// exFAT: lists a volume's files, live and deleted, by walking its directory tree from the root, and
// decodes directory entries the deep scan finds anywhere on a disk.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "scan/exfat/exfat_entries.h"
#include "scan/fs_base.h"

namespace kestrel {

class FsExfat : public FsBase {
public:
    FsExfat(FileItemMap* store, MessageSink* window);
    ~FsExfat() override;

    // The whole scan: boot sector, the root record, then every directory reachable from the root,
    // deleted ones included. The filter text is not read.
    void Scan(DeviceHandle device, uint64_t start_sector, const std::string& filter) override;

    // Reads and checks the boot sector at start_sector (512-byte units) and keeps its geometry and
    // the handle for later reads. False when it is no usable exFAT boot sector.
    bool ReadExfatBootSector(DeviceHandle device, uint64_t start_sector);
    const exfat::Geometry& Geometry() const { return m_geometry; }
    bool HasGeometry() const { return m_haveGeometry; }

    static bool IsEntrySetStart(ByteView entries) { return exfat::IsEntrySetStart(entries); }

    // Deep-scan decoder of directory entries found anywhere. Files each complete file set under the
    // unknown directory (no path, no descent); directories and files already filed with the same
    // position and size are dropped. 0: the bytes were used up; 1: the entries ended; 2: the bytes
    // do not begin with an entry this decoder accepts (or no boot sector was read).
    int ParseFoundEntries(ByteView entries, int32_t& counter);
    int ParseFoundEntries(const uint8_t* entries, size_t length, int32_t& counter) {
        return ParseFoundEntries(ByteView(entries, length), counter);
    }

    // The running index counter of the volume scan (the root's index, 5, before it starts).
    int32_t Counter() const { return m_counter; }
    // Entry sets the last scan skipped because they broke a rule.
    size_t CorruptSets() const { return m_corruptSets; }

    // The record a set describes, with its data location on this volume; null for a set whose size
    // or first cluster cannot be on the volume. Live files whose chain is in the allocation table
    // get their extents from the chain.
    std::unique_ptr<CFileItemData> MakeRecord(const exfat::EntrySet& s);

    // The allocation table's entry for a cluster (0 when unreadable or outside the table).
    uint32_t FatEntry(uint32_t cluster);
    // Whether the allocation bitmap marks a heap cluster in use (true when there is no bitmap to ask).
    bool IsAllocated(uint32_t cluster);
    // Whether a deleted file's chain survives whole: from `first`, every link inside the heap, no
    // cluster twice, none in use by a live file, and the end mark exactly after the clusters
    // `allocated_bytes` needs. Such a chain can be trusted over the guess of one contiguous extent.
    bool IsSoundFreeChain(uint32_t first, uint64_t allocated_bytes);

private:
    // A region of the volume (the allocation table, the bitmap) read in pages on demand, a few kept.
    class PagedRegion {
    public:
        void Reset(uint64_t device_offset, uint64_t bytes);
        bool Loaded() const { return m_bytes != 0; }
        // The little-endian value of `width` bytes at `at` within the region; 0 outside it.
        // An unreadable page reads as zeros.
        uint64_t Le(DeviceHandle device, uint64_t at, size_t width);

    private:
        uint64_t m_offset = 0;
        uint64_t m_bytes = 0;
        std::unordered_map<uint64_t, std::vector<uint8_t>> m_pages;
    };

    void LoadBitmap();
    struct PendingDir {
        uint32_t first_cluster = 0;
        uint64_t bytes = 0;         // the directory's data length; 0 for the root (chain to its end)
        bool follow_chain = false;  // read through the allocation table, else consecutive clusters
        bool deleted = false;
        int32_t index = ROOT_INDEX;
        SharedText path;  // the path its entries get, ending in "\"
        uint32_t depth = 0;
    };

    void ReadDirectory(const PendingDir& dir);
    void FileEntrySet(const exfat::EntrySet& s, const PendingDir& dir);
    uint64_t DeviceOffset(uint32_t cluster) const {
        return m_startSector * kSectorSize + m_geometry.ClusterOffset(cluster);
    }

    exfat::Geometry m_geometry;
    bool m_haveGeometry = false;
    int32_t m_counter = ROOT_INDEX;
    size_t m_corruptSets = 0;
    bool m_stopped = false;
    std::vector<PendingDir> m_liveDirs;
    std::vector<PendingDir> m_deletedDirs;
    std::unordered_set<uint32_t> m_visitedDirs;
    // Deep scan: (file_pos, file_size) of the files already filed.
    std::set<std::pair<int64_t, int64_t>> m_foundFiles;
    PagedRegion m_fat;
    PagedRegion m_bitmap;
};

}  // namespace kestrel
