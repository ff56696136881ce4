/*
 * Holds the allocation table as masked 32-bit values and turns it into cluster chains and device
 * extents. Packed FAT12 and FAT16 entries are widened before they are assigned; a walk then
 * follows the links, and its clusters are merged into byte ranges. Walks share one bitmap in the
 * object that must be all clear when a walk starts, so two walks of the same table must not
 * overlap in time.
 */
#include "scan/fat/fat_table.h"

#include <algorithm>

namespace kestrel::fat32 {

void AllocationTable::Assign(std::vector<uint32_t> values) {
    for (uint32_t& v : values) v &= kTableValueMask;
    m_values = std::move(values);
    m_marks.assign((m_values.size() + 63) / 64, 0);
}

void AllocationTable::Release() {
    m_values = {};
    m_marks = {};
}

void AllocationTable::Unmark(const std::vector<uint32_t>& cs) {
    for (uint32_t c : cs)
        if (c < m_values.size()) m_marks[c >> 6] &= ~(uint64_t(1) << (c & 63));
}

AllocationTable::Chain AllocationTable::Follow(uint32_t first, size_t limit) {
    Chain chain;
    if (limit == 0) return chain;
    chain.clusters.push_back(first);
    // A first cluster outside the table has no entry to read and no bit to mark, so it stays a
    // chain of one.
    if (first >= m_values.size()) return chain;
    Mark(first);
    uint32_t c = first;
    while (chain.clusters.size() < limit) {
        uint32_t next = m_values[c];
        if (!IsLink(next)) break;
        // Links 5, 6, 7 and back to 6 give the clusters 5, 6, 7 and cyclic set.
        if (Marked(next)) {
            chain.cyclic = true;
            break;
        }
        Mark(next);
        chain.clusters.push_back(next);
        c = next;
    }
    // Clearing just the walked clusters' bits costs the chain's length, not the table's size.
    Unmark(chain.clusters);
    return chain;
}

size_t AllocationTable::ChainLength(uint32_t first) { return Follow(first, m_values.size() + 1).clusters.size(); }

std::vector<uint32_t> WidenTable(ByteView packed, FatType type, size_t entries) {
    const size_t bits = type == FatType::kFat12 ? 12 : 16;
    entries = std::min(entries, packed.size() * 8 / bits);
    std::vector<uint32_t> values(entries);
    for (size_t n = 0; n < entries; ++n) {
        if (type == FatType::kFat16) {
            values[n] = packed.U16(n * 2);
            continue;
        }
        // Two 12-bit entries share three bytes: the even one takes the low 12 bits.
        const uint16_t pair = packed.U16(n * 3 / 2);
        // Entry 3 starts at byte 4 (3 * 3 / 2) and takes the upper 12 bits of bytes 4 and 5.
        values[n] = n % 2 == 0 ? pair & 0x0FFF : pair >> 4;
    }
    return values;
}

std::vector<DataRun> ChainToRuns(std::span<const uint32_t> clusters, const Geometry& g, uint64_t volume_offset,
                                 int64_t size) {
    std::vector<DataRun> runs;
    if (size <= 0 || g.cluster_size == 0) return runs;
    // Rounded up: 10000 bytes in 4096-byte clusters need 3; clusters 5, 6, 9 give runs of 8192 and
    // 1808 bytes.
    const uint64_t needed = (uint64_t(size) + g.cluster_size - 1) / g.cluster_size;
    if (clusters.size() < needed) return runs;
    int64_t remaining = size;
    for (size_t i = 0; i < needed; ++i) {
        const uint32_t c = clusters[i];
        if (!g.IsDataCluster(c)) return {};
        const int64_t bytes = std::min<int64_t>(remaining, g.cluster_size);
        if (!runs.empty() && clusters[i - 1] + 1 == c && runs.back().clusters < INT32_MAX) {
            runs.back().length += bytes;
            runs.back().clusters += 1;
        } else {
            uint64_t offset = volume_offset + g.ClusterSector(c) * kSectorBytes;
            // A sum that wrapped around is smaller than volume_offset; either failure discards the
            // runs built so far.
            if (offset < volume_offset || offset > uint64_t(INT64_MAX)) return {};
            runs.push_back(DataRun{int64_t(offset), bytes, 1});
        }
        remaining -= bytes;
    }
    return runs;
}

}  // namespace kestrel::fat32
