// Raw reads: sector-aligned byte ranges, zero-filled short reads and boot-sector identification.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "storage/device_reader.h"

using namespace kestrel;

namespace {

// Returns the path of a new temporary file. The caller has to unlink it.
std::string WriteTempImage(const std::vector<uint8_t>& bytes) {
    char name[] = "/tmp/kestrel-dev-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    return name;
}

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // i * 7 alone repeats every 256 bytes and would make all sectors alike. Adding the sector
    // number tells them apart: byte 0 is 0, while byte 512 is 3584 + 1, which is 1 as a byte.
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 9));
    return v;
}

TEST(DeviceReader, ReadDiskBytesAcrossSectorBoundary) {
    auto img = Pattern(4096);
    std::string path = WriteTempImage(img);
    RawDevice dev;
    ASSERT_TRUE(dev.Open(path));
    uint8_t out[512];
    uint32_t got = 0;
    // Bytes 1020 to 1029 cross the boundary at 1024, so sectors 1 and 2 are read. The count covers
    // both sectors, but out holds only 512 bytes and must receive just the ten asked for.
    ASSERT_TRUE(ReadDiskBytes(&dev, 1020, 10, out, &got));
    EXPECT_EQ(got, 1024u);  // two whole sectors, 512..1535
    EXPECT_EQ(0, std::memcmp(out, img.data() + 1020, 10));
    ASSERT_TRUE(ReadDiskBytes(&dev, 512, 512, out, &got));
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(0, std::memcmp(out, img.data() + 512, 512));
    // A length of zero and a null device are refused rather than treated as an empty success.
    EXPECT_FALSE(ReadDiskBytes(&dev, 0, 0, out, &got));
    EXPECT_FALSE(ReadDiskBytes(nullptr, 0, 10, out, &got));
    unlink(path.c_str());
}

TEST(DeviceReader, ShortReadPastTheEndGivesZeros) {
    auto img = Pattern(1024);
    std::string path = WriteTempImage(img);
    RawDevice dev;
    ASSERT_TRUE(dev.Open(path));
    // The 0xAA filling proves that the zeros after the file's end were written by the read.
    std::vector<uint8_t> buf(2048, 0xAA);
    // The result is the byte offset of the sector, 1 * 512, and -1 for a null device.
    ASSERT_EQ(SeekSector(&dev, 1), 512);
    // 2048 bytes are asked for and 512 remain. The return value counts the bytes really read, not
    // the zeros added.
    EXPECT_EQ(ReadZeroFilled(&dev, buf.data(), buf.size()), 512u);
    EXPECT_EQ(0, std::memcmp(buf.data(), img.data() + 512, 512));
    for (size_t i = 512; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(ReadAtZeroFilled(&dev, 1u << 30, buf.data(), 512), 0u);
    EXPECT_EQ(SeekSector(nullptr, 3), -1);
    unlink(path.c_str());
}

TEST(DeviceReader, ClassifyBootSector) {
    struct {
        size_t off;
        const char* text;
        FsCode code;
    } cases[] = {
        {3, "NTFS    ", FS_NTFS},   {3, "EXFAT   ", FS_EXFAT},    {3, "EXFAX   ", FS_UNKNOWN},
        {82, "FAT32   ", FS_FAT32}, {82, "FAT16   ", FS_UNKNOWN},
    };
    for (const auto& c : cases) {
        uint8_t s[512] = {};
        // Written before the case's own text, which replaces it at offset 3 but leaves it in place
        // for the names at 82.
        std::memcpy(s + 3, "MSDOS5.0", 8);  // another OEM name must not matter for FAT32
        std::memcpy(s + c.off, c.text, std::strlen(c.text));
        EXPECT_EQ(ClassifyBootSector(s), c.code) << c.text;
    }
}

TEST(DeviceReader, OpenNeverCreatesAndFailsCleanly) {
    ScanDevices d;
    EXPECT_FALSE(d.Open("/nonexistent/kestrel-device"));
    // A failed Open must leave both the set and its scan device closed, and the same object can be
    // tried again.
    EXPECT_FALSE(d.IsOpen());
    EXPECT_FALSE(d.scan.IsOpen());
    EXPECT_FALSE(d.Open("/tmp"));  // a folder is not a device
    EXPECT_EQ(access("/nonexistent/kestrel-device", F_OK), -1);
}

TEST(DeviceReader, DeviceHeadIs2048BytesZeroPadded) {
    // 1000 bytes end in the middle of the second sector, so the head needs the partial sector's
    // data and then zeros up to 2048. Byte 1500 lies in that padding.
    auto img = Pattern(1000);
    std::string path = WriteTempImage(img);
    RawDevice dev;
    ASSERT_TRUE(dev.Open(path));
    auto head = ReadDeviceHead(&dev);
    ASSERT_EQ(head.size(), 2048u);
    EXPECT_EQ(0, std::memcmp(head.data(), img.data(), 1000));
    EXPECT_EQ(head[1500], 0);
    unlink(path.c_str());
}

}  // namespace
