// libFuzzer target: NTFS file records and run lists. The first 1024 bytes are a file record for the
// deep decoder and the volume scans' walk; the whole input is also a run list. Any decoded record must
// keep its data location inside what the record promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "records/scan_state.h"
#include "scan/ntfs/fs_ntfs.h"
#include "scan/ntfs/ntfs_record.h"

using namespace kestrel;

namespace {

constexpr int64_t kRecordPos = 0x40000;
constexpr uint64_t kStartSector = 63;

void Require(bool ok) {
    if (!ok) std::abort();
}

void CheckRecord(const CFileItemData& r, uint64_t cluster_size, int64_t volume_offset) {
    if (r.is_esident) {
        int64_t off = r.file_pos - r.mft_pos;
        Require(off >= 0 && off <= 1024 && off + r.file_size <= 1024 && r.data_runs.empty());
    }
    for (const DataRun& run : r.data_runs) {
        Require(run.offset >= volume_offset);
        Require(run.clusters >= 0 && run.length >= 0 && run.length <= int64_t(run.clusters) * int64_t(cluster_size));
    }
    if (!r.data_runs.empty()) Require(r.file_pos == r.data_runs.front().offset);
}

void FuzzRecord(const uint8_t* data, size_t size) {
    static FileItemMap store;
    store.Clear();
    GetScanState().scan_mode = SCAN_DEEP;
    FsNtfs ntfs(&store, nullptr);
    // Vary the geometry a little with the record's last byte (a sector end the fix-up overwrites).
    uint8_t boot[512] = {};
    PutLe16(boot + 11, 512);
    boot[13] = size >= 1024 ? uint8_t(1u << (data[1023] % 8)) : 8;
    ntfs.SetBootSector(ByteView(boot, sizeof boot));

    if (auto r = ntfs.ParseFileRecord(ByteView(data, size), kRecordPos, kStartSector))
        CheckRecord(*r, ntfs.Geometry().cluster_size, kStartSector * 512);
    if (size >= 1024) {
        std::vector<uint8_t> slot(data, data + 1024);
        RecyclePairMap pairs;
        ntfs.WalkRecord(slot, kRecordPos, false, &pairs);
        for (const auto& [index, r] : store) {
            Require(!r->file_name.empty() && (r->is_dir || r->file_size > 0));
            CheckRecord(*r, ntfs.Geometry().cluster_size, 0);  // the walk scans a volume at sector 0
        }
        std::vector<uint8_t> mft(data, data + 1024);
        ntfs::ApplyFixup(mft);
        ntfs::ReadMftDataRuns(ByteView(mft.data(), mft.size()));
    }
}

void FuzzRuns(const uint8_t* data, size_t size) {
    if (size < 9) return;
    int64_t real_size;
    std::memcpy(&real_size, data, sizeof real_size);
    const uint64_t cluster = uint64_t(512) << (data[8] % 16);
    std::vector<uint8_t> runs(data + 9, data + size);  // exact size: a read past it is caught
    for (const DataRun& run : ntfs::DecodeRuns(ByteView(runs.data(), runs.size()), real_size, cluster)) {
        Require(run.offset >= 0 && run.clusters >= 0);
        Require(run.length >= 0 && run.length <= int64_t(run.clusters) * int64_t(cluster));
    }
    ntfs::ReadRecycleInfoPath(ByteView(runs.data(), runs.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzRecord(data, size);
    FuzzRuns(data, size);
    return 0;
}
