// The installation and the remover: cmake --install into a fresh prefix gives every file with valid
// desktop metadata and the registry values; the remover, driven through its pages, leaves the prefix as
// it was before and touches nothing outside it, also through links planted in the program folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStackedWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/registry.h"
#include "app/startup.h"
#include "gui_helpers.h"
#include "remover/remover_wnd.h"

namespace kestrel::remover {
namespace {

namespace fs = std::filesystem;
using ui::test::ClickInModal;
using ui::test::WaitUntil;

// Relative to the prefix; the tests join it to m_prefix.
constexpr const char* kProgramDir = "libexec/kestrel";

// Every file of an installation, relative to the prefix.
const char* const kInstalledFiles[] = {"libexec/kestrel/Kestrel",
                                       "libexec/kestrel/kestrel-cli",
                                       "libexec/kestrel/wait",
                                       "libexec/kestrel/player",
                                       "libexec/kestrel/remover",
                                       "libexec/kestrel/data.zt",
                                       "libexec/kestrel/Data/Type.txt",
                                       "libexec/kestrel/help/card.html",
                                       "libexec/kestrel/help/damaged.html",
                                       "libexec/kestrel/help/deep.html",
                                       "libexec/kestrel/help/delete.html",
                                       "libexec/kestrel/help/format.html",
                                       "libexec/kestrel/help/harddisk.html",
                                       "libexec/kestrel/help/recycle.html",
                                       "libexec/kestrel/help/usb.html",
                                       "libexec/kestrel/install-manifest.txt",
                                       "bin/kestrel",
                                       "bin/kestrel-cli",
                                       "bin/kestrel-remover",
                                       "bin/kestrel-root",
                                       "share/applications/org.kestrel.Kestrel.desktop",
                                       "share/metainfo/org.kestrel.Kestrel.metainfo.xml",
                                       "share/icons/hicolor/scalable/apps/org.kestrel.Kestrel.svg",
                                       "share/icons/hicolor/16x16/apps/org.kestrel.Kestrel.png",
                                       "share/icons/hicolor/24x24/apps/org.kestrel.Kestrel.png",
                                       "share/icons/hicolor/32x32/apps/org.kestrel.Kestrel.png",
                                       "share/icons/hicolor/48x48/apps/org.kestrel.Kestrel.png",
                                       "share/icons/hicolor/64x64/apps/org.kestrel.Kestrel.png",
                                       "share/icons/hicolor/128x128/apps/org.kestrel.Kestrel.png",
                                       "share/icons/hicolor/256x256/apps/org.kestrel.Kestrel.png",
                                       "share/man/man1/kestrel-cli.1.gz",
                                       "share/man/man1/kestrel.1.gz",
                                       "share/man/man1/kestrel-root.1.gz",
                                       "share/man/man1/kestrel-remover.1.gz",
                                       "share/polkit-1/actions/org.kestrel.Kestrel.policy",
                                       "share/doc/kestrel/LICENSE",
                                       "share/doc/kestrel/copyright",
                                       "share/doc/kestrel/changelog.gz",
                                       "share/doc/kestrel/third-party.json"};

// A tree as text: each entry's relative path, its kind and a link's target or a file's bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    // A sorted map, so two snapshots compare equal whatever order the file system lists its
    // entries in. A missing root gives the same empty map as an empty folder.
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    // The iterator does not enter linked folders by default, so a snapshot stays within its root
    // even when links lead out of it.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = fs::relative(it->path(), root);
        // The link test has to come first, because is_directory() and the reading below would
        // follow the link and record its target.
        if (it->is_symlink()) {
            out[rel.string()] = "link " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel.string()] = "dir";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            // The prefixes keep the kinds apart: an empty file is "file ", which differs from the
            // "dir" of a folder of the same name.
            out[rel.string()] = "file " + bytes.str();
        }
    }
    return out;
}

// Returns standard output and error together, for use in failure messages. The arguments go to the
// program directly, without a shell, so paths need no quoting. code must not be null; it becomes
// -1 when the program does not start, crashes or runs longer than 120 seconds.
std::string RunProgram(const QString& program, const QStringList& args, int* code) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    bool done = p.waitForFinished(120000);
    *code = done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return p.readAll().toStdString();
}

