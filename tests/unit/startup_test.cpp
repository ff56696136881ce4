// Start-up and exit without the window, the single-instance guard, the crash reporter, and the
// machine facts start-up gathers. Sequences that install process-wide state (signal handlers, the
// guard, the singletons' paths) run in a forked child so the test process stays as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/crash_reporter.h"
#include "app/data_man.h"
#include "app/registry.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "base/format_utils.h"
#include "base/log.h"
#include "recovery/result_file.h"

using namespace kestrel;
namespace fs = std::filesystem;

// Passed to posix_spawn so that the helper process inherits this environment.
extern char** environ;

namespace {

// A file that can't be opened gives an empty string, not an error, so a missing file shows up as a
// failed comparison in the caller.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The line ends are dropped, and a final newline adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The messages of log lines, after the stamp and the tag.
std::vector<std::string> LogMessages(const std::string& path) {
    static const std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[E\] (.*))");
    std::vector<std::string> out;
    for (const std::string& line : Lines(ReadAll(path))) {
        std::smatch m;
        // A line of another shape fails the test but doesn't end it; the match is then empty, and
        // the whole line is returned so that the caller's comparison shows it.
        EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
        out.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return out;
}

// Runs `body` in a child process; returns the raw wait status. The child never returns into gtest.
int RunInChild(const std::function<int()>& body) {
    // The child gets a copy of the whole process, so settings, handlers and singletons it changes
    // don't reach the parent. Failed expectations in the child wouldn't reach it either, which is
    // why the bodies report through distinct return codes such as 10 and 11.
    pid_t pid = fork();
    // _exit skips the exit handlers, static destructors and buffered output copied from the
    // parent, which would otherwise run or be written a second time.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Used where a test checks something other than crashes; the remaining options keep their
// defaults.
StartupOptions WithoutCrashHandler() {
    StartupOptions o;
    o.crash_handler = false;
    return o;
}

bool WaitForFile(const std::string& path) {
    // 100 rounds of 50 ms give the file about five seconds to appear.
    for (int i = 0; i < 100; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Each test gets a temporary folder of its own, and the environment variables point the
// application into it. Forked children inherit these settings, so they have to be in place before
// RunInChild.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kestrel-startup-XXXXXX";
        // mkdtemp replaces the X's in place, hence a writable array and not a pointer to a
        // literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The trailing slash matters: the tests build paths by appending names directly to m_dir.
        // m_runtime has none.
        m_dir = std::string(tmpl) + "/";
        m_runtime = m_dir + "run";
        fs::create_directories(m_runtime);
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // An unset variable is remembered as an empty string, which TearDown takes as the sign to
        // unset it again.
        m_savedRuntime = runtime ? runtime : "";
        // Each child sees only this test's folders: program folder, lock folder, settings store.
        setenv("KESTREL_PROGRAM_DIR", m_dir.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
        setenv(kRegistryPathVariable, (m_dir + "registry.ini").c_str(), 1);
        // This is the settings store start-up reads; its PackageName has to come back as
        // CDataMan's package name and among the crash reporter's values.
        std::ofstream(m_dir + "registry.ini")
            << "[HKEY_LOCAL_MACHINE\\Software\\Kestrel_PC]\nPackageName=kestrel_official\n";
    }
    void TearDown() override {
        unsetenv("KESTREL_PROGRAM_DIR");
        unsetenv(kRegistryPathVariable);
        if (m_savedRuntime.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", m_savedRuntime.c_str(), 1);
        fs::remove_all(m_dir);
    }
    // In a child: point the application at this test's folder (the singleton may predate the fork).
    void UseTestFolder() { CDataMan::Instance().SetProgramFolder(m_dir); }

    void PlaceTattler() {
        // Records its arguments, one per line, and appears whole.
        std::string path = m_dir + kCrashReportProgram;
        // The script writes to a .tmp file and then renames it, so WaitForFile can't find a
        // half-written list. It takes the target folder from its own path and thus needs no
        // argument of its own.
        std::ofstream(path) << "#!/bin/sh\n"
                               "out=\"$(dirname \"$0\")/tattler\"\n"
                               "printf '%s\\n' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out.args\"\n";
        // Without the execute bits the crash handler could not start the script.
        chmod(path.c_str(), 0755);
    }

    std::string m_dir, m_runtime, m_savedRuntime;
};

TEST_F(StartupTest, StartAndExitLeaveSettingsAndLogAndNoTempFolder) {
    std::ofstream(m_dir + "system.log") << "a line of the last run\n";
    // The child writes what it sees to info.txt, since its memory is gone once it ends; the parent
    // then compares the file with what it expects.
    int status = RunInChild([this] {
        UseTestFolder();
        if (AppStartup() != StartupResult::kStarted) return 10;
        CDataMan& dm = CDataMan::Instance();
        if (!fs::is_directory(m_dir + "temp")) return 11;
        // A file inside temp makes the exit prove that it removes a folder that is not empty.
        std::ofstream(m_dir + "temp/scratch") << "x";
        // Five fixed lines come first, then one key=value line for each reporter value; the parent
        // relies on this order and splits at index 5.
        std::ofstream info(m_dir + "info.txt");
        info << dm.Version() << "\n"
             << dm.PackageFileName() << "\n"
             << dm.PackageName() << "\n"
             << (dm.OsName().empty() ? "no os" : "os") << "\n"
             << CCrashReporter::Instance().CommandLine() << "\n";
        for (const auto& [key, value] : CCrashReporter::Instance().Values()) info << key << "=" << value << "\n";
        info.close();
        dm.Config().m_showSys = true;  // changed while running, saved at exit
        AppExit();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_FALSE(fs::exists(m_dir + "temp"));
    // The comparison is exact, so the line of the last run must be gone: start-up begins a new log
    // instead of appending to the old one.
    EXPECT_EQ(LogMessages(m_dir + "system.log"), (std::vector<std::string>{"Load Info", "Exit", std::string(44, '=')}));
    std::vector<std::string> info = Lines(ReadAll(m_dir + "info.txt"));
    // An assertion, because the lines below index up to info[4].
    ASSERT_GE(info.size(), 5u);
    EXPECT_EQ(info[0], ProgramVersionText());
    EXPECT_EQ(info[1], "Kestrel_" + ProgramVersionText() + ".exe");
    EXPECT_EQ(info[2], "kestrel_official");
    EXPECT_EQ(info[3], "os");
    // Attachments appear in the order they were added: the first dump path, the dump in temp, then
    // the log. The quotes keep a path with spaces together, and the text ends with a space.
    EXPECT_EQ(info[4], "-packageName " + info[1] + " -version " + info[0] + " -softType 16 -appendFile \"" + m_dir +
                           "Dump.dmp\" -appendFile \"" + m_dir + "temp/kstl_dump.dmp\" -appendFile \"" + m_dir +
                           "system.log\" ");
    std::vector<std::string> values(info.begin() + 5, info.end());
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values[1], "packagename=kestrel_official");
    EXPECT_EQ(values[2], "soft_type=16");

    // The first start wrote the defaults; the exit saved the change.
    CConfig config;
    // A fresh CConfig reads the file from disk, so the values checked are those the child saved
    // and not any held in this process.
    config.SetPath(m_dir + "config.json");
    ASSERT_TRUE(config.Load());
    EXPECT_TRUE(config.m_showSys);
    EXPECT_TRUE(config.m_keepDir);
    EXPECT_EQ(config.m_logType, 19);
}

TEST_F(StartupTest, InstalledCopyKeepsSettingsLogAndTempInTheUsersStateFolder) {
    // The install manifest marks an installed copy, whose folder the package manager or the remover owns.
    std::ofstream(m_dir + kInstallManifestName) << "prefix\t/usr\n";
    const std::string state = m_dir + "state/kestrel/";
    int status = RunInChild([this, state] {
        // Set only in the child, so TearDown has nothing to restore for it.
        setenv("XDG_STATE_HOME", (m_dir + "state").c_str(), 1);
        // A result folder inherited from the caller's environment could replace the default that
        // is checked below.
        unsetenv(kResultFolderVariable);
        UseTestFolder();
        if (AppStartup(WithoutCrashHandler()) != StartupResult::kStarted) return 10;
        if (WritableFolder() != state || !fs::is_directory(state + "temp")) return 11;
        if (ResultFileFolder() != state + "dgrp/") return 12;
        AppExit();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const char* name : {"config.json", "system.log", "temp"}) {
        EXPECT_FALSE(fs::exists(m_dir + name)) << name;
        // config.json and system.log must remain in the state folder after exit, while temp must
        // be gone from there too. None of the three may appear beside the program.
        EXPECT_EQ(fs::exists(state + name), std::string(name) != "temp") << name;
    }
    // The folder must have exactly mode 0700: full access for the owner and none for group or
    // others.
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(StartupTest, SecondInstanceIsRefusedWhileTheFirstHoldsTheGuard) {
    EXPECT_EQ(SingleInstance::LockPath(kSingleInstanceName), m_runtime + "/KSTL_DATARECOVERY_SINGLE.lock");
    SingleInstance first;
    ASSERT_EQ(first.Acquire(), InstanceGuard::kFirst);
    // A second open of the lock file, in this process or another, is another copy.
    SingleInstance second;
    EXPECT_EQ(second.Acquire(), InstanceGuard::kAlreadyRunning);
    EXPECT_FALSE(second.Held());
    // The child inherits the environment, so it looks for the lock in the same runtime folder, and
    // start-up must end with kAlreadyRunning while `first` still holds it.
    int status = RunInChild([this] {
        UseTestFolder();
        return AppStartup(WithoutCrashHandler()) == StartupResult::kAlreadyRunning ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second copy started";

    first.Release();
    // The guard is tried from another process once more: after Release a newcomer must be the
    // first again.
    status = RunInChild([] {
        SingleInstance again;
        return again.Acquire() == InstanceGuard::kFirst ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the guard outlived its holder";

    // Without a runtime folder the lock lies in /tmp, one per user.
    unsetenv("XDG_RUNTIME_DIR");
    // The effective user id in the name keeps users who share /tmp from blocking each other.
    // TearDown puts XDG_RUNTIME_DIR back as it was.
    EXPECT_EQ(SingleInstance::LockPath("KSTL_DATARECOVERY_SINGLE"),
              "/tmp/KSTL_DATARECOVERY_SINGLE-" + std::to_string(geteuid()) + ".lock");
}

TEST_F(StartupTest, GuardIsDroppedWhenTheLockCannotBeMade) {
    // The runtime folder is a file: no lock file, and start-up carries on.
    fs::remove_all(m_runtime);
    // With a plain file in the folder's place, any path below it fails to open.
    std::ofstream(m_runtime) << "x";
    SingleInstance guard;
    // kNoGuard differs from kAlreadyRunning: a lock that can't be made must not keep the program
    // from starting.
    EXPECT_EQ(guard.Acquire(), InstanceGuard::kNoGuard);
    int status = RunInChild([this] {
        UseTestFolder();
        return AppStartup(WithoutCrashHandler()) == StartupResult::kStarted ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(StartupTest, CrashLeavesReportLogLinesAndStartsTattler) {
    // The lambdas capture nothing, so they convert to plain function pointers; the child runs them
    // after start-up has installed the handler.
    struct {
        const char* what;
        int signal;
        void (*crash)();
    } cases[] = {
        {"bad address", SIGSEGV,
         [] {
             // Address 16 lies in the first page, which is normally unmapped, and volatile keeps
             // the compiler from dropping the write.
             volatile uintptr_t bad = 16;
             *reinterpret_cast<volatile int*>(bad) = 1;
         }},
        {"abort", SIGABRT, [] { std::abort(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The list of the previous case has to go, or WaitForFile would be satisfied by it at
        // once.
        fs::remove(m_dir + "tattler.args");
        PlaceTattler();
        int status = RunInChild([this, &c] {
            UseTestFolder();
            if (AppStartup() != StartupResult::kStarted) return 10;
            c.crash();
            // Reached only if the crash did not end the process; the parent then sees a normal
            // exit, and WIFSIGNALED fails.
            return 11;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // The handler must not swallow the crash: after writing its report the process still dies
        // from the original signal.
        EXPECT_EQ(WTERMSIG(status), c.signal);

        std::string report = ReadAll(m_dir + "temp/kstl_dump.dmp");
        EXPECT_NE(report.find("Kestrel crash report\n"), std::string::npos);
        EXPECT_NE(report.find("\nsignal: " + std::to_string(c.signal) + " ("), std::string::npos);
        EXPECT_NE(report.find("\nversion: " + ProgramVersionText() + "\n"), std::string::npos);
        size_t trace = report.find("\nbacktrace:\n");
        size_t maps = report.find("\nmemory map:\n");
        ASSERT_NE(trace, std::string::npos);
        ASSERT_NE(maps, std::string::npos);
        // The heading "backtrace:" with its two line breaks takes 12 characters, so a distance
        // above 40 leaves at least 29 for the frames.
        EXPECT_GT(maps - trace, 40u) << "no frames";
        // The search starts at the memory map, so a mention of the test program in the backtrace
        // doesn't count.
        EXPECT_NE(report.find("kestrel_unit_tests", maps), std::string::npos);

        std::vector<std::string> log = LogMessages(m_dir + "system.log");
        // At least one line from start-up has to precede the two lines of the crash handler.
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[log.size() - 2], "enter CallBackCrashHandler");
        EXPECT_EQ(log.back(), "Leave CallBackCrashHandler");

        // Tattler runs as a process of its own and may still be at work when the crashed child has
        // already been collected, hence the wait.
        ASSERT_TRUE(WaitForFile(m_dir + "tattler.args")) << "Tattler was not started";
        // The arguments arrive one by one and without the quotes of the command line text.
        std::vector<std::string> want = {"-packageName", "Kestrel_" + ProgramVersionText() + ".exe",
                                         "-version",     ProgramVersionText(),
                                         "-softType",    "16",
                                         "-appendFile",  m_dir + "Dump.dmp",
                                         "-appendFile",  m_dir + "temp/kstl_dump.dmp",
                                         "-appendFile",  m_dir + "system.log"};
        EXPECT_EQ(Lines(ReadAll(m_dir + "tattler.args")), want);
        // Removes this case's report, so the next case can't pass by reading it.
        fs::remove_all(m_dir + "temp");
    }
}

TEST_F(StartupTest, CrashBeforeLoadInfoWritesTheFirstDumpPath) {
    // AppStartup is not called: the reporter is set up by hand, as it stands before the dump path
    // in temp is added. Init comes first because it gives the reporter its folder and with it
    // Dump.dmp.
    int status = RunInChild([this] {
        UseTestFolder();
        // The handler writes log lines as well; this keeps them inside the test's folder.
        SetLogPath(m_dir + "early.log");
        CCrashReporter::Instance().Init(m_dir);
        CCrashReporter::Instance().InstallHandler();
        raise(SIGSEGV);
        return 11;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_NE(ReadAll(m_dir + "Dump.dmp").find("signal: 11 (SIGSEGV)"), std::string::npos);
}

TEST(CrashReporter, CommandLineListsEachAttachmentOnce) {
    CCrashReporter& r = CCrashReporter::Instance();
    // Init itself adds Dump.dmp as the first attachment, which is why three different additions
    // make four.
    r.Init("/opt/kestrel/");
    r.AddAttachment("/opt/kestrel/temp/kstl_dump.dmp");
    r.AddAttachment("/opt/kestrel/system.log");
    r.AddAttachment("/opt/kestrel/system.log");
    r.AddAttachment("/opt/kestrel/System.log");  // exact comparison: another file
    // Package name and version read "null" because neither has been given to the reporter here.
    EXPECT_EQ(r.BuildCommandLine(),
              "-packageName null -version null -softType 16 -appendFile \"/opt/kestrel/Dump.dmp\" "
              "-appendFile \"/opt/kestrel/temp/kstl_dump.dmp\" -appendFile \"/opt/kestrel/system.log\" "
              "-appendFile \"/opt/kestrel/System.log\" ");
    EXPECT_EQ(r.Attachments().size(), 4u);
    // Three options with a value each make 6, and each of the four attachments adds "-appendFile"
    // and a path: 6 + 8 = 14.
    EXPECT_EQ(r.CommandArguments().size(), 6u + 2 * 4);
    // A second Init starts over: the added attachments and the command line are gone, and only the
    // first dump path is left.
    r.Init("/opt/kestrel/");
    EXPECT_EQ(r.Attachments(), std::vector<std::string>{"/opt/kestrel/Dump.dmp"});
    EXPECT_EQ(r.CommandLine(), "");
}

TEST(CrashReporter, EndsOnlyItsOwnChildOfThatName) {
    char tmpl[] = "/tmp/kestrel-helpers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // A program named "wait", as the progress window is.
    fs::copy_file("/bin/sleep", dir + "/wait");
    std::string prog = dir + "/wait";
    // The 30 seconds also limit how long the waitpid below can block if the helper is not ended.
    const char* argv[] = {prog.c_str(), "30", nullptr};
    pid_t pid = 0;
    // posix_spawn makes the helper a direct child of this process, which is what
    // EndChildProcessByName looks through.
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // exec has replaced the name
    EXPECT_FALSE(EndChildProcessByName("Pavane.exe"));
    // Letter case and the ".exe" ending don't matter: "WAIT.exe" finds the program named "wait".
    EXPECT_TRUE(EndChildProcessByName("WAIT.exe"));
    int status = 0;
    // Ending a child doesn't collect it. This waitpid takes the exit status, and afterwards no
    // child of that name is left, so the next call returns false.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(EndChildProcessByName("wait.exe"));
    fs::remove_all(dir);
}

TEST(MachineFacts, VersionOsNameAndAddress) {
    EXPECT_TRUE(std::regex_match(ProgramVersionText(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));

    char tmpl[] = "/tmp/kestrel-facts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = std::string(tmpl) + "/";
    struct {
        const char* text;
        const char* want;
    } os[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
        {"PRETTY_NAME=Alpine\n", "Alpine"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\o/\"\n", "Say \"hi\" \\o/"},
    };
    for (const auto& c : os) {
        std::ofstream(dir + "os-release", std::ios::trunc) << c.text;
        EXPECT_EQ(ReadOsPrettyName(dir + "os-release"), c.want);
    }

    // Loopback, a bridge with no device, an adapter with an empty address, then two real adapters.
    struct {
        const char* name;
        const char* type;
        const char* address;
        const char* index;
        bool device;
    } adapters[] = {
        {"lo", "772", "00:00:00:00:00:00", "1", false},  {"docker0", "1", "02:42:ac:11:00:01", "2", false},
        {"eth9", "1", "00:00:00:00:00:00", "3", true},   {"wlan0", "1", "a4:5e:60:01:02:03", "5", true},
        {"enp3s0", "1", "3c:7c:3f:aa:bb:0c", "4", true},
    };
    std::string net = dir + "net/";
    // The folder doesn't exist yet; a missing adapter list gives an empty address, not an error.
    EXPECT_EQ(FindMachineAddress(net), "");
    for (const auto& a : adapters) {
        // Each adapter becomes a folder of small text files, in the layout Linux uses under
        // /sys/class/net.
        std::string d = net + a.name + "/";
        fs::create_directories(d);
        std::ofstream(d + "type") << a.type << "\n";
        std::ofstream(d + "addr_len") << "6\n";
        std::ofstream(d + "address") << a.address << "\n";
        std::ofstream(d + "ifindex") << a.index << "\n";
        if (a.device) fs::create_directories(d + "device");
    }
    // lo and docker0 have no device folder, and the address of eth9 is all zeros. Of the remaining
    // two, enp3s0 has the lower ifindex, 4 against 5, although wlan0 was created first. The result
    // is in upper case with dashes for colons.
    EXPECT_EQ(FindMachineAddress(net), "3C-7C-3F-AA-BB-0C");
    fs::remove_all(dir);
}

}  // namespace
