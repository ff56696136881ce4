#pragma once
// Start-up and exit of the program without its window, shared by the GUI and kestrel-cli.
//
// Start-up, in order: the application singleton and its temp folder; the single-instance guard; the
// crash reporter and its fatal-signal handler; then LoadInfo (log file emptied, settings loaded, the
// type table through its loader, "Load Info" logged, machine facts gathered, crash reporter set up).
// The GUI creates its window after AppStartup and calls AppExit when its loop ends.
#include <functional>
#include <string>

namespace kestrel {

class CDataMan;

enum class StartupResult {
    kStarted,
    // Another copy holds the guard: the caller brings that copy's window forward and ends with code 0.
    kAlreadyRunning,
};

struct StartupOptions {
    // The GUI guards against a second copy; kestrel-cli does not, so scripts may run it side by side.
    bool single_instance = true;
    bool crash_handler = true;
    // Empty: the defaults beside the program ("system.log", "temp/").
    std::string log_path;
    std::string temp_folder;
};

StartupResult AppStartup(const StartupOptions& options = {});

// The engine's part of the exit sequence: settings saved, temp folder deleted, "Exit" and a line of
// 44 '=' logged, helper programs this process started ended, the guard released. The process is
// left to the caller to end.
void AppExit();

// Loads the deep-scan type table and registers the file-type checkers; LoadInfo calls it when one
// is registered (the type table lives with the checkers, which register it here).
void SetTypeTableLoader(std::function<void(CDataMan&)> loader);

// Machine facts for the online services and the crash reporter.
std::string ProgramVersionText();  // "%d.%d.%d.%d" of the build's version
// PRETTY_NAME of os-release (unquoted); "Linux" when there is none.
std::string ReadOsPrettyName(const std::string& os_release = "/etc/os-release");
std::string ReadOsVersion();  // the kernel release
// "AA-BB-CC-DD-EE-FF" of the first Ethernet adapter with a 6-byte address (real devices before
// virtual ones, each by interface index); empty when there is none.
std::string FindMachineAddress(const std::string& net_class_dir = "/sys/class/net");

// The user's own folder for what the programs write: $XDG_STATE_HOME/kestrel, or
// ~/.local/state/kestrel without it; "" when there is no home. A relative XDG_STATE_HOME is ignored,
// as the base-directory rules say.
std::string StateFolder();

// The installation writes this list of its files into the program folder (the remover reads it). An
// installed copy's folder is the package manager's or the remover's, not the user's: the settings,
// the log and the temp folder then live in StateFolder() instead (so does a folder the user cannot
// write).
inline constexpr const char* kInstallManifestName = "install-manifest.txt";
bool WritesBesideItself(const std::string& program_folder);
// The folder the running program writes its own files into (settings, log, temp, type icons): the
// program folder, or StateFolder() for an installed copy. Ends in "/".
std::string WritableFolder();

inline constexpr const char* kPackageRegistryKey = "Software\\Kestrel_PC";
inline constexpr const char* kPackageRegistryValue = "PackageName";

}  // namespace kestrel
