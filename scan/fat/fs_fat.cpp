#include "scan/fat/fs_fat.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <new>
#include <unordered_set>

#include "records/scan_state.h"
#include "scan/zeroed_sector.h"

namespace kestrel {

using namespace fat32;

namespace {

constexpr uint64_t kOrphanReadBytes = uint64_t(1) << 20;
// Live files' clusters the orphan pass reads through rather than skip: fewer bytes than this.
constexpr uint64_t kOrphanMinSkipBytes = uint64_t(16) << 10;
// The duplicate guard's arrays are reserved for this many files at most, with this many name bytes
// each (32 MiB and 24 MiB of address space).
constexpr uint64_t kSeenFilesReserved = uint64_t(1) << 20;
constexpr size_t kSeenNameBytesReserved = 24;

constexpr int32_t kProgressDone = 10000;
// Start sectors beyond this have no byte offset in 63 bits.
constexpr uint64_t kMaxStartSector = uint64_t(INT64_MAX) >> 9;
// Sectors read per request while looking for the boot sector.
constexpr uint64_t kBootSearchBatch = 128;
// Directories deeper than this, or with a longer path, are filed but not descended into by the walk
// (the orphan pass still reads them, as directories of unknown place): a hostile volume cannot grow
// paths without bound.
constexpr uint32_t kMaxDirectoryDepth = 512;
constexpr size_t kMaxPathBytes = 4096;
// How many ".." steps the orphan pass climbs to reach the top of a lost directory tree.
constexpr int kMaxOrphanClimb = 64;
constexpr uint8_t kRootAttrib = 0x14;

uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace

FsFat::FsFat(FileItemMap* store, MessageSink* window) : FsBase(store, window), m_now(int64_t(std::time(nullptr))) {
    m_acceptEmptyFiles = true;
}

FsFat::~FsFat() = default;

bool FsFat::SetBootSector(ByteView boot_sector, uint64_t start_sector) {
    if (!boot_sector.Has(0, kBootSectorSize) || start_sector > kMaxStartSector) return false;
    std::optional<fat32::Geometry> g = ReadGeometry(boot_sector);
    if (!g) return false;
    std::memcpy(m_boot.data(), boot_sector.data(), kBootSectorSize);
    m_geometry = g;
    m_startSector = start_sector;
    m_volumeOffset = start_sector << 9;
    return true;
}

bool FsFat::FindBootSector(DeviceHandle device, uint64_t start) {
    if (!device || start > kMaxStartSector) return false;
    const uint64_t device_size = device->Size();
    std::vector<uint8_t> buf(kBootSearchBatch * kSectorBytes);
    ScanState& state = GetScanState();
    for (uint64_t done = 0; done < kBootSearchSectors;) {
        if (state.ShouldStop()) return false;
        const uint64_t sector = start + done;
        if (sector > kMaxStartSector) return false;
        const uint64_t count = std::min(kBootSearchBatch, kBootSearchSectors - done);
        size_t got = ReadAtZeroFilled(device, sector << 9, buf.data(), size_t(count * kSectorBytes));
        // Inside a device of known size an unreadable area is passed over; otherwise it is the end.
        if (got == 0 && device_size > (sector << 9)) got = size_t(count * kSectorBytes);
        for (size_t off = 0; off + kSectorBytes <= got; off += kSectorBytes) {
            ByteView s(buf.data() + off, kSectorBytes);
            if (HasBootSignature(s) && SetBootSector(s, start)) return true;
        }
        if (got < count * kSectorBytes) return false;
        done += count;
    }
    return false;
}

bool FsFat::LoadBootSector(DeviceHandle device, uint64_t start_sector) {
    if (FindBootSector(device, start_sector)) return true;
    uint8_t sector[kBootSectorSize];
    if (GetScanState().stop.load() || ReadAtZeroFilled(device, start_sector << 9, sector, sizeof sector) == 0)
        return false;
    return SetBootSector(ByteView(sector, sizeof sector), start_sector);
}

bool FsFat::ClusterOffset(uint32_t cluster, uint64_t& offset) const {
    if (!m_geometry || cluster < kFirstCluster) return false;
    const uint64_t rel = m_geometry->ClusterSector(cluster) << 9;
    return !__builtin_add_overflow(m_volumeOffset, rel, &offset) && offset <= uint64_t(INT64_MAX);
}

int32_t FsFat::NextIndex(uint64_t& counter) const {
    do {
        ++counter;
    } while (counter < uint64_t(INT32_MAX) && m_store && m_store->Contains(int64_t(counter)));
    return counter < uint64_t(INT32_MAX) ? int32_t(counter) : -1;
}

// The slot of a position: its own when it was seen, else the free one where it goes.
size_t FsFat::SeenSlot(int64_t pos) const {
    const size_t mask = m_seenSlots.size() - 1;
    // Positions are multiples of the cluster size: the multiplication brings their high bits down.
    size_t slot = size_t((uint64_t(pos) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (m_seenSlots[slot] && m_seen[m_seenSlots[slot] - 1].pos != pos) slot = (slot + 1) & mask;
    return slot;
}

void FsFat::GrowSeenSlots() {
    std::vector<uint32_t> old = std::move(m_seenSlots);
    m_seenSlots.assign(std::max<size_t>(1024, old.size() * 2), 0);
    for (uint32_t head : old)
        if (head) m_seenSlots[SeenSlot(m_seen[head - 1].pos)] = head;
}

// Room for about one file per cluster, made once: growing the arrays step by step costs more in copies
// and fresh pages than filling them. Pages never written are never given memory.
void FsFat::ReserveSeenFiles(uint64_t clusters) {
    const size_t files = size_t(std::min<uint64_t>(clusters, kSeenFilesReserved));
    try {
        m_seen.reserve(files);
        m_seenNames.reserve(files * kSeenNameBytesReserved);
    } catch (const std::bad_alloc&) {
        // They grow as needed instead.
    }
}

bool FsFat::IsDuplicate(const CFileItemData& r) {
    // Empty files share the position 0: theirs are told apart by their folder too.
    const int64_t folder = r.file_pos == 0 ? r.parent_index : 0;
    if ((m_seenPositions + 1) * 2 > m_seenSlots.size()) GrowSeenSlots();
    const size_t slot = SeenSlot(r.file_pos);
    for (uint32_t at = m_seenSlots[slot]; at; at = m_seen[at - 1].next) {
        const SeenFile& s = m_seen[at - 1];
        if (s.size == r.file_size && s.folder == folder &&
            std::string_view(m_seenNames).substr(s.name_at, s.name_size) == r.file_name)
            return true;
    }
    // Past these bounds files are no longer remembered: at worst one is listed twice.
    if (r.file_name.empty() || m_seen.size() >= UINT32_MAX || m_seenNames.size() + r.file_name.size() > UINT32_MAX ||
        folder < INT32_MIN || folder > INT32_MAX)
        return false;
    m_seen.push_back(SeenFile{r.file_pos, r.file_size, int32_t(folder), uint32_t(m_seenNames.size()), m_seenSlots[slot],
                              uint32_t(r.file_name.size())});
    m_seenNames += r.file_name;
    if (!m_seenSlots[slot]) ++m_seenPositions;
    m_seenSlots[slot] = uint32_t(m_seen.size());
    return false;
}

void FsFat::Scan(DeviceHandle device, uint64_t start_sector, const std::string& filter) {
    FsBase::Scan(device, start_sector, filter);
    if (!device || start_sector > kMaxStartSector || !LoadBootSector(device, start_sector)) return;
    m_bytesPerSector = kSectorBytes;
    m_now = int64_t(std::time(nullptr));
    FileRoot();
    m_counter = ROOT_INDEX;
    m_visited.clear();
    ReserveSeenFiles(m_geometry->cluster_count);
    LoadTable();
    m_liveData.clear();
    try {
        if (m_table.Loaded()) m_liveData.assign((m_table.size() + 63) / 64, 0);
    } catch (const std::bad_alloc&) {
        // Without it the orphan pass reads every cluster.
    }

    ScanState& state = GetScanState();
    DirTask root;
    root.cluster = m_geometry->root_cluster;
    root.index = ROOT_INDEX;
    root.path = m_volumeRoot;
    m_knownDirectories[root.cluster] = KnownDirectory{ROOT_INDEX, root.path, false, 0, false, {}};
    std::vector<DirTask> stack{root};
    Walk(stack, m_counter);
    m_treeProgress = state.progress.load();

    // A cluster a directory starts in is looked at whatever file claims it too.
    for (const auto& [cluster, known] : m_knownDirectories)
        if (cluster < m_liveData.size() * 64) m_liveData[cluster >> 6] &= ~(uint64_t(1) << (cluster & 63));
    if (!state.stop.load()) OrphanPass(m_counter);
    m_liveData = {};
    // Kept through the orphan pass: live files found there get their runs from it too.
    m_table.Release();
    state.SetProgress(kProgressDone);
}

void FsFat::FileRoot() {
    auto r = std::make_unique<CFileItemData>();
    r->file_name.assign(1, '.');  // the root's name
    r->is_dir = 1;
    r->is_sys_hide = 1;
    r->index_ = ROOT_INDEX;
    r->parent_index = ROOT_INDEX;
    r->attrib = kRootAttrib;
    AddOwnedItem(std::move(r));
}

// The first table, read once. Only the entries the volume has clusters for are read, and never more
// than the device holds; an unreadable or implausibly large table leaves the scan without chains (each
// directory is then read from its first cluster on). FAT12 and FAT16 entries are widened to 32 bits.
void FsFat::LoadTable() {
    const fat32::Geometry& g = *m_geometry;
    uint64_t bytes =
        std::min<uint64_t>(g.sectors_per_table * kSectorBytes, RoundUp(g.TableBytesNeeded(), kSectorBytes));
    const uint64_t offset = m_volumeOffset + uint64_t(g.reserved_sectors) * kSectorBytes;
    const uint64_t device_size = m_device->Size();
    if (device_size) bytes = offset >= device_size ? 0 : std::min(bytes, device_size - offset);
    if (bytes < 4 || bytes > kMaxTableBytes) return;
    std::vector<uint32_t> values;
    std::vector<uint8_t> packed;
    try {
        if (g.type == FatType::kFat32)
            values.assign(size_t(bytes / 4), 0);
        else
            packed.assign(size_t(bytes), 0);
    } catch (const std::bad_alloc&) {
        return;
    }
    uint8_t* dest = g.type == FatType::kFat32 ? reinterpret_cast<uint8_t*>(values.data()) : packed.data();
    const uint64_t total = g.type == FatType::kFat32 ? uint64_t(values.size()) * 4 : bytes;
    if (!ReadTableBytes(offset, dest, total)) return;
    if (g.type != FatType::kFat32) {
        values = WidenTable(ByteView(packed.data(), packed.size()), g.type, size_t(g.MaxCluster()) + 1);
    } else if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t& v : values) v = __builtin_bswap32(v);
    }
    m_table.Assign(std::move(values));
}

// Reads the first table's bytes carefully. Sectors of it that cannot be read are taken from the
// second, which drivers keep equal to it; only what neither holds is reported as unreadable. False
// when the scan was stopped.
bool FsFat::ReadTableBytes(uint64_t offset, uint8_t* dest, uint64_t total) {
    const fat32::Geometry& g = *m_geometry;
    const uint64_t device_size = m_device->Size();
    const uint64_t second = g.table_count > 1 ? offset + g.sectors_per_table * kSectorBytes : 0;
    for (uint64_t done = 0; done < total;) {
        if (GetScanState().ShouldStop()) return false;
        size_t want = size_t(std::min<uint64_t>(total - done, kChunkSize));
        std::vector<BadSectorRange> bad;
        uint64_t beyond = 0;
        ReadCarefully(m_device, offset + done, want, dest + done, &bad, &beyond);
        if (beyond == want && !device_size) break;
        std::vector<BadSectorRange> lost;
        for (const BadSectorRange& b : bad) {
            for (uint64_t k = 0; k < b.count; ++k) {
                const uint64_t at = (b.first + k) * kSectorBytes;
                const uint64_t rel = at - offset;  // within the table
                if (at < offset + done || rel + kSectorBytes > total) continue;
                std::vector<BadSectorRange> bad2;
                if (second && ReadCarefully(m_device, second + rel, kSectorBytes, dest + rel, &bad2) == 0) continue;
                lost.push_back({b.first + k, 1});
            }
        }
        if (!lost.empty()) ReadFaults::Instance().Add(lost);
        done += want;
    }
    return true;
}

// Live directories are read before deleted ones: a deleted directory's first cluster may since belong
// to a live directory, which must be read under its own name.
void FsFat::Walk(std::vector<DirTask>& stack, uint64_t& counter) {
    ScanState& state = GetScanState();
    std::vector<DirTask> deleted, subdirs;
    while (!stack.empty() || !deleted.empty()) {
        if (state.ShouldStop()) return;
        std::vector<DirTask>& from = stack.empty() ? deleted : stack;
        DirTask d = std::move(from.back());
        from.pop_back();
        subdirs.clear();
        ReadDirectory(d, counter, subdirs);
        // Reversed, so the first subdirectory is read next, as a recursive walk would.
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it)
            (it->in_deleted_tree ? deleted : stack).push_back(std::move(*it));
    }
}

size_t FsFat::ReadClusters(const uint32_t* clusters, size_t count, std::vector<uint8_t>& buffer) {
    const uint32_t cs = m_geometry->cluster_size;
    size_t arrived = 0;
    for (size_t i = 0; i < count;) {
        if (GetScanState().ShouldStop()) break;
        // Consecutive clusters are read with one request.
        size_t run = 1;
        while (i + run < count && clusters[i + run] == clusters[i + run - 1] + 1) ++run;
        uint64_t offset;
        if (!m_geometry->IsDataCluster(clusters[i]) || !ClusterOffset(clusters[i], offset)) break;
        const size_t at = buffer.size();
        const size_t want = run * cs;
        buffer.resize(at + want);
        size_t got = ReadAtZeroFilled(m_device, offset, buffer.data() + at, want);
        const size_t whole = got / cs;
        buffer.resize(at + whole * cs);
        arrived += whole;
        if (whole < run) break;
        i += run;
    }
    return arrived;
}

// A deleted directory's first cluster may since have been given to another directory; it is still
// its own when it begins with "." and ".." and its ".." names the directory that listed it.
bool FsFat::IsOwnDirectoryStart(const DirTask& d, ByteView first) const {
    if (!IsDirectoryStart(first)) return false;
    if (!d.in_deleted_tree || d.mode == Mode::kFound || d.parent_cluster == 0) return true;
    const uint32_t dotdot = EntryCluster(first, 1, m_geometry->type);
    const bool parent_is_root = d.parent_cluster == m_geometry->root_cluster;
    return dotdot == d.parent_cluster || (parent_is_root && dotdot == 0);
}

// A deleted directory lost its chain. Its further clusters are looked for where an allocator that
// hands out clusters in order puts them: right after the cluster before, or, when the directory grew
// while files were written into it, right after the data of the files its last cluster lists. A
// cluster is taken while it is free, holds plausible entries only and no other directory claimed it.
// Returns the last cluster taken (the first cluster when none was).
uint32_t FsFat::AppendContinuation(const DirTask& d, std::vector<uint8_t>& buffer) {
    const fat32::Geometry& g = *m_geometry;
    const uint32_t cs = g.cluster_size;
    std::vector<uint8_t> next;
    uint32_t last = d.cluster;
    while (buffer.size() + cs <= m_readLimit) {
        ByteView last_bytes(buffer.data() + buffer.size() - cs, cs);
        if (HasEndMark(last_bytes)) break;
        const uint32_t after_data = ClusterAfterListedData(last_bytes, last);
        bool taken = false;
        for (uint32_t c : {last + 1, after_data}) {
            if (c <= last || !IsUnclaimedFreeCluster(c)) continue;
            next.clear();
            if (ReadClusters(&c, 1, next) != 1) continue;
            if (!IsPlausibleDirectoryCluster(ByteView(next.data(), next.size()), g.MaxCluster(), g.type)) continue;
            m_claimed.insert(c);
            buffer.insert(buffer.end(), next.begin(), next.end());
            last = c;
            taken = true;
            break;
        }
        if (!taken) break;
    }
    return last;
}

bool FsFat::IsUnclaimedFreeCluster(uint32_t c) const {
    return m_geometry->IsDataCluster(c) && (!m_table.Loaded() || m_table.IsFree(c)) && !m_claimed.count(c) &&
           !m_visited.count(c);
}

// The cluster after the data of the files and directories a directory cluster lists beyond itself.
uint32_t FsFat::ClusterAfterListedData(ByteView entries, uint32_t cluster) const {
    const fat32::Geometry& g = *m_geometry;
    uint64_t end = 0;
    for (size_t pos = 0; entries.Has(pos, kEntrySize); pos += kEntrySize) {
        if (entries.U8(pos) == kEndMark) break;
        std::optional<DirEntry> e = ReadStruct<DirEntry>(entries, pos);
        if (e->attrib == kAttrLongName || !IsAcceptedAttribute(e->attrib)) continue;
        const uint32_t first = g.FirstClusterOf(*e);
        if (first <= cluster || !g.IsDataCluster(first)) continue;
        const uint64_t clusters = std::max<uint64_t>(1, RoundUp(e->size.Get(), g.cluster_size) / g.cluster_size);
        end = std::max(end, first + clusters);
    }
    return end <= g.MaxCluster() ? uint32_t(end) : 0;
}

// The lowest first cluster of the entries a directory cluster lists (0 when none).
uint32_t FsFat::FirstListedCluster(ByteView entries) const {
    const fat32::Geometry& g = *m_geometry;
    uint32_t lowest = 0;
    for (size_t pos = 0; entries.Has(pos, kEntrySize); pos += kEntrySize) {
        if (entries.U8(pos) == kEndMark) break;
        std::optional<DirEntry> e = ReadStruct<DirEntry>(entries, pos);
        if (e->attrib == kAttrLongName || !IsAcceptedAttribute(e->attrib) || e->name[0] == '.') continue;
        const uint32_t first = g.FirstClusterOf(*e);
        if (g.IsDataCluster(first) && (lowest == 0 || first < lowest)) lowest = first;
    }
    return lowest;
}

// The fixed root region of FAT12 and FAT16: read whole (it holds at most 65,535 entries) and parsed
// like a directory's clusters.
void FsFat::ReadFixedRoot(const DirTask& d, uint64_t& counter, std::vector<DirTask>& subdirs) {
    const fat32::Geometry& g = *m_geometry;
    if (m_visited.count(d.cluster) || (d.mode == Mode::kOrphan && RevisitWholeDirectory(d, subdirs))) return;
    m_visited.insert(d.cluster);
    std::vector<uint8_t>& buffer = m_dirBuffer;
    buffer.assign(size_t(g.root_dir_sectors) * kSectorBytes, 0);
    const size_t got =
        ReadAtZeroFilled(m_device, m_volumeOffset + g.root_dir_sector * kSectorBytes, buffer.data(), buffer.size());
    buffer.resize(got / kEntrySize * kEntrySize);
    ParseResult r = ParseEntries(ByteView(buffer.data(), buffer.size()), d, counter, &subdirs);
    if (r.status != ParseStatus::kStopped && got == size_t(g.root_dir_sectors) * kSectorBytes)
        KeepWholeDirectory(d, subdirs);
}

void FsFat::ReadDirectory(const DirTask& d, uint64_t& counter, std::vector<DirTask>& subdirs) {
    const fat32::Geometry& g = *m_geometry;
    if (d.cluster == kFixedRootCluster && g.HasFixedRoot()) return ReadFixedRoot(d, counter, subdirs);
    if (!g.IsDataCluster(d.cluster) || m_visited.count(d.cluster)) return;
    if (d.mode == Mode::kOrphan && RevisitWholeDirectory(d, subdirs)) return;
    const bool chain_cleared = !m_table.Loaded() || m_table.IsFree(d.cluster);
    std::vector<uint32_t> chain =
        chain_cleared ? std::vector<uint32_t>{d.cluster} : m_table.Follow(d.cluster, m_table.size() + 1).clusters;
    const size_t per_piece = std::max<size_t>(1, size_t(m_readLimit / g.cluster_size));
    std::vector<uint8_t>& buffer = m_dirBuffer;
    size_t carry = 0;
    for (size_t i = 0; i < chain.size();) {
        if (GetScanState().ShouldStop()) return;
        const size_t count = std::min(per_piece, chain.size() - i);
        buffer.erase(buffer.begin(), buffer.end() - ptrdiff_t(carry));
        const size_t arrived = ReadClusters(chain.data() + i, count, buffer);
        uint32_t last = chain[i + count - 1];
        if (i == 0) {
            // A cluster that is not this directory's stays free for the directory it now belongs to.
            if (arrived == 0 || ((d.check_start || d.in_deleted_tree) &&
                                 !IsOwnDirectoryStart(d, ByteView(buffer.data(), g.cluster_size))))
                return;
            m_visited.insert(d.cluster);
            if (d.mode != Mode::kFound)
                m_knownDirectories.emplace(d.cluster, KnownDirectory{d.index, d.path, d.deleted, d.depth, false, {}});
            if (chain.size() == 1 && chain_cleared) last = AppendContinuation(d, buffer);
        }
        ParseResult r = ParseEntries(ByteView(buffer.data(), buffer.size()), d, counter, &subdirs);
        if (r.status != ParseStatus::kExhausted || arrived < count) {
            if (r.status == ParseStatus::kEnd && !chain_cleared) KeepWholeDirectory(d, subdirs);
            return;
        }
        // A long-name run cut by the piece's end is read again with the next piece.
        carry = buffer.size() - std::min(r.consumed, buffer.size());
        i += count;
        if (i == chain.size() && !chain_cleared) KeepWholeDirectory(d, subdirs);
        if (i == chain.size() && chain_cleared && buffer.size() >= g.cluster_size) {
            // The directory goes on in clusters not found yet; the orphan pass may meet them.
            ByteView tail(buffer.data() + buffer.size() - carry, carry);
            ByteView last_bytes(buffer.data() + buffer.size() - g.cluster_size, g.cluster_size);
            if (!HasEndMark(last_bytes)) OpenDirectory(d, last, last_bytes, tail);
        }
    }
}

// The walk read this live directory through its chain to its end or its end mark without stopping at
// an entry: reading it again would only find its entries again, so the orphan pass does not.
void FsFat::KeepWholeDirectory(const DirTask& d, const std::vector<DirTask>& subdirs) {
    if (d.mode != Mode::kTree || d.in_deleted_tree) return;
    auto known = m_knownDirectories.find(d.cluster);
    if (known == m_knownDirectories.end() || known->second.index != d.index) return;
    known->second.read_whole = true;
    known->second.subdirs = subdirs;
}

// The orphan pass meets a directory the walk read whole: it is taken as read (after the check of its
// first cluster a reading would make), and its subdirectories are gone on into as a reading would.
bool FsFat::RevisitWholeDirectory(const DirTask& d, std::vector<DirTask>& subdirs) {
    auto known = m_knownDirectories.find(d.cluster);
    if (known == m_knownDirectories.end() || !known->second.read_whole) return false;
    if (d.cluster != kFixedRootCluster && (d.check_start || d.in_deleted_tree)) {
        std::vector<uint8_t> first;
        if (ReadClusters(&d.cluster, 1, first) != 1 || !IsOwnDirectoryStart(d, ByteView(first.data(), first.size())))
            return true;
    }
    m_visited.insert(d.cluster);
    for (const DirTask& kept : known->second.subdirs) {
        DirTask sub = kept;
        sub.mode = Mode::kOrphan;
        sub.check_start = true;
        subdirs.push_back(std::move(sub));
    }
    return true;
}

// Remembers where a directory with missing clusters would go on: at the cluster after its last one,
// or at the one after the data its last cluster lists, or in a cluster that lists a file starting there.
void FsFat::OpenDirectory(const DirTask& d, uint32_t last, ByteView last_bytes, ByteView carry) {
    const size_t id = m_open.size();
    PendingDirectory p;
    p.task = d;
    p.task.mode = Mode::kOrphan;
    p.carry.assign(carry.data(), carry.data() + carry.size());
    p.keys[0] = last + 1;
    p.keys[1] = ClusterAfterListedData(last_bytes, last);
    for (uint32_t key : p.keys)
        if (key) m_openByNext[key] = id;
    m_open.push_back(std::move(p));
}

std::optional<FsFat::PendingDirectory> FsFat::TakeOpenDirectory(uint32_t cluster, ByteView bytes) {
    auto it = m_openByNext.find(cluster);
    if (it == m_openByNext.end()) it = m_openByNext.find(FirstListedCluster(bytes));
    if (it == m_openByNext.end()) return std::nullopt;
    PendingDirectory p = std::move(m_open[it->second]);
    const size_t id = it->second;
    for (uint32_t key : p.keys) {
        auto k = m_openByNext.find(key);
        if (k != m_openByNext.end() && k->second == id) m_openByNext.erase(k);
    }
    return p;
}

FsFat::ParseResult FsFat::ParseEntries(ByteView entries, const DirTask& d, uint64_t& counter,
                                       std::vector<DirTask>* subdirs) {
    size_t pos = 0;
    while (entries.Has(pos, kEntrySize)) {
        if (entries.U8(pos) == kEndMark) {
            const size_t resume = EntriesAfterZeroedSector(entries, pos, kEntrySize);
            if (resume == 0) return {ParseStatus::kEnd, pos};
            pos = resume;
            continue;
        }
        EntryName n = GetEntryName(entries, pos);
        if (!n.complete) return {ParseStatus::kExhausted, pos};
        pos = n.next;
        if (n.name.empty() || n.name == "." || n.name == "..") continue;
        if (FileEntry(n, d, counter, subdirs) == Verdict::kStop) return {ParseStatus::kStopped, pos};
    }
    return {ParseStatus::kExhausted, pos};
}

FsFat::Verdict FsFat::FileEntry(const EntryName& n, const DirTask& d, uint64_t& counter,
                                std::vector<DirTask>* subdirs) {
    const fat32::Geometry& g = *m_geometry;
    const DirEntry& e = n.entry;
    // The walk trusts the chain: an impossible entry means the rest is not this directory's. The other
    // modes read clusters of unknown state and only pass the entry over.
    const Verdict bad = d.mode == Mode::kTree ? Verdict::kStop : Verdict::kNext;
    if (!IsValidFatDate(e.modify_date.Get(), m_times.Get(e.modify_date.Get(), e.modify_time.Get()), m_now)) return bad;
    const uint32_t v = g.FirstClusterOf(e);
    const bool is_dir = (e.attrib & kAttrDirectory) != 0;
    // An empty file owns no cluster: it is listed without a position (recovering it gives an empty
    // file), and the entries after it still count.
    const bool empty_file = v == 0 && e.size.Get() == 0 && !is_dir;
    if (!empty_file && (v < kFirstCluster || v > kLastLink)) return bad;
    if (d.mode == Mode::kTree && d.path == m_volumeRoot && d.index != ROOT_INDEX) return Verdict::kStop;
    if (!empty_file && g.ClusterSector(v) >= g.total_sectors) return bad;
    if (d.mode == Mode::kFound && is_dir && m_skipFoundDirectories) return Verdict::kNext;
    uint64_t pos = 0;
    if (!empty_file && !ClusterOffset(v, pos)) return bad;
    const int32_t index = NextIndex(counter);
    if (index < 0) return Verdict::kStop;

    auto r = std::make_unique<CFileItemData>();
    const bool deleted_entry = e.name[0] == kDeletedMark;
    r->file_name = n.name;
    r->attrib = e.attrib;
    r->is_dir = is_dir;
    r->file_size = e.size.Get();
    r->is_delete = deleted_entry || (!is_dir && d.deleted);
    // Each cached time is copied before the next look-up, which may take its place.
    const FatTime& created = m_times.Get(e.create_date.Get(), e.create_time.Get());
    r->create_time = created.text;
    r->create_time_value = created.value;
    const FatTime& modified = m_times.Get(e.modify_date.Get(), e.modify_time.Get());
    r->modify_time = modified.text;
    r->modify_time_value = modified.value;
    r->access_time = m_times.Get(e.access_date.Get(), 0).text;
    r->file_path = d.path;
    r->file_pos = int64_t(pos);
    r->parent_index = d.mode == Mode::kFound ? UNKNOWN_DIR_INDEX : d.index;
    r->index_ = index;
    r->file_alloc_ize = int64_t(RoundUp(uint64_t(r->file_size), g.cluster_size));

    size_t chain_length = empty_file ? 0 : 1;
    if (!empty_file && m_table.Loaded() && d.mode != Mode::kFound) {
        AllocationTable::Chain chain = m_table.Follow(v, m_table.size() + 1);
        chain_length = chain.clusters.size();
        // A live file's chain is still in the table: its runs follow the chain, so a fragmented file
        // comes back whole. A deleted file keeps one extent from its first cluster.
        if (!is_dir && !r->is_delete && !chain.cyclic) {
            r->data_runs = ChainToRuns(chain.clusters, g, m_volumeOffset, r->file_size);
            if (d.mode == Mode::kTree && !d.in_deleted_tree && !m_table.IsFree(v)) MarkLiveData(chain.clusters);
        }
    }
    if (d.mode == Mode::kTree && m_table.size() > 0) {
        m_clustersCounted += chain_length;
        int64_t p = int64_t(m_clustersCounted * 10000 / m_table.size()) / 5 * 2;
        if (p < kProgressDone) GetScanState().SetProgress(int32_t(p));
    }

    CFileItemData* raw = r.get();
    const bool record_deleted = raw->is_delete;
    int32_t own_index = raw->index_;
    if (!IsDuplicate(*raw) && AddFileItem(raw)) {
        r.release();
        GetScanState().SetCurrentName(raw->file_name);
    } else if (is_dir) {
        // Seen before: its entries belong under the record filed then.
        auto known = m_knownDirectories.find(v);
        if (known != m_knownDirectories.end()) own_index = known->second.index;
    }
    if (!is_dir || !subdirs) return Verdict::kNext;

    DirTask sub;
    sub.cluster = v;
    sub.parent_cluster = d.cluster;
    sub.index = own_index;
    sub.deleted = record_deleted;
    sub.in_deleted_tree = d.in_deleted_tree || deleted_entry;
    sub.check_start = d.mode == Mode::kOrphan;
    sub.depth = d.depth + 1;
    sub.mode = d.mode;
    const size_t path_bytes = d.path.size() + n.name.size() + 1;
    if (sub.depth > kMaxDirectoryDepth || path_bytes > kMaxPathBytes) return Verdict::kNext;
    sub.path = d.path.str() + n.name + "\\";
    subdirs->push_back(std::move(sub));
    return Verdict::kNext;
}

void FsFat::ParseFoundDirectory(ByteView entries, uint64_t& counter, const std::string& path) {
    if (!m_geometry) return;
    DirTask d;
    d.index = UNKNOWN_DIR_INDEX;
    d.path = path;
    d.mode = Mode::kFound;
    ParseEntries(entries, d, counter, nullptr);
}

void FsFat::MarkLiveData(const std::vector<uint32_t>& clusters) {
    for (uint32_t c : clusters)
        if (c < m_liveData.size() * 64) m_liveData[c >> 6] |= uint64_t(1) << (c & 63);
}

bool FsFat::IsLiveData(uint64_t c) const { return c < m_liveData.size() * 64 && (m_liveData[c >> 6] >> (c & 63)) & 1; }

// The first cluster from c on that holds no live file's data, looked for up to `limit`.
uint64_t FsFat::LiveDataEnd(uint64_t c, uint64_t limit) const {
    while (c < limit && IsLiveData(c)) ++c;
    return c;
}

// Every cluster of the data area is read but those of the live files the walk found (their contents,
// by their chains: no lost directory lies there); one that begins with "." and ".." is a directory's
// first cluster. Directories the walk filed are read again under their own names (entries the walk
// stopped before are found now); the others are lost directories, read under the unknown directory.
void FsFat::OrphanPass(uint64_t& counter) {
    const fat32::Geometry& g = *m_geometry;
    m_visited.clear();
    const uint32_t cs = g.cluster_size;
    // Reads of 1 MiB (at least a cluster), never more than the volume holds: a buffer that stays in
    // the processor's cache between the read and the look at its clusters (a scan-buffer-sized one
    // costs more in page faults and zeroing than the reads themselves).
    const uint64_t per_read =
        std::max<uint64_t>(1, std::min<uint64_t>({kOrphanReadBytes / cs, m_readLimit / cs, uint64_t(g.cluster_count)}));
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(size_t(per_read * cs));
    } catch (const std::bad_alloc&) {
        return;
    }
    uint8_t* buf = buffer.data();
    const uint64_t device_size = m_device->Size();
    ScanState& state = GetScanState();
    // The fixed root is no cluster of the data area: it is read again first, under its own name.
    if (g.HasFixedRoot()) OrphanStart(kFixedRootCluster, ByteView(), counter);
    // A stretch of live files' clusters shorter than this is read through (and its clusters passed
    // over): one read costs less than two then.
    const uint64_t min_skip = std::max<uint64_t>(1, kOrphanMinSkipBytes / cs);
    const uint64_t end = uint64_t(g.MaxCluster()) + 1;
    for (uint64_t c = kFirstCluster; c < end;) {
        if (state.ShouldStop()) return;
        const uint64_t live_end = LiveDataEnd(c, end);
        if (live_end - c >= min_skip || live_end == end) {
            c = live_end;
            continue;
        }
        uint64_t count = std::min<uint64_t>(per_read, end - c);
        for (uint64_t k = c + 1; k < c + count; ++k) {
            if (!IsLiveData(k)) continue;
            const uint64_t stretch_end = LiveDataEnd(k, k + min_skip);
            if (stretch_end - k >= min_skip || stretch_end == end) {
                count = k - c;
                break;
            }
            k = stretch_end;
        }
        uint64_t offset;
        if (!ClusterOffset(uint32_t(c), offset)) return;
        const size_t want = size_t(count * cs);
        size_t got = ReadAtZeroFilled(m_device, offset, buf, want);
        // Inside a device of known size an unreadable area is passed over; otherwise it is the end.
        if (got == 0 && device_size > offset) got = std::min<uint64_t>(want, device_size - offset);
        if (got == 0) return;
        const size_t whole = got / cs;
        for (size_t i = 0; i < whole; ++i) {
            if (state.ShouldStop()) return;
            const uint32_t cluster = uint32_t(c + i);
            ByteView bytes(buf + i * cs, cs);
            // A live file's cluster read through with its neighbours is passed over all the same.
            const bool live = IsLiveData(cluster);
            if (!live && (cluster == g.root_cluster || (IsDirectoryStart(bytes) && EntryCluster(bytes, 0, g.type) > 1 &&
                                                        bytes.U8(2 * kEntrySize) != kEndMark)))
                OrphanStart(cluster, bytes, counter);
            else if (!live && m_table.Loaded() && bytes.U8(0) != kEndMark && IsUnclaimedFreeCluster(cluster) &&
                     IsPlausibleDirectoryCluster(bytes, g.MaxCluster(), g.type))
                OrphanFragment(cluster, bytes, counter);
            const uint64_t s = g.ClusterSector(cluster);
            int64_t p = m_treeProgress + int64_t(s * 10000 / g.total_sectors) / 5 * 3;
            if (p <= kProgressDone) state.SetProgress(int32_t(p));
        }
        if (whole < count) return;
        c += count;
    }
}

