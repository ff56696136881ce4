// The checker framework: the size rule, signature matching, the reader's windows and cursor reads,
// the data-check driver (footers across windows, the last window, budget, stop) and registry order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "checker_fakes.h"
#include "checker_sweep.h"
#include "records/scan_state.h"

using namespace kestrel;
using namespace kestrel::testing;

namespace {

// Window edges are where the reader and the footer search can go wrong, so offsets below are
// written relative to this length. With 512-byte sectors one window holds 128 of them, so sector
// 128 is the first of the second window.
constexpr uint32_t kWin = kCheckWindowLength;

// Copies the characters without a terminating zero and does no bounds check: the caller must keep
// at + s.size() within the disk. The tightest use below puts the five bytes of "<END>" at 4 * kWin
// - 5, which just fits.
void Put(std::vector<uint8_t>& disk, size_t at, const std::string& s) {
    std::memcpy(disk.data() + at, s.data(), s.size());
}

// The order of `checkers` is their priority, since the index gives a sector to the first one that
// accepts it. The index is rebuilt on each call, while the checkers are borrowed and keep any
// state they gather. `bad` holds sector numbers, not byte offsets.
std::vector<Found> SweepWith(const std::vector<uint8_t>& disk, std::vector<CBaseType*> checkers,
                             std::set<uint64_t> bad = {}) {
    SignatureIndex index;
    index.Build(checkers);
    return SweepMemory(disk, index, std::move(bad));
}

// The size is the file's own length (what follows it on a used disk is not the file); the
// allocation is raised to the next sector above it.
TEST(CheckerFramework, SizeRuleKeepsTheLengthRaisesTheAllocationAndRefusesOversize) {
    struct Case {
        uint64_t size;
        int64_t stored;
        int64_t alloc;
        bool accepted;
    };
    // The allocation is (size / 512 + 1) * 512, so an exact multiple still gains a sector: 1000
    // gives 1024, but 1024 gives 1536 and 0 gives 512. The maximum itself is accepted, and one
    // byte more leaves both fields of a fresh item at zero.
    const Case cases[] = {{1000, 1000, 1024, true}, {1024, 1024, 1536, true}, {0, 0, 512, true},
                          {511, 511, 512, true},    {4096, 4096, 4608, true}, {4097, 0, 0, false}};
    for (const Case& c : cases) {
        FakeType t("x", "X", 0, FakeType::kNoData);
        t.m_maxSize = 4096;
        CFileItemData item;
        CCheckParameter p;
        p.m_pItem = &item;
        EXPECT_EQ(t.SetFileSize(p, c.size), c.accepted) << c.size;
        EXPECT_EQ(item.file_size, c.stored) << c.size;
        EXPECT_EQ(item.file_alloc_ize, c.alloc) << c.size;
    }
}

// The position comes from the parameter, not from the checker's declared signature: `t` declares
// offset 0, yet the match is expected at offset 2.
TEST(CheckerFramework, MatchSignatureChecksBoundsAndCopiesExtension) {
    FakeType t("sig", "ABCD", 0, FakeType::kNoData);
    const uint8_t data[8] = {'x', 'x', 'A', 'B', 'C', 'D', 0, 0};
    struct Case {
        uint16_t head_off;
        uint32_t data_len;
        bool with_item;
        bool match;
    };
    // Four bytes at offset 2 end at 6, so a length of 6 just suffices and 5 is one short. Offset 9
    // lies past all 8 bytes, where an unsigned length minus offset would wrap to a huge value. A
    // missing item is refused even though the bytes match, and at offset 0 the bytes are "xxAB".
    const Case cases[] = {{2, 8, true, true},  {2, 6, true, true},   {2, 5, true, false},
                          {9, 8, true, false}, {2, 8, false, false}, {0, 8, true, false}};
    for (const Case& c : cases) {
        CFileItemData item;
        CCheckParameter p;
        p.m_pItem = c.with_item ? &item : nullptr;
        p.m_pData = data;
        p.m_dataLen = c.data_len;
        p.m_pHead = reinterpret_cast<const uint8_t*>("ABCD");
        p.m_headLen = 4;
        p.m_headOffset = c.head_off;
        EXPECT_EQ(t.MatchSignature(p), c.match) << c.head_off << " " << c.data_len;
        if (c.match) {
            EXPECT_EQ(item.extension, "sig");
        }
    }
}

TEST(CheckReader, ReadNextSkipsUnreadableSectorsAsZeros) {
    std::vector<uint8_t> disk(4 * kWin);
    // The values run from 1 to 251, so no disk byte is zero and a zero in a window can come only
    // from the reader. The period of 251 does not divide 512, so neighbouring sectors differ as
    // well.
    for (size_t i = 0; i < disk.size(); ++i) disk[i] = uint8_t(1 + i % 251);
    struct Case {
        std::set<uint64_t> bad;
        int64_t start2, end2;
    };
    // Unreadable sectors at the start of a window move its start, while one further in cuts its
    // end. Sector 128 begins at 65536, so losing 128 and 129 moves the start by 1024; sector 200
    // begins at 102400, so that window keeps 72 of its 128 sectors.
    const Case cases[] = {
        {{}, kWin, 2 * kWin},
        {{128, 129}, kWin + 1024, 2 * kWin + 1024},  // two bad sectors where window 2 begins
        {{200}, kWin, 200 * 512},                    // a short read ends at the bad sector
    };
    for (const Case& c : cases) {
        MemoryCheckSource src(disk, c.bad);
        CCheckReader r;
        ASSERT_TRUE(r.Open(&src, 0, 512, int64_t(disk.size())));
        EXPECT_EQ(r.m_windowStart, 0);
        EXPECT_EQ(r.m_windowEnd, kWin);
        r.ReadNext();
        EXPECT_EQ(r.m_windowStart, c.start2);
        EXPECT_EQ(r.m_windowEnd, c.end2);
        EXPECT_EQ(r.Window()[0], disk[size_t(c.start2)]);
    }
    // A whole window of bad sectors gives one window of zeros, then reading goes on after it.
    std::set<uint64_t> bad;
    // Sectors 128 to 255 are exactly the second window, so no readable sector is left in it to
    // start from.
    for (uint64_t s = 128; s < 256; ++s) bad.insert(s);
    MemoryCheckSource src(disk, bad);
    CCheckReader r;
    ASSERT_TRUE(r.Open(&src, 0, 512, int64_t(disk.size())));
    r.ReadNext();
    EXPECT_EQ(r.m_windowStart, kWin);
    EXPECT_EQ(r.m_windowEnd, 2 * kWin);
    for (uint32_t i = 0; i < kWin; ++i) ASSERT_EQ(r.Window()[i], 0) << i;
    r.ReadNext();
    EXPECT_EQ(r.m_windowStart, 2 * kWin);
    EXPECT_EQ(r.Window()[0], disk[2 * kWin]);
}

TEST(CheckReader, LastWindowIsShortAndNothingPastTheEndIsRead) {
    // The disk continues with the same byte past the area, so a read that went too far would show
    // 0xAB where the test expects zero.
    std::vector<uint8_t> disk(3 * kWin, 0xAB);
    const int64_t end = 2 * kWin + 1536;  // the area ends inside the third window
    MemoryCheckSource src(disk);
    CCheckReader r;
    ASSERT_TRUE(r.Open(&src, 0, 512, end));
    r.ReadNext();
    // The second window ends at 131072 and the area at 132608, so one more window is due. AtEnd
    // speaks of the window now loaded, which is why a sweep works through the window before
    // asking.
    EXPECT_FALSE(r.AtEnd());
    r.ReadNext();
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(r.m_windowEnd, end);
    EXPECT_EQ(r.WindowBytes(), 1536u);
    EXPECT_EQ(r.Window()[1535], 0xAB);
    EXPECT_EQ(r.Window()[1536], 0);  // beyond the area: zeros, not the bytes that follow it
    r.ReadNext();                    // at the end nothing moves
    EXPECT_EQ(r.m_windowStart, 2 * kWin);
}

TEST(CheckReader, SeekAndCursorReadsAreBounded) {
    std::vector<uint8_t> disk(8192);
    for (size_t i = 0; i < disk.size(); ++i) disk[i] = uint8_t(i);
    MemoryCheckSource src(disk);
    CCheckReader r;
    ASSERT_TRUE(r.Open(&src, 0, 512, 4096));  // the area is the first 4096 bytes
    EXPECT_TRUE(r.SeekRead(1024));
    EXPECT_EQ(r.m_windowEnd, 4096);
    // Offset 4096 is the area's end: SeekRead refuses it because no byte can be loaded there,
    // while SeekTo below accepts it as a position.
    EXPECT_FALSE(r.SeekRead(4096));
    EXPECT_FALSE(r.SeekRead(-1));
    EXPECT_TRUE(r.SeekTo(4096));
    EXPECT_FALSE(r.SeekTo(4097));
    EXPECT_FALSE(r.SeekTo(-512));

    struct Case {
        int64_t base;
        uint64_t max_size;
        int64_t cursor;
        uint32_t len;
        uint32_t got;
    };
    // The cursor counts from the base, and two limits apply: the area end and base plus maximum
    // size. Base 512 with cursor 3560 is offset 4072, leaving 24 bytes before 4096; a maximum of
    // 64 with cursor 60 leaves 4.
    const Case cases[] = {
        {512, 100000, 0, 16, 16},      // plain read
        {512, 100000, 3560, 100, 24},  // clipped at the area end
        {512, 100000, 3584, 8, 0},     // at the area end
        {512, 64, 60, 8, 4},           // clipped at the checker's maximum size
        {512, 100000, -8, 8, 0},       // before the base
        {5000, 100000, 0, 8, 0},       // base beyond the area
    };
    for (const Case& c : cases) {
        r.BeginCursor(c.base, c.max_size);
        r.m_cursor = c.cursor;
        uint8_t buf[128];
        // The filler differs from zero, so the last loop proves that ReadAt itself clears the part
        // of the buffer it could not fill.
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(r.ReadAt(buf, c.len), c.got) << c.base << " " << c.cursor;
        if (c.got) {
            EXPECT_EQ(buf[0], uint8_t(c.base + c.cursor));
        }
        for (uint32_t i = c.got; i < c.len; ++i) ASSERT_EQ(buf[i], 0) << i;
    }
}

TEST(CheckReader, ReadsAnImageFileThroughADeviceHandle) {
    std::vector<uint8_t> disk(2 * kWin + 512);
    // Each byte holds its sector number modulo 256, so a single byte tells which sector was read.
    for (size_t i = 0; i < disk.size(); ++i) disk[i] = uint8_t(i / 512);
    // The process id keeps test runs going on at the same time from sharing one file.
    auto path = std::filesystem::temp_directory_path() / ("kestrel_reader_" + std::to_string(getpid()));
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and the file closed before the device opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(disk.data()), std::streamsize(disk.size()));
    RawDevice dev;
    ASSERT_TRUE(dev.Open(path.string()));
    CCheckReader r;
    ASSERT_TRUE(r.Open(&dev, 1024, 512, int64_t(dev.Size())));
    EXPECT_EQ(r.Window()[0], 2);
    // Starting at 1024, the first window ends at 66560 and the second is cut at the file's end,
    // 131584. The second call therefore finds the reader at its end and must leave the window
    // alone.
    r.ReadNext();
    r.ReadNext();
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(r.m_windowEnd, int64_t(disk.size()));
    EXPECT_EQ(r.Window()[r.WindowBytes() - 1], uint8_t(disk.size() / 512 - 1));
    // The base may lie before the offset the reader was opened at: 512 is sector 1, while the
    // windows began at sector 2.
    r.BeginCursor(512, 100);
    uint8_t b[4];
    EXPECT_EQ(r.ReadAt(b, 4), 4u);
    EXPECT_EQ(b[0], 1);
    dev.Close();
    std::filesystem::remove(path);
}

