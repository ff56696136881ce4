// The NTFS volume scans over a tiny hand-made volume written to a temporary image file.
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
constexpr uint64_t kVolumeClusters = 64;
constexpr uint64_t kMftCluster = 4;

// The i >> 8 term keeps 256-byte blocks from repeating, as i * 13 alone would do in a byte. With
// seed 3 the first cluster starts with 3 and the second with 3 + 16 = 19, so clusters read in the
// wrong order fail the comparison.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13 + (i >> 8));
    return b;
}

// A 256 KiB volume, 4 KiB clusters. The table has two runs (clusters 4-5 and 10-11), so record 8 and
// later lie apart from the first records.
struct MiniVolume {
    Bytes bytes = Bytes(kVolumeClusters * kCluster, 0);
    Bytes tiny = Pattern(300, 1);
    Bytes big = Pattern(10000, 2);        // deleted, clusters 20-22
    Bytes fragmented = Pattern(6000, 3);  // clusters 30 then 25
    // Mixes Chinese and Latin characters, so a lookup by this name succeeds only if the whole name
    // survives the record's encoding and decoding.
    std::string long_name = "中文名字很长的文件名称_with_a_rather_long_latin_tail.dat";

    // The two geometries in use, 512 x 8 and 4096 x 1, both give 4096-byte clusters. The fixed
    // cluster numbers below rely on that product.
    explicit MiniVolume(uint16_t bytes_per_sector = 512, uint8_t sectors_per_cluster = 8) {
        auto boot = ntfs_test::BootSector(bytes_per_sector, sectors_per_cluster,
                                          kVolumeClusters * kCluster / bytes_per_sector, kMftCluster);
        std::copy(boot.begin(), boot.end(), bytes.begin());
        // Each 0x11 announces a one-byte length and a one-byte offset relative to the previous
        // run: 2 clusters at 4, then 2 clusters at 4 + 6 = 10. The four clusters make 16384 bytes,
        // which is 16 records of 1024.
        const Bytes mft_runs = {0x11, 0x02, 0x04, 0x11, 0x02, 0x06, 0x00};
        Put(0, RecordBuilder(0)
                   .StandardInfo()
                   .FileName({.name = "$MFT", .flags = 0x6})
                   .NonResident(0x80, mft_runs, 16384, 16384));
        Put(5, RecordBuilder(5).StandardInfo().FileName({.name = ".", .flags = 0x10000006}));
        Put(6, RecordBuilder(6).StandardInfo().FileName({.name = "docs", .flags = 0x10000000}));
        Put(8,
            RecordBuilder(8).StandardInfo().FileName({.name = "a.txt", .parent = 6}).PadTo(0x100).Resident(0x80, tiny));
        // Built as not in use, which the quick scan must report as deleted. The run is 3 clusters
        // at 0x14 = 20, so 12288 bytes are allocated for 10000 bytes of data.
        Put(9, RecordBuilder(9, false)
                   .StandardInfo()
                   .FileName({.name = "big.bin", .parent = 6})
                   .NonResident(0x80, {0x11, 0x03, 0x14, 0x00}, 3 * kCluster, big.size()));
        // This record and the next form a recycle-bin pair. The 50 bytes of content here are the
        // size expected of the restored copy.
        Put(10, RecordBuilder(10).StandardInfo().FileName({.name = "$RABC.txt"}).Resident(0x80, Pattern(50, 4)));
        Put(11, RecordBuilder(11)
                    .StandardInfo()
                    .FileName({.name = "$IABC.txt"})
                    .Resident(0x80, ntfs_test::RecycleInfo(2, "C:\\Users\\u\\Desktop\\a.txt")));
        Put(12, RecordBuilder(12).StandardInfo().FileName({.name = "never.txt"}).FirstAttribute(1024));
        // The second offset is signed: 0xFB is -5, so the file continues backwards from cluster 30
        // to cluster 25.
        Put(13, RecordBuilder(13)
                    .StandardInfo()
                    .FileName({.name = long_name, .parent = 6})
                    .NonResident(0x80, {0x11, 0x01, 0x1E, 0x11, 0x01, 0xFB, 0x00}, 2 * kCluster, fragmented.size()));
        std::copy(big.begin(), big.end(), bytes.begin() + 20 * kCluster);
        std::copy(fragmented.begin(), fragmented.begin() + kCluster, bytes.begin() + 30 * kCluster);
        // The remaining 6000 - 4096 = 1904 bytes; the rest of cluster 25 stays zero.
        std::copy(fragmented.begin() + kCluster, fragmented.end(), bytes.begin() + 25 * kCluster);
    }
    // Records 0-7 in clusters 4-5, 8-15 in clusters 10-11.
    static uint64_t RecordOffset(uint32_t n) {
        // Record 8 lands at 40960 and record 13 at 46080. Only numbers below 16 have a slot of
        // their own; 16 would wrap round onto record 8.
        return (n < 8 ? kMftCluster * kCluster : 10 * kCluster) + (n % 8) * 1024;
    }
    // Writes into the existing image without growing it, replacing whatever the slot held.
    void Put(uint32_t n, const RecordBuilder& b) {
        auto rec = b.Build();
        std::copy(rec.begin(), rec.end(), bytes.begin() + RecordOffset(n));
    }
    // For records outside the table. The image grows when needed, and any gap is filled with
    // zeros.
    void PutAt(uint64_t offset, const RecordBuilder& b) {
        auto rec = b.Build();
        if (bytes.size() < offset + rec.size()) bytes.resize(offset + rec.size());
        std::copy(rec.begin(), rec.end(), bytes.begin() + offset);
    }
};

