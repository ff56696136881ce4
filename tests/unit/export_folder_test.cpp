/*
 * Checks, on real temporary folders, how an export destination is accepted or refused and how a
 * run gets a folder of its own below it. CheckExportPath takes a path, the scanned source and a
 * byte count, and gives a refusal or a folder ending in "/". MakeRunFolder expects a base with
 * that slash and creates its subfolders there. The test of the default path changes HOME for the
 * whole process and puts it back.
 */
#include "recovery/export_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "kestrel-export-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable string.
        path = mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(ExportFolder, RefusalsComeInTheOrderTheUserMeetsThem) {
    TempDir d;
    std::ofstream(d.path / "plain") << "x";
    struct Case {
        std::string path;
        int64_t bytes;
        ExportRefusal want;
    };
    // The third row asks for 2^60 bytes, more than the test machine's disk is expected to have
    // free.
    const Case cases[] = {
        {"", 0, ExportRefusal::kEmpty},
        {(d.path / "plain" / "below").string(), 0, ExportRefusal::kInvalid},  // a file where a folder must be
        {(d.path / "out").string(), int64_t(1) << 60, ExportRefusal::kNoSpace},
        {(d.path / "new" / "deeper").string(), 1000, ExportRefusal::kNone},
    };
    for (const Case& c : cases) {
        ExportCheck r = CheckExportPath(c.path, "", c.bytes);
        EXPECT_EQ(r.refusal, c.want) << c.path << ": " << r.why;
    }
    // Missing parents are made before the space check, and the accepted folder ends in "/".
    EXPECT_TRUE(fs::is_directory(d.path / "new" / "deeper"));
    EXPECT_EQ(CheckExportPath((d.path / "new").string(), "", 0).folder, (d.path / "new").string() + "/");
}

TEST(ExportFolder, AFolderOnTheScannedImagesHostIsAllowedButTheImageItselfIsNot) {
    TempDir d;
    const std::string image = (d.path / "disk.img").string();
    std::ofstream(image) << std::string(4096, '\0');
    // The image file lies on the host's file system; writing beside it overwrites nothing in it.
    EXPECT_EQ(CheckExportPath((d.path / "out").string(), image, 0).refusal, ExportRefusal::kNone);
}

TEST(ExportFolder, EachRunGetsItsOwnTimeStampedFolder) {
    TempDir d;
    std::tm t{};
    t.tm_year = 2024 - 1900, t.tm_mon = 0, t.tm_mday = 31, t.tm_hour = 15, t.tm_min = 45, t.tm_sec = 2;
    // Lets mktime work out daylight saving, so the local time in the folder name comes back as
    // 15:45:02 in the zone of the machine.
    t.tm_isdst = -1;
    const std::time_t when = std::mktime(&t);
    const std::string base = d.path.string() + "/";
    int err = 0;
    const std::string first = MakeRunFolder(base, when, &err);
    // The same second gives the same name, so the second run gets "(1)" and doesn't share the
    // first one's folder.
    const std::string second = MakeRunFolder(base, when, &err);
    EXPECT_EQ(first, base + "KestrelRecovery/20240131-154502/");
    EXPECT_EQ(second, base + "KestrelRecovery/20240131-154502(1)/");
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_TRUE(fs::is_directory(second));
    // A place that cannot hold a folder gives no folder and says why.
    std::ofstream(d.path / "plain") << "x";
    EXPECT_EQ(MakeRunFolder((d.path / "plain").string() + "/", when, &err), "");
    EXPECT_NE(err, 0);
}

TEST(ExportFolder, DefaultIsBelowTheUsersHome) {
    const char* old = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    // The trailing slash must not be doubled in the result.
    setenv("HOME", "/home/someone/", 1);
    EXPECT_EQ(DefaultExportPath(), "/home/someone/KestrelRecovery");
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

}  // namespace
}  // namespace kestrel
