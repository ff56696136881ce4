// Shared helpers and the log writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "base/format_utils.h"
#include "base/log.h"
#include "base/text.h"

using namespace kestrel;

TEST(FormatUtils, FileSizes) {
    struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048576, "1.00 MB"},
        {uint64_t(5) << 40, "5.00 TB"},
        {UINT64_MAX, "16.00 EB"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatFileSize(c.bytes), c.text) << c.bytes;
}

TEST(FormatUtils, Durations) {
    EXPECT_EQ(FormatDuration(490, ":"), "00:08:10");
    EXPECT_EQ(FormatDuration(-1, ":"), "");
    EXPECT_EQ(FormatDurationMs(490250, ":"), "00:08:10.250");
}

TEST(FormatUtils, DateTimeRoundTripIgnoresDaylightSaving) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    int64_t summer = ParseDateTime("2021-07-01 12:00:00");
    int64_t winter = ParseDateTime("2021-01-01 12:00:00");
    // Daylight saving off: both are taken at the standard offset, UTC+1.
    EXPECT_EQ(summer, 1625137200);                       // 2021-07-01 11:00:00 UTC
    EXPECT_EQ(winter, 1609498800);                       // 2021-01-01 11:00:00 UTC
    EXPECT_EQ(ParseDateTime("2021-01-01"), 1609455600);  // missing fields read as 0
    unsetenv("TZ");
    tzset();
}

TEST(FormatUtils, DateTextReadLikeScanf) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"2021-01-02 03:04:05", 1609556645}, {"2021-1-2 3:4:5", 1609556645}, {"  2021-01-02   03:04:05", 1609556645},
        {"2021-01-02T03:04:05", 1609545600},  // the mismatch ends the reading: time 0
        {"2021-13-01 00:00:00", 1640995200},  // month 13 carries into the next year, as mktime does
        {"1969-12-31 23:59:59", -1},         {"", ParseDateTime("0-0-0")},   {"garbage", ParseDateTime("0-0-0")},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseDateTime(c.text), c.value) << c.text;
    EXPECT_EQ(FormatDateTimeText(2021, 1, 2, 3, 4, 5), "2021-01-02 03:04:05");
    EXPECT_EQ(FormatDateTimeText(30828, 9, 14, 2, 48, 5), "30828-09-14 02:48:05");
    unsetenv("TZ");
    tzset();
}

TEST(Text, Utf16Decoding) {
    const uint8_t name[] = {0x2D, 0x4E, 0x87, 0x65, 'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8, 0, 0, 'z', 0};
    EXPECT_EQ(Utf16leToUtf8(name, sizeof name), "中文a😀\xEF\xBF\xBD");
    EXPECT_EQ(Utf16leToUtf8(name, sizeof name, 2), "中文");
    EXPECT_EQ(Utf16leToUtf8(name, 5), "中文");  // an odd byte count never reads the half unit
}

TEST(Log, LinesHaveStampTagAndNeverInterleave) {
    std::string path = "/tmp/kestrel-log-test-" + std::to_string(getpid()) + ".log";
    unlink(path.c_str());
    std::string old = GetLogPath();
    SetLogPath(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) WriteLogLine("test", "[E]", std::string(100, char('a' + t)));
        });
    for (auto& th : threads) th.join();
    LogMessage("test", "[E]", "dropped", kLogWarning);
    LogMessage("test", "[E]", "kept", kLogError);
    WriteLogLine("test", "[E]", "");
    SetLogPath(old);
    std::ifstream in(path);
    std::string line;
    std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[E\] (a{100}|b{100}|c{100}|d{100}|kept))");
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
        ++count;
    }
    EXPECT_EQ(count, 801);
    unlink(path.c_str());
}

namespace {

std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scratch folder with `outside/`, a folder of someone's files that links may point at.
struct LinkScene {
    std::filesystem::path root, outside;
    LinkScene() {
        char tmpl[] = "/tmp/kestrel-links-XXXXXX";
        root = mkdtemp(tmpl);
        outside = root / "outside";
        std::filesystem::create_directories(outside / "sub");
        std::ofstream(outside / "keep.txt") << "keep";
        std::ofstream(outside / "sub" / "keep.txt") << "keep too";
    }
    ~LinkScene() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void ExpectOutsideIntact() const {
        EXPECT_EQ(ReadText(outside / "keep.txt"), "keep");
        EXPECT_EQ(ReadText(outside / "sub" / "keep.txt"), "keep too");
    }
};

}  // namespace

// The temp folder lies in a shared folder, so its name may have been taken by a link: removing it
// must take links away as links and never what they point at.
TEST(FormatUtils, RemoveFolderTreeNeverFollowsALink) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& outside)> make;
        const char* suffix;  // how the caller spells the folder
    };
    const Case cases[] = {
        {"links inside, to folders and to a file",
         [](const fs::path& t, const fs::path& out) {
             fs::create_directories(t / "sub" / "deeper");
             std::ofstream(t / "sub" / "deeper" / "scratch") << "x";
             fs::create_directory_symlink(out, t / "link");
             fs::create_directory_symlink(out, t / "sub" / "deeper" / "link");
             fs::create_symlink(out / "keep.txt", t / "sub" / "file-link");
         },
         "/"},
        {"a link in the folder's place, spelt with a slash",
         [](const fs::path& t, const fs::path& out) { fs::create_directory_symlink(out, t); }, "/"},
        {"a link in the folder's place",
         [](const fs::path& t, const fs::path& out) { fs::create_directory_symlink(out, t); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkScene scene;
        fs::path folder = scene.root / "kestrel-cli-temp";
        c.make(folder, scene.outside);
        RemoveFolderTree(folder.string() + c.suffix);
        scene.ExpectOutsideIntact();
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "the folder or the link in its place is left";
    }
}

// A log name someone planted as a link, dangling or not, never gets a line written through it.
TEST(Log, NeverWritesThroughALink) {
    namespace fs = std::filesystem;
    for (bool target_exists : {true, false}) {
        SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
        LinkScene scene;
        fs::path target = scene.outside / (target_exists ? "keep.txt" : "made.txt");
        fs::path log = scene.root / "kestrel.log";
        fs::create_symlink(target, log);
        std::string old = GetLogPath();
        SetLogPath(log.string());
        WriteLogLine("test", "[E]", "through the link");
        SetLogPath(old);
        if (target_exists)
            EXPECT_EQ(ReadText(target), "keep");
        else
            EXPECT_FALSE(fs::exists(target)) << "the link's target was created";
        EXPECT_TRUE(fs::is_symlink(log));
    }
}

// Names from a disk reach the terminal without their control characters: an escape sequence or a
// line break would otherwise act on the terminal or forge lines of the table.
TEST(Text, EscapeControlsShowsControlCharactersAsHex) {
    EXPECT_EQ(kestrel::EscapeControls("a\x1B[2Jb\nc\x7F\xC3\xA9"), "a\\x1B[2Jb\\x0Ac\\x7F\xC3\xA9");
    EXPECT_EQ(kestrel::EscapeControls(std::string("x\0y", 3)), "x\\x00y");
}