TEST(CheckData, FooterIsFoundInsideAcrossAndAtTheEndOfWindows) {
    // A file "FOOT" at sector 2; its footer at various places, the area ending in various places.
    struct Case {
        size_t footer_at;
        size_t area;
    };
    // The footer's five bytes belong to the file, so the first case gives 5000 + 5 - 1024 = 3981.
    // At kWin - 2 the first window ends with "<E" and the next begins with "ND>", so the search
    // must carry bytes over the boundary.
    const Case cases[] = {
        {5000, 4 * kWin},                   // inside the first window
        {kWin - 2, 4 * kWin},               // straddles the first two windows
        {kWin - 4, 4 * kWin},               // the last position wholly inside a window
        {2 * kWin - 1, 4 * kWin},           // straddles with one byte before the boundary
        {3 * kWin + 100, 3 * kWin + 1024},  // in the short last window of the area
        {4 * kWin - 5, 4 * kWin},           // ends exactly at the area end
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> disk(c.area, 0x11);
        Put(disk, 1024, "FOOT");
        Put(disk, c.footer_at, "<END>");
        FakeType t("ft", "FOOT", 0, FakeType::kFooter);
        std::vector<Found> found = SweepWith(disk, {&t});
        ASSERT_EQ(found.size(), 1u) << c.footer_at;
        EXPECT_EQ(found[0], (Found{1024, "ft", int64_t(c.footer_at + 5 - 1024)})) << c.footer_at;
    }
}

