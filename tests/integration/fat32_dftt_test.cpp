// The FAT images of the Digital Forensics Tool Testing set (#2 keyword search, #5 daylight saving, #6
// undelete, #9 volume label) are FAT12 and FAT16 volumes. The FAT32 scanner must recognise that they
// are not FAT32 and leave them at once: no record from a FAT16 boot sector read as FAT32, no fault.
#include <gtest/gtest.h>

#include <chrono>

#include "records/scan_state.h"
#include "scan/fat32/fat32_entry.h"
#include "scan/fat32/fs_fat32.h"
#include "tests/integration/cli_harness.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

struct DfttImage {
    const char* zip;
    const char* image;  // inside the zip
    const char* fat;    // what its boot sector says it is
};

TEST(Fat32Dftt, FatTwelveAndSixteenImagesAreNotTakenForFat32) {
    const DfttImage images[] = {
        {"2-kwsrch-fat", "2-kwsrch-fat/fat-img-kw.dd", "FAT16"},
        {"5-fat-daylight", "5-fat-daylight/daylight.dd", "FAT12"},
        {"6-undel-fat", "6-undel-fat/6-fat-undel.dd", "FAT16"},
        {"9-fat-label", "9-fat-label/9-fat-label.dd", "FAT16"},
    };
    const fs::path dir = fs::path(KESTREL_FIXTURE_DIR) / "dftt";
    int scanned = 0;
    for (const DfttImage& d : images) {
        SCOPED_TRACE(d.zip);
        const fs::path zip = fs::path(KESTREL_SHARED_DIR) / "testdata/dftt" / (std::string(d.zip) + ".zip");
        if (!fs::exists(zip)) continue;
        const fs::path image = dir / d.image;
        if (!fs::exists(image)) {
            fs::create_directories(dir);
            kestrel_e2e::RunResult u = kestrel_e2e::RunProgram({"unzip", "-o", "-q", zip.string(), "-d", dir.string()});
            ASSERT_EQ(u.exit_code, 0) << kestrel_e2e::Describe(u);
        }
        RawDevice device;
        ASSERT_TRUE(device.Open(image.string()));
        uint8_t boot[512] = {};
        ASSERT_EQ(ReadAtZeroFilled(&device, 0, boot, sizeof boot), sizeof boot);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot) + 54, 5), d.fat);
        EXPECT_NE(ClassifyBootSector(boot), FS_FAT32);
        EXPECT_FALSE(fat32::ReadGeometry(ByteView(boot, sizeof boot)));

        GetScanState().scan_mode = 0;
        FileItemMap store;
        FsFat32 fat(&store, nullptr);
        fat.SetVolumeRoot("X:\\");
        fat.Scan(&device, 0, "");
        EXPECT_FALSE(fat.HasGeometry());
        EXPECT_EQ(store.size(), 1u);  // only the unknown folder of the scanner's construction
        ++scanned;
    }
    if (scanned == 0) GTEST_SKIP() << "no DFTT FAT image in " << KESTREL_SHARED_DIR << "/testdata/dftt";
}

}  // namespace
}  // namespace kestrel
