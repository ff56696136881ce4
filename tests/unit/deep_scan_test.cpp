// The deep scan's sweep over memory images, with small checkers of a made-up format "KSTRL".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "base/bytes.h"
#include "base/messages.h"
#include "filetypes/check_reader.h"
#include "ntfs_record_builder.h"
#include "records/scan_state.h"
#include "scan/deep/fs_deep.h"
#include "scan/deep/read_ahead.h"
#include "scan/ntfs/ntfs_record.h"

using namespace kestrel;
using kestrel::ntfs_test::Bytes;

namespace {

// "KSTRL" + mode byte at 5 + 32-bit size at 8. Modes: 'S' size now, 'K' size now and skip the
// file's inside, 'F' size from the footer "KEND", 'L' a data check that never ends by itself, 'X'
// presses stop.
class FakeChecker : public CBaseType {
public:
    FakeChecker() {
        m_ext = "kst";
        m_maxSize = 64 << 20;
        m_signatures.push_back({0, {'K', 'S', 'T', 'R', 'L'}});
    }
    bool CheckHead(CCheckParameter& p) override {
        p.m_pHead = reinterpret_cast<const uint8_t*>("KSTRL");
        p.m_headLen = 5;
        if (!MatchSignature(p)) return false;
        ByteView v(p.m_pData, p.m_dataLen);
        m_mode = v.U8(5);
        uint32_t size = v.U32(8);
        switch (m_mode) {
            case 'S': return SetFileSize(p, size);
            case 'K': p.m_bSkipFile = true; return SetFileSize(p, size);
            case 'F': return true;
            case 'L': m_bLoop = true; return true;
            case 'X': GetScanState().stop = true; return false;
            default: return false;
        }
    }
    bool GetFooter(CCheckParameter& p) override {
        if (m_mode != 'F') return CBaseType::GetFooter(p);
        p.m_pFoot = reinterpret_cast<const uint8_t*>("KEND");
        p.m_footLen = 4;
        return true;
    }
    int LoopDataCheck(CCheckParameter&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return kCheckContinue;
    }
    uint8_t m_mode = 0;
};

// Signature "OFF8" at offset 8 of the sector, size 512.
class OffsetChecker : public CBaseType {
public:
    OffsetChecker() {
        m_ext = "off";
        m_signatures.push_back({8, {'O', 'F', 'F', '8'}});
    }
    bool CheckHead(CCheckParameter& p) override {
        p.m_pHead = reinterpret_cast<const uint8_t*>("OFF8");
        p.m_headLen = 4;
        p.m_headOffset = 8;
        return MatchSignature(p) && SetFileSize(p, 100);
    }
};

constexpr uint64_t kMiB = 1 << 20;

void Plant(Bytes& img, uint64_t at, char mode, uint32_t size) {
    std::memcpy(&img[at], "KSTRL", 5);
    img[at + 5] = uint8_t(mode);
    PutLe32(&img[at + 8], size);
}

class DeepScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        GetScanState().scan_mode = 2;
        GetScanState().sector_position = 0;
        GetScanState().progress = 0;
    }
    void TearDown() override { store.Clear(); }

    // Sweeps img from start_sector with fresh scanner state (the store is kept between calls).
    DeepScanStats Sweep(const Bytes& img, uint64_t start_sector = 0, std::set<uint64_t> bad = {},
                        bool whole_disk = false) {
        FsDeep deep(&store, &sink);
        deep.SetTarget(FS_UNKNOWN, img.size());
        deep.SetWholeDisk(whole_disk);
        deep.SetCheckers({&fake, &offset});
        MemoryCheckSource source(std::span<const uint8_t>(img.data(), img.size()), std::move(bad));
        deep.ScanSource(&source, start_sector, nullptr);
        return deep.Stats();
    }
    CFileItemData* At(int64_t pos) {
        for (const auto& [k, r] : store)
            if (!r->is_dir && r->file_pos == pos) return r;
        return nullptr;
    }
    size_t Files() const {
        size_t n = 0;
        for (const auto& [k, r] : store) n += !r->is_dir;
        return n;
    }

    FileItemMap store;
    RecordingSink sink;
    FakeChecker fake;
    OffsetChecker offset;
};

}  // namespace

