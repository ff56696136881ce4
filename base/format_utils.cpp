#include "base/format_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/text.h"

extern char** environ;

namespace kestrel {

std::string FormatFileSize(uint64_t bytes) {
    static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB"};
    char buf[64];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%llu B", (unsigned long long)bytes);
        return buf;
    }
    double v = double(bytes);
    size_t unit = 0;
    while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
        v /= 1024.0;
        ++unit;
    }
    std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[unit]);
    return buf;
}

std::string FormatDuration(int64_t s, const std::string& sep) {
    if (s < 0) return "";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%02lld%s%02d%s%02d", (long long)(s / 3600), sep.c_str(), int(s / 60 % 60),
                  sep.c_str(), int(s % 60));
    return buf;
}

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
    char buf[20];
    size_t n = std::strftime(buf, sizeof buf, format, &lt);
    return std::string(buf, n);
}

std::string FormatNow(const char* format) { return FormatTime(time(nullptr), format); }

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date; months outside 1..12 carry into the year as
// mktime would.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y += (m - 1) / 12;
    m = (m - 1) % 12 + 1;
    if (m <= 0) {
        m += 12;
        y -= 1;
    }
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void LoadTimeZoneOnce() {
    static std::once_flag once;
    std::call_once(once, [] { tzset(); });
}
}  // namespace

// Local standard time (daylight saving off) without mktime: mktime re-reads the zone file on every
// call, which costs more than the whole scan of a large table. The standard offset is the zone's
// current one.
// Reads "%d-%d-%d %d:%d:%d" as sscanf does (blanks before a number skipped, a sign allowed, the
// first mismatch ends the reading, missing fields stay 0) without sscanf's cost per record.
static void ScanDateFields(const std::string& text, int v[6]) {
    static const char kSeparators[6] = {'-', '-', ' ', ':', ':', 0};
    const char* p = text.c_str();
    for (int field = 0; field < 6; ++field) {
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        bool negative = false;
        if (*p == '-' || *p == '+') negative = *p++ == '-';
        if (*p < '0' || *p > '9') return;
        int64_t n = 0;
        while (*p >= '0' && *p <= '9') {
            if (n < INT32_MAX) n = n * 10 + (*p - '0');
            ++p;
        }
        v[field] = int(negative ? -std::min<int64_t>(n, INT32_MAX) : std::min<int64_t>(n, INT32_MAX));
        char sep = kSeparators[field];
        if (field == 5) return;
        if (sep == ' ') {
            // A blank in a scanf format matches any run of white space, including none.
            while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        } else if (*p++ != sep) {
            return;
        }
    }
}

int64_t ParseDateTime(const std::string& text) {
    int v[6] = {0, 0, 0, 0, 0, 0};
    ScanDateFields(text, v);
    LoadTimeZoneOnce();
    int64_t days = DaysFromCivil(v[0], v[1], v[2]);
    return days * 86400 + int64_t(v[3]) * 3600 + int64_t(v[4]) * 60 + v[5] + int64_t(timezone);
}

std::string FormatDateTimeText(int year, int month, int day, int hour, int minute, int second) {
    auto in_range = [](int v) { return v >= 0 && v <= 99; };
    if (year < 0 || year > 9999 || !in_range(month) || !in_range(day) || !in_range(hour) || !in_range(minute) ||
        !in_range(second)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
        return buf;
    }
    // The common case by hand: this runs three times for every record of a scan.
    std::string out = std::to_string(year);
    out.reserve(19);
    const int rest[5] = {month, day, hour, minute, second};
    const char seps[5] = {'-', '-', ' ', ':', ':'};
    for (int i = 0; i < 5; ++i) {
        out += seps[i];
        out += char('0' + rest[i] / 10);
        out += char('0' + rest[i] % 10);
    }
    return out;
}

std::string GetProgramFolder() {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), PATH_MAX);
    if (n <= 0) return "./";
    std::string path(buf.data(), size_t(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

bool CreateDirectories(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return std::filesystem::is_directory(folder, ec);
}

namespace {

// Deeper trees are left in place rather than spending a descriptor per level without bound.
constexpr int kMaxRemoveDepth = 128;

// Empties the open folder `dir`. Every step goes through the parent's descriptor and a subfolder is
// opened with O_NOFOLLOW, so a link met anywhere, or swapped in meanwhile, goes as a link and what it
// points at is never touched; another file system mounted below is not entered.
void RemoveEntriesAt(int dir, dev_t device, int depth) {
    int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* d = fdopendir(listing);
    if (!d) {
        close(listing);
        return;
    }
    // Names first, removal after: a folder is not changed while it is being read.
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        if (unlinkat(dir, name.c_str(), 0) == 0) continue;
        if ((errno != EISDIR && errno != EPERM) || depth >= kMaxRemoveDepth) continue;
        int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        struct stat st {};
        if (fstat(sub, &st) == 0 && st.st_dev == device) RemoveEntriesAt(sub, device, depth + 1);
        close(sub);
        unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

void RemoveFolderTree(const std::string& folder) {
    // Callers spell folders with a trailing "/", which makes the kernel follow a link planted under
    // the folder's name: without it, a link (or file) in the folder's place is removed as itself.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path == "/") return;
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return;
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    struct stat st {};
    if (fstat(dir, &st) == 0) RemoveEntriesAt(dir, st.st_dev, 0);
    close(dir);
    rmdir(path.c_str());
}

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
        if (!end || *end || pid <= 0 || pid == getpid()) continue;
        pids.push_back(pid_t(pid));
    }
    closedir(proc);
    std::sort(pids.begin(), pids.end());
    for (pid_t pid : pids) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string c;
        if (!std::getline(comm, c)) continue;
        c = AsciiLower(c);
        if (c == want || c == bare) return kill(pid, SIGTERM) == 0;
    }
    return false;
}

std::string OpenWithShell(const std::string& path) {
    struct stat st {};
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
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return "文件不存在或是未知错误！";
    switch (WEXITSTATUS(status)) {
        case 0: return "";
        case 2: return "该文件不存在！";
        case 3: return "未有打开该程序的默认软件！";
        default: return "文件不存在或是未知错误！";
    }
}

}  // namespace kestrel
