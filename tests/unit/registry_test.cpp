// The settings store the installer writes: HKLM-style keys and values in one INI file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/registry.h"

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

// Exercises the INI-backed settings store through its path lookup, its free read, write and delete
// functions, and the Registry class. Each test gets its own temporary folder, and the code under
// test learns the store's path from the environment variable named by kRegistryPathVariable, so
// SetUp sets it before any call and TearDown unsets it. Tests seed the file with Store() or let a
// write create it, then check the result by reading back through the same API.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/kestrel-registry-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = std::string(tmpl) + "/";
        // Only the path is chosen here. Neither etc/ nor the file exists yet, so a test that does
        // not call Store() starts without a store.
        m_store = m_dir + "etc/registry.ini";
        setenv(kRegistryPathVariable, m_store.c_str(), 1);
    }
    void TearDown() override {
        unsetenv(kRegistryPathVariable);
        fs::remove_all(m_dir);
    }
    // Replaces the whole store, making its folder first if needed. Binary mode keeps \r\n as
    // written, and the temporary stream is closed at the end of the statement, so the text is on
    // file before the next read.
    void Store(const std::string& text) {
        fs::create_directories(m_dir + "etc");
        std::ofstream(m_store, std::ios::binary | std::ios::trunc) << text;
    }
    std::string m_dir, m_store;
};

TEST_F(RegistryTest, PathComesFromTheEnvironment) {
    EXPECT_EQ(RegistryFilePath(), m_store);
    unsetenv(kRegistryPathVariable);
    // The second answer differs from the first in the same process, so the variable has to be
    // looked up on each call and not cached.
    EXPECT_EQ(RegistryFilePath(), kDefaultRegistryPath);
}

TEST_F(RegistryTest, ReadsValuesByKeyAndName) {
    // The first section ends its lines with \r\n and the later ones with \n, so the reader has to
    // accept both in one file.
    Store(
        "; written by the installer\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Kestrel_PC]\r\n"
        "PackageName = Kestrel_setup_official\r\n"
        "Padded=\"  two blanks  \"\r\n"
        "Empty=\r\n"
        "Equation=a=b\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestrelRecovery]\n"
        "DisplayName=Kestrel 数据恢复\n"
        "# a later section of the same key adds to it, later lines win\n"
        "[hkey_local_machine\\software\\kestrel_pc]\n"
        "Channel=beta\n"
        "Channel=stable\n");
    const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestrelRecovery";
    // Keys are given without the HKEY_LOCAL_MACHINE root. Lookups ignore case and a trailing
    // backslash, surrounding quotes are dropped but the blanks inside them stay, and a line splits
    // at its first '=', so "Equation=a=b" gives "a=b". A missing value and an existing empty one
    // both read as "".
    struct {
        std::string key, name, want;
    } cases[] = {
        {"Software\\Kestrel_PC", "PackageName", "Kestrel_setup_official"},
        {"SOFTWARE\\kestrel_pc\\", "packagename", "Kestrel_setup_official"},
        {"Software\\Kestrel_PC", "Padded", "  two blanks  "},
        {"Software\\Kestrel_PC", "Equation", "a=b"},
        {"Software\\Kestrel_PC", "Empty", ""},
        {"Software\\Kestrel_PC", "Channel", "stable"},
        {uninstall, "DisplayName", "Kestrel 数据恢复"},
        {"Software\\Kestrel_PC", "DisplayName", ""},
        {"Software\\Kestrel_PC", "Missing", ""},
        {"Software\\Other", "PackageName", ""},
        {"", "PackageName", ""},
        {"Software\\Kestrel_PC", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadRegistryString(c.key, c.name), c.want) << c.key << " / " << c.name;

    // A key that cannot be opened leaves reads on the root key, which yields nothing.
    Registry reg;
    EXPECT_FALSE(reg.Open("Software\\Other"));
    EXPECT_EQ(reg.ReadString("PackageName"), "");
    // The same object is used again on purpose: a failed Open must not spoil a later one.
    EXPECT_TRUE(reg.Open("Software\\Kestrel_PC"));
    EXPECT_EQ(reg.ReadString("PackageName"), "Kestrel_setup_official");
}

TEST_F(RegistryTest, MissingOrHostileStoreYieldsNothing) {
    // The first case has a header without its closing bracket, so no key is opened. The binary
    // text contains NUL bytes and needs its explicit length of 9. The large text starts with a
    // well-formed key and value, so only the 2 MiB of ';' after them can explain the empty result.
    struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"values before any key", "PackageName=x\n[HKEY_LOCAL_MACHINE\\Software\\Kestrel_PC\n"},
        {"binary", std::string("\0\xFF[\x01=\n\n\0]", 9)},
        {"too large", "[HKEY_LOCAL_MACHINE\\Software\\Kestrel_PC]\nPackageName=x\n" + std::string(2 << 20, ';')},
    };
    EXPECT_EQ(ReadRegistryString("Software\\Kestrel_PC", "PackageName"), "") << "no store";
    for (const auto& c : cases) {
        Store(c.text);
        EXPECT_EQ(ReadRegistryString("Software\\Kestrel_PC", "PackageName"), "") << c.what;
    }
    // The file has to go first, because a folder cannot be created over it.
    fs::remove(m_store);
    fs::create_directories(m_store);
    EXPECT_EQ(ReadRegistryString("Software\\Kestrel_PC", "PackageName"), "") << "a folder";
}

