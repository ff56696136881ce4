#pragma once
// Walking a folder that still exists (a trash folder, a backup folder) without following links: its
// names, the size of what it holds, and names made safe for a log line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"

namespace kestrel {

// How deep a folder walk (and a folder copy) descends; entries below are logged and counted as failed.
constexpr int kMaxCopyDepth = 100;
// How many entries a folder-size walk looks at before it stops adding.
constexpr uint64_t kMaxCountedEntries = 1000000;

// An open descriptor, closed when it goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Total size of the regular files below the open folder (links not followed), walking at most
// kMaxCopyDepth levels and kMaxCountedEntries entries.
uint64_t FolderContentBytes(int dir_fd);

// The names in an open folder except "." and "..", sorted; the descriptor stays open and owned by the
// caller. At most `limit` names.
std::vector<std::string> FolderEntryNames(int dir_fd, size_t limit = kMaxCountedEntries);

}  // namespace kestrel
