/*
 * Lists and sums folders through open descriptors, so each name is looked up relative to a folder
 * already opened. FolderContentBytes gives SumFolder one entry budget that the whole recursion
 * draws down, and SumFolder takes the names of each level from FolderEntryNames. What cannot be
 * opened or examined adds nothing, so the total can fall short.
 */
#include "scan/recycle/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kestrel {
namespace {

uint64_t SumFolder(int dir, int depth, uint64_t* budget) {
    uint64_t total = 0;
    for (const std::string& name : FolderEntryNames(dir)) {
        if (*budget == 0) break;
        // Charged before the stat, so entries that fail it or add no size use up budget too.
        --*budget;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            total += uint64_t(st.st_size);
        } else if (S_ISDIR(st.st_mode) && depth < kMaxCopyDepth) {
            UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.ok()) total += SumFolder(sub.get(), depth + 1, budget);
        }
    }
    return total;
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (m_fd >= 0) ::close(m_fd);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

std::vector<std::string> FolderEntryNames(int dir_fd, size_t limit) {
    std::vector<std::string> names;
    // The duplicate shares its read position with dir_fd, hence the rewind below; closedir closes
    // the duplicate and leaves the caller's descriptor open.
    int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return names;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return names;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (names.size() >= limit) break;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t FolderContentBytes(int dir_fd) {
    uint64_t budget = kMaxCountedEntries;
    return SumFolder(dir_fd, 0, &budget);
}

}  // namespace kestrel