// Makes the missing parent folders and replaces a file that is already there.
void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Gives each test a temporary tree with a prefix to install into and an outside folder that must
// stay as it is. The registry store and the runtime folder are moved into that tree through
// environment variables, which child processes inherit, so cmake and the installed programs use
// them too. The variables belong to the whole process, hence the careful undoing in TearDown.
class RemoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/kestrel-remover-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Resolved, because paths from the manifest and the registry are later compared as text; a
        // linked /tmp would otherwise give two spellings of one folder.
        m_dir = fs::canonical(tmpl);
        m_prefix = m_dir / "prefix";
        m_outside = m_dir / "outside";
        fs::create_directories(m_prefix);
        WriteFile(m_outside / "precious.txt", "not the remover's");
        // Has the same relative name as a file of the installation, so that a link put in place of
        // the program's Data folder leads a removal by path straight to it.
        WriteFile(m_outside / "Data/Type.txt", "someone else's type table");
        WriteFile(m_outside / "deep/er/notes.txt", "kept");
        // Must come before anything that reads or writes the registry, which includes Install().
        setenv(kRegistryPathVariable, (m_dir / "registry.ini").c_str(), 1);
        // The guards' lock files of this test alone: a Kestrel running on the machine is not its business.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // An unset variable is saved as an empty string, which TearDown turns back into an unset
        // one.
        m_savedRuntime = runtime ? runtime : "";
        fs::create_directories(m_dir / "run");
        setenv("XDG_RUNTIME_DIR", (m_dir / "run").c_str(), 1);
        // A value of someone else in the store must survive the removal.
        ASSERT_TRUE(WriteRegistryString("Software\\Other", "Keep", "yes"));
    }
    void TearDown() override {
        unsetenv(kRegistryPathVariable);
        if (m_savedRuntime.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", m_savedRuntime.c_str(), 1);
        // Taking an error code keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    void Install() {
        int code = 0;
        std::string out =
            RunProgram("cmake", {"--install", KESTREL_BINARY_DIR, "--prefix", QString::fromStdString(m_prefix)}, &code);
        // Ends only Install() when it fails; the calling test goes on unless it checks
        // HasFatalFailure().
        ASSERT_EQ(code, 0) << out;
    }
    fs::path m_dir, m_prefix, m_outside;
    std::string m_savedRuntime;
};

TEST_F(RemoverTest, InstallationIsCompleteAndValid) {
    Install();
    // symlink_status looks at the entry itself, so the commands in bin count as present by their
    // own link.
    for (const char* rel : kInstalledFiles) EXPECT_TRUE(fs::exists(fs::symlink_status(m_prefix / rel))) << rel;
    // Commands are relative links into the program folder, which runs from there and finds its data.
    EXPECT_EQ(fs::read_symlink(m_prefix / "bin/kestrel-cli"), "../libexec/kestrel/kestrel-cli");
    int code = 0;
    // Run through the link in bin, so this also shows that the program finds its way from there.
    std::string out = RunProgram(QString::fromStdString(m_prefix / "bin/kestrel-cli"), {"--help"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(fs::is_symlink(m_prefix / "bin/kestrel"));
    // The polkit action and the launcher name the installed window program.
    const std::string program = (m_prefix / kProgramDir / "Kestrel").string();
    std::ifstream policy(m_prefix / "share/polkit-1/actions/org.kestrel.Kestrel.policy");
    // The angle brackets make the path the whole text of an element, so a longer path that merely
    // begins with it does not match. The quotes in the launcher check below do the same.
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(policy), {}).find(">" + program + "<"), std::string::npos);
    std::ifstream root(m_prefix / "bin/kestrel-root");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(root), {}).find("pkexec \"" + program + "\""),
              std::string::npos);
    EXPECT_TRUE((fs::status(m_prefix / "bin/kestrel-root").permissions() & fs::perms::owner_exec) != fs::perms::none);

    struct Check {
        const char* tool;
        QStringList args;
    } checks[] = {
        {"desktop-file-validate",
         {QString::fromStdString(m_prefix / "share/applications/org.kestrel.Kestrel.desktop")}},
        {"appstreamcli",
         {"validate", "--no-net",
          QString::fromStdString(m_prefix / "share/metainfo/org.kestrel.Kestrel.metainfo.xml")}},
    };
    for (const Check& c : checks) {
        out = RunProgram(c.tool, c.args, &code);
        EXPECT_EQ(code, 0) << c.tool << ": " << out;
        // The tool reports hints and warnings while still exiting with 0, so the exit code alone
        // would let them pass; its output must be empty too.
        if (std::string(c.tool) == "desktop-file-validate") {
            EXPECT_EQ(out, "") << "the validator's hints and warnings";
        }
    }

    // InstPath is stored with the trailing slash, so the remover's path is this folder with the
    // name simply appended.
    const std::string folder = (m_prefix / kProgramDir).string() + "/";
    EXPECT_EQ(ReadRegistryString(kPackageRegistryKey, "PackageName"), kPackageName);
    EXPECT_EQ(ReadRegistryString(kPackageRegistryKey, "InstPath"), folder);
    EXPECT_EQ(ReadRegistryString(kUninstallKey, "UninstallString"), folder + "remover");
    InstallManifest manifest;
    std::string error;
    ASSERT_TRUE(ReadManifest(folder + kManifestName, &manifest, &error)) << error;
    EXPECT_EQ(manifest.prefix, m_prefix.string());
    // Every folder below the prefix was made by this installation.
    EXPECT_NE(std::find(manifest.dirs.begin(), manifest.dirs.end(), m_prefix.string() + "/share/icons/hicolor"),
              manifest.dirs.end());
}

