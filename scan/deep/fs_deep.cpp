#include "scan/deep/fs_deep.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "base/log.h"
#include "base/messages.h"
#include "filetypes/check_data.h"
#include "filetypes/type_table.h"
#include "records/scan_state.h"
#include "scan/deep/content_name.h"
#include "scan/deep/read_ahead.h"
#include "scan/exfat/fs_exfat.h"
#include "scan/fat/fs_fat.h"
#include "scan/ntfs/fs_ntfs.h"
#include "scan/ntfs/ntfs_record.h"

namespace kestrel {

namespace {

constexpr uint32_t kSector = kSectorSize;
constexpr uint32_t kMftRecordBytes = 1024;

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t Tag(const char (&s)[5]) {
    uint32_t v;
    std::memcpy(&v, s, sizeof v);
    return v;
}

int32_t ProgressOf(int64_t position, uint64_t area) {
    if (area == 0 || position <= 0) return 0;
    unsigned __int128 v = (unsigned __int128)uint64_t(position) * 10000u / area;
    return v > 10000 ? 10000 : int32_t(v);
}

}  // namespace

std::string CarvedFileName(uint32_t count, const std::string& extension) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "F%07u.", count);
    std::string name(buf);
    name += extension;
    return name;
}

// State of one run.
struct FsDeep::Run {
    CCheckReader reader;
    CCheckParameter param;
    CFileItemData item;
    CDeepCheckCallBack callback;
    SignatureIndex index;
    std::unique_ptr<FsNtfs> ntfs;
    std::unique_ptr<RecyclePairMap> pairs;
    uint64_t ntfs_base_sector = 0;  // where records are placed (whole disks: the last boot sector)
    std::unique_ptr<FsFat> fat32;   // the FAT32 recogniser, when the target is a FAT32 volume
    int64_t fat32_root = -1;        // byte offset of the root directory's first sector
    uint32_t fat32_root_bytes = 0;  // its first cluster, or the whole fixed root of FAT12/16
    uint64_t fat32_counter = ROOT_INDEX;
    std::unique_ptr<FsExfat> exfat;  // the exFAT recogniser, when the target is an exFAT volume
    uint32_t exfat_cluster = 0;
    int32_t exfat_counter = ROOT_INDEX;
    std::unique_ptr<SourceItemReader> content_reader;  // reads carved files for their names
    int64_t resume = 0;                                // no checker is tried before this byte offset
    int64_t covered_end = 0;                           // end of the furthest file found by a checker
    // A FILE record whose first sector is the window's last: completed from the next window.
    uint8_t split_record[1024] = {};
    int64_t split_pos = -1;
    uint64_t area = 0;
    bool stopped = false;
    bool reached_end = false;
};

FsDeep::FsDeep(FileItemMap* store, MessageSink* window) : FsBase(store, window) {}
FsDeep::~FsDeep() = default;

void FsDeep::Scan(DeviceHandle device, uint64_t start_sector, const std::string& filter) {
    FsBase::Scan(device, start_sector, filter);
    if (!device) return;
    // Never sweep past the device: an area size from a stale catalogue must not read garbage.
    if (device->Size() && device->Size() < m_areaSize) m_areaSize = device->Size();
    std::unique_ptr<CheckSource> ahead = MakeSweepSource(device, m_areaSize);
    ScanSource(ahead ? ahead.get() : device, start_sector, device);
}