TEST(CheckData, FooterSearchCountsRealOffsetsPastUnreadableSectors) {
    std::vector<uint8_t> disk(4 * kWin, 0x11);
    Put(disk, 0, "FOOT");
    Put(disk, 3 * kWin + 10, "<END>");
    FakeType t("ft", "FOOT", 0, FakeType::kFooter);
    // The size comes from disk offsets, not from a count of bytes read: the lost sectors 130, 131
    // and 300 still count, giving 3 * 65536 + 15 = 196623.
    std::vector<Found> found = SweepWith(disk, {&t}, {130, 131, 300});
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0], (Found{0, "ft", int64_t(3 * kWin + 15)}));
}

TEST(CheckData, FooterBeyondTheMaximumSizeDropsTheCandidate) {
    std::vector<uint8_t> disk(2 * kWin, 0x11);
    Put(disk, 0, "FOOT");
    Put(disk, 3000, "<END>");
    FakeType t("ft", "FOOT", 0, FakeType::kFooter);
    // The limit applies to the size with the footer included, 3000 + 5 = 3005, and the header at
    // offset 0 is accepted in both sweeps.
    t.m_maxSize = 2999;
    EXPECT_TRUE(SweepWith(disk, {&t}).empty());
    t.m_maxSize = 3005;  // size 3005 is allowed exactly
    EXPECT_EQ(SweepWith(disk, {&t}).size(), 1u);
}

