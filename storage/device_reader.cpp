#include "storage/device_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace kestrel {

int64_t SeekSector(DeviceHandle h, uint64_t sector) {
    if (!h) return -1;
    if (sector > (uint64_t(INT64_MAX) >> 9)) return h->Seek(-1);
    return h->Seek(int64_t(sector << 9));
}

// Only the part that did not arrive is zeroed: scans read buffers of many megabytes, and clearing
// them before every read would double the memory traffic.
static size_t ZeroTail(void* buf, size_t len, int64_t n) {
    size_t got = n > 0 ? size_t(n) : 0;
    if (got > len) got = len;
    std::memset(static_cast<uint8_t*>(buf) + got, 0, len - got);
    return got;
}

size_t ReadZeroFilled(DeviceHandle h, void* buf, size_t len) {
    if (!buf) return 0;
    return ZeroTail(buf, len, h ? h->Read(buf, len) : 0);
}

size_t ReadAtZeroFilled(DeviceHandle h, uint64_t offset, void* buf, size_t len) {
    if (!buf) return 0;
    if (!h || offset > uint64_t(INT64_MAX) || h->Seek(int64_t(offset)) < 0) return ZeroTail(buf, len, 0);
    return ZeroTail(buf, len, h->Read(buf, len));
}

bool ReadDiskBytes(DeviceHandle h, uint64_t offset, uint32_t length, void* dest, uint32_t* bytes_read) {
    if (bytes_read) *bytes_read = 0;
    if (!h || !dest) return false;
    uint64_t head = offset % kSectorSize;
    uint64_t span = (head + length + kSectorSize - 1) / kSectorSize * kSectorSize;
    if (span == 0) return false;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[span]);
    if (!buf) return false;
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
        if (first >= last.first && first <= last.first + last.count) {
            last.count = std::max(last.count, first + count - last.first);
            return;
        }
    }
    bad->push_back({first, count});
}
}  // namespace

uint64_t ReadCarefully(DeviceHandle h, uint64_t offset, size_t len, uint8_t* dest, std::vector<BadSectorRange>* bad) {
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
        const bool past_end = device_end > 0 && p.at >= device_end;
        const int64_t n = (h && !past_end && p.at <= uint64_t(INT64_MAX)) ? h->ReadAt(d, p.len, p.at) : -1;
        if (n >= int64_t(p.len)) continue;
        if (n > 0) {  // short: read on from where it stopped
            todo.push_back({p.at + uint64_t(n), p.len - size_t(n)});
            continue;
        }
        const uint64_t first_sector_end = (p.at / kSectorSize + 1) * kSectorSize;
        if (past_end || p.at + p.len <= first_sector_end) {
            // One sector that cannot be read, or everything past the device's end: zeros.
            std::memset(d, 0, p.len);
            missing += p.len;
            const uint64_t first = p.at / kSectorSize;
            AddBad(bad, first, (p.at + p.len + kSectorSize - 1) / kSectorSize - first);
            continue;
        }
        uint64_t mid = (p.at + p.len / 2) / kSectorSize * kSectorSize;
        if (mid <= p.at) mid = first_sector_end;
        todo.push_back({mid, size_t(p.at + p.len - mid)});
        todo.push_back({p.at, size_t(mid - p.at)});
    }
    return missing;
}

FsCode ClassifyBootSector(const uint8_t* s) {
    if (!s) return FS_UNKNOWN;
    if (std::memcmp(s + 3, "NTFS", 4) == 0) return FS_NTFS;
    if (std::memcmp(s + 82, "FAT3", 4) == 0 && s[86] == '2') return FS_FAT32;
    if (std::memcmp(s + 3, "EXFA", 4) == 0 && s[7] == 'T') return FS_EXFAT;
    return FS_UNKNOWN;
}

FsCode DetectFileSystem(DeviceHandle identify) {
    uint8_t sector[kSectorSize];
    if (ReadZeroFilled(identify, sector, sizeof sector) == 0) return FS_UNKNOWN;
    return ClassifyBootSector(sector);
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