void FsDeep::ScanSource(CheckSource* source, uint64_t start_sector, DeviceHandle boot_device) {
    char line[96];
    std::snprintf(line, sizeof line, "FsDeep-->search: sectors %llu", (unsigned long long)start_sector);
    LogMessage("", "[E]", line, kLogInfo);
    m_stats = DeepScanStats{};
    m_startSector = start_sector;

    Run run;
    run.area = m_areaSize;
    run.ntfs = std::make_unique<FsNtfs>(m_store, m_window);
    run.ntfs->SetVolumeRoot(m_volumeRoot);
    run.ntfs->SetNotifyEachItem(m_notifyEachItem);
    run.pairs = std::make_unique<RecyclePairMap>();
    // The FAT and exFAT directory parsers place entries through their volume's geometry, read from
    // the volume's own boot sector (sector 0 of the area, also when a stopped scan is resumed).
    if (boot_device && IsFatCode(m_code)) StartFat32(run, boot_device);
    if (boot_device && m_code == FS_EXFAT) StartExfat(run, boot_device);

    if (m_checkers.empty()) {
        CTypeDataMan& types = CTypeDataMan::Instance();
        types.EnsureCheckers();
        for (const auto& c : types.Checkers()) m_checkers.push_back(c.get());
    }
    run.index.Build(m_checkers);
    run.param.m_pItem = &run.item;
    run.param.m_pReader = &run.reader;
    run.param.m_pCallBack = &run.callback;

    const uint64_t start = start_sector * kSector;
    if (start_sector <= (UINT64_MAX / kSector) && run.area > 0 && run.area <= uint64_t(INT64_MAX) &&
        run.reader.Open(source, start, kSector, int64_t(run.area), m_windowLength)) {
        LogMessage("", "[E]", CTypeDataMan::Instance().DeepTypeSummary(), kLogInfo);
        for (CBaseType* c : m_checkers)
            if (c) c->ResetTiming();
        run.resume = int64_t(start);
        Sweep(run);
        EndPhase(run);
    }
    run.reader.Free();
    m_stats.stopped = run.stopped;
}

void FsDeep::Sweep(Run& run) {
    ScanState& state = GetScanState();
    for (;;) {
        if (state.ShouldStop()) {
            run.stopped = true;
            return;
        }
        if (!SweepWindow(run)) return;
        // The window that reaches the area's end has been swept as well: a file on the last sectors
        // of a disk must not be lost.
        if (run.reader.AtEnd()) {
            run.reached_end = true;
            return;
        }
        run.reader.ReadNext();
        state.sector_position = uint64_t(run.reader.m_windowStart) / kSector;
    }
}

// Sweeps the sectors of the current window; false when stopped.
bool FsDeep::SweepWindow(Run& run) {
    ScanState& state = GetScanState();
    const uint8_t* window = run.reader.Window();
    const uint32_t valid = run.reader.WindowBytes();
    const int64_t window_start = run.reader.m_windowStart;
    if (run.split_pos >= 0) {
        if (run.split_pos + int64_t(kSector) == window_start && valid >= kSector) {
            std::memcpy(run.split_record + kSector, window, kSector);
            MftRecord(run, run.split_record, run.split_pos);
        }
        run.split_pos = -1;
    }
    for (uint32_t m = 0; m + kSector <= valid; m += kSector) {
        if (state.pause.load(std::memory_order_relaxed) || state.stop.load(std::memory_order_relaxed)) {
            if (state.ShouldStop()) {
                run.stopped = true;
                return false;
            }
        }
        const int64_t d = window_start + m;
        const uint8_t* sector = window + m;
        ++m_stats.sectors;
        MetadataSector(run, sector, valid - m, d);
        if (d >= run.resume && Load64(sector) != 0) {
            run.param.m_pData = sector;
            run.param.m_sectorPos = d;
            run.param.m_coveredEnd = run.covered_end;
            run.param.m_dataLen = valid - m;
            TryCheckers(run, d);
        }
    }
    // Once per window: the display polls it far less often than the sweep passes 64 KiB.
    if (valid >= kSector) state.SetProgress(ProgressOf(window_start + valid - kSector, run.area));
    return true;
}

void FsDeep::MetadataSector(Run& run, const uint8_t* s, uint32_t available, int64_t d) {
    const ByteView sector(s, kSector);
    if (ntfs::HasBootStart(sector)) {
        run.ntfs->SetBootSector(sector);
        if (m_wholeDisk) run.ntfs_base_sector = uint64_t(d) / kSector;
        return;
    }
    if (Load32(s) == Tag("FILE")) {
        if (available >= kMftRecordBytes) {
            MftRecord(run, s, d);
        } else if (available >= kSector) {
            // A record split by the window boundary would otherwise be lost: every 64th slot of a
            // table that starts on a window boundary.
            std::memcpy(run.split_record, s, kSector);
            run.split_pos = d;
        }
        return;
    }
    if (run.fat32) {
        // A directory's entries fill its cluster; the parser stops at the end marker.
        const uint32_t cluster = std::min(run.fat32->Geometry().cluster_size, available);
        if (fat32::IsDirectoryStartSector(sector)) {
            ++m_stats.fat_directories;
            run.fat32->ParseFoundDirectory(ByteView(s + 64, cluster - 64), run.fat32_counter, m_volumeRoot);
        } else if (d == run.fat32_root && s[0] != 0) {
            ++m_stats.fat_directories;
            const uint32_t root = std::min(run.fat32_root_bytes, available);
            run.fat32->ParseFoundDirectory(ByteView(s, root), run.fat32_counter, m_volumeRoot);
        }
    }
    if (run.exfat && exfat::IsEntrySetStart(sector)) {
        ++m_stats.exfat_sectors;
        // An entry set may run on into the next sector: the cluster's entries are offered.
        const uint32_t length = std::min(run.exfat_cluster, available);
        run.exfat->ParseFoundEntries(ByteView(s, length), run.exfat_counter);
    }
}