TEST(CheckData, SpentBudgetDropsEveryLaterCandidate) {
    std::vector<uint8_t> disk(kWin, 0x11);
    Put(disk, 0, "FOOT");
    Put(disk, 600, "<END>");
    FakeType t("ft", "FOOT", 0, FakeType::kFooter);
    MemoryCheckSource src(disk);
    CCheckReader r;
    ASSERT_TRUE(r.Open(&src, 0, 512, int64_t(disk.size())));
    CFileItemData item;
    CCheckParameter p;
    p.m_pItem = &item;
    p.m_pReader = &r;
    for (int32_t spent : {0, 59000, 60001}) {
        // The time spent is kept in the checker and carries over from one candidate to the next,
        // so setting it here stands for earlier searches.
        t.m_dataTime = spent;
        // This restores the state a sweep has before each sector. The data pointer and length are
        // set again afterwards, while the item and reader assigned before the loop stay in place.
        p.Clear();
        ClearScratchItem(item);
        p.m_pData = r.Window();
        p.m_dataLen = r.m_windowLen;
        ASSERT_TRUE(TryCheckHead(t, p));
        // As in the sweep, the position is filled in between the accepted header and the data
        // check.
        item.file_pos = 0;
        bool ok = RunDataCheck(t, p);
        EXPECT_EQ(ok, spent <= 59000) << spent;
        EXPECT_EQ(item.file_size > 0, spent <= 59000) << spent;
        EXPECT_GE(t.m_dataTime, spent);
    }
}