class NtfsScanTest : public ::testing::Test {
protected:
    void SetUp() override { GetScanState().scan_mode = 0; }
    // Runs after a failed assertion too, so the image file does not outlive its test. The path is
    // empty when no image was opened.
    void TearDown() override {
        device.Close();
        if (!path.empty()) unlink(path.c_str());
    }
    // Writes the volume behind `lead_sectors` of zeros and opens it.
    void Open(const Bytes& volume, uint64_t lead_sectors = 0) {
        // The process id keeps test processes running side by side apart. Within one process the
        // name is reused and truncated, so looping tests close the device before the next round.
        path = ::testing::TempDir() + "ntfs_scan_" + std::to_string(getpid()) + ".img";
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        Bytes lead(lead_sectors * 512, 0);
        f.write(reinterpret_cast<const char*>(lead.data()), std::streamsize(lead.size()));
        f.write(reinterpret_cast<const char*>(volume.data()), std::streamsize(volume.size()));
        // Flushes the image to disk before the device opens the same path.
        f.close();
        ASSERT_TRUE(device.Open(path));
    }
    // Leaves out the synthetic range. The restored recycle-bin copy is also called "a.txt", and
    // without the limit it could be returned in place of record 8.
    const CFileItemData* ByName(const std::string& name) const {
        for (const auto& [index, r] : store)
            if (r->file_name == name && index < 0x0F000000) return r;
        return nullptr;
    }
    // The record's bytes as recovery would read them.
    Bytes ReadBack(const CFileItemData& r) {
        // Resident content is cut out of the record reread at its stored position; other content
        // is the runs joined in order. Nothing is trimmed here, so a match with the 10000-byte
        // file also proves that the run lengths stop at the file size and not at the 12288
        // allocated bytes.
        Bytes out;
        if (r.is_esident) {
            std::array<uint8_t, 1024> rec;
            EXPECT_EQ(ReadAtZeroFilled(&device, uint64_t(r.mft_pos), rec.data(), rec.size()), rec.size());
            return FsNtfs::ResidentData(ByteView(rec.data(), rec.size()), r);
        }
        for (const DataRun& run : r.data_runs) {
            Bytes part(size_t(run.length));
            uint32_t got = 0;
            EXPECT_TRUE(ReadDiskBytes(&device, uint64_t(run.offset), uint32_t(run.length), part.data(), &got));
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }

    std::string path;
    RawDevice device;
    FileItemMap store;
};

// Runs once with the volume at the start of the device and once behind 64 sectors, to show that
// stored positions count from the device and not from the volume.
TEST_F(NtfsScanTest, QuickScanFollowsTheTableRuns) {
    for (uint64_t lead : {0u, 64u}) {
        SCOPED_TRACE(lead);
        MiniVolume v;
        Open(v.bytes, lead);
        store.Clear();
        // A new scanner for each round restarts the synthetic indexes, so the copy is looked up at
        // the same index both times.
        FsNtfs ntfs(&store, nullptr);
        ntfs.SetVolumeRoot("X:\\");
        ntfs.QuickScan(&device, lead, "");
        EXPECT_EQ(GetScanState().progress.load(), 10000);
        EXPECT_EQ(ntfs.BytesPerSector(), 512u);

        const CFileItemData* docs = ByName("docs");
        ASSERT_TRUE(docs);
        EXPECT_EQ(docs->is_dir, 1);
        EXPECT_EQ(docs->file_path.str(), "X:\\");

        const CFileItemData* tiny = ByName("a.txt");
        ASSERT_TRUE(tiny);
        EXPECT_EQ(tiny->file_path.str(), "X:\\docs\\");
        EXPECT_EQ(tiny->is_esident, 1);
        // Record 8 is at 40960 in the volume; with 64 leading sectors it must be reported at 32768
        // + 40960 = 73728.
        EXPECT_EQ(tiny->mft_pos, int64_t(lead * 512 + MiniVolume::RecordOffset(8)));
        EXPECT_EQ(ReadBack(*tiny), v.tiny);

        const CFileItemData* big = ByName("big.bin");
        ASSERT_TRUE(big);
        EXPECT_EQ(big->is_delete, 1);
        EXPECT_EQ(big->file_size, int64_t(v.big.size()));
        EXPECT_EQ(ReadBack(*big), v.big);

        const CFileItemData* frag = ByName(v.long_name);
        ASSERT_TRUE(frag);
        EXPECT_EQ(frag->is_delete, 0);
        EXPECT_EQ(frag->data_runs.size(), 2u);
        EXPECT_EQ(ReadBack(*frag), v.fragmented);

        EXPECT_FALSE(ByName("never.txt"));  // first attribute at 1024: counted, nothing decoded
        const CFileItemData* recycled = store.Find(0x0FFF0000 - 1);
        ASSERT_TRUE(recycled);
        EXPECT_EQ(recycled->file_name, "a.txt");
        EXPECT_EQ(recycled->file_path.str(), "C:\\Users\\u\\Desktop\\");
        EXPECT_EQ(recycled->file_size, 50);
        device.Close();
    }
}

// This scan marks what it finds as deleted, even records whose in-use flag is set, such as "a.txt"
// and "docs". Folder paths are still worked out from the parent numbers.
TEST_F(NtfsScanTest, FormatScanReadsEverySlotUpToTheVolumeEnd) {
    MiniVolume v;
    // A record past the volume end must stay unread.
    v.PutAt(kVolumeClusters * kCluster + 8192,
            RecordBuilder(60).StandardInfo().FileName({.name = "outside.txt"}).Resident(0x80, Bytes(10, 1)));
    Open(v.bytes);
    FsNtfs ntfs(&store, nullptr);
    ntfs.SetVolumeRoot("X:\\");
    ntfs.FormatScan(&device, &device, 0, "");
    for (const char* name : {"a.txt", "big.bin", "docs", "$RABC.txt"}) {
        const CFileItemData* r = ByName(name);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->is_delete, 1) << name;
    }
    EXPECT_EQ(ReadBack(*ByName("big.bin")), v.big);
    EXPECT_EQ(ByName("a.txt")->file_path.str(), "X:\\docs\\");
    EXPECT_FALSE(ByName("outside.txt"));
    EXPECT_FALSE(store.Find(0x0FFF0000 - 1));  // no recycle-bin pairing here
    EXPECT_FALSE(GetScanState().stop.load());  // the search thread has ended; a finished scan is no stopped one
}