// Case: what stood in the prefix before the installation, which must be all that remains after it.
struct RemovalCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> before;  // relative path, content
};

TEST_F(RemoverTest, RemoverTakesAwayExactlyTheInstallation) {
    const RemovalCase cases[] = {
        {"fresh prefix", {}},
        {"shared folders",
         {{"bin/other-tool", "#!/bin/sh\n"}, {"share/applications/other.desktop", "[Desktop Entry]\n"}}},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so every case empties the prefix itself before
        // laying out what it needs.
        fs::remove_all(m_prefix);
        fs::create_directories(m_prefix);
        for (auto [rel, text] : c.before) WriteFile(m_prefix / rel, text);
        // Taken before the installation; this is the state the removal has to restore.
        const auto prefix_before = Snapshot(m_prefix);
        Install();
        // Without this the loop would go on to drive the remover over an installation that failed.
        if (HasFatalFailure()) return;

        // What the program wrote beside itself, and links planted to lead the removal outside.
        const fs::path folder = m_prefix / kProgramDir;
        // This file and the one under temp are written after the installation, so the manifest
        // cannot list them, yet they have to go with the program folder.
        WriteFile(folder / "config.json", "{}");
        WriteFile(folder / "temp/preview.bin", "x");
        // For the planted links, the removal may delete the link but must not follow it: following
        // one would empty or delete part of the outside folder.
        fs::create_directory_symlink(m_outside, folder / "planted-folder");
        fs::create_symlink(m_outside / "precious.txt", folder / "planted-file");
        fs::create_directory_symlink(m_outside / "deep", folder / "temp/planted-deep");
        // The real Data folder gives way to a link. The manifest still lists Data/Type.txt in the
        // program folder, a path that now leads to the file outside, so deleting it by its listed
        // path alone would destroy someone else's file.
        fs::remove_all(folder / "Data");
        fs::create_directory_symlink(m_outside / "Data", folder / "Data");
        // Compared after the removal to show that none of the links was followed.
        const auto outside_before = Snapshot(m_outside);

        RemoverSetup setup;
        std::string error;
        // Read before the wizard starts, as the manifest lies in the folder that is about to be
        // removed.
        ASSERT_TRUE(ReadManifest(folder.string() + "/" + kManifestName, &setup.manifest, &error)) << error;
        setup.program_folder = folder.string();
        setup.own_program = (folder / "remover").string();
        int exit_code = -1;
        // The wizard calls this instead of ending the process, so the test can go on. -1 stands
        // for not called yet.
        setup.exit = [&exit_code](int code) { exit_code = code; };
        // The setup is moved into the window and must not be used after this; folder is a separate
        // copy and stays valid.
        CRemoverWnd w(std::move(setup));
        w.show();
        auto* tab = w.FindControl<QStackedWidget>("wizardTab");
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab->currentIndex(), 0);
        ui::test::Shot(&w, "remover-1-feedback.png");

        // No reason given: the prompt, and the wizard stays on the feedback page.
        w.FindControl<QLineEdit>("edit")->setText("12345");
        QString prompt;
        ClickInModal("BtnConfirm", [&prompt](QWidget* m) { prompt = ui::DuiText(m->findChild<QLabel*>("RichEdit")); });
        // The short edit field is filled in while the reason is still empty, so the prompt shows
        // that the reason is what counts.
        w.FindControl<QAbstractButton>("btnUnInstall")->click();
        EXPECT_EQ(prompt, "请输入卸载原因，帮助我们更好的进步!");
        EXPECT_EQ(tab->currentIndex(), 0);
        // Being turned away must not have begun the removal.
        EXPECT_TRUE(fs::exists(folder / "Kestrel"));

        auto* reason = w.FindControl<QPlainTextEdit>("SgtRichEdit");
        reason->setFocus();
        // One key event whose text carries all four characters, so the reason arrives through the
        // keyboard path and not through setPlainText().
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "不再需要");
        QApplication::sendEvent(reason, &key);
        w.FindControl<QAbstractButton>("btnUnInstall")->click();
        // The page has changed by the time the click returns, while the removal goes on in the
        // event loop; this lets the test look at the page in between.
        EXPECT_EQ(tab->currentIndex(), 1);
        ui::test::Shot(&w, "remover-2-removing.png");
        // Closing is barred during the removal and allowed again on the finished page, so the
        // wizard cannot be closed halfway from this button.
        EXPECT_FALSE(w.FindControl<QAbstractButton>("closebtn")->isEnabled());
        int highest_while_removing = 0;
        auto* pos = w.FindControl<QLabel>("un_progress_pos");
        ASSERT_TRUE(WaitUntil([&] {
            if (tab->currentIndex() == 1)
                highest_while_removing = std::max(highest_while_removing, pos->text().toInt());
            return tab->currentIndex() == 2;
        }));
        EXPECT_LE(highest_while_removing, CRemoverWnd::kTimerCeiling);
        EXPECT_EQ(pos->text(), "100%");
        ui::test::Shot(&w, "remover-3-finished.png");
        EXPECT_TRUE(w.FindControl<QAbstractButton>("closebtn")->isEnabled());
        // The type table behind the planted link stays, and the finished page says so.
        const QString detail = w.FindControl<QLabel>("finishDetail")->text();
        EXPECT_TRUE(detail.contains("Data/Type.txt")) << detail.toStdString();
        // Two line breaks make three lines, so a further leftover reported on a line of its own
        // would fail here.
        EXPECT_EQ(detail.count('\n'), 2) << detail.toStdString();
        w.FindControl<QAbstractButton>("btnUninstalled")->click();
        EXPECT_EQ(exit_code, 0);

        // The whole tree is compared, contents included. In the second case bin and
        // share/applications must survive with the other program's files, although the
        // installation also put files there.
        EXPECT_EQ(Snapshot(m_prefix), prefix_before);
        EXPECT_EQ(Snapshot(m_outside), outside_before);
        // A value that has been removed reads as an empty string. The key that held it stays, as
        // checked below.
        for (const char* value : kProductValues) EXPECT_EQ(ReadRegistryString(kPackageRegistryKey, value), "") << value;
        for (const char* value : kUninstallValues) EXPECT_EQ(ReadRegistryString(kUninstallKey, value), "") << value;
        Registry product;
        EXPECT_TRUE(product.Open(kPackageRegistryKey)) << "the key itself stays";
        EXPECT_EQ(ReadRegistryString("Software\\Other", "Keep"), "yes");
    }
}

