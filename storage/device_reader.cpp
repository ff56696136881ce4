/*
 * Reads raw sectors for the scanners so that a damaged medium costs only the sectors that cannot
 * be read. The zero-filling reads come down to ReadCarefully, which splits a failing range until
 * single sectors remain, and ReadAtZeroFilled hands the bad ones to the process-wide ReadFaults.
 * File-system detection builds on these reads. ReadDiskBytes stands apart: it makes one aligned
 * read and fails when that read reports an error.
 */
#include "storage/device_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "storage/boot_exfat.h"
#include "storage/boot_fat32.h"

namespace kestrel {

int64_t SeekSector(DeviceHandle h, uint64_t sector) {
    if (!h) return -1;
    // INT64_MAX >> 9 is the last sector whose byte offset fits int64_t; the shift below would
    // overflow for a larger one, so that becomes a seek to -1.
    if (sector > (uint64_t(INT64_MAX) >> 9)) return h->Seek(-1);
    return h->Seek(int64_t(sector << 9));
}

size_t ReadAtZeroFilled(DeviceHandle h, uint64_t offset, void* buf, size_t len) {
    if (!buf || len == 0) return 0;
    auto* out = static_cast<uint8_t*>(buf);
    if (!h || offset > uint64_t(INT64_MAX)) {
        std::memset(out, 0, len);
        return 0;
    }
    std::vector<BadSectorRange> bad;
    uint64_t beyond = 0;
    ReadCarefully(h, offset, len, out, &bad, &beyond);
    if (!bad.empty()) ReadFaults::Instance().Add(bad);
    // Only bytes past the end are subtracted; unreadable sectors inside the device count as
    // delivered. Asking for 4096 bytes that start 1024 before the end returns 1024.
    return len - size_t(beyond);
}

size_t ReadZeroFilled(DeviceHandle h, void* buf, size_t len) {
    if (!buf) return 0;
    // With no handle or a negative position buf is still zeroed, because ReadAtZeroFilled clears
    // it before returning 0.
    if (!h || h->Position() < 0) return ReadAtZeroFilled(nullptr, 0, buf, len);
    const size_t n = ReadAtZeroFilled(h, uint64_t(h->Position()), buf, len);
    // The careful read goes by offset, so the position is moved here, over zeroed bad sectors too
    // but not past the end.
    h->Seek(h->Position() + int64_t(n));
    return n;
}

bool ReadDiskBytes(DeviceHandle h, uint64_t offset, uint32_t length, void* dest, uint32_t* bytes_read) {
    if (bytes_read) *bytes_read = 0;
    if (!h || !dest) return false;
    uint64_t head = offset % kSectorSize;
    // Offset 1000 and length 100 give head 488 and a span of 1024: the two sectors at bytes 512
    // and 1024.
    uint64_t span = (head + length + kSectorSize - 1) / kSectorSize * kSectorSize;
    // The span is 0 only for a zero length at an aligned offset; elsewhere a zero length still
    // reads one sector.
    if (span == 0) return false;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[span]);
    if (!buf) return false;
    // After a short read the rest of dest comes out as zeros. *bytes_read counts from the aligned
    // start, so it includes head.
    std::memset(buf.get(), 0, span);
    if (h->Seek(int64_t(offset - head)) < 0) return false;
    int64_t n = h->Read(buf.get(), span);
    if (n < 0) return false;
    if (bytes_read) *bytes_read = uint32_t(n);
    std::memcpy(dest, buf.get() + head, length);
    return true;
}

namespace {
// Adds sectors [first, first + count), merged with the last range when they touch or overlap (two
// pieces of one sector).
void AddBad(std::vector<BadSectorRange>* bad, uint64_t first, uint64_t count) {
    if (!bad || count == 0) return;
    if (!bad->empty()) {
        BadSectorRange& last = bad->back();
        // With {10, 2} last, a bad sector 12 touches it and makes {10, 3}. Looking at the last
        // range alone is enough because ReadCarefully works in ascending order.
        if (first >= last.first && first <= last.first + last.count) {
            last.count = std::max(last.count, first + count - last.first);
            return;
        }
    }
    bad->push_back({first, count});
}
}  // namespace

