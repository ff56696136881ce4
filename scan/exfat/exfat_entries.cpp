/*
 * Turns raw exFAT directory bytes into file records and cluster chains into device extents.
 * EntryWalker::Feed gathers the entries of one set in m_set, even across calls, then passes the
 * full set to DecodeEntrySet and gives the caller only sets that decode well. A walker therefore
 * belongs to one directory and must be fed its bytes in order. ChainToRuns works separately: it
 * takes a first cluster and a size and asks a callback for each following cluster.
 */
#include "scan/exfat/exfat_entries.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "scan/zeroed_sector.h"

namespace kestrel::exfat {

namespace {

uint8_t TypeAt(ByteView v, size_t entry) { return v.U8(entry * kEntrySize); }

bool IsVendorKind(uint8_t kind) { return kind == kVendorExtension || kind == kVendorAllocation; }

// Entry kinds a directory may hold besides file sets; the walk passes over them.
bool IsPassedOver(uint8_t kind) {
    // The file kind and the end mark are absent because Feed deals with both before it asks;
    // listing the end mark here would let type 0x80 pass, which now ends the walk as foreign.
    switch (kind) {
        case kAllocationBitmap:
        case kUpcaseTable:
        case kVolumeLabel:
        case kVolumeGuid:
        case kTexFatPadding:
        case kStreamExtension:
        case kFileName:
        case kVendorExtension:
        case kVendorAllocation: return true;
        default: return false;
    }
}

}  // namespace

// Needs three whole entries (96 bytes). In the root pattern only the label may have its in-use bit
// clear, so the other two are compared with the full type byte.
bool IsEntrySetStart(ByteView entries) {
    if (!entries.Has(0, 3 * kEntrySize)) return false;
    const uint8_t a = TypeAt(entries, 0), b = TypeAt(entries, 1), c = TypeAt(entries, 2);
    if (KindOf(a) == kFile && KindOf(b) == kStreamExtension && KindOf(c) == kFileName) return true;
    return KindOf(a) == kVolumeLabel && b == (kInUseBit | kAllocationBitmap) && c == (kInUseBit | kUpcaseTable);
}

// Example: date 0x5A67 and time 0x68BD with increment 150 give "2025-3-7 13:5:59": the seconds
// field 29 counts pairs (58) and the increment adds 1. The modulo only matters for seconds fields
// of 30 or 31, which wrap without carrying into the minute.
std::string FormatExfatTimestamp(uint32_t timestamp, uint8_t increment_10ms) {
    const uint32_t date = timestamp >> 16, time = timestamp & 0xFFFF;
    // Increments above 199 are not defined; they add nothing.
    const uint32_t extra = increment_10ms <= 199 ? increment_10ms / 100 : 0;
    char text[48];
    std::snprintf(text, sizeof text, "%u-%u-%u %u:%u:%u", (date >> 9) + 1980, (date >> 5) & 0xF, date & 0x1F,
                  time >> 11, (time >> 5) & 0x3F, ((time & 0x1F) * 2 + extra) % 60);
    return text;
}

uint16_t EntrySetChecksum(ByteView set, bool as_in_use) {
    uint16_t sum = 0;
    for (size_t i = 0; i < set.size(); ++i) {
        // Bytes 2 and 3 hold the stored checksum itself, so they cannot be part of the sum.
        if (i == 2 || i == 3) continue;
        uint8_t byte = set.data()[i];
        if (as_in_use && i % kEntrySize == 0) byte |= kInUseBit;
        // Rotates the 16-bit sum right by one, then adds the byte and drops any carry: a sum of 1
        // followed by byte 0x05 becomes 0x8005.
        sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte);
    }
    return sum;
}

