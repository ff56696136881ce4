/*
 * Prepares the process to run and winds it down again. AppStartup picks the folder for settings,
 * log and temp files, lets the caller's options override it, takes the instance guard and then
 * runs LoadInfo, which fills the CDataMan singleton and passes the same facts to the crash
 * reporter. The helpers above it each read one machine fact or path and return a fallback value
 * when the source is absent. The paths must be set before LoadInfo, because it opens the log and
 * loads the settings from them. AppExit undoes this and gives the guard back last.
 */
#include "app/startup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <tuple>
#include <vector>

#include "app/crash_reporter.h"
#include "app/data_man.h"
#include "app/registry.h"
#include "base/format_utils.h"
#include "base/log.h"
#include "recovery/result_file.h"

#ifndef KESTREL_VERSION
#define KESTREL_VERSION "0.0.0"
#endif

namespace kestrel {
namespace {

// Guards g_typeTableLoader, which SetTypeTableLoader writes and LoadInfo reads.
std::mutex g_loaderMutex;
std::function<void(CDataMan&)> g_typeTableLoader;

// First line of a small system file, without the line break.
std::string ReadFirstLine(const std::string& path) {
    // A file that cannot be opened yields an empty string, so callers need no separate error path.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// os-release values follow shell quoting: "…" with backslash escapes, '…' literal, or a bare word.
std::string Unquote(const std::string& v) {
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        // The bound keeps the closing quote from being taken as an escaped character: "a\"b" gives
        // a"b, while in "a\" the backslash has only the closing quote after it and is kept.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

}  // namespace

std::string ProgramVersionText() {
    int part[4] = {0, 0, 0, 0};
    std::sscanf(KESTREL_VERSION, "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]);
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", part[0], part[1], part[2], part[3]);
    return text;
}

std::string ReadOsPrettyName(const std::string& os_release) {
    // /usr/lib/os-release is the fallback the format defines when /etc has none.
    for (const std::string& path : {os_release, std::string("/usr/lib/os-release")}) {
        std::ifstream in(path);
        if (!in) continue;
        std::string line;
        // The line limit bounds the work on an unexpectedly long file.
        for (int n = 0; n < 1000 && std::getline(in, line); ++n) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            // 12 is the length of "PRETTY_NAME=". An empty value does not end the search, so a
            // later line may still supply the name.
            std::string name = Unquote(line.substr(12));
            if (!name.empty()) return name;
        }
        // Only a file that fails to open leads to the fallback path; one that opens without a
        // usable name ends in "Linux".
        break;
    }
    return "Linux";
}

std::string ReadOsVersion() {
    utsname u{};
    return uname(&u) == 0 ? u.release : "";
}

std::string FindMachineAddress(const std::string& net_class_dir) {
    namespace fs = std::filesystem;
    struct Candidate {
        bool is_virtual;
        long index;
        std::string address;
    };
    std::vector<Candidate> found;
    std::error_code ec;
    // With the error code passed in, a missing directory gives an empty range instead of an
    // exception, and the result is "".
    for (const fs::directory_entry& e : fs::directory_iterator(net_class_dir, ec)) {
        std::string dir = e.path().string() + "/";
        // ARPHRD_ETHER with a 6-byte address: Ethernet and Wi-Fi adapters, not loopback or tunnels.
        if (ReadFirstLine(dir + "type") != "1" || ReadFirstLine(dir + "addr_len") != "6") continue;
        std::string mac = ReadFirstLine(dir + "address");
        unsigned b[6];
        char tail = 0;
        // The extra %c catches trailing text: a seventh conversion makes the count differ from 6,
        // so only exactly six hex pairs pass.
        if (std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
            continue;
        if (std::all_of(b, b + 6, [](unsigned x) { return x == 0; })) continue;
        // Six pairs and five dashes make 17 characters, plus the terminator.
        char text[18];
        std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
        long index = std::strtol(ReadFirstLine(dir + "ifindex").c_str(), nullptr, 10);
        // Bridges, containers' veth pairs and tunnels have no device behind them.
        bool is_virtual = !fs::exists(dir + "device", ec);
        found.push_back({is_virtual, index, text});
    }
    if (found.empty()) return "";
    // false sorts before true, so a real adapter with index 4 beats a virtual one with index 1.
    // The address breaks ties, which keeps the choice independent of directory order.
    return std::min_element(found.begin(), found.end(),
                            [](const Candidate& a, const Candidate& b) {
                                return std::tie(a.is_virtual, a.index, a.address) <
                                       std::tie(b.is_virtual, b.index, b.address);
                            })
        ->address;
}

std::string StateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/kestrel";
    const char* home = std::getenv("HOME");
    std::string base = home && home[0] == '/' ? home : "";
    // Without an absolute HOME, the home directory comes from the password database entry of the
    // effective user.
    if (base.empty())
        if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') base = pw->pw_dir;
    return base.empty() ? "" : base + "/.local/state/kestrel";
}

bool WritesBesideItself(const std::string& program_folder) {
    // The names are joined without a separator, so program_folder must end in "/".
    return access((program_folder + kInstallManifestName).c_str(), F_OK) != 0 &&
           access(program_folder.c_str(), W_OK) == 0;
}

std::string WritableFolder() {
    const std::string program = CDataMan::Instance().ProgramFolder();
    if (WritesBesideItself(program)) return program;
    const std::string state = StateFolder();
    // If there is no state folder or it cannot be created, the program folder is still returned,
    // even though it failed the test above.
    if (state.empty() || !CreateDirectories(state)) return program;
    // Applied on each call, so a folder that already existed with wider permissions is also
    // narrowed to its owner.
    chmod(state.c_str(), 0700);
    return state + "/";
}

void SetTypeTableLoader(std::function<void(CDataMan&)> loader) {
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    g_typeTableLoader = std::move(loader);
}

void CDataMan::LoadInfo() {
    // The log file is emptied once per start (never through a link, never someone else's file).
    m_logProblem = StartLogFile(m_logFilePath);

    m_config.SetPath(m_configPath);
    m_config.Load();

    std::function<void(CDataMan&)> loader;
    {
        // The loader is copied under the lock and called after it is released, so a loader that
        // calls SetTypeTableLoader itself does not deadlock.
        std::lock_guard<std::mutex> lock(g_loaderMutex);
        loader = g_typeTableLoader;
    }
    if (loader) loader(*this);

    WriteLogLine("", "[E]", "Load Info");

    m_version = ProgramVersionText();
    m_packageFileName = "Kestrel_" + m_version + ".exe";
    m_osName = ReadOsPrettyName();
    m_osVersion = ReadOsVersion();
    m_packageName = ReadRegistryString(kPackageRegistryKey, kPackageRegistryValue);
    m_macAddress = FindMachineAddress();

    CCrashReporter& reporter = CCrashReporter::Instance();
    // The dump path is built from the temp folder as it stands now, so later changes to that
    // folder do not reach the reporter.
    reporter.SetDumpPath(m_tempFolder + "kstl_dump.dmp");
    reporter.AddAttachment(m_tempFolder + "kstl_dump.dmp");
    reporter.SetPackageFileName(m_packageFileName);
    reporter.SetVersion(m_version);
    // The online services have no error-report endpoint yet: it stays "null".
    reporter.SetValue("soft_type", "16");
    reporter.SetValue("version", m_version);
    reporter.SetValue("packagename", m_packageName);
    reporter.SetValue("system_name", m_osName);
    reporter.SetValue("system_type", m_osVersion);
    reporter.SetValue("mac_id", m_macAddress);
    reporter.AddAttachment(m_logFilePath);
    reporter.BuildCommandLine();
}

StartupResult AppStartup(const StartupOptions& options) {
    CDataMan& dm = CDataMan::Instance();
    // These are defaults only; the options below are applied afterwards and win.
    if (const std::string folder = WritableFolder(); folder != dm.ProgramFolder()) {
        dm.SetConfigPath(folder + "config.json");
        dm.SetLogFilePath(folder + "system.log");
        dm.SetTempFolder(folder + "temp/");
        // Saved scans too, unless the user chose their folder.
        const char* chosen = std::getenv(kResultFolderVariable);
        if (!chosen || !*chosen) SetResultFileFolder(folder + "dgrp/");
    }
    // Code that appends file names directly, as LoadInfo does, relies on the closing "/".
    if (!options.temp_folder.empty())
        dm.SetTempFolder(options.temp_folder.back() == '/' ? options.temp_folder : options.temp_folder + "/");
    if (!options.log_path.empty()) dm.SetLogFilePath(options.log_path);
    CreateDirectories(dm.TempFolder());

    // A guard that cannot be made is no reason not to start.
    if (options.single_instance && dm.Guard().Acquire(kSingleInstanceName) == InstanceGuard::kAlreadyRunning)
        return StartupResult::kAlreadyRunning;

    // This and LoadInfo come after the guard check, so a second copy leaves before it can empty
    // the running copy's log.
    CCrashReporter::Instance().Init(dm.ProgramFolder());
    if (options.crash_handler) CCrashReporter::Instance().InstallHandler();

    dm.LoadInfo();
    return StartupResult::kStarted;
}

void AppExit() {
    CDataMan& dm = CDataMan::Instance();
    dm.Config().Save();
    RemoveFolderTree(dm.TempFolder());
    WriteLogLine("", "[E]", "Exit");
    WriteLogLine("", "[E]", std::string(44, '='));
    EndChildProcessByName("wait.exe");
    EndChildProcessByName("Pavane.exe");
    // Released last, so that a new copy taking the guard cannot start while this one is still
    // saving settings or deleting the temp folder. It does nothing when the guard was never taken.
    dm.Guard().Release();
}

}  // namespace kestrel
