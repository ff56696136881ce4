#pragma once
// What happens when the program dies of a fatal signal: a report (signal, fault address, backtrace,
// memory map) is written to the dump path, the crash-report program "Tattler" beside the program is
// started with the command line built here, and helper programs this process started are ended.
//
// The handler runs in a broken process, so it allocates nothing and takes no lock: everything it
// needs (paths, argument vector, texts) is prepared in an immutable snapshot whenever the reporter
// changes, and it only reads that snapshot and makes system calls.
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel {

inline constexpr const char* kCrashReportProgram = "Tattler";

class CCrashReporter {
public:
    static CCrashReporter& Instance();

    // Start-up state: dump path = program folder + "Dump.dmp", package file name, version and
    // endpoint "null", the attachments holding just the dump path, no values, no command line.
    void Init(const std::string& program_folder);

    void SetDumpPath(const std::string& path);
    void SetPackageFileName(const std::string& name);
    void SetVersion(const std::string& version);
    void SetEndpoint(const std::string& url);
    // Appends a file to send with the report; a path already listed (exact comparison) is not added again.
    void AddAttachment(const std::string& path);
    // A key of the online error report.
    void SetValue(const std::string& key, const std::string& value);

    // "-packageName P -version V -softType 16 -appendFile "a" -appendFile "b" ": stored, and the
    // arguments Tattler is started with (the same pieces, one argument each, no quoting).
    std::string BuildCommandLine();

    std::string CommandLine() const;
    std::vector<std::string> CommandArguments() const;
    std::string DumpPath() const;
    std::vector<std::string> Attachments() const;
    std::map<std::string, std::string> Values() const;

    // Installs the fatal-signal handler (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS) on an
    // alternate stack of the calling thread, so a stack overflow there is reported too. Also makes
    // the first backtrace() call, which loads the unwinder, while allocating is still safe.
    bool InstallHandler();

private:
    CCrashReporter() = default;
    void PublishLocked();  // rebuilds the handler's snapshot; m_mutex held

    mutable std::mutex m_mutex;
    std::string m_programFolder;
    std::string m_commandLine;
    std::vector<std::string> m_arguments;
    std::string m_dumpPath;
    std::string m_packageFileName = "null";
    std::string m_version = "null";
    std::string m_endpoint = "null";
    std::vector<std::string> m_attachments;
    std::map<std::string, std::string> m_values;
};

// Ends (SIGTERM) the first child process of this process whose program name is `name` ("wait.exe"
// matches the program "wait"; case is ignored). Only children: a program of the same name that
// someone else runs is none of ours. Async-signal-safe: system calls only, no allocation.
bool EndChildProcessByName(const char* name);

}  // namespace kestrel
