#pragma once
// Raw reads of volumes and disks: the seek-then-read convention every scanner follows, the aligned
// byte-range read used by recovery, and the boot-sector identification of the file system.
// Sectors are 512 bytes in every seek.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/byte_source.h"
#include "platform/raw_device.h"

namespace kestrel {

// What the scanners read: an open device or image (RawDevice), or bytes in memory (MemorySource).
using DeviceHandle = ByteSource*;

// File-system codes with MBR partition-type values.
using FsCode = uint8_t;
constexpr FsCode FS_UNKNOWN = 0;
constexpr FsCode FS_NTFS = 7;
constexpr FsCode FS_NTFS_ALT = 23;
constexpr FsCode FS_FAT32 = 11;
constexpr FsCode FS_FAT32_LBA = 12;
constexpr FsCode FS_FAT32_HIDDEN = 27;
constexpr FsCode FS_FAT32_HIDDEN_LBA = 28;
constexpr FsCode FS_EXFAT = 16;
constexpr FsCode FS_FAT12 = 1;
constexpr FsCode FS_FAT16_SMALL = 4;  // under 32 MiB
constexpr FsCode FS_FAT16 = 6;
constexpr FsCode FS_FAT16_LBA = 14;
inline bool IsNtfsCode(FsCode c) { return c == FS_NTFS || c == FS_NTFS_ALT; }
inline bool IsFat32Code(FsCode c) {
    return c == FS_FAT32 || c == FS_FAT32_LBA || c == FS_FAT32_HIDDEN || c == FS_FAT32_HIDDEN_LBA;
}
inline bool IsFat16Code(FsCode c) { return c == FS_FAT16 || c == FS_FAT16_SMALL || c == FS_FAT16_LBA; }
// FAT12, FAT16 and FAT32 are read by one scanner, which tells them apart by the boot sector.
inline bool IsFatCode(FsCode c) { return IsFat32Code(c) || IsFat16Code(c) || c == FS_FAT12; }

// Sets the position to sector * 512; -1 for a null handle or a failed seek.
int64_t SeekSector(DeviceHandle h, uint64_t sector);
// Reads len bytes at the handle's position into buf. Unreadable sectors read as zeros (and are noted in
// ReadFaults); so does everything past the device's end. Returns the count up to the device's end
// (0 when nothing there: a failed seek, no handle, the end).
size_t ReadZeroFilled(DeviceHandle h, void* buf, size_t len);
// The same at a byte offset.
size_t ReadAtZeroFilled(DeviceHandle h, uint64_t offset, void* buf, size_t len);

// Reads an arbitrary byte range through whole sectors. False for a null handle or destination, an
// empty span, an allocation failure or a failed read; bytes_read receives the sector span's count.
bool ReadDiskBytes(DeviceHandle h, uint64_t offset, uint32_t length, void* dest, uint32_t* bytes_read);

// Sectors a careful read could not read: `count` sectors of 512 bytes from `first`.
struct BadSectorRange {
    uint64_t first = 0;
    uint64_t count = 0;
};

// Reads len bytes at offset into dest as an imaging tool would: a read that fails or comes back
// short is retried from where it stopped, then in halves down to single sectors, so only what truly
// cannot be read is lost. Those sectors are left as zeros in dest and added to *bad (adjacent ones
// merged); so is everything at or past the device's end, which is counted in *beyond_end instead when
// that is given. Returns the number of bytes that did not arrive.
uint64_t ReadCarefully(DeviceHandle h, uint64_t offset, size_t len, uint8_t* dest, std::vector<BadSectorRange>* bad,
                       uint64_t* beyond_end = nullptr);

// The unreadable sectors that reads for scans passed over as zeros, process-wide, so a scan can tell
// the user what it could not read: counted, and the first ranges kept. Reset at each operation's start.
class ReadFaults {
public:
    static constexpr size_t kKeptRanges = 64;
    static ReadFaults& Instance();
    void Add(const std::vector<BadSectorRange>& ranges);
    void Reset();
    uint64_t Count() const;
    std::vector<BadSectorRange> Ranges() const;
    // "12 unreadable sectors (100-103, 200, ...)", or "" when there were none.
    std::string Describe() const;

private:
    mutable std::mutex m_mutex;
    uint64_t m_count = 0;
    // Distinct sectors as merged ranges: first sector -> one past the last (a sector read twice
    // counts once). Past kMaxTracked ranges only the count grows.
    static constexpr size_t kMaxTracked = 100000;
    std::map<uint64_t, uint64_t> m_ranges;
};

// Classifies 512 boot-sector bytes: 7 NTFS, 11 FAT32, 6 FAT16, 1 FAT12, 16 exFAT, 0 unknown. FAT12
// and FAT16 are known by a parameter block whose geometry decodes (their type text is only a hint).
FsCode ClassifyBootSector(const uint8_t* sector512);
// Reads 512 bytes at the handle's position and classifies them; a failed read gives 0.
FsCode DetectFileSystem(DeviceHandle identify);
// The file system of a volume whose first sector is unreadable or overwritten, from the backup copy
// of its boot sector: FAT32's at sector 6, exFAT's at 12, NTFS's on the device's last sector; 0 when
// none is there.
FsCode DetectFileSystemFromBackup(DeviceHandle identify);
// The first 2048 bytes of the device (zeros where the read fails).
std::vector<uint8_t> ReadDeviceHead(DeviceHandle identify);

// Flushes the kernel's buffers of a block device so a scan sees what is on the medium.
void RefreshDeviceProperties(const std::string& path);

// The controller's three handles on one device, each with its own position.
struct ScanDevices {
    RawDevice identify;  // identification, device head, recovery reads
    RawDevice scan;      // the scanners
    RawDevice aux;       // a scanner's second thread
    std::string path;

    // Closes what is open, then opens path three times read-only. False (all closed) when any fails;
    // errno then tells why.
    bool Open(const std::string& device_path);
    void Close();
    bool IsOpen() const { return identify.IsOpen(); }
};

}  // namespace kestrel
