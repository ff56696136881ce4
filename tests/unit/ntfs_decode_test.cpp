// The per-second memory of FILETIME texts gives exactly what formatting and parsing give.
#include <gtest/gtest.h>

#include "app/format_utils.h"
#include "ntfs_record_builder.h"
#include "scan/ntfs/ntfs_record.h"

namespace kestrel {
namespace {

TEST(NtfsFileTimeTexts, GiveWhatFormattingAndParsingGive) {
    constexpr uint64_t kSecond = 10000000;
    constexpr uint64_t kBase = ntfs_test::kSampleFileTime;
    // Empty texts (0, beyond INT64_MAX) beside a real second, two ticks of one second, seconds that
    // land in one slot (1024 apart), a return to a second whose slot was taken meanwhile, the edges.
    const uint64_t cases[] = {0,
                              ~0ULL,
                              kBase,
                              kBase + 1,
                              kBase + kSecond - 1,
                              kBase + kSecond,
                              kBase + 1024 * kSecond,
                              kBase,
                              1,
                              kSecond - 1,
                              0,
                              0x7FFFFFFFFFFFFFFFULL,
                              0x8000000000000000ULL,
                              kBase + 86400 * kSecond * 200};
    ntfs::FileTimeTexts times;
    for (uint64_t filetime : cases) {
        SCOPED_TRACE(filetime);
        const std::string want = ntfs::FormatFileTime(filetime);
        const ntfs::FileTimeTexts::Entry& got = times.Get(filetime);
        EXPECT_EQ(got.text, TimeText(want));
        EXPECT_EQ(got.value, ParseDateTime(want));
    }
}

}  // namespace
}  // namespace kestrel
