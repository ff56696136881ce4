/*
 * Appends time-stamped lines to one log file whose path can be changed while the program runs.
 * LogMessage passes on error-level messages only, while a direct call of WriteLogLine is not
 * filtered by level. One mutex covers both the path and the write, so lines from several threads
 * do not mix.
 */
#include "app/log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace kestrel {
namespace {
// Created on first use, so logging also works during the start-up of other static objects.
std::mutex& LogMutex() {
    static std::mutex m;
    return m;
}
std::string& LogPathRef() {
    static std::string path = "/tmp/kestrel-simple.log";
    return path;
}
}  // namespace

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
    // Opened anew for each line, so a changed path takes effect with the next one.
    FILE* f = std::fopen(LogPathRef().c_str(), "ab");
    if (!f) return;  // a log that cannot be opened drops the line; the caller is not told
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

void LogMessage(std::string_view source, std::string_view tag, std::string_view message, int level) {
    if (level == kLogError) WriteLogLine(source, tag, message);
}

}  // namespace kestrel
