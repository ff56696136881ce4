// The damaged-partition sweep: which sectors start which scanner, and where a stopped sweep resumes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "records/scan_state.h"
#include "scan/damage/fs_damage.h"

using namespace kestrel;

namespace {

// Puts the bytes in a file of its own under /tmp and unlinks it on destruction. mkstemp fills in
// the X's in place, so the name has to be a writable array.
struct Image {
    std::string path;
    explicit Image(const std::vector<uint8_t>& bytes) {
        char name[] = "/tmp/kestrel-damage-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        path = name;
    }
    ~Image() { unlink(path.c_str()); }
};

// Copies the text without its terminating zero and checks no bounds, so sector * 512 + off plus
// the length must lie inside img. Sector 2048 with offset 3 writes from byte 1048579.
void Put(std::vector<uint8_t>& img, uint64_t sector, size_t off, const char* text) {
    std::memcpy(img.data() + sector * 512 + off, text, std::strlen(text));
}

// The handlers from Make capture this and append to one shared list, so the object must outlive
// the sweep, and a comparison with seen checks the order across kinds as well as the sectors.
struct Calls {
    std::vector<std::pair<char, uint64_t>> seen;
    FsDamage::Handler Make(char kind) {
        return [this, kind](uint64_t start, const std::string&) {
            seen.push_back({kind, start});
            return true;
        };
    }
};

TEST(DamageSweep, RecognisesEachBootSectorKind) {
    struct {
        size_t off;
        const char* text;
        FsCode code;
    } cases[] = {
        {3, "NTFS    ", FS_NTFS},     {82, "FAT32   ", FS_FAT32},   {3, "EXFAT   ", FS_EXFAT},
        {54, "FAT16   ", FS_UNKNOWN}, {54, "FAT12   ", FS_UNKNOWN}, {3, "EXFAX", FS_UNKNOWN},
    };
    for (const auto& c : cases) {
        // Only the text is set, with no 55 AA at the sector's end, so the name alone has to decide
        // the code.
        uint8_t s[512] = {};
        std::memcpy(s + c.off, c.text, std::strlen(c.text));
        EXPECT_EQ(ClassifyBootSector(s), c.code) << c.text;
    }
}

TEST(DamageSweep, CallsTheMatchingHandlerWithTheSector) {
    // 8 MiB make 16384 sectors, which puts the last one at 16383.
    std::vector<uint8_t> img(8 << 20, 0);
    Put(img, 2048, 3, "NTFS    ");
    Put(img, 6000, 82, "FAT32   ");
    Put(img, 9000, 3, "EXFAT   ");
    Put(img, 16383, 3, "NTFS    ");  // a backup boot sector at the very last sector
    Image image(img);
    RawDevice dev;
    ASSERT_TRUE(dev.Open(image.path));
    FileItemMap store;
    // The scan state is shared by all sweeps in the process, so the mode is set before the sweep
    // is built and put back to 0 at the end.
    GetScanState().scan_mode = 1;
    FsDamage sweep(&store, nullptr, img.size());
    Calls calls;
    sweep.Sweep(&dev, calls.Make('F'), calls.Make('N'), calls.Make('E'));
    std::vector<std::pair<char, uint64_t>> want = {{'N', 2048}, {'F', 6000}, {'E', 9000}, {'N', 16383}};
    EXPECT_EQ(calls.seen, want);
    EXPECT_EQ(GetScanState().sector_position.load(), 16383u);
    EXPECT_TRUE(GetScanState().progress_switch.load());
    GetScanState().scan_mode = 0;
}

TEST(DamageSweep, StoppedSweepResumesAtTheStoredSector) {
    std::vector<uint8_t> img(4 << 20, 0);
    Put(img, 100, 3, "NTFS    ");
    Put(img, 5000, 3, "NTFS    ");
    Image image(img);
    RawDevice dev;
    ASSERT_TRUE(dev.Open(image.path));
    FileItemMap store;
    GetScanState().scan_mode = 1;
    Calls calls;
    {
        FsDamage sweep(&store, nullptr, img.size());
        // The first found volume's scanner is stopped by the user: the sweep ends there too.
        auto stop_in_ntfs = [&](uint64_t start, const std::string&) {
            calls.seen.push_back({'N', start});
            // The handler returns true like the others, so it is this flag that has to keep the
            // sweep from reaching sector 5000.
            GetScanState().stop = true;
            return true;
        };
        sweep.Sweep(&dev, nullptr, stop_in_ntfs, nullptr);
    }
    EXPECT_EQ(calls.seen.size(), 1u);
    uint64_t stored = GetScanState().sector_position.load();
    // The stored position is the found volume's own sector, not the one after it, so a resumed
    // sweep meets that volume again.
    EXPECT_EQ(stored, 100u);
    // The store is not empty (it holds the unknown directory), so the position survives construction.
    FsDamage again(&store, nullptr, img.size());
    EXPECT_EQ(GetScanState().sector_position.load(), stored);
    again.Sweep(&dev, nullptr, calls.Make('N'), nullptr);
    // Sector 100 appears twice: once from the stopped sweep and once from the resumed one, which
    // then goes on to 5000.
    std::vector<std::pair<char, uint64_t>> want = {{'N', 100}, {'N', 100}, {'N', 5000}};
    EXPECT_EQ(calls.seen, want);
    GetScanState().scan_mode = 0;
}

// An NTFS volume whose main boot sector is lost is found at its backup on the volume's last sector
// and scanned from its start, where the table's first record lies; large clusters are written in the
// negative-power form of the sectors-per-cluster byte.
TEST(DamageSweep, NtfsBackupBootSectorNamesItsVolumesStart) {
    // The backup lies kTotal sectors after the start, at 100 + 2000 = 2100. Sector 100 itself
    // stays zero, so the start can only come from the backup's fields.
    constexpr uint64_t kStart = 100, kTotal = 2000, kMftCluster = 2;
    const struct {
        uint8_t byte;
        // 0x80 is taken as a plain 128, while 0xF8 is -8 as a signed byte and means 2^8 = 256
        // sectors.
        uint64_t sectors;
    } clusters[] = {{8, 8}, {0x80, 128}, {0xF8, 256}};
    for (const auto& c : clusters) {
        SCOPED_TRACE(int(c.byte));
        std::vector<uint8_t> img(4 << 20, 0);
        uint8_t* boot = img.data() + (kStart + kTotal) * 512;
        Put(img, kStart + kTotal, 3, "NTFS    ");
        PutLe16(boot + 11, 512);
        boot[13] = c.byte;
        PutLe64(boot + 40, kTotal);
        PutLe64(boot + 48, kMftCluster);
        // With the table at cluster 2, the record lands on sector 116, 356 or 612 for clusters of
        // 8, 128 or 256 sectors.
        Put(img, kStart + kMftCluster * c.sectors, 0, "FILE");
        Image image(img);
        RawDevice dev;
        ASSERT_TRUE(dev.Open(image.path));
        FileItemMap store;
        GetScanState().scan_mode = 1;
        // An earlier sweep leaves its last position in the shared state, and this one has to begin
        // at sector 0.
        GetScanState().sector_position = 0;
        FsDamage sweep(&store, nullptr, img.size());
        Calls calls;
        sweep.Sweep(&dev, nullptr, calls.Make('N'), nullptr);
        EXPECT_EQ(calls.seen, (std::vector<std::pair<char, uint64_t>>{{'N', kStart}}));
        GetScanState().scan_mode = 0;
    }
}

TEST(DamageSweep, AreaLargerThanTheDeviceStopsAtItsEnd) {
    std::vector<uint8_t> img(1 << 20, 0);
    Put(img, 2047, 3, "EXFAT   ");
    Image image(img);
    RawDevice dev;
    ASSERT_TRUE(dev.Open(image.path));
    FileItemMap store;
    // The area claims 2^40 bytes, or 2^31 sectors, but the image ends after 2048, so the position
    // must stay at 2047.
    FsDamage sweep(&store, nullptr, uint64_t(1) << 40);
    Calls calls;
    sweep.Sweep(&dev, nullptr, nullptr, calls.Make('E'));
    ASSERT_EQ(calls.seen.size(), 1u);
    EXPECT_EQ(GetScanState().sector_position.load(), 2047u);
}

}  // namespace
