// The settings file: first start, absent keys, damaged and hostile files, unwritable places; and the
// log-level table of the settings window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/config.h"
#include "base/log.h"

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

// ASCII text as the file holds it: the mark FF FE, then UTF-16LE.
std::string Utf16File(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    // Each byte becomes the low half of a code unit: 'A' turns into 41 00. A byte above 0x7F would
    // stand for a different character than in UTF-8, so callers pass ASCII only. A NUL in the
    // input is kept.
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened gives an empty string, so the caller's comparison is what
    // fails.
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a following Load. Truncating keeps the tail of a longer earlier case from surviving.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Compared byte for byte with the written file, so indentation, the space before each colon and
// the key order all count. Keys stand in byte order: "LogType" precedes "LoginWay" because 'T'
// sorts before 'i'. A changed default has to be changed in kDefaults too.
const char kDefaultsText[] =
    "{\n"
    "   \"DeepTiming\" : false,\n"
    "   \"KeepDir\" : true,\n"
    "   \"LogType\" : 19,\n"
    "   \"LoginWay\" : 0,\n"
    "   \"OutPut\" : \"\",\n"
    "   \"ShowCloseBox\" : true,\n"
    "   \"ShowIndex\" : false,\n"
    "   \"ShowSys\" : false,\n"
    "   \"UserID\" : \"\"\n"
    "}\n";

// Of() and the case tables fill this by position. Several neighbours are booleans, so a swapped
// pair would still compile and compare the wrong settings.
struct Values {
    std::string user, out;
    bool keep, index, deep;
    int32_t log_type;
    bool sys, close_box;
    int32_t login;
};

Values Of(const CConfig& c) {
    return {c.m_userID,  c.m_outPut,  c.m_keepDir,      c.m_showIndex, c.m_deepTiming,
            c.m_logType, c.m_showSys, c.m_showCloseBox, c.m_loginWay};
}

// Compares field by field instead of as a whole, so a failure shows which setting differs and,
// through the label, in which case.
void ExpectValues(const CConfig& c, const Values& v, const std::string& what) {
    Values got = Of(c);
    EXPECT_EQ(got.user, v.user) << what;
    EXPECT_EQ(got.out, v.out) << what;
    EXPECT_EQ(got.keep, v.keep) << what;
    EXPECT_EQ(got.index, v.index) << what;
    EXPECT_EQ(got.deep, v.deep) << what;
    EXPECT_EQ(got.log_type, v.log_type) << what;
    EXPECT_EQ(got.sys, v.sys) << what;
    EXPECT_EQ(got.close_box, v.close_box) << what;
    EXPECT_EQ(got.login, v.login) << what;
}

const Values kDefaults{"", "", true, false, false, 19, false, true, 0};

// Every test gets its own folder, in which neither the settings file nor the log exists until
// something writes it. The log path is set before the test body runs, so messages from Load and
// Save land where LogMessages() looks.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kestrel-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = std::string(tmpl) + "/";
        m_log = m_dir + "system.log";
        m_path = m_dir + "config.json";
        SetLogPath(m_log);
        m_config.SetPath(m_path);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The messages of the log's lines, each checked for the stamp and the tag.
    std::vector<std::string> LogMessages() {
        std::vector<std::string> out;
        // A log that was never created reads as no lines, which is how the tests see that nothing
        // was logged.
        std::ifstream in(m_log);
        std::string line;
        static const std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[E\] (.*))");
        std::smatch m;
        while (std::getline(in, line)) {
            EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
            // After a failed match m is empty, so the raw line is returned and shows up in the
            // caller's comparison too. The captured text is copied because m points into line,
            // which the next getline overwrites.
            out.push_back(m.size() > 1 ? m[1].str() : line);
        }
        return out;
    }
    void ClearLog() { unlink(m_log.c_str()); }

    std::string m_dir, m_log, m_path;
    CConfig m_config;
};

TEST_F(ConfigTest, FirstStartWritesTheDefaults) {
    // False although the defaults are then written: the result tells whether settings were read,
    // not whether a file now exists.
    EXPECT_FALSE(m_config.Load());
    EXPECT_EQ(ReadAll(m_path), Utf16File(kDefaultsText));
    ExpectValues(m_config, kDefaults, "first start");
    EXPECT_TRUE(LogMessages().empty());
    // The written file reads back as it was written.
    CConfig again;
    again.SetPath(m_path);
    EXPECT_TRUE(again.Load());
    ExpectValues(again, kDefaults, "second start");
}

