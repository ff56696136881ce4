// libFuzzer target: FAT32 directory entries and cluster chains. The input is parsed as directory
// entries (the deep scan's parser and the name decoder), read as an allocation table whose chains are
// walked and turned into runs, and laid into a tiny volume (table first, then the data area) that the
// whole volume scan reads. Every filed record must keep its data inside the volume and its runs must
// add up to its size; a loop in a table or a directory must end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/scan_state.h"
#include "scan/fat/fat_entry.h"
#include "scan/fat/fat_table.h"
#include "scan/fat/fs_fat.h"

using namespace kestrel;

namespace {

constexpr uint32_t kReserved = 8;
constexpr uint32_t kTableSectors = 1;  // 128 entries
constexpr uint32_t kClusters = 120;
constexpr uint32_t kTotalSectors = kReserved + 2 * kTableSectors + kClusters;
constexpr uint64_t kStartSector = 4;

void Require(bool ok) {
    if (!ok) std::abort();
}

std::vector<uint8_t> BootSector() {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x58;
    b[2] = 0x90;
    PutLe16(&b[11], 512);
    b[13] = 1;
    PutLe16(&b[14], kReserved);
    b[16] = 2;
    PutLe32(&b[32], kTotalSectors);
    PutLe32(&b[36], kTableSectors);
    PutLe32(&b[44], 2);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

void CheckRecords(const FileItemMap& store, uint64_t volume_offset, uint64_t volume_bytes) {
    for (const auto& [index, r] : store) {
        if (index == ROOT_INDEX || index == UNKNOWN_DIR_INDEX) continue;
        Require(!r->file_name.empty() && (r->is_dir || r->file_size > 0));
        Require(r->file_name.find('\\') == std::string::npos);
        Require(uint64_t(r->file_pos) >= volume_offset && uint64_t(r->file_pos) < volume_offset + volume_bytes);
        int64_t total = 0;
        for (const DataRun& run : r->data_runs) {
            Require(run.length > 0 && run.clusters > 0 && run.length <= int64_t(run.clusters) * 512);
            Require(uint64_t(run.offset) >= volume_offset &&
                    uint64_t(run.offset + run.length) <= volume_offset + volume_bytes);
            total += run.length;
        }
        Require(r->data_runs.empty() || (total == r->file_size && r->data_runs.front().offset == r->file_pos));
    }
}

void FuzzEntries(const uint8_t* data, size_t size, const std::vector<uint8_t>& boot) {
    std::vector<uint8_t> entries(data, data + size);  // exact size: a read past it is caught
    ByteView v(entries.data(), entries.size());
    for (size_t pos = 0; v.Has(pos, fat32::kEntrySize);) {
        fat32::EntryName n = fat32::GetEntryName(v, pos);
        if (!n.complete) break;
        Require(n.next > pos && n.next <= entries.size());
        pos = n.next;
    }
    fat32::IsDirectoryStart(v);
    fat32::IsPlausibleDirectoryCluster(v, kClusters + 1);

    static FileItemMap store;
    store.Clear();
    GetScanState().scan_mode = SCAN_DEEP;
    FsFat fat(&store, nullptr);
    Require(fat.SetBootSector(ByteView(boot.data(), boot.size()), kStartSector));
    uint64_t counter = 100;
    fat.ParseFoundDirectory(v, counter, "X:\\found\\");
    CheckRecords(store, kStartSector * 512, uint64_t(kTotalSectors) * 512);
}

void FuzzChains(const uint8_t* data, size_t size, const std::vector<uint8_t>& boot) {
    if (size < 8) return;
    std::vector<uint32_t> values(size / 4);
    std::memcpy(values.data(), data, values.size() * 4);
    fat32::AllocationTable table;
    table.Assign(values);
    const fat32::Geometry g = *fat32::ReadGeometry(ByteView(boot.data(), boot.size()));
    const int64_t file_size = int64_t(values[0] % (kClusters * 512 + 1));
    for (uint32_t first = 0; first < values.size() && first < 64; ++first) {
        fat32::AllocationTable::Chain chain = table.Follow(first, table.size() + 1);
        Require(!chain.clusters.empty() && chain.clusters.size() <= table.size() + 1);
        std::vector<DataRun> runs = fat32::ChainToRuns(chain.clusters, g, kStartSector * 512, file_size);
        int64_t total = 0;
        for (const DataRun& run : runs) total += run.length;
        Require(runs.empty() || total == file_size);
    }
}

// The volume: table bytes from the input, then its rest as the data area.
void FuzzVolume(const uint8_t* data, size_t size, const std::vector<uint8_t>& boot) {
    std::vector<uint8_t> image(size_t(kStartSector + kTotalSectors) * 512, 0);
    uint8_t* volume = image.data() + kStartSector * 512;
    std::memcpy(volume, boot.data(), boot.size());
    const size_t table = std::min<size_t>(size, 512);
    std::memcpy(volume + kReserved * 512, data, table);
    const size_t area = size_t(kClusters) * 512;
    std::memcpy(volume + (kReserved + 2 * kTableSectors) * 512, data + table, std::min(size - table, area));

    int fd = memfd_create("fat32-fuzz", 0);
    if (fd < 0) return;
    if (write(fd, image.data(), image.size()) != ssize_t(image.size())) {
        close(fd);
        return;
    }
    RawDevice device;
    if (device.Open("/proc/self/fd/" + std::to_string(fd))) {
        static FileItemMap store;
        store.Clear();
        GetScanState().scan_mode = SCAN_QUICK;
        FsFat fat(&store, nullptr);
        fat.SetVolumeRoot("X:\\");
        fat.Scan(&device, kStartSector, "");
        CheckRecords(store, kStartSector * 512, uint64_t(kTotalSectors) * 512);
    }
    device.Close();
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> boot = BootSector();
    FuzzEntries(data, size, boot);
    FuzzChains(data, size, boot);
    FuzzVolume(data, size, boot);
    return 0;
}
