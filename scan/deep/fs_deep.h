#pragma once
// The deep scan: one pass over every 512-byte sector of a volume or a whole disk that collects files
// recognised by their content (the type checkers), NTFS file records found anywhere, and FAT and
// exFAT directory entries of the scanned volume.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filetypes/base_type.h"
#include "filetypes/check_reader.h"
#include "filetypes/signature_index.h"
#include "scan/fs_base.h"

namespace kestrel {

// The sweep reads 256 KiB windows: a quarter of the read calls of the checkers' 64 KiB window while
// a window still fits the core's second-level cache (1 MiB and more measured slower: the sector
// loop then runs from memory). A checker sees at least as much of its file as with 64 KiB.
constexpr uint32_t kSweepWindowLength = 256 * 1024;

class FsNtfs;
class RecyclePairMap;

// What one run did, for logs, tests and the benchmark.
struct DeepScanStats {
    uint64_t sectors = 0;          // sectors swept
    uint64_t head_sectors = 0;     // sectors offered to the checkers (not zero, not inside a skipped file)
    uint64_t candidates = 0;       // sectors some checker's header check accepted
    uint64_t files = 0;            // carved files filed
    uint64_t mft_records = 0;      // NTFS records decoded
    uint64_t merged = 0;           // records merged into an earlier one with the same index_
    uint64_t fat_directories = 0;  // FAT directory sectors handed to the FAT parser
    uint64_t exfat_sectors = 0;    // exFAT entry sectors handed to the exFAT parser
    bool stopped = false;
};

class FsDeep : public FsBase {
public:
    FsDeep(FileItemMap* store, MessageSink* window);
    ~FsDeep() override;

    // The target: its file-system code (7/23 NTFS, 1/4/6/14 FAT12/16, 11/12/27/28 FAT32, 16 exFAT) and the size of the
    // scanned area in bytes.
    void SetTarget(FsCode code, uint64_t area_size) {
        m_code = code;
        m_areaSize = area_size;
    }
    // A whole disk: NTFS records found after an NTFS boot sector are placed against that boot
    // sector's position (the partition they lie in) instead of the disk's start.
    void SetWholeDisk(bool on) { m_wholeDisk = on; }

    // Sweeps [start_sector * 512, area size) of the device. The filter text is unused.
    void Scan(DeviceHandle device, uint64_t start_sector, const std::string& filter) override;
    // The same over any byte source (memory images in tests); `boot_device` serves the FAT and
    // exFAT boot sectors (may be null: those recognisers stay off).
    void ScanSource(CheckSource* source, uint64_t start_sector, DeviceHandle boot_device);

    // The checkers to try, in registry order; by default the type table's (created on first use).
    void SetCheckers(std::vector<CBaseType*> checkers) { m_checkers = std::move(checkers); }
    // Part of a carved file's name taken from its content; empty keeps "F%07d.ext".
    void SetContentNamer(std::function<std::string(CFileItemData&)> namer) { m_contentNamer = std::move(namer); }
    // Window length of the sweep's reader (kSweepWindowLength by default).
    void SetWindowLength(uint32_t bytes) { m_windowLength = bytes; }

    const DeepScanStats& Stats() const { return m_stats; }
    uint64_t AreaSize() const { return m_areaSize; }

private:
    struct Run;
    void Sweep(Run& run);
    bool SweepWindow(Run& run);
    void MetadataSector(Run& run, const uint8_t* sector, uint32_t available, int64_t d);
    void MftRecord(Run& run, const uint8_t* sector, int64_t d);
    void StartFat32(Run& run, DeviceHandle device);
    void StartExfat(Run& run, DeviceHandle device);
    void TryCheckers(Run& run, int64_t d);
    void CreateFoundFile(Run& run, int64_t d);
    void EndPhase(Run& run);
    // Files r or merges it into the record already filed under its index_ with the same extension.
    void AddOrMerge(std::unique_ptr<CFileItemData> r, bool allow_merge);

    FsCode m_code = FS_UNKNOWN;
    uint64_t m_areaSize = 0;
    bool m_wholeDisk = false;
    uint32_t m_windowLength = kSweepWindowLength;
    std::vector<CBaseType*> m_checkers;
    std::function<std::string(CFileItemData&)> m_contentNamer;
    DeepScanStats m_stats;
};

// "F%07d.%s": the generated name of the carved file found after `count` others.
std::string CarvedFileName(uint32_t count, const std::string& extension);

}  // namespace kestrel
