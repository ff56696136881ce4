/*
 * Decodes NTFS file records into store items and matches recycle-bin data files with the info
 * files that hold their former path. On the deep-scan route ParseFileRecord decodes a copy of the
 * record, and MergeRecycleEntry renames it or holds it back, leaving the filing to the caller. On
 * the volume-scan route WalkRecord decodes in place, then runs Rebase, PairRecycleEntry and
 * FileRecord in that order. Both routes use the geometry from SetBootSector, so records decoded
 * before that call get the constructor's defaults. SetIndexBase must likewise come before the
 * records whose keys it is to move.
 */
#include "scan/ntfs/fs_ntfs.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "records/scan_state.h"

namespace kestrel {

using ntfs::AttrHeader;

namespace {

// Attribute types the volume scans' walk passes over on its way to $DATA; any other type ends it.
bool IsPassedOver(uint32_t type) {
    // NTFS keeps a record's attributes in ascending type order, and these types sort before $DATA.
    // $DATA itself is not listed because WalkRecord handles it before asking.
    switch (type) {
        case ntfs::kAttrStandardInformation:
        case ntfs::kAttrAttributeList:
        case ntfs::kAttrFileName:
        case ntfs::kAttrObjectId:
        case ntfs::kAttrSecurityDescriptor:
        case ntfs::kAttrVolumeName:
        case ntfs::kAttrVolumeInformation: return true;
        default: return false;
    }
}

bool HasFileSignature(ByteView v) { return v.Equals(0, "FILE"); }

std::unique_ptr<CFileItemData> NewRecord(const ntfs::FileRecordHeader& hdr, bool force_deleted) {
    auto r = std::make_unique<CFileItemData>();
    // The conditional binds last, so the whole "or" decides: a forced record is deleted even when
    // its in-use flag is set.
    r->is_delete = force_deleted || !(hdr.flags.Get() & ntfs::kRecordInUse) ? 1 : 0;
    r->index_ = int32_t(hdr.record_number.Get());
    return r;
}

// "$R..." data files pair with "$I..." info files of the same suffix.
enum class RecycleKind { kNone, kData, kInfo };
// The name is the key to look up in the pair map, not the record's own: "$RAB12.txt" gives kData
// with "$IAB12.txt".
struct RecyclePartner {
    RecycleKind kind = RecycleKind::kNone;
    std::string name;
};
RecyclePartner PartnerOf(const std::string& name) {
    if (StartsWith(name, "$R")) return {RecycleKind::kData, "$I" + name.substr(2)};
    if (StartsWith(name, "$I")) return {RecycleKind::kInfo, "$R" + name.substr(2)};
    return {};
}

// The copy rule leaves the extents out; a renamed copy of a recycled file still needs them to be
// recoverable.
std::unique_ptr<CFileItemData> CopyWithRuns(const CFileItemData& r) {
    auto c = r.Copy();
    c->data_runs = r.data_runs;
    return c;
}

}  // namespace

// --- RecyclePairMap ---

RecyclePairMap::Entry* RecyclePairMap::Find(const std::string& name) {
    auto it = m_map.find(name);
    // Map nodes do not move, so the pointer stays good until this entry is erased, whatever else
    // is added.
    return it == m_map.end() ? nullptr : &it->second;
}

void RecyclePairMap::Store(const std::string& name, CFileItemData* filed, std::string path) {
    Entry& e = m_map[name];
    // An entry of the same name may still hold a record; it is released, since the new one belongs
    // to the result store.
    e.owned.reset();
    e.record = filed;
    e.path = std::move(path);
}

void RecyclePairMap::Hold(const std::string& name, std::unique_ptr<CFileItemData> r, std::string path) {
    Entry& e = m_map[name];
    // The plain pointer is taken first because r is null after the move.
    e.record = r.get();
    e.owned = std::move(r);
    e.path = std::move(path);
}

std::unique_ptr<CFileItemData> RecyclePairMap::Take(const std::string& name) {
    auto it = m_map.find(name);
    if (it == m_map.end()) return nullptr;
    std::unique_ptr<CFileItemData> r = it->second.owned
                                           ? std::move(it->second.owned)
                                           : (it->second.record ? CopyWithRuns(*it->second.record) : nullptr);
    // Erasing destroys whatever the entry still owns, so the record has to be moved or copied out
    // before this.
    m_map.erase(it);
    return r;
}

void RecyclePairMap::Erase(const std::string& name) { m_map.erase(name); }

void RecyclePairMap::Forget(const CFileItemData* r) {
    std::erase_if(m_map, [r](const auto& kv) { return kv.second.record == r; });
}

std::vector<std::unique_ptr<CFileItemData>> RecyclePairMap::TakeHeld() {
    std::vector<std::unique_ptr<CFileItemData>> out;
    for (auto& [name, e] : m_map)
        if (e.owned) out.push_back(std::move(e.owned));
    // Entries made by Store are simply dropped here; their records remain with the result store.
    m_map.clear();
    return out;
}

// --- FsNtfs: decoding ---

FsNtfs::FsNtfs(FileItemMap* store, MessageSink* window) : FsBase(store, window) {
    // A made-up boot sector with only two fields set, so that decoding has a cluster size (8 x 512
    // = 4096 bytes) before a real one is given.
    uint8_t boot[ntfs::kBootSectorSize] = {};
    PutLe16(boot + offsetof(ntfs::BootSector, bytes_per_sector), 512);
    boot[offsetof(ntfs::BootSector, sectors_per_cluster)] = 8;
    SetBootSector(ByteView(boot, sizeof boot));
}

FsNtfs::~FsNtfs() = default;

void FsNtfs::SetBootSector(ByteView boot_sector) {
    // Clearing first keeps a short input from leaving bytes of the previous boot sector behind; a
    // longer input is cut to size.
    m_boot.fill(0);
    size_t n = boot_sector.size() < m_boot.size() ? boot_sector.size() : m_boot.size();
    if (n) std::memcpy(m_boot.data(), boot_sector.data(), n);
    m_geometry = ntfs::ReadGeometry(ByteView(m_boot.data(), m_boot.size()));
}

std::unique_ptr<CFileItemData> FsNtfs::ParseFileRecord(ByteView record, int64_t record_pos, uint64_t start_sector) {
    if (!record.Has(0, ntfs::kFileRecordSize) || !HasFileSignature(record)) return nullptr;
    std::array<uint8_t, ntfs::kFileRecordSize> buf;
    std::memcpy(buf.data(), record.data(), buf.size());
    // The last two bytes of each sector are stored elsewhere in the record, so nothing past the
    // signature is read until they are put back.
    ntfs::ApplyFixup(buf);
    ByteView rec(buf.data(), buf.size());
    auto hdr = ReadStruct<ntfs::FileRecordHeader>(rec, 0);
    size_t a = hdr->first_attribute.Get();
    if (a >= ntfs::kFileRecordSize) return nullptr;

    std::unique_ptr<CFileItemData> r;
    bool keep = true, named = false, data_read = false;
    while (a < ntfs::kFileRecordSize) {
        AttrHeader h = AttrHeader::Read(rec, a);
        // A zero length would never advance the walk on a damaged record.
        if (h.type == ntfs::kAttrEnd || h.length == 0) break;
        if (!r) r = NewRecord(*hdr, false);
        if (h.type == ntfs::kAttrFileName) {
            if (keep)
                named = ntfs::ParseFileName(h, ntfs::AttributeValue(rec, a, h), *r, keep, &m_times) || named;
            else if (data_read)
                break;
        } else if (h.type == ntfs::kAttrData && !data_read) {
            // Once one $DATA attribute has been accepted, later ones (named streams) are ignored;
            // a refused one leaves the next its chance.
            data_read = ntfs::ParseData(h, rec, a, record_pos, start_sector, m_geometry.cluster_size, *r);
        }
        if (!keep && data_read) break;
        a += h.length;
    }
    // Either flag also proves that r exists, because it is created before any attribute is
    // decoded.
    if (!named && !data_read) return nullptr;
    ntfs::CapResidentSize(*r);
    DropRunsPastTheVolume(*r, start_sector);
    return r;
}

// A run that reaches past the volume's last sector is no part of a real file: the list ends before
// it, so a file's runs never add up to more than the volume holds.
void FsNtfs::DropRunsPastTheVolume(CFileItemData& r, uint64_t start_sector) const {
    if (r.data_runs.empty() || m_geometry.total_sectors == 0 || m_geometry.bytes_per_sector == 0) return;
    // The start is in 512-byte units whatever the volume's own sector size. One sector is added
    // because NTFS leaves the backup boot sector out of its total. Start 2048 with 999 sectors of
    // 512 bytes ends at 1,048,576 + 512,000 = 1,560,576, and a run ending exactly there is kept.
    // 128 bits keep damaged values from wrapping round.
    unsigned __int128 end = (unsigned __int128)(start_sector)*512 +
                            (unsigned __int128)(m_geometry.total_sectors + 1) * m_geometry.bytes_per_sector;
    size_t keep = 0;
    while (keep < r.data_runs.size()) {
        const DataRun& run = r.data_runs[keep];
        // Later runs go too, even those that would fit: runs are in file order, and a gap would
        // shift the data behind it.
        if ((unsigned __int128)(run.offset) + (unsigned __int128)(run.length) > end) break;
        ++keep;
    }
    if (keep == r.data_runs.size()) return;
    r.data_runs.resize(keep);
    // The file is what its remaining runs hold (nothing, without any: no data location at all).
    int64_t held = 0;
    // With runs of 4096 and 8192 bytes and the second one dropped, a 10,000-byte file becomes 4096
    // bytes long.
    for (const DataRun& run : r.data_runs) held += run.length;
    r.file_size = std::min(r.file_size, held);
    if (r.data_runs.empty()) r.file_pos = 0;
}

std::vector<uint8_t> FsNtfs::ResidentData(ByteView record, const CFileItemData& r) {
    if (!r.is_esident || !record.Has(0, ntfs::kFileRecordSize) || r.file_size <= 0) return {};
    // Both positions are on the device, so their difference is where the value starts inside the
    // record.
    int64_t off = r.file_pos - r.mft_pos;
    if (off < 0 || off >= int64_t(ntfs::kFileRecordSize)) return {};
    std::vector<uint8_t> buf(record.data(), record.data() + ntfs::kFileRecordSize);
    ntfs::ApplyFixup(buf);
    // Clipped to the record's end: a size of 2000 at offset 400 gives 624 bytes.
    size_t n = size_t(r.file_size) < ntfs::kFileRecordSize - size_t(off) ? size_t(r.file_size)
                                                                         : ntfs::kFileRecordSize - size_t(off);
    return std::vector<uint8_t>(buf.begin() + off, buf.begin() + off + n);
}

bool FsNtfs::WalkRecord(std::span<uint8_t> slot, int64_t record_pos, bool format_scan, RecyclePairMap* pairs) {
    if (slot.size() < ntfs::kFileRecordSize) return false;
    ByteView rec(slot.data(), ntfs::kFileRecordSize);
    if (!HasFileSignature(rec)) return false;
    ntfs::ApplyFixup(slot);
    auto hdr = ReadStruct<ntfs::FileRecordHeader>(rec, 0);
    size_t a = hdr->first_attribute.Get();

    std::unique_ptr<CFileItemData> r;
    ByteView last_value;
    bool keep = true;
    while (a < ntfs::kFileRecordSize) {
        AttrHeader h = AttrHeader::Read(rec, a);
        if (h.length == 0) break;
        if (!r) r = NewRecord(*hdr, format_scan);
        // Kept past the loop for pairing: when the walk stops at $DATA, this is the content of a
        // resident "$I" file, which holds the former path.
        last_value = ntfs::AttributeValue(rec, a, h);
        if (h.type == ntfs::kAttrData) {
            ntfs::ParseData(h, rec, a, record_pos, m_startSector, m_geometry.cluster_size, *r);
            break;
        }
        if (!IsPassedOver(h.type)) break;
        if (h.type == ntfs::kAttrFileName && keep && !ntfs::ParseFileName(h, last_value, *r, keep, &m_times)) break;
        a += h.length;
    }
    // A record whose keys cannot be moved is dropped before the pair map or the store can point at
    // it.
    if (!r || !Rebase(*r)) return false;
    // Pairing comes first, while r is still owned here. A record that completes a pair is filed as
    // well, so the recycled name is listed beside the restored one.
    if (pairs) PairRecycleEntry(*pairs, r.get(), last_value);
    FileRecord(std::move(r), pairs);
    return true;
}

void FsNtfs::SetIndexBase(int32_t base) {
    if (base < 0) return;
    // Records already filed keep their old keys.
    m_indexBase = base;
    // Recycle-pair copies count down from above this volume's keys.
    m_nextSyntheticIndex = base <= INT32_MAX - kSyntheticIndexStart ? base + kSyntheticIndexStart : INT32_MAX;
}

int32_t FsNtfs::FreeIndexBase(const FileItemMap& store) {
    int64_t top = -1;
    for (const auto& e : store)
        if (e.first != ROOT_INDEX && e.first != UNKNOWN_DIR_INDEX) top = std::max<int64_t>(top, e.first);
    // A highest key of 41 gives 42. Recycle-pair copies count as well, so the next volume starts
    // above them. INT32_MAX is returned as it is, since adding one would overflow.
    return top < 0 || top >= INT32_MAX ? (top < 0 ? 0 : INT32_MAX) : int32_t(top + 1);
}

bool FsNtfs::Rebase(CFileItemData& r) const {
    if (m_indexBase == 0) return true;
    // The store's root stands for every volume's root: this volume's own root record is not filed
    // over it (that would drop the children already listed there).
    if (r.index_ == ROOT_INDEX) return false;
    // The root key is never moved, so top-level items of each volume hang under the shared root.
    // With base 1000, record 40 in directory 35 becomes 1040 in 1035.
    auto moved = [this](int32_t key, int32_t& out) {
        if (key == ROOT_INDEX) return (out = key), true;
        if (key < 0 || key > INT32_MAX - m_indexBase) return false;
        out = key + m_indexBase;
        return true;
    };
    int32_t index = 0, parent = 0;
    // Both keys are worked out before either is written, so a refused record is left unchanged.
    if (!moved(r.index_, index) || !moved(r.parent_index, parent)) return false;
    r.index_ = index;
    r.parent_index = parent;
    return true;
}

void FsNtfs::FileRecord(std::unique_ptr<CFileItemData> r, RecyclePairMap* pairs) {
    GetScanState().SetCurrentName(r->file_name);
    // AddOwnedItem would destroy a refused record before its pointer could be taken out of the
    // pair map.
    if (AddFileItem(r.get())) {
        r.release();
        return;
    }
    // A refused record is released here; the pairing map must not keep pointing at it.
    if (pairs) pairs->Forget(r.get());
}

bool FsNtfs::PairRecycleEntry(RecyclePairMap& pairs, CFileItemData* r, ByteView data) {
    if (!r) return false;
    RecyclePartner partner = PartnerOf(r->file_name);
    if (partner.kind == RecycleKind::kNone) return false;
    std::string path = partner.kind == RecycleKind::kInfo ? ntfs::ReadRecycleInfoPath(data) : std::string();
    RecyclePairMap::Entry* e = pairs.Find(partner.name);
    if (!e) {
        // Stored under its own name, which is what the partner will look up: "$RX.txt" waits until
        // "$IX.txt" arrives, or the other way round.
        pairs.Store(r->file_name, r, std::move(path));
        return false;
    }
    std::unique_ptr<CFileItemData> copy;
    // The copy is made from the "$R" record whichever half came second, because that one has the
    // file's data; the path comes from the "$I" half.
    if (partner.kind == RecycleKind::kInfo) {
        copy = CopyWithRuns(*e->record);
    } else {
        copy = CopyWithRuns(*r);
        path = e->path;
    }
    ntfs::ApplyFormerPath(path, *copy);
    // Counting down gives each copy its own key, away from the record numbers, which grow from
    // below.
    copy->index_ = --m_nextSyntheticIndex;
    GetScanState().SetCurrentName(copy->file_name);
    AddOwnedItem(std::move(copy));
    pairs.Erase(partner.name);
    return true;
}

bool FsNtfs::MergeRecycleEntry(RecyclePairMap& pairs, std::unique_ptr<CFileItemData>& r, ByteView data) {
    if (!r) return false;
    RecyclePartner partner = PartnerOf(r->file_name);
    if (partner.kind == RecycleKind::kNone) return false;
    std::string path;
    if (partner.kind == RecycleKind::kInfo) {
        path = ntfs::ReadRecycleInfoPath(data);
        // Without a path there is nothing to rename to, so the info record goes back to the caller
        // and a waiting partner stays in the map.
        if (path.empty()) return false;
    }
    if (RecyclePairMap::Entry* e = pairs.Find(partner.name)) {
        if (partner.kind == RecycleKind::kInfo) {
            std::unique_ptr<CFileItemData> data_record = pairs.Take(partner.name);
            if (!data_record) return false;
            ntfs::ApplyFormerPath(path, *data_record);
            // The info record is released here, and the caller files the renamed data record in
            // its place.
            r = std::move(data_record);
        } else {
            ntfs::ApplyFormerPath(e->path, *r);
            // Erasing releases the held info record, so its path has to be used first.
            pairs.Erase(partner.name);
        }
        return false;
    }
    // Copied because r may already be moved from when the other arguments of the call are
    // evaluated.
    std::string name = r->file_name;
    // The record is in no store while held; one whose partner never comes has to be collected with
    // TakeHeld.
    pairs.Hold(name, std::move(r), std::move(path));
    return true;
}

}  // namespace kestrel