DecodedSet DecodeEntrySet(ByteView entries) {
    DecodedSet out;
    if (!entries.Has(0, kEntrySize) || KindOf(TypeAt(entries, 0)) != kFile) return out;
    // Set before the checks, so every early return below reports a corrupt set and needs to fill
    // in only the reason.
    out.status = SetStatus::kCorrupt;
    const FileEntry file = ReadStructZeroFilled<FileEntry>(entries, 0);
    const uint8_t count = file.secondary_count;
    if (count < kMinSecondaryCount || count > kMaxSecondaryCount) {
        out.reason = "secondary count outside 2..18";
        return out;
    }
    const size_t total = 1 + size_t(count);
    if (!entries.Has(0, total * kEntrySize)) {
        out.reason = "set cut short";
        return out;
    }
    const bool in_use = IsInUse(file.type);
    // One secondary with a different in-use state fails the whole set, since it may be left over
    // from another file.
    for (size_t i = 1; i < total; ++i) {
        const uint8_t t = TypeAt(entries, i);
        if (!IsSecondaryKind(KindOf(t)) || IsInUse(t) != in_use) {
            out.reason = "secondary entry missing";
            return out;
        }
    }
    if (KindOf(TypeAt(entries, 1)) != kStreamExtension) {
        out.reason = "no stream extension";
        return out;
    }
    const StreamExtensionEntry stream = ReadStructZeroFilled<StreamExtensionEntry>(entries, kEntrySize);
    const size_t name_units = stream.name_length;
    // Rounds up: 20 units need (20 + 14) / 15 = 2 name entries, so the set must hold at least 4
    // entries with the file and stream entries.
    const size_t name_entries = (name_units + kNameCharsPerEntry - 1) / kNameCharsPerEntry;
    if (name_units == 0 || 2 + name_entries > total) {
        out.reason = "name length does not fit the set";
        return out;
    }
    // name_length is one byte, so at most 255 units, or 17 entries of 30 bytes, are copied here.
    // The copy skips each entry's type and flags bytes, and name_units later cuts off the padding
    // of the last entry.
    std::array<uint8_t, 17 * 2 * kNameCharsPerEntry> units{};
    for (size_t i = 0; i < name_entries; ++i) {
        const size_t e = 2 + i;
        if (KindOf(TypeAt(entries, e)) != kFileName) {
            out.reason = "name entry missing";
            return out;
        }
        std::memcpy(units.data() + i * 2 * kNameCharsPerEntry, entries.data() + e * kEntrySize + 2,
                    2 * kNameCharsPerEntry);
    }
    for (size_t e = 2 + name_entries; e < total; ++e) {
        if (!IsVendorKind(KindOf(TypeAt(entries, e)))) {
            out.reason = "more name entries than the name length needs";
            return out;
        }
    }
    EntrySet& s = out.set;
    s.name = Utf16leToUtf8(units.data(), units.size(), name_units);
    if (s.name.empty()) {
        out.reason = "empty name";
        return out;
    }
    s.deleted = !in_use;
    s.secondary_count = count;
    s.attributes = file.attributes.Get();
    s.create_timestamp = file.create_timestamp.Get();
    s.modify_timestamp = file.modify_timestamp.Get();
    s.access_timestamp = file.access_timestamp.Get();
    s.create_10ms = file.create_10ms;
    s.modify_10ms = file.modify_10ms;
    s.stream_flags = stream.flags;
    s.valid_data_length = stream.valid_data_length.Get();
    s.data_length = stream.data_length.Get();
    s.first_cluster = stream.first_cluster.Get();
    // Deletion clears the in-use bit of the type bytes but leaves the stored checksum, so a
    // deleted set is summed with those bits put back. A mismatch is only recorded; the set still
    // counts as decoded.
    s.checksum_ok = EntrySetChecksum(entries.Slice(0, total * kEntrySize), s.deleted) == file.set_checksum.Get();
    out.status = SetStatus::kOk;
    out.reason = "";
    return out;
}

// Closes the open set as well as counting it. Only the pointer is kept, so the reason must be a
// string that outlives the walker, such as a literal.
void EntryWalker::Reject(const char* reason) {
    ++m_corrupt;
    m_lastReason = reason;
    m_have = m_want = 0;
}

