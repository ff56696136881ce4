// The quick scan reads a long table in pieces: every slot is still decoded once, at its own place.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "ntfs_record_builder.h"
#include "records/scan_state.h"
#include "scan/ntfs/fs_ntfs.h"

namespace kestrel {
namespace {

using ntfs_test::Bytes;
using ntfs_test::RecordBuilder;

constexpr uint64_t kCluster = 4096;
constexpr uint64_t kMftCluster = 4;
// 1.2 MB of table in two runs (the second one 7 clusters further on): far more than one read piece,
// with run and piece ends falling apart.
constexpr uint32_t kFirstRunClusters = 201;
constexpr uint32_t kSecondRunClusters = 99;
// 4 + 201 + 7 = 212. The gap makes a reader that treats the table as one stretch go wrong from the
// second run on.
constexpr uint64_t kSecondRunCluster = kMftCluster + kFirstRunClusters + 7;
// Four 1024-byte records to a cluster: 300 clusters hold 1200 records.
constexpr uint32_t kRecords = (kFirstRunClusters + kSecondRunClusters) * 4;
constexpr uint64_t kVolumeClusters = kSecondRunCluster + kSecondRunClusters + 4;

// The first run holds slots 0 to 803. Slot 803 is at 838656, but slot 804 jumps over the gap to
// 212 * 4096 = 868352 instead of following at 839680.
uint64_t SlotOffset(uint32_t n) {
    const uint32_t first = kFirstRunClusters * 4;
    return n < first ? kMftCluster * kCluster + n * 1024ULL : kSecondRunCluster * kCluster + (n - first) * 1024ULL;
}

TEST(NtfsTableChunks, EverySlotOfALongTableIsFiledAtItsPlace) {
    Bytes volume(kVolumeClusters * kCluster, 0);
    auto boot = ntfs_test::BootSector(512, 8, kVolumeClusters * 8, kMftCluster);
    std::copy(boot.begin(), boot.end(), volume.begin());
    // Offsets are signed and relative to the previous run. The second one is 212 - 4 = 208, which
    // as a single byte would read as -48, so 0x22 gives it two bytes. The first run needs only one
    // offset byte and has the header 0x12.
    const Bytes runs = {0x12,
                        uint8_t(kFirstRunClusters),
                        uint8_t(kFirstRunClusters >> 8),
                        uint8_t(kMftCluster),
                        0x22,
                        uint8_t(kSecondRunClusters),
                        0,
                        uint8_t(kSecondRunCluster - kMftCluster),
                        0,
                        0x00};
    auto put = [&](uint32_t n, const RecordBuilder& b) {
        auto rec = b.Build();
        std::copy(rec.begin(), rec.end(), volume.begin() + int64_t(SlotOffset(n)));
    };
    put(0, RecordBuilder(0)
               .StandardInfo()
               .FileName({.name = "$MFT", .flags = 0x6})
               .NonResident(0x80, runs, kRecords * 1024ULL, kRecords * 1024ULL));
    put(5, RecordBuilder(5).StandardInfo().FileName({.name = ".", .flags = 0x10000006}));
    // In-use state and size vary with the number, so a slot decoded at the wrong place shows up.
    // Multiples of 3 are deleted, and sizes run from 1 to 500 bytes: slot 16 has 17, slot 500 has
    // 1.
    for (uint32_t n = 16; n < kRecords; ++n)
        put(n, RecordBuilder(n, n % 3 != 0)
                   .StandardInfo()
                   .FileName({.name = "f" + std::to_string(n) + ".txt"})
                   .Resident(0x80, Bytes(1 + n % 500, uint8_t(n))));

    const std::string path = ::testing::TempDir() + "ntfs_chunks_" + std::to_string(getpid()) + ".img";
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before the device opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(volume.data()), std::streamsize(volume.size()));
    RawDevice device;
    ASSERT_TRUE(device.Open(path));
    GetScanState().scan_mode = 0;
    FileItemMap store;
    FsNtfs ntfs(&store, nullptr);
    ntfs.SetVolumeRoot("X:\\");
    ntfs.QuickScan(&device, 0, "");
    // Closed and removed before the checks, so a failing one leaves no image behind.
    device.Close();
    unlink(path.c_str());

    // 1200 - 16 + 3 = 1187; a slot filed twice under another index or skipped at a piece end would
    // change the count.
    EXPECT_EQ(store.size(), size_t(kRecords - 16 + 3));  // the files, $MFT, the root, the unknown folder
    for (uint32_t n = 16; n < kRecords; ++n) {
        const CFileItemData* r = store.Find(n);
        ASSERT_TRUE(r) << n;
        EXPECT_EQ(r->file_name, "f" + std::to_string(n) + ".txt");
        EXPECT_EQ(r->is_delete, n % 3 == 0 ? 1 : 0) << n;
        EXPECT_EQ(r->mft_pos, int64_t(SlotOffset(n))) << n;
        EXPECT_EQ(r->file_size, int64_t(1 + n % 500)) << n;
    }
}

}  // namespace
}  // namespace kestrel
