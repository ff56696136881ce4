// The two NTFS volume scans: the quick scan follows the table's own runs; the format scan reads every
// 1024-byte slot from the table's start, since after a quick format those runs describe a new table.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "records/scan_state.h"
#include "scan/ntfs/fs_ntfs.h"

namespace kestrel {

namespace {

constexpr int32_t kProgressDone = 10000;
// Progress never shows done before the scan is.
constexpr int32_t kProgressCap = 9999;

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

int32_t ProgressOf(uint64_t done, uint64_t total) {
    if (total == 0) return 0;
    uint64_t p = done >= total ? kProgressCap : SaturatingMul(done, kProgressDone) / total;
    return int32_t(p > uint64_t(kProgressCap) ? kProgressCap : p);
}

bool SectorToOffset(uint64_t sector, uint64_t& offset) {
    if (sector > (uint64_t(INT64_MAX) >> 9)) return false;
    offset = sector << 9;
    return true;
}

bool HasFileSignature(const uint8_t* p) { return std::memcmp(p, "FILE", 4) == 0; }

bool IsPlausibleSectorSize(uint32_t bytes) { return bytes >= 256 && (bytes & (bytes - 1)) == 0; }

}  // namespace

void FsNtfs::SetBackupBootSector(ByteView boot_sector) {
    m_backupBoot.assign(boot_sector.data(), boot_sector.data() + boot_sector.size());
}

bool FsNtfs::LoadBootSector(DeviceHandle device, uint64_t start_sector) {
    uint64_t offset;
    if (!SectorToOffset(start_sector, offset)) return false;
    uint8_t boot[ntfs::kBootSectorSize];
    if (ReadAtZeroFilled(device, offset, boot, sizeof boot) == 0) return false;
    if (ClassifyBootSector(boot) != FS_NTFS) {
        // The main boot sector is gone: its backup, handed over by whoever found it, or - for a volume
        // that fills the device - on the device's last sector.
        if (m_backupBoot.size() == sizeof boot) {
            std::memcpy(boot, m_backupBoot.data(), sizeof boot);
        } else if (start_sector == 0 && device && device->Size() >= 2 * sizeof boot) {
            uint8_t last[ntfs::kBootSectorSize];
            const uint64_t at = (device->Size() / sizeof boot - 1) * sizeof boot;
            if (ReadAtZeroFilled(device, at, last, sizeof last) == sizeof last && ClassifyBootSector(last) == FS_NTFS)
                std::memcpy(boot, last, sizeof boot);
        }
    }
    SetBootSector(ByteView(boot, sizeof boot));
    return true;
}

// The table starts at its cluster number times the cluster size, in 64-bit arithmetic so that tables
// beyond 2 TiB (and volumes with sectors larger than 512 bytes) are found where they are.
std::optional<FsNtfs::TableInfo> FsNtfs::LocateTable(DeviceHandle device, uint64_t start_sector) {
    uint64_t volume_offset, table;
    if (m_geometry.cluster_size == 0 || !SectorToOffset(start_sector, volume_offset)) return std::nullopt;
    if (__builtin_mul_overflow(m_geometry.mft_cluster, m_geometry.cluster_size, &table) ||
        __builtin_add_overflow(table, volume_offset, &table) || table > uint64_t(INT64_MAX))
        return std::nullopt;
    uint8_t rec[ntfs::kFileRecordSize];
    if (ReadAtZeroFilled(device, table, rec, sizeof rec) == 0) return std::nullopt;
    ntfs::ApplyFixup(rec);
    auto data = ntfs::ReadMftDataRuns(ByteView(rec, sizeof rec));
    // The table's own record unreadable or overwritten: $MFTMirr keeps a copy of it.
    uint64_t mirror;
    if (!data && !__builtin_mul_overflow(m_geometry.mft_mirror_cluster, m_geometry.cluster_size, &mirror) &&
        !__builtin_add_overflow(mirror, volume_offset, &mirror) && mirror <= uint64_t(INT64_MAX) &&
        ReadAtZeroFilled(device, mirror, rec, sizeof rec) == sizeof rec) {
        ntfs::ApplyFixup(rec);
        data = ntfs::ReadMftDataRuns(ByteView(rec, sizeof rec));
    }
    if (!data) return std::nullopt;
    return TableInfo{table, std::move(*data)};
}

void FsNtfs::QuickScan(DeviceHandle device, uint64_t start_sector, const std::string& filter) {
    FsBase::Scan(device, start_sector, filter);
    if (!LoadBootSector(device, start_sector) || m_geometry.bytes_per_sector != 512) return;
    m_bytesPerSector = 512;
    std::optional<TableInfo> table = LocateTable(device, start_sector);
    if (!table) return;
    Trace("Run buffer size: %d", int(table->data.runs.size()));
    const std::vector<DataRun> runs = ntfs::DecodeRuns(ByteView(table->data.runs.data(), table->data.runs.size()),
                                                       table->data.header.real_size, m_geometry.cluster_size);
    uint64_t total_clusters = 0;
    for (const DataRun& run : runs) total_clusters += uint64_t(run.clusters);
    const uint64_t estimate = SaturatingMul(total_clusters, m_geometry.sectors_per_cluster) / 2;
    Trace("Total clust num: %ld", long(total_clusters));
    Trace("Total file record: %lld", (long long)estimate);
    m_tableChunk.reset(new (std::nothrow) uint8_t[kTableChunkSize]);
    if (!m_tableChunk) return;
    ReserveStore(estimate);

    RecyclePairMap pairs;
    uint64_t counter = 0;
    for (const DataRun& run : runs) {
        if (GetScanState().ShouldStop()) break;
        ScanTableRun(run, pairs, counter, estimate);
    }
    m_tableChunk.reset();
    GetScanState().SetProgress(kProgressDone);
}

// Each slot of the table gives at most one record, so the store is sized for them once instead of
// growing step by step. The count comes from the run list, so it is cut to the slots the device can
// hold and to kMaxReservedSlots (a damaged list on a large disk could otherwise claim gigabytes);
// a larger table grows the store as it goes. Room that cannot be had is only a lost shortcut.
void FsNtfs::ReserveStore(uint64_t slots) {
    constexpr uint64_t kMaxReservedSlots = uint64_t(1) << 20;  // about 21 MB of store table
    const uint64_t device_size = m_device ? m_device->Size() : 0;
    if (!m_store || device_size == 0) return;
    slots = std::min({slots, device_size / ntfs::kFileRecordSize, kMaxReservedSlots});
    try {
        m_store->reserve(m_store->size() + size_t(slots));
    } catch (const std::bad_alloc&) {
    }
}

// Reads one run of the table in chunks and decodes its slots in place. The span is the
// run's whole clusters (64-bit: a run of 4 GiB or more is read whole), cut at the device end.
void FsNtfs::ScanTableRun(const DataRun& run, RecyclePairMap& pairs, uint64_t& counter, uint64_t estimate) {
    uint64_t base, device_offset, span;
    if (!SectorToOffset(m_startSector, base) || __builtin_add_overflow(uint64_t(run.offset), base, &device_offset) ||
        __builtin_mul_overflow(uint64_t(run.clusters), m_geometry.cluster_size, &span))
        return;
    const uint64_t device_size = m_device ? m_device->Size() : 0;
    if (device_size) span = device_offset >= device_size ? 0 : std::min(span, device_size - device_offset);

    uint8_t* buf = m_tableChunk.get();
    ScanState& state = GetScanState();
    for (uint64_t done = 0; done < span;) {
        if (state.ShouldStop()) return;
        size_t want = size_t(std::min<uint64_t>(span - done, kTableChunkSize));
        size_t got = ReadAtZeroFilled(m_device, device_offset + done, buf, want);
        // Inside a device of known size a failed read is a bad area: its zeros are examined and the
        // run goes on. Without a size, nothing arriving means the end.
        if (got == 0 && device_size) got = want;
        if (got == 0) return;
        for (size_t off = 0; off + ntfs::kFileRecordSize <= got; off += ntfs::kFileRecordSize) {
            if (state.ShouldStop()) return;
            state.SetProgress(ProgressOf(counter, estimate));
            ++counter;
            if (HasFileSignature(buf + off))
                WalkRecord(std::span<uint8_t>(buf + off, ntfs::kFileRecordSize), int64_t(device_offset + done + off),
                           false, &pairs);
        }
        done += want;
    }
}

void FsNtfs::FormatScan(DeviceHandle device, DeviceHandle aux, uint64_t start_sector, const std::string& filter) {
    FsBase::Scan(device, start_sector, filter);
    // A sector size that is not a power of two from 256 up is damage; the controller must not take
    // it over (it divides by it), and the table cannot be located with it.
    if (!LoadBootSector(device, start_sector) || !IsPlausibleSectorSize(m_geometry.bytes_per_sector)) return;
    m_bytesPerSector = m_geometry.bytes_per_sector;
    std::optional<TableInfo> table = LocateTable(device, start_sector);
    const uint64_t bps = m_geometry.bytes_per_sector;
    if (table) Trace("MFT Start Secotr: %d (%lld)", int(table->device_offset / bps), (long long)table->device_offset);
    if (!table) return;
    uint8_t* buf = ScanBuffer();
    if (!buf) return;

    const uint64_t volume_bytes = SaturatingMul(bps, m_geometry.total_sectors);
    m_lastSignature = 0;
    // Without the search thread the record limit alone ends the scan.
    std::thread search;
    try {
        search = std::thread([this, aux, volume_bytes] { FindLastRecordSignature(aux, volume_bytes); });
    } catch (const std::system_error&) {
    }

    uint64_t total_clusters = 0;
    for (const DataRun& run : ntfs::DecodeRuns(ByteView(table->data.runs.data(), table->data.runs.size()),
                                               table->data.header.real_size, m_geometry.cluster_size))
        total_clusters += uint64_t(run.clusters);
    Trace("Total file record: %lld", (long long)(SaturatingMul(total_clusters, m_geometry.sectors_per_cluster) / 2));

    // Slots from the table's start to the volume's end; a table "beyond" the end gives none.
    const uint64_t table_in_volume = table->device_offset - (m_startSector << 9);
    const uint64_t limit =
        volume_bytes > table_in_volume ? (volume_bytes - table_in_volume) / ntfs::kFileRecordSize : 0;

    const uint64_t device_size = device ? device->Size() : 0;  // bad areas inside it read as zeros
    // $MFTMirr holds copies of the table's first records: read in passing, they would list $MFT,
    // $MFTMirr, $LogFile and $Volume a second time.
    uint64_t mirror_begin = 0, mirror_end = 0;
    if (m_geometry.mft_mirror_cluster && m_geometry.cluster_size) {
        mirror_begin =
            SaturatingAdd(m_startSector << 9, SaturatingMul(m_geometry.mft_mirror_cluster, m_geometry.cluster_size));
        mirror_end =
            SaturatingAdd(mirror_begin, std::max<uint64_t>(m_geometry.cluster_size, 4 * ntfs::kFileRecordSize));
        if (mirror_begin == table->device_offset) mirror_begin = mirror_end = 0;  // the table read from its copy
    }
    using Clock = std::chrono::steady_clock;
    const auto quiet_limit = std::chrono::seconds(m_quietSeconds);
    ScanState& state = GetScanState();
    uint64_t slots = 0, filed = 0, position = table->device_offset;
    Clock::time_point quiet_since{};
    bool quiet = false;  // the last slot examined had no signature
    bool done = false;
    while (!done) {
        if (state.ShouldStop()) break;
        uint64_t last = m_lastSignature.load();
        if ((last && last < position) || slots >= limit) break;
        size_t got = ReadAtZeroFilled(device, position, buf, size_t(ScanBufferLength()));
        if (got == 0 && position < device_size)
            got = size_t(std::min<uint64_t>(ScanBufferLength(), device_size - position));
        size_t whole = got / ntfs::kFileRecordSize;
        if (whole == 0) break;
        for (size_t i = 0; i < whole && !done; ++i) {
            const uint64_t slot_pos = position + i * ntfs::kFileRecordSize;
            last = m_lastSignature.load();
            if (state.ShouldStop() || (last && last < slot_pos) || slots >= limit) {
                done = true;
                break;
            }
            ++slots;
            state.SetProgress(ProgressOf(slots, limit));
            uint8_t* slot = buf + i * ntfs::kFileRecordSize;
            if (slot_pos >= mirror_begin && slot_pos < mirror_end) continue;
            if (HasFileSignature(slot)) {
                if (WalkRecord(std::span<uint8_t>(slot, ntfs::kFileRecordSize), int64_t(slot_pos), true, nullptr))
                    ++filed;
                quiet = false;
            } else if (!quiet) {
                quiet = true;
                quiet_since = Clock::now();
            } else if (filed > 0 && Clock::now() - quiet_since > quiet_limit) {
                done = true;
            }
        }
        position += whole * ntfs::kFileRecordSize;
    }

    // The stop flag ends the search thread; afterwards it says again only whether the user pressed
    // 停止 (the window tells a stopped scan from a finished one by it).
    const bool pressed = state.stop.exchange(true);
    m_scanBuffer.reset();
    m_scanBufferLen = 0;
    state.SetProgress(kProgressDone);
    if (search.joinable()) search.join();
    if (!pressed) state.stop = false;
}

uint64_t FsNtfs::FindLastRecordSignature(DeviceHandle aux, uint64_t volume_bytes) {
    if (volume_bytes < kScanBufferSize) return 0;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kScanBufferSize]);
    uint64_t offset;
    if (!buf || !SectorToOffset(m_startSector, offset)) return 0;
    uint64_t end = offset + volume_bytes < offset ? UINT64_MAX : offset + volume_bytes;
    // On a device of known size a short read is a bad area, passed over; otherwise it is the end.
    const uint64_t device_size = aux ? aux->Size() : 0;
    if (device_size) end = std::min(end, device_size);
    uint64_t last = 0;
    while (offset < end) {
        if (GetScanState().ShouldStop()) break;
        size_t want = size_t(std::min<uint64_t>(end - offset, kScanBufferSize));
        size_t got = ReadAtZeroFilled(aux, offset, buf.get(), want);
        for (size_t s = 0; s + ntfs::kFixupStride <= got; s += ntfs::kFixupStride)
            if (HasFileSignature(buf.get() + s)) last = offset + s;
        if (got < want && !device_size) break;
        offset += want;
    }
    m_lastSignature = last;
    return last;
}

}  // namespace kestrel
