#pragma once
// Small shared helpers: sizes, durations, times, folders and processes.
#include <cstdint>
#include <ctime>
#include <string>

namespace kestrel {

std::string FormatFileSize(uint64_t bytes);                                  // "1023 B", "1.50 KB", "1.00 MB"
std::string FormatDuration(int64_t seconds, const std::string& sep);         // "00:08:10"
std::string FormatDurationMs(int64_t milliseconds, const std::string& sep);  // "00:08:10.250"
std::string FormatTime(time_t t, const char* format);  // local time, at most 19 characters; "" for t < 0
std::string FormatNow(const char* format);
// "%d-%d-%d %d:%d:%d" as local time with daylight saving off; missing fields read as 0.
int64_t ParseDateTime(const std::string& text);
// "%d-%02d-%02d %02d:%02d:%02d" of a broken-down time.
std::string FormatDateTimeText(int year, int month, int day, int hour, int minute, int second);

// Folder of the running executable, ending in "/".
std::string GetProgramFolder();
// Creates a folder and any missing parents; true when it exists afterwards.
bool CreateDirectories(const std::string& folder);
// Deletes a folder and everything below it; failures are ignored. Symbolic links are never
// followed: a link inside, or given in the folder's place (with or without a trailing "/"), is
// removed as a link and what it points at is left alone.
void RemoveFolderTree(const std::string& folder);
// Ends the first process whose executable name equals `name` (case-insensitive); true if one was ended.
bool EndProcessByName(const std::string& name);
// Opens a file or folder with the desktop's default program; "" on success, else the user message.
std::string OpenWithShell(const std::string& path);

}  // namespace kestrel