EntryWalker::Step EntryWalker::Feed(ByteView bytes, const SetHandler& on_set) {
    const size_t n = bytes.size() / kEntrySize;
    for (size_t i = 0; i < n; ++i) {
        // An unreadable sector (read as zeros) in a folder loses only the entries it held.
        if (bytes.data()[i * kEntrySize] == kEndOfDirectory) {
            if (const size_t resume = EntriesAfterZeroedSector(bytes, i * kEntrySize, kEntrySize)) {
                if (m_have > 0) Reject("set cut short by an unreadable sector");
                // One less than the entry to resume at, because the loop's increment runs before
                // the next look.
                i = resume / kEntrySize - 1;
                continue;
            }
        }
        const uint8_t* entry = bytes.data() + i * kEntrySize;
        const uint8_t type = entry[0];
        if (m_have > 0) {
            // A set lasts as long as its secondary entries keep its in-use state; anything else means
            // its count was wrong, and the entry is looked at afresh.
            if (type != kEndOfDirectory && IsSecondaryKind(KindOf(type)) && IsInUse(type) == IsInUse(m_set[0])) {
                // m_want is at most 19, the capacity of m_set, because the count was checked when
                // the set was opened.
                std::memcpy(m_set.data() + m_have * kEntrySize, entry, kEntrySize);
                if (++m_have == m_want) {
                    DecodedSet d = DecodeEntrySet(ByteView(m_set.data(), m_want * kEntrySize));
                    // The set is closed before its result is handled, so the next entry starts
                    // afresh whether it decoded or not.
                    m_have = m_want = 0;
                    if (d.status == SetStatus::kOk)
                        on_set(d.set);
                    else
                        Reject(d.reason);
                }
                continue;
            }
            // No continue here: the same entry goes on to the checks below, so a file entry that
            // interrupts a set still opens its own.
            Reject("set cut short by another entry");
        }
        if (type == kEndOfDirectory) return Step::kEnd;
        const uint8_t kind = KindOf(type);
        if (kind == kFile) {
            const uint8_t count = entry[1];
            // Checked before anything is collected, so a damaged count costs this one entry and
            // the walk goes on with the next.
            if (count < kMinSecondaryCount || count > kMaxSecondaryCount) {
                Reject("secondary count outside 2..18");
                continue;
            }
            std::memcpy(m_set.data(), entry, kEntrySize);
            m_have = 1;
            m_want = 1 + size_t(count);
            continue;
        }
        if (!IsPassedOver(kind)) return Step::kForeign;
    }
    return Step::kGoOn;
}

std::vector<DataRun> ChainToRuns(const Geometry& g, uint64_t volume_base, uint32_t first, uint64_t size,
                                 const NextCluster& next) {
    std::vector<DataRun> runs;
    // Limiting the size to the heap also bounds the walk, so a looping chain cannot run forever.
    if (size == 0 || g.cluster_size == 0 || size > g.HeapBytes() || size > uint64_t(INT64_MAX)) return runs;
    // Example used below: 10000 bytes in 4096-byte clusters need 3 clusters.
    const uint64_t needed = (size + g.cluster_size - 1) / g.cluster_size;  // <= cluster_count
    struct Span {
        uint32_t first;
        uint32_t count;
    };
    std::vector<Span> spans;
    uint32_t c = first;
    for (uint64_t i = 0; i < needed; ++i) {
        if (!g.InHeap(c)) return {};
        // The chain 5, 6, 9 becomes the spans {5, 2} and {9, 1}. The cap keeps each count within
        // the int32_t it is cast to in the run.
        if (!spans.empty() && spans.back().first + spans.back().count == c && spans.back().count < uint32_t(INT32_MAX))
            ++spans.back().count;
        else
            spans.push_back({c, 1});
        // The last cluster's table entry is never asked for, so its value cannot spoil a chain
        // that is already long enough.
        if (i + 1 == needed) break;
        c = next(c);
    }
    // A chain that comes back to a cluster it passed shows as two spans that overlap.
    std::vector<Span> sorted = spans;
    // Sorts a copy, because spans must stay in file order for the runs. The chain 5, 6, 5 gives
    // {5, 2} and {5, 1}; 5 + 2 is greater than 5, so the result is empty.
    std::sort(sorted.begin(), sorted.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    for (size_t i = 1; i < sorted.size(); ++i)
        if (uint64_t(sorted[i - 1].first) + sorted[i - 1].count > sorted[i].first) return {};
    uint64_t left = size;
    for (const Span& s : spans) {
        // With the example, the first run gets 8192 bytes and the last the remaining 1808, while
        // its cluster count stays 1.
        const uint64_t bytes = std::min<uint64_t>(uint64_t(s.count) * g.cluster_size, left);
        runs.push_back({int64_t(volume_base + g.ClusterOffset(s.first)), int64_t(bytes), int32_t(s.count)});
        left -= bytes;
    }
    return runs;
}

}  // namespace kestrel::exfat
