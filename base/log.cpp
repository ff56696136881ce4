#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

namespace kestrel {
namespace {
std::mutex& LogMutex() {
    static std::mutex m;
    return m;
}
std::string& LogPathRef() {
    static std::string path = "/tmp/kestrel-simple.log";
    return path;
}

// Opens the log for appending, or -1 with the reason in `why`. O_NOFOLLOW refuses a link as the
// last name; a FIFO or device (O_NONBLOCK keeps the open from waiting on one) or another user's
// file is refused after the open, so nothing but our own log is written or emptied.
int OpenLogFile(const std::string& path, std::string* why) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        if (why) *why = err == ELOOP ? "it is a symbolic link" : std::generic_category().message(err);
        return -1;
    }
    struct stat st {};
    const char* problem = nullptr;
    if (fstat(fd, &st) != 0)
        problem = "it cannot be examined";
    else if (!S_ISREG(st.st_mode))
        problem = "it is not a regular file";
    else if (st.st_uid != geteuid())
        problem = "it belongs to another user";
    if (!problem) return fd;
    close(fd);
    if (why) *why = problem;
    return -1;
}

// One write per line: with O_APPEND a line is never split by another process's line.
void WriteLine(int fd, const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}
}  // namespace

std::string StartLogFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(LogMutex());
    LogPathRef() = path;
    std::string why;
    int fd = OpenLogFile(path, &why);
    if (fd < 0) return why;
    if (ftruncate(fd, 0) != 0) why = std::generic_category().message(errno);
    close(fd);
    return why;
}

void SetLogPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(LogMutex());
    LogPathRef() = path;
}

std::string GetLogPath() {
    std::lock_guard<std::mutex> lock(LogMutex());
    return LogPathRef();
}

void WriteLogLine(std::string_view /*source*/, std::string_view tag, std::string_view message) {
    if (message.empty()) return;
    std::lock_guard<std::mutex> lock(LogMutex());
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm lt{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &lt);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d]", lt.tm_year + 1900, lt.tm_mon + 1,
                  lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, int(tv.tv_usec / 1000));
    std::string line = stamp;
    line += ' ';
    if (!tag.empty()) {
        line += tag;
        line += ' ';
    }
    line += message;
    line += '\n';
    int fd = OpenLogFile(LogPathRef(), nullptr);
    if (fd < 0) return;  // a log that cannot be opened drops the line; the caller is not told
    WriteLine(fd, line);
    close(fd);
}

void LogMessage(std::string_view source, std::string_view tag, std::string_view message, int level) {
    if (level == kLogError) WriteLogLine(source, tag, message);
}

}  // namespace kestrel
