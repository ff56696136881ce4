#include "storage/device_reader.h"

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