TEST_F(DeepScanTest, CarvedFileIsNamedByCountSizedByItsLengthAndAllocatedBySectors) {
    Bytes img(4 * kMiB, 0);
    Plant(img, 0x4000, 'S', 1000);
    Plant(img, kMiB, 'S', 40000);
    Sweep(img);
    ASSERT_EQ(Files(), 2u);
    CFileItemData* r = At(kMiB);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->file_name, "F0000001.kst");
    EXPECT_EQ(r->file_size, 40000);
    EXPECT_EQ(r->file_alloc_ize, 40448);
    EXPECT_EQ(r->index_, int32_t(kMiB + 5));
    EXPECT_EQ(r->parent_index, ROOT_INDEX);
    EXPECT_TRUE(r->is_delete);
    EXPECT_EQ(r->extension, "kst");
    EXPECT_EQ(At(0x4000)->file_name, "F0000000.kst");
    EXPECT_EQ(At(0x4000)->file_size, 1000);
    EXPECT_EQ(GetScanState().progress.load(), 10000);
    EXPECT_EQ(sink.Count(WM_ITEM_FOUND), 2u);  // the deep mode announces every find at once
}

// A file on the very last sectors of the area lies in the window that reaches the area's end.
TEST_F(DeepScanTest, LastWindowIsSwept) {
    Bytes img(kMiB + 3 * 512, 0);
    Plant(img, img.size() - 1024, 'S', 700);
    Plant(img, img.size() - 512, 'S', 10);
    Sweep(img);
    EXPECT_TRUE(At(int64_t(img.size()) - 1024));
    EXPECT_TRUE(At(int64_t(img.size()) - 512));
}

TEST_F(DeepScanTest, ZeroHeadedSectorsAreNotOfferedToCheckers) {
    Bytes img(kMiB, 0);
    std::memcpy(&img[0x2000 + 8], "OFF8", 4);  // first 8 bytes zero: not offered
    std::memcpy(&img[0x3000 + 8], "OFF8", 4);
    img[0x3000] = 1;
    DeepScanStats stats = Sweep(img);
    EXPECT_FALSE(At(0x2000));
    ASSERT_TRUE(At(0x3000));
    EXPECT_EQ(At(0x3000)->extension, "off");
    EXPECT_EQ(stats.head_sectors, 1u);
}

TEST_F(DeepScanTest, SkipFileLeavesTheInsideUntriedExceptItsLastSector) {
    Bytes img(2 * kMiB, 0);
    Plant(img, 0x10000, 'K', 20000);              // skipping: 20,480 bytes, last sector at 0x14E00
    Plant(img, 0x10000 + 4096, 'S', 100);         // inside: not tried
    Plant(img, 0x10000 + 20480 - 512, 'S', 100);  // its last sector: tried
    Plant(img, 0x40000, 'S', 20000);              // not skipping
    Plant(img, 0x40000 + 4096, 'S', 100);         // inside: found as a file of its own
    Sweep(img);
    EXPECT_TRUE(At(0x10000));
    EXPECT_FALSE(At(0x10000 + 4096));
    EXPECT_TRUE(At(0x10000 + 20480 - 512));
    EXPECT_TRUE(At(0x40000 + 4096));
    EXPECT_EQ(Files(), 4u);
}

// The footer search runs on the reader the sweep lends it; the sweep then goes on where it was.
TEST_F(DeepScanTest, DataCheckAcrossWindowsLeavesTheSweepWhereItWas) {
    Bytes img(2 * kMiB, 0);
    Plant(img, 0x1000, 'F', 0);
    std::memcpy(&img[0x1000 + 100000], "KEND", 4);
    Plant(img, 0x1200, 'S', 100);  // same window, after the candidate
    Plant(img, 0x30000, 'F', 0);   // a footer split across two windows
    std::memcpy(&img[0x40000 - 2], "KEND", 4);
    Plant(img, 0x50000, 'F', 0);  // no footer at all: no file
    Sweep(img);
    ASSERT_TRUE(At(0x1000));
    EXPECT_EQ(At(0x1000)->file_size, int64_t(100004));
    EXPECT_TRUE(At(0x1200));
    ASSERT_TRUE(At(0x30000));
    EXPECT_EQ(At(0x30000)->file_size, int64_t(0x10000 + 2));
    EXPECT_FALSE(At(0x50000));
}