TEST_F(ConfigTest, AbsentKeysReadAsFalseZeroOrEmpty) {
    // An absent key does not keep its default: "{}" turns KeepDir from true to false and LogType
    // from 19 to 0. Numbers and booleans convert into each other, so true gives LogType 1, and the
    // fraction of 7.9 is dropped.
    struct {
        const char* text;
        Values want;
    } cases[] = {
        {"{}", {"", "", false, false, false, 0, false, false, 0}},
        {R"({"DeepTiming":true,"LogType":31,"LoginWay":2,"OutPut":"/home/u/out","ShowCloseBox":true,
             "ShowIndex":true,"ShowSys":true,"UserID":"u42"})",
         {"u42", "/home/u/out", false, true, true, 31, true, true, 2}},
        {R"({"KeepDir":true,"LogType":19, "Unknown":[1,2,{"x":null}]})",
         {"", "", true, false, false, 19, false, false, 0}},
        // jsoncpp's own conversions between numbers and booleans, and explicit nulls.
        {R"({"KeepDir":1,"ShowSys":0,"LogType":true,"LoginWay":7.9,"UserID":null})",
         {"", "", true, false, false, 1, false, false, 7}},
        // Comments are accepted: settings files written by hand carry them.
        {"// hand edited\n{\"ShowIndex\" : true /* yes */}", {"", "", false, true, false, 0, false, false, 0}},
    };
    for (const auto& c : cases) {
        WriteAll(m_path, Utf16File(c.text));
        // A fresh object starts from the defaults, so a value left untouched by Load would show,
        // and no row inherits from the one before.
        CConfig config;
        config.SetPath(m_path);
        EXPECT_TRUE(config.Load()) << c.text;
        ExpectValues(config, c.want, c.text);
    }
    EXPECT_TRUE(LogMessages().empty());
}

TEST_F(ConfigTest, ByteOrderMarkIsSkippedWhateverItHolds) {
    std::string bytes = Utf16File(R"({"ShowSys":true})");
    bytes[0] = 'x';
    bytes[1] = 'y';
    WriteAll(m_path, bytes);
    EXPECT_TRUE(m_config.Load());
    EXPECT_TRUE(m_config.m_showSys);
}

TEST_F(ConfigTest, DamagedOrHostileFilesKeepTheValuesAndLogTheError) {
    // KeepDir is false here while its default is true, so a rejected file whose values were
    // applied all the same would be noticed. The rows with a bad LogType or OutPut also carry it,
    // to show that one bad value keeps the others from being applied.
    const std::string good = Utf16File(R"({"KeepDir":false})");
    std::string nested = Utf16File(std::string(20000, '['));
    // Valid JSON apart from its length. The padding alone is kMaxConfigBytes characters, twice
    // that in bytes once encoded.
    std::string huge = Utf16File("{\"KeepDir\":false" + std::string(kMaxConfigBytes, ' ') + "}");
    // The length is given because the text begins with a NUL, which would otherwise end it at
    // once. The bytes 00 D8 form the unit D800, a high surrogate, and '{' follows where its low
    // half belongs.
    std::string surrogates = "\xFF\xFE" + std::string("\x00\xD8{\x00}\x00", 6);
    struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"only the mark", "\xFF\xFE"},
        {"UTF-8 without a mark", "{\"KeepDir\": false}"},
        {"UTF-8 after a mark", "\xFF\xFE{\"KeepDir\":false}"},
        {"odd byte count", good + "x"},
        {"truncated", good.substr(0, good.size() - 4)},
        {"not an object", Utf16File("[false, 0]")},
        {"a bare value", Utf16File("null")},
        {"text where a boolean belongs", Utf16File(R"({"KeepDir":"no"})")},
        {"number out of range", Utf16File(R"({"KeepDir":false,"LogType":1e20})")},
        {"object where a text belongs", Utf16File(R"({"KeepDir":false,"OutPut":{"a":1}})")},
        {"deeply nested", nested},
        {"too large", huge},
        {"unpaired surrogate", surrogates},
        {"NUL inside", Utf16File(std::string("{\"KeepDir\"\0:false}", 18))},
    };
    for (const auto& c : cases) {
        WriteAll(m_path, c.bytes);
        CConfig config;  // defaults, as after start-up's first step
        config.SetPath(m_path);
        EXPECT_FALSE(config.Load()) << c.what;
        ExpectValues(config, kDefaults, c.what);
        EXPECT_EQ(LogMessages(), std::vector<std::string>{"Read json config error!"}) << c.what;
        // Each row expects exactly one message, so the previous row's must be gone.
        ClearLog();
    }
}

