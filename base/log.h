#pragma once
// The one log writer: "[YYYY-MM-DD hh:mm:ss.mmm] [E] message" lines, one mutex per line, the file
// opened and closed per line so no handle is shared between threads.
#include <string>
#include <string_view>

namespace kestrel {

enum LogLevel : int { kLogDebug = 1, kLogInfo = 4, kLogWarning = 8, kLogError = 16 };

// Until start-up sets it, lines go to a file in the temporary folder.
void SetLogPath(const std::string& path);
std::string GetLogPath();

// Points the writer at `path` and empties the file for a new run. The log is only ever written
// as a regular file of this user reached without a symbolic link, so a name planted in a shared
// folder can neither redirect the lines nor empty someone else's file. Returns "" when the log is
// usable, else why not (its lines are then dropped).
std::string StartLogFile(const std::string& path);

// Appends one line unconditionally; the source is not written; empty messages write nothing.
void WriteLogLine(std::string_view source, std::string_view tag, std::string_view message);
// Writes only error-level lines (level 16); every other level is dropped.
void LogMessage(std::string_view source, std::string_view tag, std::string_view message, int level);

// Shorthand for the usual error line.
inline void LogError(std::string_view message) { WriteLogLine("", "[E]", message); }

}  // namespace kestrel
