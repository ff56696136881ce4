// An image file mapped for the deep scan: its bytes in place, and zeros (not a crash) where the file
// shrank under the map.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/mapped_file.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

TEST(MappedFile, BytesInPlaceAndZerosWhereTheFileShrank) {
    const fs::path dir = fs::temp_directory_path() / ("kestrel-map-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "image.img";
    std::vector<char> bytes(256 * 1024);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(1 + i % 251);
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

    std::unique_ptr<MappedFile> map = MappedFile::Open(file.string(), bytes.size());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(0, std::memcmp(map->Data(), bytes.data(), bytes.size()));
    EXPECT_EQ(MappedFile::Open(file.string(), bytes.size() + 1), nullptr) << "shorter than asked";
    EXPECT_EQ(MappedFile::Open(dir.string(), 4096), nullptr) << "no regular file";

    // Another program cuts the file down to 8 KiB while it is mapped.
    fs::resize_file(file, 8192);
    const volatile uint8_t* data = map->Data();
    EXPECT_EQ(data[100], uint8_t(1 + 100 % 251)) << "what is left reads as before";
    EXPECT_TRUE(map->Touch(0, 8192));
    EXPECT_FALSE(map->Touch(8192, 65536)) << "pages the file lost fault";
    EXPECT_GT(map->Faults(), 0u);
    uint32_t sum = 0;
    for (size_t at = 8192; at < bytes.size(); at += 4096) sum += data[at] + data[at + 4095];
    EXPECT_EQ(sum, 0u) << "what went reads as zeros";
    map.reset();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrel
