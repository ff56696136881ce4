// The damaged-partition sweep and the backup copies of boot sectors: a FAT32 or exFAT volume found at
// its boot sector is not scanned a second time from the copy a few sectors further in (that scan
// would read the volume shifted and file records pointing at other files' bytes), while anything
// that is not such a copy still starts its scanner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "records/scan_state.h"
#include "scan/damage/fs_damage.h"

using namespace kestrel;

namespace {

constexpr uint64_t kS = 512;

struct TempImage {
    std::string path;
    explicit TempImage(const std::vector<uint8_t>& bytes) {
        char name[] = "/tmp/kestrel-damage-backup-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        path = name;
    }
    ~TempImage() { unlink(path.c_str()); }
};

// A boot sector as the formatting tools write it: jump, OEM name, bytes per sector, the type text,
// the backup sector field of FAT32 and the end signature.
std::vector<uint8_t> BootSector(char kind, uint16_t fat32_backup = 6) {
    std::vector<uint8_t> s(kS, 0);
    s[0] = 0xEB;
    s[1] = 0x58;
    s[2] = 0x90;
    if (kind == 'F') {
        std::memcpy(&s[3], "mkfs.fat", 8);
        s[11] = 0x00;
        s[12] = 0x02;
        s[13] = 8;
        s[14] = 32;
        s[50] = uint8_t(fat32_backup);
        s[51] = uint8_t(fat32_backup >> 8);
        std::memcpy(&s[82], "FAT32   ", 8);
    } else {
        std::memcpy(&s[3], "EXFAT   ", 8);
        s[108] = 9;  // bytes per sector shift
        s[109] = 3;  // sectors per cluster shift
    }
    for (size_t i = 90; i < 510; ++i) s[i] = uint8_t(i * 7);  // boot code
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

void Place(std::vector<uint8_t>& img, uint64_t sector, const std::vector<uint8_t>& s) {
    std::copy(s.begin(), s.end(), img.begin() + std::ptrdiff_t(sector * kS));
}

std::vector<std::pair<char, uint64_t>> Sweep(const std::vector<uint8_t>& img) {
    TempImage image(img);
    RawDevice dev;
    EXPECT_TRUE(dev.Open(image.path));
    FileItemMap store;
    GetScanState().scan_mode = 1;
    GetScanState().sector_position = 0;
    std::vector<std::pair<char, uint64_t>> seen;
    auto handler = [&seen](char kind) {
        return [&seen, kind](uint64_t start, const std::string&) {
            seen.push_back({kind, start});
            return true;
        };
    };
    FsDamage sweep(&store, nullptr, img.size());
    sweep.Sweep(&dev, handler('F'), handler('N'), handler('E'));
    GetScanState().scan_mode = 0;
    return seen;
}

TEST(DamageBackup, CopyOfAFoundVolumesBootSectorStartsNoScanner) {
    struct Case {
        const char* what;
        char kind;
        uint64_t main_at;  // 0: no main copy (it was destroyed)
        uint64_t copy_at;
        std::vector<size_t> changed;  // bytes of the copy that differ from the main one
        std::vector<std::pair<char, uint64_t>> want;
    };
    const Case cases[] = {
        {"FAT32 copy at its backup sector", 'F', 100, 106, {}, {{'F', 100}}},
        {"FAT32 copy, main marked dirty by a driver", 'F', 100, 106, {65}, {{'F', 100}}},
        {"exFAT backup boot sector", 'E', 300, 312, {}, {{'E', 300}}},
        {"exFAT copy, main's flags and use changed", 'E', 300, 312, {106, 107, 112}, {{'E', 300}}},
        // The main copy ends one read piece (1 MiB) and the copy begins the next.
        {"FAT32 copy in the next piece", 'F', 2045, 2051, {}, {{'F', 2045}}},
        {"exFAT copy in the next piece", 'E', 2040, 2052, {}, {{'E', 2040}}},
        // Not copies of the sector the sweep met: each starts its scanner.
        {"FAT32 sector differing in its geometry", 'F', 100, 106, {13}, {{'F', 100}, {'F', 106}}},
        {"exFAT sector differing in its geometry", 'E', 300, 312, {109}, {{'E', 300}, {'E', 312}}},
        {"FAT32 sector at another distance", 'F', 100, 107, {}, {{'F', 100}, {'F', 107}}},
        {"exFAT sector at another distance", 'E', 300, 311, {}, {{'E', 300}, {'E', 311}}},
        {"FAT32 copy whose main sector is lost", 'F', 0, 406, {}, {{'F', 406}}},
        {"exFAT copy whose main sector is lost", 'E', 0, 412, {}, {{'E', 412}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img(4 << 20, 0);
        std::vector<uint8_t> primary = BootSector(c.kind);
        std::vector<uint8_t> copy = primary;
        for (size_t i : c.changed) primary[i] ^= 0x01;
        if (c.main_at) Place(img, c.main_at, primary);
        Place(img, c.copy_at, copy);
        EXPECT_EQ(Sweep(img), c.want);
    }
}

// A FAT32 boot sector naming no backup sector (0) is never taken for a copy, and neither is one
// whose backup field reaches before the disk's start.
TEST(DamageBackup, BackupFieldsThatNameNoEarlierSectorAreIgnored) {
    std::vector<uint8_t> img(1 << 20, 0);
    Place(img, 3, BootSector('F', 6));
    Place(img, 50, BootSector('F', 0));
    Place(img, 51, BootSector('F', 0));
    Place(img, 70, BootSector('F', 0xFFFF));
    std::vector<std::pair<char, uint64_t>> want = {{'F', 3}, {'F', 50}, {'F', 51}, {'F', 70}};
    EXPECT_EQ(Sweep(img), want);
}

}  // namespace