TEST_F(ConfigTest, UnreadableFileKeepsTheValuesAndLogsTheError) {
    // A folder, a pipe that nobody writes to (must not block) and a dangling parent.
    ASSERT_EQ(mkdir(m_path.c_str(), 0755), 0);
    EXPECT_FALSE(m_config.Load());
    // Frees the path, so that the pipe can take the folder's place under the same name.
    rmdir(m_path.c_str());
    ASSERT_EQ(mkfifo(m_path.c_str(), 0644), 0);
    EXPECT_FALSE(m_config.Load());
    ExpectValues(m_config, kDefaults, "unreadable");
    EXPECT_EQ(LogMessages(), (std::vector<std::string>{"Read json config error!", "Read json config error!"}));
}

TEST_F(ConfigTest, UnwritablePlaceLogsSaveFailed) {
    // A parent that is a regular file cannot hold a file, even for root.
    WriteAll(m_dir + "plain", "x");
    m_config.SetPath(m_dir + "plain/config.json");
    EXPECT_FALSE(m_config.Save());
    // A pipe without a reader would block a plain open for writing.
    ASSERT_EQ(mkfifo(m_path.c_str(), 0644), 0);
    m_config.SetPath(m_path);
    EXPECT_FALSE(m_config.Save());
    EXPECT_EQ(LogMessages(), (std::vector<std::string>{"Save config failed!", "Save config failed!"}));
}

TEST_F(ConfigTest, SavedValuesReadBack) {
    // Quotes and backslashes need escaping, and the emoji in the path needs a surrogate pair in
    // UTF-16. Every boolean is the opposite of its default and the numbers reach a negative value
    // and the largest int32_t, so a key lost in saving or loading would show.
    m_config.m_userID = "user \"42\" \\ id";
    m_config.m_outPut = "/media/备份/恢复 文件😀/";
    m_config.m_keepDir = false;
    m_config.m_showIndex = true;
    m_config.m_deepTiming = true;
    m_config.m_logType = -12;
    m_config.m_showSys = true;
    m_config.m_showCloseBox = false;
    m_config.m_loginWay = 2147483647;
    ASSERT_TRUE(m_config.Save());
    std::string bytes = ReadAll(m_path);
    ASSERT_GE(bytes.size(), 2u);
    // Checked on the raw bytes because Load skips the first two whatever they are, so reading back
    // would not reveal a wrong mark.
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    CConfig loaded;
    loaded.SetPath(m_path);
    ASSERT_TRUE(loaded.Load());
    ExpectValues(loaded, Of(m_config), "round trip");
    EXPECT_TRUE(LogMessages().empty());
}

TEST(LogLevelTable, LookupsBothWays) {
    // A value not in the table, such as 0, 3 or -1, gives index 0, the same answer as the value 1.
    // Combined levels have entries of their own: 19 is at index 5.
    struct {
        int32_t value;
        int index;
    } by_value[] = {{1, 0}, {2, 1}, {4, 2}, {8, 3}, {16, 4}, {19, 5}, {12, 6}, {31, 7}, {0, 0}, {3, 0}, {-1, 0}};
    for (const auto& c : by_value) EXPECT_EQ(LogLevelIndexOf(c.value), c.index) << c.value;
    // An index below 0 or past the last entry, 7, gives the value of entry 0, which is 1.
    struct {
        int index;
        int32_t value;
    } by_index[] = {{0, 1}, {3, 8}, {5, 19}, {7, 31}, {-1, 1}, {8, 1}, {1000, 1}};
    for (const auto& c : by_index) EXPECT_EQ(LogLevelValueAt(c.index), c.value) << c.index;
    EXPECT_STREQ(kLogLevelTable[3].name, "Waring");
}

}  // namespace