// A record at cluster 50, far behind the table, is reached with 60 seconds of patience and missed
// with none.
TEST_F(NtfsScanTest, FormatScanGivesUpAfterAQuietStretch) {
    for (int quiet_seconds : {60, 0}) {
        SCOPED_TRACE(quiet_seconds);
        MiniVolume v;
        // Byte 204800, clear of the table and of the file contents in clusters 20 to 30.
        v.PutAt(50 * kCluster,
                RecordBuilder(70).StandardInfo().FileName({.name = "late.txt"}).Resident(0x80, Bytes(10, 1)));
        Open(v.bytes);
        store.Clear();
        FsNtfs ntfs(&store, nullptr);
        ntfs.SetQuietSeconds(quiet_seconds);
        ntfs.FormatScan(&device, &device, 0, "");
        // Record 0 is filed first; without patience the empty slots after it end the scan.
        EXPECT_TRUE(ByName("$MFT"));
        EXPECT_EQ(ByName("late.txt") != nullptr, quiet_seconds == 60);
        device.Close();
    }
}

// The store is not cleared between the scans: the first must leave "a.txt" out, so finding it
// afterwards is the format scan's doing.
TEST_F(NtfsScanTest, LargeSectorsQuickScanNothingFormatScanFinds) {
    MiniVolume v(4096, 1);
    Open(v.bytes);
    {
        // Confined to its own block, so this scanner is gone before the next one works on the same
        // store.
        FsNtfs ntfs(&store, nullptr);
        ntfs.QuickScan(&device, 0, "");
        EXPECT_FALSE(ByName("a.txt"));
    }
    FsNtfs ntfs(&store, nullptr);
    ntfs.FormatScan(&device, &device, 0, "");
    EXPECT_EQ(ntfs.BytesPerSector(), 4096u);
    EXPECT_TRUE(ByName("a.txt"));
    EXPECT_TRUE(ByName("big.bin"));
}