TEST_F(DeepScanTest, UnreadableSectorsReadAsZerosAndTheSweepGoesOn) {
    Bytes img(2 * kMiB, 0);
    Plant(img, 0x20000, 'S', 100);  // bad
    Plant(img, 0x21000, 'S', 100);
    Plant(img, 0x100000, 'S', 100);
    Sweep(img, 0, {0x20000 / 512, 0x20000 / 512 + 1});
    EXPECT_FALSE(At(0x20000));
    EXPECT_TRUE(At(0x21000));
    EXPECT_TRUE(At(0x100000));
}

// A resumed scan repeats the window where it stopped: the same finds are not filed twice.
TEST_F(DeepScanTest, ResumingRepeatsNoFind) {
    Bytes img(2 * kMiB, 0);
    Plant(img, 0x8000, 'S', 100);
    Plant(img, 0x18000, 'S', 100);
    Sweep(img);
    ASSERT_EQ(Files(), 2u);
    Sweep(img, 0x8000 / 512);
    EXPECT_EQ(Files(), 2u);
}

TEST_F(DeepScanTest, StopDuringALongDataCheckEndsPromptly) {
    Bytes img(64 * kMiB, 0);
    Plant(img, 0x1000, 'S', 100);
    Plant(img, 0x2000, 'L', 0);  // 1,024 windows of 2 ms each
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        GetScanState().stop = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    DeepScanStats stats = Sweep(img);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    stopper.join();
    EXPECT_TRUE(stats.stopped);
    EXPECT_LT(ms, 1000.0);
    EXPECT_TRUE(At(0x1000));  // finds made so far remain
    EXPECT_FALSE(At(0x2000));
    // A stopped scan is not complete: it can be resumed from its window.
    EXPECT_LT(GetScanState().progress.load(), 10000);
    EXPECT_EQ(GetScanState().sector_position.load(), 0u);
}

// The user presses stop while the sweep is at 1 MiB (a checker stands in for the window): the very
// next sector is not swept, and the resume position is the window where it stopped.
TEST_F(DeepScanTest, StopDuringTheSweepEndsAtTheNextSector) {
    Bytes img(8 * kMiB, 0);
    Plant(img, kMiB + 0x3000, 'X', 0);
    DeepScanStats stats = Sweep(img);
    EXPECT_TRUE(stats.stopped);
    EXPECT_EQ(stats.sectors, (kMiB + 0x3000) / 512 + 1);
    EXPECT_EQ(GetScanState().sector_position.load(), kMiB / 512);
    EXPECT_LT(GetScanState().progress.load(), 10000);
}

namespace {

using ntfs_test::RecordBuilder;

// A deleted NTFS file record naming `name`, its data in one cluster run at `cluster` (4 KiB clusters).
std::array<uint8_t, 1024> FileRecord(const std::string& name, uint8_t cluster, uint32_t size, uint32_t number = 40) {
    ntfs_test::FileNameAttr fn;
    fn.name = name;
    fn.real = size;
    fn.allocated = 4096;
    return RecordBuilder(number, false)
        .StandardInfo()
        .FileName(fn)
        .NonResident(0x80, Bytes{0x11, 0x01, cluster, 0x00}, 4096, size)
        .Build();
}

}  // namespace

// An NTFS record and a carved file at its data position are one file, whichever comes first.
TEST_F(DeepScanTest, NtfsRecordsMergeWithTheCarvedFileAtTheirData) {
    for (bool record_first : {true, false}) {
        SCOPED_TRACE(record_first);
        store.Clear();
        Bytes img(2 * kMiB, 0);
        auto rec = FileRecord("photo.kst", 0x40, 3000);
        std::memcpy(&img[record_first ? 0x10000 : 0x80000], rec.data(), rec.size());
        Plant(img, 0x40000, 'S', 3000);
        size_t merged_before = sink.Count(WM_DEEP_ITEM_MERGED);
        Sweep(img);
        ASSERT_EQ(Files(), 1u);
        CFileItemData* r = At(0x40000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->file_name, "photo.kst");
        EXPECT_EQ(r->index_, 0x40000 + 5);
        EXPECT_EQ(r->create_time.str(), ntfs::FormatFileTime(ntfs_test::kSampleFileTime));
        EXPECT_EQ(sink.Count(WM_DEEP_ITEM_MERGED) - merged_before, record_first ? 0u : 1u);
    }
}