uint64_t ReadCarefully(DeviceHandle h, uint64_t offset, size_t len, uint8_t* dest, std::vector<BadSectorRange>* bad,
                       uint64_t* beyond_end) {
    if (beyond_end) *beyond_end = 0;
    if (!dest || len == 0) return 0;
    struct Piece {
        uint64_t at;
        size_t len;
    };
    const uint64_t device_end = h ? h->Size() : 0;
    uint64_t missing = 0;
    // Pieces are taken from the back: the first half of a split is read before the second, so the
    // bad ranges come out in order.
    std::vector<Piece> todo{{offset, len}};
    while (!todo.empty()) {
        const Piece p = todo.back();
        todo.pop_back();
        uint8_t* d = dest + (p.at - offset);
        bool past_end = device_end > 0 && p.at >= device_end;
        const int64_t n = (h && !past_end && p.at <= uint64_t(INT64_MAX)) ? h->ReadAt(d, p.len, p.at) : -1;
        if (n >= int64_t(p.len)) continue;
        if (n > 0) {  // short: read on from where it stopped
            todo.push_back({p.at + uint64_t(n), p.len - size_t(n)});
            continue;
        }
        // Nothing arrived and nothing failed: the end of a device whose size is not known.
        if (n == 0) past_end = true;
        if (past_end && beyond_end) {
            // Everything from here on lies past the end: the pieces still to read come after this one.
            std::memset(d, 0, p.len);
            missing += p.len;
            *beyond_end += p.len;
            for (const Piece& rest : todo) {
                std::memset(dest + (rest.at - offset), 0, rest.len);
                missing += rest.len;
                *beyond_end += rest.len;
            }
            todo.clear();
            continue;
        }
        const uint64_t first_sector_end = (p.at / kSectorSize + 1) * kSectorSize;
        if (past_end || p.at + p.len <= first_sector_end) {
            // One sector that cannot be read, or everything past the device's end: zeros.
            std::memset(d, 0, p.len);
            missing += p.len;
            const uint64_t first = p.at / kSectorSize;
            // Rounded outward, so a piece of a sector marks the whole sector. Past the end without
            // beyond_end, the entire piece becomes one range.
            AddBad(bad, first, (p.at + p.len + kSectorSize - 1) / kSectorSize - first);
            continue;
        }
        // Splits fall on sector boundaries so that no sector is read in two parts. For 600 bytes
        // at 0 the middle rounds down to 0, so the cut moves to 512; both halves are then
        // non-empty and the loop ends.
        uint64_t mid = (p.at + p.len / 2) / kSectorSize * kSectorSize;
        if (mid <= p.at) mid = first_sector_end;
        todo.push_back({mid, size_t(p.at + p.len - mid)});
        todo.push_back({p.at, size_t(mid - p.at)});
    }
    return missing;
}

ReadFaults& ReadFaults::Instance() {
    static ReadFaults faults;
    return faults;
}

void ReadFaults::Add(const std::vector<BadSectorRange>& ranges) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const BadSectorRange& r : ranges) {
        // Skips empty ranges and those whose end would wrap around.
        if (r.count == 0 || r.first > UINT64_MAX - r.count) continue;
        uint64_t first = r.first, end = r.first + r.count, known = 0;
        // Merged with every range it touches; only sectors not seen before are counted.
        auto it = m_ranges.upper_bound(first);
        // A range that covers or touches first from below sits just before upper_bound's result,
        // so step back to it if it reaches that far.
        if (it != m_ranges.begin() && std::prev(it)->second >= first) --it;
        while (it != m_ranges.end() && it->first <= end) {
            known += it->second - it->first;
            first = std::min(first, it->first);
            end = std::max(end, it->second);
            it = m_ranges.erase(it);
        }
        // If 100-103 are known and 102-107 arrive, the merged range has 8 sectors, 4 of them
        // known, so the count grows by 4.
        m_count += (end - first) - known;
        // A merge has just erased at least one range, so it finds room even at the limit; only a
        // range that touches no other is left out.
        if (m_ranges.size() < kMaxTracked) m_ranges[first] = end;
    }
}

void ReadFaults::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count = 0;
    m_ranges.clear();
}

uint64_t ReadFaults::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

std::vector<BadSectorRange> ReadFaults::Ranges() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<BadSectorRange> out;
    for (const auto& [f, e] : m_ranges) out.push_back({f, e - f});
    return out;
}