// StartRefusal returns the text to show, or an empty string when the remover may start.
TEST_F(RemoverTest, RefusesWhileTheProgramOrAnotherRemoverRuns) {
    const std::pair<const char*, QString> cases[] = {
        {kSingleInstanceName, "KestrelRecovery正在运行,请退出后重试!"},
        {kRemoverGuardName, "卸载程序正在运行"},
    };
    for (const auto& [guard_name, message] : cases) {
        // Holds the guard for one round only; it is released at the end of the round, which is why
        // the first object after the loop can take the remover's guard.
        SingleInstance running;
        ASSERT_EQ(running.Acquire(guard_name), InstanceGuard::kFirst);
        SingleInstance mine;
        EXPECT_EQ(StartRefusal(mine), message);
    }
    // Both objects live in one process, so the second refusal shows that the guard belongs to the
    // object holding it and not to the process.
    SingleInstance first, second;
    EXPECT_EQ(StartRefusal(first), "");
    EXPECT_TRUE(first.Held()) << "the remover holds its guard while it runs";
    EXPECT_EQ(StartRefusal(second), "卸载程序正在运行");
}

// Each case is a small manifest of lines with a kind, a tab and a path. A single bad line must
// make ReadManifest refuse the whole file, so that nothing is removed on the strength of the good
// lines.
TEST_F(RemoverTest, ManifestWithAPathOutsideThePrefixIsRefusedWhole) {
    // Only the first is good. /opt/kestrel-other/x begins with the text /opt/k but is not below
    // that folder, so a plain prefix comparison would accept it. The others climb out with "..",
    // contain ".", name the prefix itself as a folder to remove, lack the prefix line, or give a
    // relative path.
    const std::pair<const char*, bool> cases[] = {
        {"prefix\t/opt/k\nfile\t/opt/k/bin/kestrel\ndir\t/opt/k/libexec/kestrel\n", true},
        {"prefix\t/opt/k\nfile\t/opt/kestrel-other/x\n", false},
        {"prefix\t/opt/k\nfile\t/opt/k/../../etc/passwd\n", false},
        {"prefix\t/opt/k\nfile\t/opt/k/./bin\n", false},
        {"prefix\t/opt/k\ndir\t/opt/k\n", false},
        {"file\t/opt/k/bin/kestrel\n", false},
        {"prefix\t/opt/k\nfile\trelative/path\n", false},
    };
    for (const auto& [text, good] : cases) {
        // The manifest text itself labels the case, so a failure shows which one it was.
        SCOPED_TRACE(text);
        WriteFile(m_dir / "manifest.txt", text);
        InstallManifest m;
        std::string error;
        EXPECT_EQ(ReadManifest((m_dir / "manifest.txt").string(), &m, &error), good) << error;
    }
}

}  // namespace
}  // namespace kestrel::remover
