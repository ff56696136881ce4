// The progress block as the `wait` helper sees it: a separate read-only mapping of the same name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/progress_channel.h"

using namespace kestrel;

namespace {

// Each test process gets its own block name: ctest runs tests side by side.
std::string BlockName(const char* tag) {
    return std::string("{kestrel-test-") + tag + "-" + std::to_string(getpid()) + "}";
}

// What the reader does each tick: open by name read-only, map 10 bytes, take the word at 0.
bool ReadBlock(const std::string& name, int32_t* value) {
    int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    void* view = mmap(nullptr, kProgressBlockSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) return false;
    const uint8_t* b = static_cast<const uint8_t*>(view);
    *value = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    munmap(view, kProgressBlockSize);
    return true;
}

TEST(ProgressChannel, TheSpecifiedNameIsAValidSharedMemoryName) {
    // The production name, braces included, must be accepted as it stands.
    ProgressChannel c;
    ASSERT_TRUE(c.Open());
    c.Write(1234);
    int32_t v = 0;
    ASSERT_TRUE(ReadBlock(kProgressBlockName, &v));
    EXPECT_EQ(v, 1234);
    c.Release();
    EXPECT_FALSE(ReadBlock(kProgressBlockName, &v)) << "the name is removed on release";
}

TEST(ProgressChannel, ReaderSeesEachWrittenValueLittleEndian) {
    const std::string name = BlockName("values");
    ProgressChannelSlot slot;
    ASSERT_TRUE(slot.OpenProgressChannel(name));
    for (int32_t value : {0, 1, 5000, 9999, 10000, 0x01020304, -1}) {
        slot.WriteProgress(value);
        int32_t seen = -2;
        ASSERT_TRUE(ReadBlock(name, &seen));
        EXPECT_EQ(seen, value);
    }
    int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    uint8_t raw[4];
    ASSERT_EQ(pread(fd, raw, 4, 0), 4);
    close(fd);
    EXPECT_EQ(raw[0], 0xFF);  // -1 written last: all bytes set; byte order checked by 0x01020304 above
    slot.ReleaseProgressChannel();
}

TEST(ProgressChannel, AnExistingBlockIsTakenOver) {
    const std::string name = BlockName("existing");
    int fd = shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);  // left empty: shorter than the block, so it must be grown before the mapping
    close(fd);
    ProgressChannel c;
    ASSERT_TRUE(c.Open(name));
    c.Write(777);
    int32_t v = 0;
    ASSERT_TRUE(ReadBlock(name, &v));
    EXPECT_EQ(v, 777);
}

TEST(ProgressChannel, WritesWithoutAChannelChangeNothing) {
    const std::string name = BlockName("released");
    ProgressChannelSlot slot;
    slot.WriteProgress(10);  // never opened
    EXPECT_FALSE(slot.IsOpen());
    ASSERT_TRUE(slot.OpenProgressChannel(name));
    slot.WriteProgress(42);
    // A reader that still holds the block keeps what was there.
    int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    slot.ReleaseProgressChannel();
    slot.WriteProgress(99);
    slot.ReleaseProgressChannel();
    EXPECT_FALSE(slot.IsOpen());
    void* view = mmap(nullptr, kProgressBlockSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(view, MAP_FAILED);
    int32_t v;
    std::memcpy(&v, view, 4);
    munmap(view, kProgressBlockSize);
    EXPECT_EQ(v, 42);
}

}  // namespace