std::string ReadFaults::Describe() const {
    // Ranges and Count each lock m_mutex, which is not recursive, so it must not be held here.
    const std::vector<BadSectorRange> ranges = Ranges();
    const uint64_t count = Count();
    if (count == 0) return "";
    std::string s = std::to_string(count) + " unreadable sector" + (count == 1 ? "" : "s") + " (";
    for (size_t i = 0; i < ranges.size() && i < 8; ++i) {
        if (i) s += ", ";
        s += std::to_string(ranges[i].first);
        // The last sector is inclusive: {100, 4} prints as 100-103.
        if (ranges[i].count > 1) s += "-" + std::to_string(ranges[i].first + ranges[i].count - 1);
    }
    if (ranges.size() > 8) s += ", ...";
    return s + ")";
}

FsCode ClassifyBootSector(const uint8_t* s) {
    if (!s) return FS_UNKNOWN;
    // These names settle the matter without a look at the geometry; a sector bearing none of them
    // must pass the signature and geometry checks below.
    if (std::memcmp(s + 3, "NTFS", 4) == 0) return FS_NTFS;
    if (std::memcmp(s + 82, "FAT3", 4) == 0 && s[86] == '2') return FS_FAT32;
    if (std::memcmp(s + 3, "EXFA", 4) == 0 && s[7] == 'T') return FS_EXFAT;
    const ByteView v(s, kSectorSize);
    if (!fat32::HasBootSignature(v)) return FS_UNKNOWN;
    std::optional<fat32::Geometry> g = fat32::ReadGeometry(v);
    if (!g) return FS_UNKNOWN;
    switch (g->type) {
        case fat32::FatType::kFat12: return FS_FAT12;
        case fat32::FatType::kFat16: return FS_FAT16;
        case fat32::FatType::kFat32: break;
    }
    return FS_FAT32;
}

FsCode DetectFileSystem(DeviceHandle identify) {
    uint8_t sector[kSectorSize];
    // Zero means that nothing lies at the position. An unreadable sector counts as read, arrives
    // as zeros and classifies as unknown.
    if (ReadZeroFilled(identify, sector, sizeof sector) == 0) return FS_UNKNOWN;
    return ClassifyBootSector(sector);
}

FsCode DetectFileSystemFromBackup(DeviceHandle identify) {
    uint8_t sector[kSectorSize];
    auto at = [&](uint64_t n) {
        return ReadAtZeroFilled(identify, n * kSectorSize, sector, sizeof sector) == sizeof sector
                   ? ClassifyBootSector(sector)
                   : FS_UNKNOWN;
    };
    // Each place counts only for the file system that keeps its copy there; an NTFS sector found
    // at 6 is ignored.
    if (at(fat32::kBackupBootSector) == FS_FAT32) return FS_FAT32;
    if (at(exfat::kBackupBootRegion) == FS_EXFAT) return FS_EXFAT;
    const uint64_t size = identify ? identify->Size() : 0;
    // The last whole sector: 10000 bytes hold 19, so sector 18 is read. The two-sector minimum
    // keeps sector 0 from serving as its own backup.
    if (size >= 2 * kSectorSize && at(size / kSectorSize - 1) == FS_NTFS) return FS_NTFS;
    return FS_UNKNOWN;
}

std::vector<uint8_t> ReadDeviceHead(DeviceHandle identify) {
    std::vector<uint8_t> head(2048, 0);
    ReadAtZeroFilled(identify, 0, head.data(), head.size());
    return head;
}

void RefreshDeviceProperties(const std::string& path) { RawDevice::FlushBuffers(path); }

bool ScanDevices::Open(const std::string& device_path) {
    Close();
    path = device_path;
    RawDevice* handles[] = {&identify, &scan, &aux};
    for (RawDevice* h : handles) {
        RefreshDeviceProperties(device_path);
        if (!h->Open(device_path)) {
            // Close may change errno, which the caller reads for the reason, so it is carried
            // across the cleanup.
            int err = errno;
            Close();
            errno = err;
            return false;
        }
    }
    return true;
}

void ScanDevices::Close() {
    identify.Close();
    scan.Close();
    aux.Close();
}

}  // namespace kestrel