// A free cluster full of directory entries that no directory read claimed: a further cluster of a
// deleted directory. It goes on a directory that waits for it (one whose last cluster ends at the entry
// that this one completes); otherwise its entries go under the unknown directory, deleted.
void FsFat::OrphanFragment(uint32_t cluster, ByteView bytes, uint64_t& counter) {
    m_claimed.insert(cluster);
    PendingDirectory p;
    if (std::optional<PendingDirectory> open = TakeOpenDirectory(cluster, bytes)) {
        p = std::move(*open);
    } else {
        p.task.mode = Mode::kOrphan;
        p.task.cluster = 0;  // its directory is not known: its subdirectories' ".." is not checked
        p.task.index = UNKNOWN_DIR_INDEX;
        p.task.path = m_volumeRoot;
        p.task.deleted = true;
        p.task.in_deleted_tree = true;
    }
    std::vector<uint8_t> entries = std::move(p.carry);
    entries.insert(entries.end(), bytes.data(), bytes.data() + bytes.size());
    std::vector<DirTask> subdirs;
    ParseResult r = ParseEntries(ByteView(entries.data(), entries.size()), p.task, counter, &subdirs);
    if (r.status == ParseStatus::kExhausted && !HasEndMark(bytes)) {
        const size_t carry = entries.size() - std::min(r.consumed, entries.size());
        OpenDirectory(p.task, cluster, bytes, ByteView(entries.data() + entries.size() - carry, carry));
    }
    std::reverse(subdirs.begin(), subdirs.end());
    Walk(subdirs, counter);
}