void FsDeep::StartFat32(Run& run, DeviceHandle device) {
    auto fat32 = std::make_unique<FsFat>(m_store, m_window);
    fat32->SetVolumeRoot(m_volumeRoot);
    fat32->SetNotifyEachItem(m_notifyEachItem);
    uint8_t boot[kSector];
    // The boot sector at the area's start, or its backup when that one is damaged.
    if (ReadAtZeroFilled(device, 0, boot, sizeof boot) != sizeof boot ||
        !fat32->SetBootSector(ByteView(boot, sizeof boot), 0))
        fat32->FindBootSector(device, 0);
    if (!fat32->HasGeometry()) return;
    const fat32::Geometry& g = fat32->Geometry();
    if (g.cluster_size < kSector) return;
    if (g.HasFixedRoot()) {
        run.fat32_root = int64_t(g.root_dir_sector * kSector);
        run.fat32_root_bytes = uint32_t(g.root_dir_sectors * kSector);
    } else {
        run.fat32_root = g.IsDataCluster(g.root_cluster) ? int64_t(g.ClusterSector(g.root_cluster) * kSector) : -1;
        run.fat32_root_bytes = g.cluster_size;
    }
    run.fat32 = std::move(fat32);
}

void FsDeep::StartExfat(Run& run, DeviceHandle device) {
    auto exfat = std::make_unique<FsExfat>(m_store, m_window);
    exfat->SetVolumeRoot(m_volumeRoot);
    exfat->SetNotifyEachItem(m_notifyEachItem);
    if (!exfat->ReadExfatBootSector(device, 0) || exfat->Geometry().bytes_per_sector != kSector) return;
    run.exfat_cluster =
        uint32_t(std::min<uint64_t>(std::max<uint64_t>(exfat->Geometry().cluster_size, kSector), 1u << 20));
    run.exfat = std::move(exfat);
}

void FsDeep::MftRecord(Run& run, const uint8_t* s, int64_t d) {
    ByteView record(s, kMftRecordBytes);
    std::unique_ptr<CFileItemData> r = run.ntfs->ParseFileRecord(record, d, run.ntfs_base_sector);
    if (!r) return;
    ++m_stats.mft_records;
    if (r->is_dir) return;
    std::vector<uint8_t> data = FsNtfs::ResidentData(record, *r);
    if (run.ntfs->MergeRecycleEntry(*run.pairs, r, ByteView(data.data(), data.size()))) return;  // held
    if (!r) return;
    r->index_ = int32_t(uint32_t(uint64_t(r->file_pos) + ROOT_INDEX));
    r->parent_index = ROOT_INDEX;
    if (r->extension.empty()) r->extension = ExtensionOf(r->file_name);
    AddOrMerge(std::move(r), true);
}

void FsDeep::TryCheckers(Run& run, int64_t d) {
    ++m_stats.head_sectors;
    run.resume = d;
    // Each header check starts from a cleared parameter and scratch item (TryCheckHead), so only an
    // accepted candidate leaves state behind to clear.
    if (!run.index.FindOwner(run.param)) return;
    ++m_stats.candidates;
    CreateFoundFile(run, d);
    ClearScratchItem(run.item);
    run.item.file_pos = 0;
    run.param.Clear();
}

