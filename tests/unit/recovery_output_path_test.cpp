/*
 * These tests pin down how names and folders read from a disk become output paths on the host that
 * cannot leave the chosen folder. The first half checks pure string functions: cleaning one
 * component, joining a whole path, testing containment and numbering a name. The OutputFolder
 * tests then work on a real temporary folder, with symbolic links placed where a file or a folder
 * is to be created. The last test bounds how many folders one path can yield.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "recovery/output_path.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Checks lead bytes and continuation bytes, which is enough to notice a character cut in half.
// Overlong forms and surrogates are not told apart here.
bool IsValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        uint8_t c = uint8_t(s[i]);
        // The length comes from the top bits: C3 >> 5 is 6, so 2 bytes; E4 >> 4 is 14, so 3; F0 >>
        // 3 is 30, so 4. A stray continuation byte such as 80 matches none and gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Refusing 0 also keeps the loop from standing still; the second test catches a sequence
        // that runs past the end.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST(SanitizePathComponent, Table) {
    struct Case {
        std::string in, out;
    };
    // Replacement goes byte by byte: C0 AF becomes two underscores and ED A0 80 three. Names that
    // mean a folder ("", ".", "..") become "_", while "..." is an ordinary name and stays. The
    // literal with \x01 is split because a following b would be read as part of the hex escape.
    const Case cases[] = {
        {"report.docx", "report.docx"},
        {"", "_"},
        {".", "_"},
        {"..", "_"},
        {"a/b", "a_b"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {std::string("a\x01"
                     "b\x7f",
                     4),
         "a_b_"},
        {std::string("x\0y", 3), "x_y"},
        {"\xff\xfe.txt", "__.txt"},
        {"\xc0\xaf", "__"},       // overlong "/"
        {"\xed\xa0\x80", "___"},  // UTF-16 surrogate
        {"\xe4\xb8\xad\xe6\x96\x87.doc", "\xe4\xb8\xad\xe6\x96\x87.doc"},
        {"...", "..."},
    };
    for (const Case& c : cases) EXPECT_EQ(SanitizePathComponent(c.in), c.out) << c.in;
}

TEST(SanitizePathComponent, LongNamesAreCutOnCharactersKeepingTheExtension) {
    std::string ascii = std::string(300, 'a') + ".txt";
    std::string cut = SanitizePathComponent(ascii);
    // The extension is kept, so 251 letters and the 4 bytes of ".txt" make up the 255.
    EXPECT_EQ(cut.size(), kMaxComponentBytes);
    EXPECT_EQ(cut.substr(cut.size() - 4), ".txt");

    std::string wide;
    for (int i = 0; i < 150; ++i) wide += "\xc3\xa9";  // 300 bytes of two-byte characters
    wide += ".pdf";
    cut = SanitizePathComponent(wide);
    // Not an exact size: 255 - 4 leaves 251 bytes, and two-byte characters can fill only 250 of
    // them.
    EXPECT_LE(cut.size(), kMaxComponentBytes);
    EXPECT_TRUE(IsValidUtf8(cut));
    EXPECT_EQ(cut.substr(cut.size() - 4), ".pdf");

    std::string no_ext(400, 'z');
    EXPECT_EQ(SanitizePathComponent(no_ext), std::string(255, 'z'));
}

TEST(BuildHostOutputPath, KeepDirAndHostileInputsStayInsideTheFolder) {
    struct Case {
        const char* file_path;
        std::string name;
        bool keep;
        const char* expect;
    };
    // The backslash is the separator here, so "a/../../b" is one component and its slashes become
    // underscores. Folders named "." or ".." are dropped, not resolved: "a\.\..\b" gives a/b and
    // not b. The file name is never dropped; ".." there becomes "_".
    const Case cases[] = {
        {"C:\\Users\\a\\Docs\\", "x.txt", true, "/out/Users/a/Docs/x.txt"},
        {"C:\\Users\\a\\Docs\\", "x.txt", false, "/out/x.txt"},
        {"C:\\", "x.txt", true, "/out/x.txt"},
        {"C:\\..\\..\\", "x.txt", true, "/out/x.txt"},
        {"C:\\a\\.\\..\\b\\\\", "..", true, "/out/a/b/_"},
        {"C:\\a/../../b\\", "../../etc/passwd", true, "/out/a_.._.._b/.._.._etc_passwd"},
        {"C:\\d\x01r\\", "n\x01.txt", true, "/out/d_r/n_.txt"},
        {"", "x", true, "/out/x"},
    };
    for (const Case& c : cases) {
        std::string p = BuildHostOutputPath("/out", c.file_path, "C:\\", c.name, c.keep);
        EXPECT_EQ(p, c.expect) << c.file_path << " | " << c.name;
        // The result must also satisfy the containment check, so the two functions are held to the
        // same rule.
        EXPECT_TRUE(IsPathInsideFolder("/out/", p)) << p;
    }
    // Without a volume root the drive prefix still does not become a folder.
    EXPECT_EQ(BuildHostOutputPath("/out/", "D:\\x\\", "", "f", true), "/out/x/f");
    // No output folder is not the root of the host.
    EXPECT_EQ(BuildHostOutputPath("", "C:\\x\\", "C:\\", "f", true), "");
}

TEST(IsPathInsideFolder, Table) {
    EXPECT_TRUE(IsPathInsideFolder("/out/", "/out/a/b"));
    EXPECT_TRUE(IsPathInsideFolder("/out", "/out//a"));
    // The folder itself does not count as inside.
    EXPECT_FALSE(IsPathInsideFolder("/out/", "/out/"));
    // A matching prefix is not enough when ".." follows it.
    EXPECT_FALSE(IsPathInsideFolder("/out/", "/out/../etc/passwd"));
    EXPECT_FALSE(IsPathInsideFolder("/out/", "/outside/a"));
    EXPECT_FALSE(IsPathInsideFolder("/out/", "relative/a"));
}

TEST(NumberedName, Table) {
    EXPECT_EQ(NumberedName("photo.jpg", 1), "photo(1).jpg");
    // An existing number is replaced, not followed by a second one.
    EXPECT_EQ(NumberedName("photo(1).jpg", 2), "photo(2).jpg");
    EXPECT_EQ(NumberedName("README", 3), "README(3)");
    // The number goes before the last dot, so only ".gz" counts as the extension.
    EXPECT_EQ(NumberedName("a.tar.gz", 1), "a.tar(1).gz");
    // The name already fills 255 bytes. Adding "(12)" takes 4 more, so the stem shrinks from 251
    // to 247 letters.
    std::string longest = std::string(251, 'n') + ".txt";
    std::string alt = NumberedName(longest, 12);
    EXPECT_EQ(alt.size(), kMaxComponentBytes);
    EXPECT_EQ(alt.substr(alt.size() - 8), "(12).txt");
}

TEST(IsChkName, Table) {
    // Letter case does not matter, and starting with "file" alone does not qualify.
    EXPECT_TRUE(IsChkName("/out/FILE0001.CHK"));
    EXPECT_TRUE(IsChkName("/out/file0001.chk"));
    EXPECT_FALSE(IsChkName(""));
    EXPECT_FALSE(IsChkName("/out/file.txt"));
}

class OutputFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kestrel-outpath-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // Only the name is set; each test creates this folder itself.
        out = root + "/out/";
    }
    // remove_all deletes a symbolic link itself and does not follow it.
    void TearDown() override { fs::remove_all(root); }
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // A missing file reads as an empty string.
    static std::string Read(const std::string& path) {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string root, out;
};

TEST_F(OutputFolder, MakeUniquePathKeepsAFreeNameAndNumbersATakenOne) {
    // Creates the missing parents as well, here including the output folder.
    CreateFolderTree(out + "a/b");
    ASSERT_TRUE(fs::is_directory(out + "a/b"));
    std::string free_path = out + "a/new.txt";
    MakeUniquePath(free_path);
    EXPECT_EQ(free_path, out + "a/new.txt");

    Write(out + "a/x.txt", "0");
    Write(out + "a/x(1).txt", "1");
    std::string taken = out + "a/x.txt";
    MakeUniquePath(taken);
    // x.txt and x(1).txt both exist, so counting goes on to 2.
    EXPECT_EQ(taken, out + "a/x(2).txt");

    // A dangling link is a taken name too.
    ASSERT_EQ(symlink("/nonexistent", (out + "a/link").c_str()), 0);
    std::string link = out + "a/link";
    // A check that follows the link would find no target and call the name free.
    MakeUniquePath(link);
    EXPECT_EQ(link, out + "a/link(1)");
}

TEST_F(OutputFolder, CreateOutputFileNeverReplacesNorFollowsLinks) {
    std::string elsewhere = root + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(out);
    Write(elsewhere + "/victim", "keep");
    // One link stands where the file should go, the other where a folder should.
    ASSERT_EQ(symlink((elsewhere + "/victim").c_str(), (out + "f.txt").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (out + "Users").c_str()), 0);

    std::string created;
    int err = 0;
    // The link counts as a taken name, so the file is created under the next number and the link's
    // target keeps its text.
    int fd = CreateOutputFile(out, {}, "f.txt", &created, &err);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(created, out + "f(1).txt");
    EXPECT_EQ(Read(elsewhere + "/victim"), "keep");

    fd = CreateOutputFile(out, {"Users", "a"}, "g.txt", &created, &err);
    EXPECT_EQ(fd, -1);
    // Which of the two errors comes back for a link in place of a folder is left open.
    EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << err;
    // Nothing may have been created behind the link before the call gave up.
    EXPECT_FALSE(fs::exists(elsewhere + "/a"));

    // A component that could lead elsewhere is refused with EINVAL, not cleaned as in
    // BuildHostOutputPath, so callers must pass cleaned names.
    fd = CreateOutputFile(out, {".."}, "g.txt", &created, &err);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, EINVAL);
    fd = CreateOutputFile(out, {}, "a/b", &created, &err);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, EINVAL);
}

}  // namespace
}  // namespace kestrel

// A path of 100,000 folders (a crafted result file) makes no more folders than a scan would follow.
TEST(VolumeSubfolders, DepthIsCapped) {
    std::string path = "D:\\";
    for (int i = 0; i < 100000; ++i) path += "d\\";
    // The 100,000 folders are cut to 512, without an error.
    const auto folders = kestrel::VolumeSubfolders(path, "D:\\");
    EXPECT_EQ(folders.size(), 512u);
    // The volume root is taken off, and the closing backslash adds no empty folder at the end.
    EXPECT_EQ(kestrel::VolumeSubfolders("D:\\a\\b\\", "D:\\"), (std::vector<std::string>{"a", "b"}));
}
