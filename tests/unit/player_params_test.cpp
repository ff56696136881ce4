// The media player's parameter string: written in the key order, read back, and safe against values
// that hold the separator.
#include "preview/player_params.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(PlayerParams, WrittenInKeyOrderAndReadBack) {
    const std::string params =
        BuildPlayerParams({{"file_name_", "clip.mp4"}, {"file_path_name_", "/tmp/p/clip.mp4"}, {"text_", "a=b"}});
    EXPECT_EQ(params.rfind("[.#.]file_alloc_size_=[.#.]file_path_name_=/tmp/p/clip.mp4[.#.]file_path_=", 0), 0u);
    const auto read = ParsePlayerParams(params);
    EXPECT_EQ(read.size(), PlayerParamKeys().size());
    EXPECT_EQ(read.at("file_name_"), "clip.mp4");
    EXPECT_EQ(read.at("text_"), "a=b");
    EXPECT_EQ(read.at("title_text_"), "");
}

// A name written to make the player open another file stays a name.
TEST(PlayerParams, ASeparatorInAValueAddsNoKey) {
    const auto read = ParsePlayerParams(
        BuildPlayerParams({{"file_path_name_", "/tmp/p/x.mp4"}, {"file_name_", "x[.#.]file_path_name_=/etc/shadow"}}));
    EXPECT_EQ(read.at("file_path_name_"), "/tmp/p/x.mp4");
    EXPECT_EQ(read.at("file_name_"), "x[.# .]file_path_name_=/etc/shadow");
    EXPECT_TRUE(ParsePlayerParams("no separators").empty());
}

}  // namespace
}  // namespace kestrel
