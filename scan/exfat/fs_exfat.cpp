#include "scan/exfat/fs_exfat.h"

#include <algorithm>
#include <array>

#include "records/scan_state.h"
#include "storage/device_reader.h"

namespace kestrel {

using exfat::EntrySet;
using exfat::EntryWalker;

namespace {

constexpr int32_t kProgressDone = 10000;
constexpr uint32_t kRootAttrib = 0x14;
// Directories are read in pieces of at most this size: a 32 MiB cluster usually holds a few entries
// and then the end marker.
constexpr uint64_t kDirectoryReadBytes = 64 * 1024;
// The allocation table and the bitmap are read in pages kept in a small cache.
constexpr uint64_t kPageBytes = 64 * 1024;
constexpr size_t kMaxPages = 256;
// Real trees are far shallower; the caps keep a hostile volume's paths from growing without end.
constexpr uint32_t kMaxDirectoryDepth = 256;
constexpr size_t kMaxPathBytes = 32 * 1024;

bool IsAcceptedFirstType(uint8_t type) {
    switch (type) {
        case 0x03:
        case 0x05:
        case 0x40:
        case 0x83:
        case 0x85:
        case 0xC0:
        case 0xC1: return true;
        default: return false;
    }
}

// Bytes the set's clusters were allocated for: the data length, which the valid length never exceeds.
uint64_t AllocatedBytes(const EntrySet& s) { return s.data_length ? s.data_length : s.valid_data_length; }

}  // namespace

FsExfat::FsExfat(FileItemMap* store, MessageSink* window) : FsBase(store, window) {}

FsExfat::~FsExfat() = default;

bool FsExfat::ReadExfatBootSector(DeviceHandle device, uint64_t start_sector) {
    m_haveGeometry = false;
    m_fat.Reset(0, 0);
    m_bitmap.Reset(0, 0);
    std::array<uint8_t, exfat::kBootSectorSize> sector{};
    if (!device || ReadAtZeroFilled(device, start_sector * kSectorSize, sector.data(), sector.size()) != sector.size())
        return false;
    std::optional<exfat::Geometry> g = exfat::ReadBootSector(ByteView(sector.data(), sector.size()));
    // The main boot sector unreadable or overwritten: the backup boot region follows the main one.
    if (!g && ReadAtZeroFilled(device, (start_sector + exfat::kBackupBootRegion) * kSectorSize, sector.data(),
                               sector.size()) == sector.size())
        g = exfat::ReadBootSector(ByteView(sector.data(), sector.size()));
    if (!g) return false;
    m_geometry = *g;
    m_haveGeometry = true;
    m_device = device;
    m_startSector = start_sector;
    m_bytesPerSector = m_geometry.bytes_per_sector;
    m_fat.Reset(start_sector * kSectorSize + m_geometry.FatOffset(), m_geometry.FatBytes());
    LoadBitmap();
    return true;
}

void FsExfat::PagedRegion::Reset(uint64_t device_offset, uint64_t bytes) {
    m_offset = device_offset;
    m_bytes = bytes;
    m_pages.clear();
}

uint64_t FsExfat::PagedRegion::Le(DeviceHandle device, uint64_t at, size_t width) {
    if (!device || at >= m_bytes || m_bytes - at < width) return 0;
    const uint64_t page = at / kPageBytes;
    // A value never straddles pages: the table's and the bitmap's are aligned to their width.
    if ((at + width - 1) / kPageBytes != page) return 0;
    auto it = m_pages.find(page);
    if (it == m_pages.end()) {
        if (m_pages.size() >= kMaxPages) m_pages.clear();
        const uint64_t page_start = page * kPageBytes;
        std::vector<uint8_t> bytes(size_t(std::min(kPageBytes, m_bytes - page_start)));
        ReadAtZeroFilled(device, m_offset + page_start, bytes.data(), bytes.size());
        it = m_pages.emplace(page, std::move(bytes)).first;
    }
    return ByteView(it->second.data(), it->second.size()).UN(size_t(at - page * kPageBytes), width);
}

uint32_t FsExfat::FatEntry(uint32_t cluster) {
    if (!m_haveGeometry) return 0;
    return uint32_t(m_fat.Le(m_device, uint64_t(cluster) * 4, 4));
}

bool FsExfat::IsAllocated(uint32_t cluster) {
    if (!m_haveGeometry || !m_bitmap.Loaded() || !m_geometry.InHeap(cluster)) return true;
    const uint64_t bit = cluster - exfat::kFirstDataCluster;
    return (m_bitmap.Le(m_device, bit / 8, 1) >> (bit % 8)) & 1;
}

// The bitmap is named by an entry among the root directory's first entries; mkfs.exfat and the
// drivers keep it in consecutive clusters, and it is read so. A bitmap that cannot cover the heap
// is not used: deleted files are then read as one extent each.
void FsExfat::LoadBitmap() {
    m_bitmap.Reset(0, 0);
    const exfat::Geometry& g = m_geometry;
    if (!g.InHeap(g.root_cluster)) return;
    std::array<uint8_t, exfat::kBitmapEntrySearch * exfat::kEntrySize> root{};
    const size_t got = ReadAtZeroFilled(m_device, DeviceOffset(g.root_cluster), root.data(),
                                        size_t(std::min<uint64_t>(root.size(), g.cluster_size)));
    const ByteView v(root.data(), got);
    for (size_t pos = 0; v.Has(pos, exfat::kEntrySize); pos += exfat::kEntrySize) {
        std::optional<exfat::BitmapEntry> e = ReadStruct<exfat::BitmapEntry>(v, pos);
        if (e->type == exfat::kEndOfDirectory) return;
        if (e->type != (exfat::kInUseBit | exfat::kAllocationBitmap) || (e->flags & 1)) continue;
        const uint32_t first = e->first_cluster.Get();
        const uint64_t bytes = e->data_length.Get();
        const uint64_t needed = (uint64_t(g.cluster_count) + 7) / 8;
        if (!g.InHeap(first) || bytes < needed) return;
        const uint64_t clusters = (needed + g.cluster_size - 1) / g.cluster_size;
        if (clusters > g.cluster_count - (first - exfat::kFirstDataCluster)) return;
        m_bitmap.Reset(DeviceOffset(first), needed);
        return;
    }
}

bool FsExfat::IsSoundFreeChain(uint32_t first, uint64_t allocated_bytes) {
    const exfat::Geometry& g = m_geometry;
    if (!m_haveGeometry || !m_bitmap.Loaded() || allocated_bytes == 0 || allocated_bytes > g.HeapBytes()) return false;
    const uint64_t needed = (allocated_bytes + g.cluster_size - 1) / g.cluster_size;
    std::unordered_set<uint32_t> seen;
    uint32_t c = first;
    for (uint64_t i = 0; i < needed; ++i) {
        if (!g.InHeap(c) || IsAllocated(c) || !seen.insert(c).second) return false;
        const uint32_t next = FatEntry(c);
        if (i + 1 == needed) return next == exfat::kEndOfChain;
        c = next;
    }
    return false;
}

std::unique_ptr<CFileItemData> FsExfat::MakeRecord(const EntrySet& s) {
    if (!m_haveGeometry) return nullptr;
    const exfat::Geometry& g = m_geometry;
    // Nothing on the volume is larger than its cluster heap (this also keeps the size positive).
    if (s.valid_data_length > g.HeapBytes()) return nullptr;
    const bool is_dir = s.IsDirectory();
    const int64_t size = int64_t(s.valid_data_length);
    if (!g.InHeap(s.first_cluster) && !is_dir && size > 0) return nullptr;

    auto r = std::make_unique<CFileItemData>();
    r->file_name = s.name;
    r->is_delete = s.deleted ? 1 : 0;
    r->is_dir = is_dir ? 1 : 0;
    r->attrib = s.attributes;
    const uint16_t hidden_system = exfat::kAttribHidden | exfat::kAttribSystem;
    r->is_sys_hide = (s.attributes & hidden_system) == hidden_system ? 1 : 0;
    r->SetCreateTime(exfat::FormatExfatTimestamp(s.create_timestamp, s.create_10ms));
    r->SetModifyTime(exfat::FormatExfatTimestamp(s.modify_timestamp, s.modify_10ms));
    r->file_size = size;
    const int64_t cluster = int64_t(g.cluster_size);
    r->file_alloc_ize = size > 0 ? (size + cluster - 1) / cluster * cluster : cluster;
    r->file_pos = g.InHeap(s.first_cluster) ? int64_t(DeviceOffset(s.first_cluster)) : 0;

    // A file whose clusters the table chains may lie in pieces; read as one extent it would come back
    // with another file's bytes in it. Deleting a file clears its clusters in the bitmap but leaves its
    // chain: a deleted file follows it when the whole chain survives, else keeps the one extent.
    if (!is_dir && size > 0 && !s.NoFatChain() &&
        (!s.deleted || IsSoundFreeChain(s.first_cluster, AllocatedBytes(s)))) {
        std::vector<DataRun> runs = exfat::ChainToRuns(g, m_startSector * kSectorSize, s.first_cluster, uint64_t(size),
                                                       [this](uint32_t c) { return FatEntry(c); });
        if (runs.size() > 1)
            r->data_runs = std::move(runs);
        else if (runs.empty())
            Trace("exFAT file \"%s\": chain from cluster %u unusable, read as one extent", s.name.c_str(),
                  s.first_cluster);
    }
    return r;
}

void FsExfat::FileEntrySet(const EntrySet& s, const PendingDir& dir) {
    std::unique_ptr<CFileItemData> r = MakeRecord(s);
    if (!r) {
        ++m_corruptSets;
        Trace("exFAT entry \"%s\": size %llu or cluster %u outside the volume", s.name.c_str(),
              static_cast<unsigned long long>(s.valid_data_length), s.first_cluster);
        return;
    }
    if (!s.checksum_ok && !s.deleted) Trace("exFAT entry \"%s\": set checksum mismatch, kept", s.name.c_str());
    r->parent_index = dir.index;
    // The volumes of one damaged-partition sweep share the store: take a key nobody holds.
    do {
        ++m_counter;
    } while (m_counter < INT32_MAX && m_store && m_store->Contains(m_counter));
    r->index_ = m_counter;
    r->file_path = dir.path;
    GetScanState().SetCurrentName(r->file_name);
    CFileItemData* filed = r.get();
    if (!AddFileItem(filed)) return;
    r.release();
    if (!filed->is_dir || !m_geometry.InHeap(s.first_cluster) || dir.depth + 1 > kMaxDirectoryDepth) return;
    std::string path = dir.path.str() + s.name + "\\";
    if (path.size() > kMaxPathBytes) return;
    PendingDir sub;
    sub.first_cluster = s.first_cluster;
    sub.bytes = s.data_length ? s.data_length : s.valid_data_length;
    sub.follow_chain = !s.NoFatChain() && (!s.deleted || IsSoundFreeChain(s.first_cluster, sub.bytes));
    sub.deleted = s.deleted;
    sub.index = filed->index_;
    sub.path = std::move(path);
    sub.depth = dir.depth + 1;
    (s.deleted ? m_deletedDirs : m_liveDirs).push_back(std::move(sub));
}

void FsExfat::ReadDirectory(const PendingDir& dir) {
    const exfat::Geometry& g = m_geometry;
    const uint64_t cluster = g.cluster_size;
    uint64_t max_clusters = std::max<uint64_t>(1, exfat::kMaxDirectoryBytes / cluster);
    if (dir.bytes)
        max_clusters = std::min(max_clusters, (dir.bytes + cluster - 1) / cluster);
    else if (!dir.follow_chain)
        max_clusters = 1;
    max_clusters = std::min<uint64_t>(max_clusters, g.cluster_count);

    const size_t piece = size_t(std::min(cluster, kDirectoryReadBytes));
    std::vector<uint8_t> buf(piece);
    const uint64_t volume_base = m_startSector * kSectorSize;
    const uint64_t volume_bytes = g.VolumeBytes();
    EntryWalker walker;
    const EntryWalker::SetHandler on_set = [&](const EntrySet& s) { FileEntrySet(s, dir); };
    std::unordered_set<uint32_t> chain;
    EntryWalker::Step step = EntryWalker::Step::kGoOn;
    bool first_piece = true;
    uint32_t c = dir.first_cluster;
    for (uint64_t i = 0; i < max_clusters && step == EntryWalker::Step::kGoOn; ++i) {
        if (!g.InHeap(c)) break;
        if (dir.follow_chain && !chain.insert(c).second) {
            Trace("exFAT directory at cluster %u: chain loops at cluster %u", dir.first_cluster, c);
            break;
        }
        for (uint64_t off = 0; off < cluster && step == EntryWalker::Step::kGoOn; off += piece) {
            if (GetScanState().ShouldStop()) {
                m_stopped = true;
                return;
            }
            const uint64_t pos = DeviceOffset(c) + off;
            if (ReadAtZeroFilled(m_device, pos, buf.data(), buf.size()) == 0) {
                step = EntryWalker::Step::kEnd;
                break;
            }
            if (volume_bytes)
                GetScanState().SetProgress(int32_t(
                    std::min<double>(kProgressDone, double(pos - volume_base) / double(volume_bytes) * kProgressDone)));
            ByteView view(buf.data(), buf.size());
            // A deleted directory's clusters may since hold anything: they must still look like one.
            if (first_piece && dir.deleted && !exfat::IsEntrySetStart(view)) return;
            first_piece = false;
            step = walker.Feed(view, on_set);
        }
        if (i + 1 < max_clusters) c = dir.follow_chain ? FatEntry(c) : c + 1;
    }
    if (walker.CorruptSets()) {
        m_corruptSets += walker.CorruptSets();
        Trace("exFAT directory at cluster %u: %zu entry sets skipped (last: %s)", dir.first_cluster,
              walker.CorruptSets(), walker.LastReason());
    }
}

void FsExfat::Scan(DeviceHandle device, uint64_t start_sector, const std::string& filter) {
    FsBase::Scan(device, start_sector, filter);
    m_liveDirs.clear();
    m_deletedDirs.clear();
    m_visitedDirs.clear();
    m_counter = ROOT_INDEX;
    m_corruptSets = 0;
    m_stopped = false;
    if (!ReadExfatBootSector(device, start_sector)) return;

    auto root = std::make_unique<CFileItemData>();
    root->file_name = ".";
    root->is_dir = 1;
    root->is_sys_hide = 1;
    root->index_ = ROOT_INDEX;
    root->parent_index = ROOT_INDEX;
    root->attrib = kRootAttrib;
    AddOwnedItem(std::move(root));

    PendingDir top;
    top.first_cluster = m_geometry.root_cluster;
    top.follow_chain = true;
    top.index = ROOT_INDEX;
    top.path = m_volumeRoot;
    m_liveDirs.push_back(top);
    // Live directories first: a deleted directory's clusters may have gone to a live one, whose
    // files then belong under the live path.
    while (!m_stopped) {
        std::vector<PendingDir>& from = !m_liveDirs.empty() ? m_liveDirs : m_deletedDirs;
        if (from.empty()) break;
        PendingDir dir = std::move(from.back());
        from.pop_back();
        if (!m_visitedDirs.insert(dir.first_cluster).second) continue;
        ReadDirectory(dir);
    }
    if (!m_stopped) GetScanState().SetProgress(kProgressDone);
    m_liveDirs.clear();
    m_deletedDirs.clear();
}

int FsExfat::ParseFoundEntries(ByteView entries, int32_t& counter) {
    if (!m_haveGeometry || !entries.Has(0, exfat::kEntrySize) || !IsAcceptedFirstType(entries.U8(0))) return 2;
    EntryWalker walker;
    const EntryWalker::Step step = walker.Feed(entries, [&](const EntrySet& s) {
        std::unique_ptr<CFileItemData> r = MakeRecord(s);
        if (!r || r->is_dir) return;
        if (!m_foundFiles.insert({r->file_pos, r->file_size}).second) return;
        r->parent_index = UNKNOWN_DIR_INDEX;
        r->index_ = ++counter;
        GetScanState().SetCurrentName(r->file_name);
        AddOwnedItem(std::move(r));
    });
    m_corruptSets += walker.CorruptSets();
    return step == EntryWalker::Step::kGoOn ? 0 : 1;
}

}  // namespace kestrel
