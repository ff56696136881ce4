#pragma once
// NTFS: file-record decoding and the two volume scans (through the table's own runs, and slot by
// slot after a format).
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "scan/fs_base.h"
#include "scan/ntfs/ntfs_record.h"

namespace kestrel {

// Recycle-bin "$R"/"$I" records waiting for their partner, by name. Records stored with Store were
// also filed and stay owned by the result store; records held with Hold belong to the map until they
// are taken back or the map is released.
class RecyclePairMap {
public:
    struct Entry {
        CFileItemData* record = nullptr;
        std::unique_ptr<CFileItemData> owned;
        std::string path;
    };
    Entry* Find(const std::string& name);
    void Store(const std::string& name, CFileItemData* filed, std::string path);
    void Hold(const std::string& name, std::unique_ptr<CFileItemData> r, std::string path);
    // The held record under name (a copy when the entry does not own its record); the entry goes.
    std::unique_ptr<CFileItemData> Take(const std::string& name);
    void Erase(const std::string& name);
    // Drops entries that point at a record about to be released.
    void Forget(const CFileItemData* r);
    // Every held record, in name order; the map is left empty.
    std::vector<std::unique_ptr<CFileItemData>> TakeHeld();
    size_t size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }

private:
    std::map<std::string, Entry> m_map;
};

class FsNtfs : public FsBase {
public:
    FsNtfs(FileItemMap* store, MessageSink* window);
    ~FsNtfs() override;

    void QuickScan(DeviceHandle device, uint64_t start_sector, const std::string& filter);
    void FormatScan(DeviceHandle device, DeviceHandle aux, uint64_t start_sector, const std::string& filter);

    // The scanner's copy of the boot sector; until one is given, 512-byte sectors and 8 per cluster.
    void SetBootSector(ByteView boot_sector);
    // A copy of the volume's boot sector found elsewhere (the backup on its last sector), used when
    // the one at the volume's start is unreadable or overwritten.
    void SetBackupBootSector(ByteView boot_sector);
    const ntfs::Geometry& Geometry() const { return m_geometry; }

    // Deep-scan decoder of one 1024-byte record (the bytes are not changed: the fix-up works on a
    // copy). Null unless it is a FILE record that gives a name or a data location.
    std::unique_ptr<CFileItemData> ParseFileRecord(ByteView record, int64_t record_pos, uint64_t start_sector);
    void DropRunsPastTheVolume(CFileItemData& r, uint64_t start_sector) const;
    // The resident data of a record ParseFileRecord returned, read from the same record bytes.
    static std::vector<uint8_t> ResidentData(ByteView record, const CFileItemData& r);

    // Quick-scan pairing: when r completes a pair, files a copy carrying the former name and folder
    // and gives true; otherwise remembers r (which the caller files) and gives false.
    bool PairRecycleEntry(RecyclePairMap& pairs, CFileItemData* r, ByteView data);
    // Deep-scan pairing: renames in place. True means r was held back (r is then null); on false the
    // caller files r, which may now be the renamed partner.
    bool MergeRecycleEntry(RecyclePairMap& pairs, std::unique_ptr<CFileItemData>& r, ByteView data);

    // Decodes one table slot (fixed up in place) with the volume scans' record walk and files what it
    // gives; true when a record was filed. format_scan forces is_delete; pairs may be null.
    bool WalkRecord(std::span<uint8_t> slot, int64_t record_pos, bool format_scan, RecyclePairMap* pairs);

    // The format scan's second thread: device offset of the last 512-byte sector on the volume that
    // starts with "FILE" (0 when none or when the volume is smaller than one buffer).
    uint64_t FindLastRecordSignature(DeviceHandle aux, uint64_t volume_bytes);

    int32_t NextSyntheticIndex() const { return m_nextSyntheticIndex; }
    // Files this volume's records under record number + base (the root stays the shared root), so a
    // second volume met by the damaged-partition sweep does not land on the first one's keys. 0, the
    // default, keeps the plain record numbers; a negative base is refused.
    void SetIndexBase(int32_t base);
    // One past the highest key of the store (0 when it holds nothing beyond the roots).
    static int32_t FreeIndexBase(const FileItemMap& store);
    // How long the format scan reads without a record before giving up (once something was filed).
    void SetQuietSeconds(int seconds) { m_quietSeconds = seconds; }

private:
    struct TableInfo {
        uint64_t device_offset = 0;  // of record 0
        ntfs::MftDataRuns data;
    };
    bool LoadBootSector(DeviceHandle device, uint64_t start_sector);
    std::optional<TableInfo> LocateTable(DeviceHandle device, uint64_t start_sector);
    void ReserveStore(uint64_t slots);
    void ScanTableRun(const DataRun& run, RecyclePairMap& pairs, uint64_t& counter, uint64_t estimate);
    void FileRecord(std::unique_ptr<CFileItemData> r, RecyclePairMap* pairs);
    // Moves the record's own and parent keys by the index base; false when they would not fit.
    bool Rebase(CFileItemData& r) const;

    // The quick scan reads the table in pieces of this size into one reused buffer: small enough to
    // stay in the processor's cache while its records are decoded (a scan-buffer-sized piece goes out
    // to memory and back, and costs its page faults), large enough for sequential device reads.
    static constexpr size_t kTableChunkSize = size_t(256) << 10;
    static_assert(kTableChunkSize % ntfs::kFileRecordSize == 0);
    std::unique_ptr<uint8_t[]> m_tableChunk;

    std::array<uint8_t, ntfs::kBootSectorSize> m_boot{};
    ntfs::Geometry m_geometry;
    std::vector<uint8_t> m_backupBoot;
    ntfs::FileTimeTexts m_times;
    static constexpr int32_t kSyntheticIndexStart = 0x0FFF0000;
    int32_t m_nextSyntheticIndex = kSyntheticIndexStart;
    int32_t m_indexBase = 0;
    std::atomic<uint64_t> m_lastSignature{0};
    int m_quietSeconds = 60;
};

}  // namespace kestrel
