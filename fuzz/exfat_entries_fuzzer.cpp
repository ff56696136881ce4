// libFuzzer target: exFAT entry sets and the tree walk. The input is a small volume's allocation
// table (first 4096 bytes) followed by its cluster heap (512-byte clusters, root at cluster 2); the
// boot sector is fixed and sound. The whole input also goes through the entry decoders on its own.
// Every record must keep its data inside the volume and its extents must add up to its size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/scan_state.h"
#include "scan/exfat/exfat_entries.h"
#include "scan/exfat/fs_exfat.h"

using namespace kestrel;

namespace {

constexpr uint32_t kFatSector = 24;
constexpr uint32_t kFatSectors = 8;
constexpr uint32_t kHeapSector = 32;
constexpr uint32_t kClusters = 64;
constexpr uint64_t kStartSector = 3;
constexpr size_t kImageBytes = size_t(kStartSector + kHeapSector + kClusters) * 512;

void Require(bool ok) {
    if (!ok) std::abort();
}

std::vector<uint8_t> MakeImage(const uint8_t* data, size_t size) {
    std::vector<uint8_t> img(kImageBytes, 0);
    uint8_t* s = img.data() + kStartSector * 512;
    s[0] = 0xEB;
    s[1] = 0x76;
    s[2] = 0x90;
    std::memcpy(s + 3, "EXFAT   ", 8);
    PutLe64(s + 72, kHeapSector + kClusters);
    PutLe32(s + 80, kFatSector);
    PutLe32(s + 84, kFatSectors);
    PutLe32(s + 88, kHeapSector);
    PutLe32(s + 92, kClusters);
    PutLe32(s + 96, 2);
    s[108] = 9;
    s[110] = 1;
    s[510] = 0x55;
    s[511] = 0xAA;
    const size_t fat = std::min<size_t>(size, kFatSectors * 512);
    std::memcpy(s + kFatSector * 512, data, fat);
    const size_t heap = std::min<size_t>(size - fat, kClusters * 512);
    std::memcpy(s + kHeapSector * 512, data + fat, heap);
    return img;
}

void CheckRecords(const FileItemMap& store) {
    const int64_t heap_start = int64_t(kStartSector + kHeapSector) * 512;
    const int64_t heap_end = int64_t(kImageBytes);
    for (const auto& [index, r] : store) {
        Require(!r->file_name.empty());
        if (r->is_dir || r->index_ == UNKNOWN_DIR_INDEX) continue;
        Require(r->file_size > 0 && r->file_size <= heap_end - heap_start);
        Require(r->file_pos >= heap_start && r->file_pos < heap_end);
        if (r->data_runs.empty()) continue;
        Require(r->data_runs.front().offset == r->file_pos);
        int64_t total = 0;
        for (const DataRun& run : r->data_runs) {
            Require(run.offset >= heap_start && run.length > 0 && run.offset + run.length <= heap_end);
            Require(run.length <= int64_t(run.clusters) * 512);
            total += run.length;
        }
        Require(total == r->file_size);
    }
}

std::string ImagePath() {
    static std::string path = [] {
        char tmpl[] = "/tmp/kestrel-exfat-fuzz-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        return std::string(tmpl);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The decoders on the bare bytes (an exact-size copy: a read past it is caught).
    std::vector<uint8_t> bytes(data, data + size);
    ByteView view(bytes.data(), bytes.size());
    exfat::DecodedSet d = exfat::DecodeEntrySet(view);
    if (d.status == exfat::SetStatus::kOk) Require(!d.set.name.empty());
    exfat::IsEntrySetStart(view);
    exfat::ReadBootSector(view);
    exfat::EntryWalker walker;
    const size_t cut = size ? (data[0] * 32u) % (size + 1) : 0;
    auto ignore = [](const exfat::EntrySet& s) { Require(!s.name.empty()); };
    if (walker.Feed(view.Slice(0, cut), ignore) == exfat::EntryWalker::Step::kGoOn) walker.Feed(view.From(cut), ignore);

    // The tree walk and the deep-scan decoder over a volume built around the input.
    const std::vector<uint8_t> img = MakeImage(data, size);
    const std::string path = ImagePath();
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, img.data(), img.size()) != ssize_t(img.size())) std::abort();
    close(fd);
    RawDevice device;
    Require(device.Open(path));
    static FileItemMap store;
    store.Clear();
    GetScanState().scan_mode = SCAN_QUICK;
    {
        FsExfat scanner(&store, nullptr);
        scanner.SetVolumeRoot("X:\\");
        scanner.Scan(&device, kStartSector, "");
        CheckRecords(store);
    }
    store.Clear();
    GetScanState().scan_mode = SCAN_DEEP;
    FsExfat deep(&store, nullptr);
    Require(deep.ReadExfatBootSector(&device, kStartSector));
    int32_t counter = 0;
    deep.ParseFoundEntries(bytes.data(), bytes.size(), counter);
    CheckRecords(store);
    return 0;
}
