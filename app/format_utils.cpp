/*
 * Turns sizes, durations and times into display text, reads a date and time back, and wraps system
 * calls for folders, processes and opening a file on the desktop. The functions keep no state
 * between calls. Failures show in the return value, except that RemoveFolderTree reports nothing.
 * OpenWithShell works the other way round from the rest: an empty string is its success and any
 * text is the message to show.
 */
#include "app/format_utils.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/text.h"

extern char** environ;

namespace kestrel {

// Below 1024 the count is printed whole, "1023 B"; above that it is divided by 1024 per unit, so
// 1536 gives "1.50 KB".
std::string FormatFileSize(uint64_t bytes) {
    static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB"};
    char buf[64];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%llu B", (unsigned long long)bytes);
        return buf;
    }
    double v = double(bytes);
    size_t unit = 0;
    // The second test keeps the index inside the table; the largest uint64_t ends at "16.00 EB".
    while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
        v /= 1024.0;
        ++unit;
    }
    std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[unit]);
    return buf;
}

// Hours are not wrapped into days: 90061 seconds with ":" give "25:01:01". A negative duration
// gives an empty string.
std::string FormatDuration(int64_t s, const std::string& sep) {
    if (s < 0) return "";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%02lld%s%02d%s%02d", (long long)(s / 3600), sep.c_str(), int(s / 60 % 60),
                  sep.c_str(), int(s % 60));
    return buf;
}

// 3723045 ms with ":" give "01:02:03.045".
std::string FormatDurationMs(int64_t ms, const std::string& sep) {
    if (ms < 0) return "";
    int64_t s = ms / 1000;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%02lld%s%02d%s%02d.%03d", (long long)(s / 3600), sep.c_str(), int(s / 60 % 60),
                  sep.c_str(), int(s % 60), int(ms % 1000));
    return buf;
}

std::string FormatTime(time_t t, const char* format) {
    if (t < 0 || !format) return "";
    tm lt{};
    if (!localtime_r(&t, &lt)) return "";
    // Room for 19 characters and the terminator, exactly "2024-05-06 07:08:09". strftime returns 0
    // for a longer result, and the caller then gets an empty string.
    char buf[20];
    size_t n = std::strftime(buf, sizeof buf, format, &lt);
    return std::string(buf, n);
}

std::string FormatNow(const char* format) { return FormatTime(time(nullptr), format); }

int64_t ParseDateTime(const std::string& text) {
    int v[6] = {0, 0, 0, 0, 0, 0};
    // Reading stops at the first part that does not fit and the remaining fields stay 0, so a date
    // alone means midnight.
    std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    tm t{};
    t.tm_year = v[0] - 1900;
    t.tm_mon = v[1] - 1;
    t.tm_mday = v[2];
    t.tm_hour = v[3];
    t.tm_min = v[4];
    t.tm_sec = v[5];
    t.tm_isdst = 0;
    return int64_t(mktime(&t));
}

std::string FormatDateTimeText(int year, int month, int day, int hour, int minute, int second) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return buf;
}

std::string GetProgramFolder() {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), PATH_MAX);
    if (n <= 0) return "./";
    // readlink writes no terminating zero, so the length has to come from its result.
    std::string path(buf.data(), size_t(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

bool CreateDirectories(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The folder's existence decides, because create_directories also returns false when the
    // folder was there already.
    return std::filesystem::is_directory(folder, ec);
}

void RemoveFolderTree(const std::string& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// Asks the matching process with the lowest id to end, and stops there. True means that SIGTERM
// was sent, not that the process has gone.
bool EndProcessByName(const std::string& name) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    std::string want = AsciiLower(name);
    // Names such as "wait.exe" match the Linux program "wait".
    std::string bare = EndsWith(want, ".exe") ? want.substr(0, want.size() - 4) : want;
    std::vector<pid_t> pids;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps the purely numeric entries of /proc, which are the processes, and leaves out this
        // program itself.
        if (!end || *end || pid <= 0 || pid == getpid()) continue;
        pids.push_back(pid_t(pid));
    }
    closedir(proc);
    std::sort(pids.begin(), pids.end());
    for (pid_t pid : pids) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string c;
        // A process may have ended since the listing; its name can then no longer be read.
        if (!std::getline(comm, c)) continue;
        c = AsciiLower(c);
        if (c == want || c == bare) return kill(pid, SIGTERM) == 0;
    }
    return false;
}

std::string OpenWithShell(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return "该文件不存在！";
        if (errno == EACCES) return "权限不足以打开该文件！";
        return "该路径不存在！";
    }
    if (access(path.c_str(), R_OK) != 0) return "权限不足以打开该文件！";
    pid_t pid = 0;
    // The path is one argument of its own: never parsed by a shell.
    const char* argv[] = {"xdg-open", path.c_str(), nullptr};
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return "未有打开该程序的默认软件！";
    int status = 0;
    // Blocks until xdg-open has exited, which also reaps the child; its exit code then selects the
    // message.
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return "文件不存在或是未知错误！";
    switch (WEXITSTATUS(status)) {
        case 0: return "";
        case 2: return "该文件不存在！";
        case 3: return "未有打开该程序的默认软件！";
        default: return "文件不存在或是未知错误！";
    }
}

}  // namespace kestrel