// Every 64th slot of a table that starts on a window boundary is split between two windows.
TEST_F(DeepScanTest, NtfsRecordSplitByTheWindowBoundaryIsRead) {
    Bytes img(2 * kMiB, 0);
    auto rec = FileRecord("split.dat", 0x50, 1000);
    std::memcpy(&img[0x20000 - 512], rec.data(), rec.size());
    Sweep(img);
    ASSERT_TRUE(At(0x50 * 4096));
    EXPECT_EQ(At(0x50 * 4096)->file_name, "split.dat");
}

TEST_F(DeepScanTest, NtfsRecordsOfDirectoriesAreDroppedAndUnpairedRecycleFilesComeLast) {
    Bytes img(2 * kMiB, 0);
    ntfs_test::FileNameAttr dir;
    dir.name = "folder";
    dir.flags = 0x10000000;
    auto d = RecordBuilder(41, true).StandardInfo().FileName(dir).Build();
    std::memcpy(&img[0x10000], d.data(), d.size());
    auto recycled = FileRecord("$RABC123.doc", 0x60, 5000, 42);
    std::memcpy(&img[0x10400], recycled.data(), recycled.size());
    DeepScanStats stats = Sweep(img);
    EXPECT_EQ(stats.mft_records, 2u);
    ASSERT_EQ(Files(), 1u);
    CFileItemData* r = At(0x60 * 4096);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->file_name, "$RABC123.doc");
    EXPECT_EQ(r->extension, "doc");
}

// On a whole disk, records are placed in the partition whose boot sector came before them.
TEST_F(DeepScanTest, WholeDiskRecordsFollowTheirPartitionsBootSector) {
    Bytes img(4 * kMiB, 0);
    auto boot = ntfs_test::BootSector(512, 8, 4096, 4);
    std::memcpy(&img[kMiB], boot.data(), boot.size());
    auto rec = FileRecord("a.kst", 0x10, 100);
    std::memcpy(&img[kMiB + 0x4000], rec.data(), rec.size());
    Sweep(img, 0, {}, true);
    EXPECT_TRUE(At(int64_t(kMiB + 0x10 * 4096)));
    store.Clear();
    Sweep(img, 0, {}, false);  // a volume: records are placed against the area's start
    EXPECT_TRUE(At(0x10 * 4096));
}

TEST(ReadAheadSource, SameBytesAsTheDeviceAtAnyOffset) {
    std::string path =
        (std::filesystem::temp_directory_path() / ("kestrel-readahead-" + std::to_string(::getpid()))).string();
    Bytes img(3 * kMiB + 1536);
    std::mt19937 rng(7);
    for (auto& b : img) b = uint8_t(rng());
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    }
    RawDevice dev;
    ASSERT_TRUE(dev.Open(path));
    const uint64_t area = img.size() - 512;  // the area may end before the device does
    ReadAheadSource ahead(&dev, area, 256 * 1024);
    std::uniform_int_distribution<uint64_t> off(0, img.size() + 4096), len(1, 300 * 1024);
    Bytes got(300 * 1024);
    for (int i = 0; i < 400; ++i) {
        uint64_t o = i % 3 == 0 ? off(rng) / 512 * 512 : off(rng);
        size_t n = size_t(len(rng));
        int64_t r = ahead.ReadAt(got.data(), n, o);
        uint64_t expect = o >= area ? 0 : std::min<uint64_t>(n, area - o);
        ASSERT_EQ(r, int64_t(expect)) << o << " " << n;
        ASSERT_EQ(std::memcmp(got.data(), img.data() + o, size_t(expect)), 0) << o << " " << n;
    }
    std::filesystem::remove(path);
}