void FsDeep::CreateFoundFile(Run& run, int64_t d) {
    CFileItemData& item = run.item;
    CBaseType* owner = run.param.m_pType;
    item.file_pos = d;
    item.index_ = int32_t(uint32_t(uint64_t(d) + ROOT_INDEX));
    bool ok = RunDataCheck(*owner, run.param);
    if (item.file_size <= 0 || !ok) return;
    run.covered_end = std::max(run.covered_end, d + item.file_size);

    auto f = std::make_unique<CFileItemData>();
    f->index_ = item.index_;
    f->parent_index = ROOT_INDEX;
    f->is_delete = 1;
    f->is_dir = 0;
    f->is_sys_hide = 0;
    f->file_pos = d;
    f->file_size = item.file_size;
    f->file_alloc_ize = item.file_alloc_ize;
    f->extension = item.extension;
    f->file_name = CarvedFileName(GetScanState().found_count.load(std::memory_order_relaxed), item.extension);
    // A name from the file's own text, read back through the swept source, when it has one.
    if (!run.content_reader) run.content_reader = std::make_unique<SourceItemReader>(run.reader.m_source);
    std::string name = m_contentNamer ? m_contentNamer(*f) : ContentName(*f, *run.content_reader);
    if (!name.empty()) f->file_name = name;
    // Times a checker read from the content (a calendar's start, ...); none otherwise.
    if (!item.create_time.empty()) f->SetCreateTime(item.create_time);
    if (!item.modify_time.empty()) f->SetModifyTime(item.modify_time);
    if (f->create_time.empty()) f->create_time_value = 0;
    if (f->modify_time.empty()) f->modify_time_value = 0;
    // The sector holding the file's last byte (the allocation is its sectors plus one more).
    const int64_t end_sector = f->file_pos + f->file_alloc_ize - int64_t(kSector);
    const bool skip = run.param.m_bSkipFile;
    ++m_stats.files;
    AddOrMerge(std::move(f), false);
    if (skip) run.resume = end_sector;
}

void FsDeep::AddOrMerge(std::unique_ptr<CFileItemData> r, bool allow_merge) {
    CFileItemData* e = FindFileItem(r->index_);
    if (e && e->extension == r->extension) {
        if (!allow_merge) return;  // the same find again (a resumed scan repeats its last window)
        ++m_stats.merged;
        if (e->file_pos <= 0) {
            // The earlier record had no data location: the new one replaces it in the index (the
            // store keeps the displaced record alive for views that still show it) - but only a
            // record that has data itself; one without would replace a file by nothing.
            if (r->file_pos <= 0 || r->file_size <= 0) return;
            CFileItemData* raw = r.release();
            m_store->Put(raw->index_, raw);
            if (m_window) m_window->Post(WM_DEEP_ITEM_MERGED, reinterpret_cast<intptr_t>(raw), 0);
            return;
        }
        e->is_delete = r->is_delete;
        if (!r->file_name.empty()) e->file_name = r->file_name;
        if (!r->file_path.empty()) e->file_path = r->file_path;
        if (!r->create_time.empty()) e->create_time = r->create_time;
        if (!r->modify_time.empty()) e->modify_time = r->modify_time;
        if (!r->access_time.empty()) e->access_time = r->access_time;
        if (r->create_time_value) e->create_time_value = r->create_time_value;
        if (r->modify_time_value) e->modify_time_value = r->modify_time_value;
        if (m_window) m_window->Post(WM_DEEP_ITEM_MERGED, reinterpret_cast<intptr_t>(e), 0);
        return;
    }
    if (!e) r->is_delete = 1;
    if (!r->file_name.empty()) GetScanState().SetCurrentName(r->file_name);
    AddOwnedItem(std::move(r));
}

void FsDeep::EndPhase(Run& run) {
    ScanState& state = GetScanState();
    for (std::unique_ptr<CFileItemData>& r : run.pairs->TakeHeld()) {
        if (state.ShouldStop()) {
            run.stopped = true;
            break;
        }
        if (!r) continue;
        r->index_ = int32_t(uint32_t(uint64_t(r->file_pos) + ROOT_INDEX));
        r->parent_index = ROOT_INDEX;
        if (r->extension.empty()) r->extension = ExtensionOf(r->file_name);
        AddOrMerge(std::move(r), true);
    }
    // Only a sweep that reached the end is complete: a stopped one must stay resumable.
    if (run.reached_end && !run.stopped) state.SetProgress(10000);
    std::string timing = CTypeDataMan::Instance().TimingReport();
    if (!timing.empty()) LogMessage("", "[E]", timing, kLogInfo);
}

}  // namespace kestrel
