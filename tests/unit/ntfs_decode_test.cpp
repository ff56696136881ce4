// The scanner's shortcuts give exactly what the plain helpers give: the per-second memory of FILETIME
// texts, and the file-name decoding.
#include <gtest/gtest.h>

#include <vector>

#include "base/format_utils.h"
#include "base/text.h"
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

TEST(NtfsFileNameDecoding, GivesWhatUtf16leToUtf8Gives) {
    std::vector<uint16_t> surrogate_pairs;  // 127 pairs and a high half cut off by the length
    for (int i = 0; i < 127; ++i) surrogate_pairs.insert(surrogate_pairs.end(), {0xD83D, 0xDE00});
    surrogate_pairs.push_back(0xD83D);
    const std::vector<std::vector<uint16_t>> names = {
        {'a', '.', 'T', 'x', 't'},
        {0x62A5, 0x544A, '.', 't', 'x', 't'},           // CJK
        {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0xE9},       // each width's edges
        {'x', 0xD83D, 0xDE00, 'y'},                     // a pair
        {'x', 0xD800},                                  // high half last
        {0xD800, 'A', 0xDC00, 0xDBFF, 0xDFFF, 0xDFFF},  // lone halves, then a pair
        {'a', 0, 'b'},                                  // a zero unit ends the name
        surrogate_pairs,
        std::vector<uint16_t>(255, 0x4E2D),  // the longest name, 3 bytes per unit
    };
    for (const auto& units : names) {
        std::vector<uint8_t> value(66, 0);
        value[64] = uint8_t(units.size());
        for (uint16_t u : units) value.insert(value.end(), {uint8_t(u), uint8_t(u >> 8)});
        CFileItemData r;
        bool keep = true;
        ASSERT_TRUE(ntfs::ParseFileName(ntfs::AttrHeader{}, ByteView(value.data(), value.size()), r, keep));
        EXPECT_EQ(r.file_name, Utf16leToUtf8(value.data() + 66, units.size() * 2));
    }
}

}  // namespace
}  // namespace kestrel
