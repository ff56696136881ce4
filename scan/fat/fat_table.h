#pragma once
// The first allocation table in memory, chains through it, and chains as data runs.
#include <cstdint>
#include <span>
#include <vector>

#include "records/file_item.h"
#include "scan/fat/fat_entry.h"

namespace kestrel::fat32 {

class AllocationTable {
public:
    // Takes the table's raw values (the reserved top bits are dropped here).
    void Assign(std::vector<uint32_t> values);
    void Release();
    bool Loaded() const { return !m_values.empty(); }
    // Entry count: the table as read, never more than the volume has clusters for.
    size_t size() const { return m_values.size(); }
    // The value of cluster c's entry; 0 (free) outside the table.
    uint32_t Value(uint32_t c) const { return c < m_values.size() ? m_values[c] : kFreeCluster; }
    bool IsFree(uint32_t c) const { return Value(c) == kFreeCluster; }
    // A value links to a next cluster when it lies in 2..0x0FFFFFEF and inside the table.
    bool IsLink(uint32_t v) const { return v >= kFirstCluster && v <= kLastLink && v < m_values.size(); }

    struct Chain {
        std::vector<uint32_t> clusters;
        bool cyclic = false;  // the chain came back to a cluster it had passed; it ends before it
    };
    // The chain from `first` (which always counts), at most `limit` clusters. A loop never hangs it:
    // a cluster met twice ends the chain.
    Chain Follow(uint32_t first, size_t limit);
    // Length of the chain from `first`, bounded the same way.
    size_t ChainLength(uint32_t first);

private:
    void Mark(uint32_t c) { m_marks[c >> 6] |= uint64_t(1) << (c & 63); }
    bool Marked(uint32_t c) const { return (m_marks[c >> 6] >> (c & 63)) & 1; }
    void Unmark(const std::vector<uint32_t>& cs);

    std::vector<uint32_t> m_values;
    // One bit per entry, set while a walk passes; cleared again after each walk.
    std::vector<uint64_t> m_marks;
};

// The 32-bit values of a FAT12 or FAT16 table's packed entries, at most `entries` of them.
std::vector<uint32_t> WidenTable(ByteView packed, FatType type, size_t entries);

// Merges a file's clusters into extents with device byte offsets (volume_offset is the volume's start
// on the device): consecutive clusters become one run, and the last run is cut so the lengths add up
// to `size`. Empty when the clusters cannot hold `size` bytes or a cluster lies outside the volume.
std::vector<DataRun> ChainToRuns(std::span<const uint32_t> clusters, const Geometry& g, uint64_t volume_offset,
                                 int64_t size);

}  // namespace kestrel::fat32