// Stops once it has been asked `after` times.
class CountingCallBack : public CCheckCallBack {
public:
    explicit CountingCallBack(int after) : m_after(after) {}
    // The count rises before the comparison, so with `after` at 3 the first three calls return
    // false and the fourth returns true. Every call is counted, which lets a test check how often
    // the search asked.
    bool IsStopped() override { return ++m_asked > m_after; }
    int m_after, m_asked = 0;
};

TEST(CheckData, StopEndsALongFooterSearchPromptly) {
    std::vector<uint8_t> disk(256 * kWin, 0x11);  // 16 MiB without a footer
    Put(disk, 0, "FOOT");
    FakeType t("ft", "FOOT", 0, FakeType::kFooter);
    MemoryCheckSource src(disk);
    CCheckReader r;
    ASSERT_TRUE(r.Open(&src, 0, 512, int64_t(disk.size())));
    CountingCallBack cb(3);
    CFileItemData item;
    CCheckParameter p;
    p.m_pItem = &item;
    p.m_pReader = &r;
    p.m_pCallBack = &cb;
    p.m_pData = r.Window();
    p.m_dataLen = r.m_windowLen;
    ASSERT_TRUE(TryCheckHead(t, p));
    EXPECT_FALSE(RunDataCheck(t, p));
    EXPECT_EQ(cb.m_asked, 4);  // asked once per window: three windows searched, then stopped
    EXPECT_EQ(item.file_size, 0);
    // A sweep goes on to the next sector through reader.Window() after a data check, so a window
    // left elsewhere would make it examine the wrong bytes under the wrong offsets.
    EXPECT_EQ(r.m_windowStart, 0);  // the sweep's window is back in place
}