TEST_F(RegistryTest, WritesKeepOtherKeysAndRefuseWhatTheFileCannotHold) {
    Store("[HKEY_LOCAL_MACHINE\\Software\\Other]\nKeep=me\n");
    EXPECT_TRUE(WriteRegistryString("Software\\Kestrel_PC", "PackageName", "first"));
    // Another spelling of the same key and name must replace "first". The value carries its own
    // quotes, a double blank and a trailing blank, all of which a reader that strips quotes and
    // trims blanks could lose.
    EXPECT_TRUE(WriteRegistryString("software\\KESTREL_PC", "packagename", "\"quoted\" and  spaced "));
    EXPECT_TRUE(WriteRegistryString("Software\\Kestrel_PC", "Chinese", "恢复"));
    EXPECT_EQ(ReadRegistryString("Software\\Kestrel_PC", "PackageName"), "\"quoted\" and  spaced ");
    EXPECT_EQ(ReadRegistryString("Software\\Kestrel_PC", "Chinese"), "恢复");
    EXPECT_EQ(ReadRegistryString("Software\\Other", "Keep"), "me");

    // Each entry would change meaning in the file: '=' moves the split point, a newline starts
    // another line, ']' ends the header early, and a leading blank is trimmed on reading.
    struct {
        std::string key, name, value;
    } refused[] = {
        {"", "Name", "v"},           {"Software\\K", "", "v"},
        {"Software\\K", "a=b", "v"}, {"Software\\K", "N", "two\nlines"},
        {"Software\\K]x", "N", "v"}, {"Software\\K", " N", "v"},
    };
    for (const auto& c : refused) EXPECT_FALSE(WriteRegistryString(c.key, c.name, c.value)) << c.name << c.value;

    // The store is created with its folder when missing.
    fs::remove_all(m_dir + "etc");
    EXPECT_TRUE(WriteRegistryString("Software\\Kestrel_PC", "PackageName", "fresh"));
    EXPECT_EQ(ReadRegistryString("Software\\Kestrel_PC", "PackageName"), "fresh");
}

TEST_F(RegistryTest, DeletingAValueKeepsTheKeyAndEveryOtherValue) {
    // The value is written twice under two spellings of the key: neither copy may come back.
    Store(
        "[HKEY_LOCAL_MACHINE\\Software\\Kestrel_PC]\nPackageName=old\nUserValue=kept\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Other]\nVersion=other\n"
        "[hkey_local_machine\\software\\kestrel_pc\\]\npackagename=new\nVersion=1.0\n");
    // Shows that the later section wins before the delete. Removing only that copy would bring
    // "old" back.
    ASSERT_EQ(ReadRegistryString("Software\\Kestrel_PC", "PackageName"), "new");
    EXPECT_TRUE(DeleteRegistryValue("Software\\Kestrel_PC", "PackageName"));
    EXPECT_TRUE(DeleteRegistryValue("Software\\Kestrel_PC", "Version"));
    EXPECT_EQ(ReadRegistryString("Software\\Kestrel_PC", "PackageName"), "");
    EXPECT_EQ(ReadRegistryString("Software\\Kestrel_PC", "Version"), "");
    EXPECT_EQ(ReadRegistryString("Software\\Kestrel_PC", "UserValue"), "kept");
    // Both keys had a Version, so this catches a delete that matches by name alone.
    EXPECT_EQ(ReadRegistryString("Software\\Other", "Version"), "other");
    Registry emptied;
    EXPECT_TRUE(emptied.Open("Software\\Kestrel_PC")) << "the key itself stays";
    // Deleting what is not there succeeds and writes nothing; a missing store is not created.
    EXPECT_TRUE(DeleteRegistryValue("Software\\Kestrel_PC", "PackageName"));
    fs::remove(m_store);
    EXPECT_TRUE(DeleteRegistryValue("Software\\Kestrel_PC", "PackageName"));
    EXPECT_FALSE(fs::exists(m_store));
}

}  // namespace