TEST_F(NtfsScanTest, LastRecordSignatureSearch) {
    // Larger than one scan buffer, so the search runs; sparse, so it costs nothing to write.
    const uint64_t size = kScanBufferSize + (4 << 20);
    Bytes image(size, 0);
    // Two signatures at sector starts, one at 1 MiB and one 3584 bytes past a full buffer. The
    // search must return the later one.
    for (uint64_t at : {uint64_t(1) << 20, kScanBufferSize + 512 * 7}) std::memcpy(image.data() + at, "FILE", 4);
    std::memcpy(image.data() + size - 1000, "FILE", 4);  // not at a sector start
    Open(image);
    FsNtfs ntfs(&store, nullptr);
    EXPECT_EQ(ntfs.FindLastRecordSignature(&device, size), kScanBufferSize + 512 * 7);
    EXPECT_EQ(ntfs.FindLastRecordSignature(&device, kScanBufferSize - 512), 0u);  // too small: not read
}

// Only the boot sector is damaged; the records stay intact. A scan may therefore still find
// "a.txt" whenever the remaining fields lead to the table.
TEST_F(NtfsScanTest, HostileBootSectorsEndQuietly) {
    struct Case {
        const char* what;
        uint16_t bps;
        uint8_t spc;
        uint64_t total;
        uint64_t mft;
    };
    // Cluster 1 << 50 times 4096 is 1 << 62, which fits in 64 bits but is far off the device.
    // Cluster 1 << 62 gives 1 << 74, which wraps to 0 in 64 bits.
    const Case cases[] = {
        {"zero bytes per sector", 0, 8, 512, 4},
        {"sector size not a power of two", 1000, 8, 512, 4},
        {"zero sectors per cluster", 512, 0, 512, 4},
        {"table cluster far beyond the device", 512, 8, 512, uint64_t(1) << 50},
        {"table cluster overflows", 512, 8, 512, uint64_t(1) << 62},
        {"volume smaller than the table start", 512, 8, 16, 4},
        {"huge total sectors", 512, 8, ~0ULL, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MiniVolume v;
        auto boot = ntfs_test::BootSector(c.bps, c.spc, c.total, c.mft);
        std::copy(boot.begin(), boot.end(), v.bytes.begin());
        Open(v.bytes);
        // True only for the last two cases, whose damage is in the total sector count; the quick
        // scan finds the table despite it. With 16 sectors the volume ends at byte 8192, before
        // the table at 16384, so only the format scan comes back empty.
        const bool table_readable = c.bps == 512 && c.spc != 0 && c.mft < 64;
        store.Clear();
        {
            FsNtfs ntfs(&store, nullptr);
            ntfs.QuickScan(&device, 0, "");
        }
        EXPECT_EQ(ByName("a.txt") != nullptr, table_readable);
        // Emptied again so that the quick scan's records cannot pass for the format scan's.
        store.Clear();
        FsNtfs ntfs(&store, nullptr);
        ntfs.FormatScan(&device, &device, 0, "");
        // The format scan also needs slots between the table and the volume end.
        EXPECT_EQ(ByName("a.txt") != nullptr, table_readable && c.total > 16);
        EXPECT_EQ(ntfs.BytesPerSector(), 512u);  // the controller divides by it
        device.Close();
    }
}

}  // namespace
}  // namespace kestrel