TEST(CheckData, PausedSearchWaitsAndStopEndsIt) {
    std::vector<uint8_t> disk(4 * kWin, 0x11);
    Put(disk, 0, "FOOT");
    // The footer lies in the fourth window, so the search has to pass the callback before it could
    // succeed.
    Put(disk, 3 * kWin, "<END>");
    FakeType t("ft", "FOOT", 0, FakeType::kFooter);
    MemoryCheckSource src(disk);
    CCheckReader r;
    ASSERT_TRUE(r.Open(&src, 0, 512, int64_t(disk.size())));
    CDeepCheckCallBack cb;
    CFileItemData item;
    CCheckParameter p;
    p.m_pItem = &item;
    p.m_pReader = &r;
    p.m_pCallBack = &cb;
    p.m_pData = r.Window();
    p.m_dataLen = r.m_windowLen;
    ASSERT_TRUE(TryCheckHead(t, p));
    ScanState& s = GetScanState();
    // Pause is set before the search starts, so the search cannot finish before the stopper thread
    // acts.
    s.pause = true;
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(returned.load());  // still waiting while paused
        // Pause is still on at this moment: a stop has to end the wait by itself, without a resume
        // first.
        s.stop = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    bool ok = RunDataCheck(t, p);
    returned = true;
    // Joining comes before the flags are reset; otherwise a late stopper could set `stop` again
    // after the reset. The state is shared beyond this test, so leaving either flag on would stall
    // or stop later searches that use this callback.
    stopper.join();
    s.pause = false;
    s.stop = false;
    EXPECT_FALSE(ok);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(CheckData, FirstAcceptingCheckerOwnsTheSectorEvenWhenItsDataCheckFails) {
    std::vector<uint8_t> disk(kWin, 0x11);
    Put(disk, 512, "PDFX");
    Put(disk, 2000, "<END>");
    FakeType no_data("pdf", "PDFX", 0, FakeType::kNoData);
    FakeType footer("doc", "PDFX", 0, FakeType::kFooter);
    // Both checkers accept the header, but the sweep runs the data check of the first one alone.
    // With `no_data` in front it fails and the sector yields nothing, although `footer` would have
    // found an end.
    EXPECT_TRUE(SweepWith(disk, {&no_data, &footer}).empty());
    EXPECT_EQ(SweepWith(disk, {&footer, &no_data}), (std::vector<Found>{{512, "doc", int64_t(2005 - 512)}}));
    no_data.m_bEnable = false;  // a disabled checker is passed over
    EXPECT_EQ(SweepWith(disk, {&no_data, &footer}).size(), 1u);
}

TEST(CheckData, OversizeHeaderSizeLeavesNoFile) {
    std::vector<uint8_t> disk(kWin, 0x11);
    Put(disk, 0, "SIZE");
    // The size field follows the four signature bytes, where the fake checker reads it as a 32-bit
    // number.
    PutLe32(disk.data() + 4, 5000);
    FakeType t("sz", "SIZE", 0, FakeType::kHeaderSize);
    // The fake's CheckHead ignores the refusal from SetFileSize and still returns true, so it owns
    // the sector with an item that has no size. The sweep must then report nothing.
    t.m_maxSize = 4999;
    EXPECT_TRUE(SweepWith(disk, {&t}).empty());
    t.m_maxSize = 5000;
    EXPECT_EQ(SweepWith(disk, {&t}), (std::vector<Found>{{0, "sz", 5000}}));
}

TEST(CheckerRegistry, FixedOrderWithEveryCheckerInItsSlot) {
    // Order is behaviour here, because the first accepting checker owns a sector: moving an entry
    // can change which type a file is found as. A new checker needs its place in this list and in
    // the extension list below.
    const char* const order[] = {"CFilePdf", "CFileDoc", "CFileZip", "CFileRar", "CFile7z",   "CFileCab",  "CFileIcc",
                                 "CFilePng", "CFileJpg", "CFileIco", "CFileBmp", "CFileGif",  "CFilePsd",  "CFileReg",
                                 "CFileChm", "CFilePst", "CFileWpd", "CFileEmf", "CFileMp3",  "CFileRiff", "CFileSwf",
                                 "CFileFlv", "CFileAsf", "CFileMkv", "CFileMov", "CFileTxt_", "CFileTiff", "CFileText"};
    auto reg = CheckerRegistry();
    // The loop runs to reg.size() and indexes `order`, so a longer registry has to end the test
    // here before it reads past the array.
    ASSERT_EQ(reg.size(), std::size(order));
    for (size_t i = 0; i < reg.size(); ++i) EXPECT_STREQ(reg[i].class_name, order[i]);
    std::vector<std::string> exts;
    for (const auto& c : CreateCheckers()) {
        exts.push_back(c->m_ext);
        EXPECT_TRUE(c->m_bEnable);
        EXPECT_EQ(c->m_headTime, 0);
    }
    // An extension does not identify a checker: "txt" stands twice, for CFileTxt_ and for
    // CFileText, so the class names above are needed to tell those slots apart.
    EXPECT_EQ(exts, (std::vector<std::string>{"pdf", "doc",  "zip", "rar", "7z",  "cab", "icc", "png", "jpg",
                                              "ico", "bmp",  "gif", "psd", "reg", "chm", "pst", "wpd", "emf",
                                              "mp3", "riff", "swf", "flv", "asf", "mkv", "mov", "txt", "tif", "txt"}));
}

}  // namespace