void FsFat::OrphanStart(uint32_t cluster, ByteView bytes, uint64_t& counter) {
    if (m_visited.count(cluster)) return;
    DirTask d;
    d.mode = Mode::kOrphan;
    auto known = m_knownDirectories.find(cluster);
    if (known != m_knownDirectories.end()) {
        d.cluster = cluster;
        d.index = known->second.index;
        d.path = known->second.path;
        d.deleted = known->second.deleted;
        d.depth = known->second.depth;
    } else {
        // Climb ".." while it leads to a lost directory, so a lost tree is read from its top and its
        // subdirectories keep their names in their paths.
        uint32_t top = cluster;
        uint32_t up = EntryCluster(bytes, 1, m_geometry->type);
        std::unordered_set<uint32_t> seen{cluster};
        std::vector<uint8_t> parent;
        for (int step = 0; step < kMaxOrphanClimb; ++step) {
            if (!m_geometry->IsDataCluster(up) || up == m_geometry->root_cluster || m_visited.count(up) ||
                m_knownDirectories.count(up) || !seen.insert(up).second)
                break;
            parent.clear();
            if (ReadClusters(&up, 1, parent) != 1) break;
            ByteView pv(parent.data(), parent.size());
            if (!IsDirectoryStart(pv) || EntryCluster(pv, 0, m_geometry->type) < kFirstCluster) break;
            top = up;
            up = EntryCluster(pv, 1, m_geometry->type);
        }
        d.cluster = top;
        d.index = UNKNOWN_DIR_INDEX;
        d.path = m_volumeRoot;
        // A directory whose chain is free was deleted, and so were its files.
        d.deleted = m_table.Loaded() && m_table.IsFree(top);
        d.in_deleted_tree = d.deleted;
        d.parent_cluster = up;
    }
    std::vector<DirTask> stack{d};
    Walk(stack, counter);
}

}  // namespace kestrel
