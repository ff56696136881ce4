/*
 * Copies one existing file, folder or link into an output folder, working with directory
 * descriptors and entry names. CopyEntryOut looks at the item, opens the source, creates an output
 * under a free name and hands both descriptors to a Copier. For a folder the Copier recurses:
 * CopyFolder calls CopyChild for its entries, and CopyChild calls CopyFolder for a subfolder. One
 * tally and one buffer serve the whole run, and a failed entry is logged and counted while its
 * siblings are still copied.
 */
#include "recovery/entry_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "recovery/output_path.h"

namespace kestrel {
namespace {

constexpr size_t kCopyBufferSize = 1 << 20;

void LogCopyFailure(const std::string& what, const std::string& name, int e) {
    LogError(what + ", fileName=" + PrintableName(name) + " _err=" + std::to_string(e) + "(" + std::strerror(e) + ")");
}

int WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes 0 bytes sets no errno and would repeat this loop for ever, so it is
        // reported as a full disk.
        if (w == 0) return ENOSPC;
        p += w;
        n -= size_t(w);
    }
    return 0;
}

int OpenRegularForReading(int dir, const std::string& name) {
    // O_NONBLOCK: an entry swapped for a pipe after it was looked at must not hang the copy.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after close, which may change errno, because the callers log it; a failing fstat is
        // reported as EINVAL too.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// A method that returns false has already logged the failure and added it to the tally, so callers
// just pass the result up and must not count it again.
struct Copier {
    CopyTally* tally;
    const std::atomic<bool>* stop;
    // One block for all recursion levels, which works because CopyBytes keeps nothing in it
    // between calls.
    std::unique_ptr<char[]> buffer{new char[kCopyBufferSize]};

    bool Stopped() const { return stop && stop->load(); }

    bool CopyFile(int src_dir, const std::string& name, int in_fd, int out_fd, const std::string& shown) {
        uint64_t copied = 0;
        int e = CopyBytes(in_fd, out_fd, &copied);
        tally->bytes += copied;
        if (e) {
            LogCopyFailure("copy of a file failed", shown, e);
            tally->failed++;
            return false;
        }
        KeepTimes(src_dir, name, out_fd);
        tally->files++;
        return true;
    }

    // Adds to *copied, which the caller must set to 0 first, and only once a block is written
    // whole. With full 1 MiB reads, an error while writing the third block leaves 2097152, even if
    // part of that block reached the file.
    int CopyBytes(int in, int out, uint64_t* copied) {
        for (;;) {
            ssize_t n = ::read(in, buffer.get(), kCopyBufferSize);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return 0;
            if (int e = WriteAll(out, buffer.get(), size_t(n))) return e;
            *copied += uint64_t(n);
        }
    }

    static void KeepTimes(int src_dir, const std::string& name, int out_fd) {
        struct stat st {};
        if (::fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out_fd, times);
    }

    // One entry of a folder being copied into the fresh folder dst_dir: names are kept as they are
    // (they are host names already, and dst_dir was empty when this copy made it).
    bool CopyChild(int src_dir, int dst_dir, const std::string& name, const std::string& shown, int depth) {
        struct stat st {};
        if (::fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            LogCopyFailure("cannot look at an entry", shown, errno);
            tally->failed++;
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            UniqueFd in(OpenRegularForReading(src_dir, name));
            if (!in.ok()) {
                LogCopyFailure("cannot open a file for reading", shown, errno);
                tally->failed++;
                return false;
            }
            // No numbered alternative is tried here: O_EXCL turns a name that is already there
            // into a counted failure instead of overwriting it.
            UniqueFd out(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!out.ok()) {
                LogCopyFailure("cannot create a file", shown, errno);
                tally->failed++;
                return false;
            }
            return CopyFile(src_dir, name, in.get(), out.get(), shown);
        }
        if (S_ISLNK(st.st_mode))
            return CopyLink(src_dir, name, shown, [&](const std::string& target) {
                return ::symlinkat(target.c_str(), dst_dir, name.c_str()) == 0;
            });
        if (S_ISDIR(st.st_mode)) {
            // CopyEntryOut starts the top folder at depth 1 and each subfolder adds 1. The limit
            // bounds the recursion, in which each level holds two open descriptors and a stack
            // frame. A refused folder counts as one failure, whatever it holds.
            if (depth >= kMaxCopyDepth) {
                LogCopyFailure("folder too deep, not copied", shown, ELOOP);
                tally->failed++;
                return false;
            }
            // The source is opened before the new folder is made, so an unreadable one leaves no
            // empty folder in the output.
            UniqueFd in(::openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!in.ok()) {
                LogCopyFailure("cannot open a folder", shown, errno);
                tally->failed++;
                return false;
            }
            if (::mkdirat(dst_dir, name.c_str(), 0755) != 0) {
                LogCopyFailure("cannot create a folder", shown, errno);
                tally->failed++;
                return false;
            }
            UniqueFd out(::openat(dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!out.ok()) {
                LogCopyFailure("cannot open a created folder", shown, errno);
                tally->failed++;
                return false;
            }
            return CopyFolder(in.get(), out.get(), shown, depth + 1, src_dir, name);
        }
        // Counted as skipped, not failed, so the folder around it can still be reported as copied;
        // CopyEntryOut treats the same kind of item as a failure.
        tally->skipped++;
        WriteLogLine("", "[E]", "not a file, folder or link, skipped, fileName=" + PrintableName(shown));
        return true;
    }

    bool CopyFolder(int src, int dst, const std::string& shown, int depth, int parent, const std::string& name) {
        bool ok = true;
        for (const std::string& child : FolderEntryNames(src)) {
            if (Stopped()) break;
            // CopyChild stands left of && so that it runs even when ok is already false; the other
            // way round, the first failure would skip all later entries.
            ok = CopyChild(src, dst, child, shown + "/" + child, depth) && ok;
        }
        tally->folders++;
        // Creating entries changes a folder's modification time, so the times are set once its
        // contents are in place.
        KeepTimes(parent, name, dst);
        return ok;
    }

    // make creates the link from the text, or returns false with errno set, which is logged here.
    // This lets CopyChild keep the name while CopyEntryOut searches for a free one.
    template <typename MakeLink>
    bool CopyLink(int src_dir, const std::string& name, const std::string& shown, MakeLink make) {
        // Link texts are at most PATH_MAX bytes; one more shows a cut.
        char target[4097];
        ssize_t n = ::readlinkat(src_dir, name.c_str(), target, sizeof target);
        if (n <= 0 || size_t(n) >= sizeof target) {
            LogCopyFailure("cannot read a link", shown, n < 0 ? errno : ENAMETOOLONG);
            tally->failed++;
            return false;
        }
        if (!make(std::string(target, size_t(n)))) {
            LogCopyFailure("cannot create a link", shown, errno);
            tally->failed++;
            return false;
        }
        tally->links++;
        return true;
    }
};

}  // namespace

// The tally and stop flag can be null because CopyBytes touches neither. On failure *copied is set
// as well, to the bytes of the blocks written whole.
int CopyFileBytes(int in, int out, uint64_t* copied) {
    Copier c{nullptr, nullptr};
    uint64_t n = 0;
    int e = c.CopyBytes(in, out, &n);
    if (copied) *copied = n;
    return e;
}

bool CopyEntryOut(int src_dir, const std::string& name, const std::string& output_folder, const std::string& out_name,
                  CopyTally* tally, std::string* created, const std::atomic<bool>* stop) {
    CopyTally local;
    if (!tally) tally = &local;
    Copier c{tally, stop};
    struct stat st {};
    if (::fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        LogCopyFailure("cannot look at the item", out_name, errno);
        tally->failed++;
        return false;
    }
    int err = 0;
    if (S_ISREG(st.st_mode)) {
        UniqueFd in(OpenRegularForReading(src_dir, name));
        if (!in.ok()) {
            LogCopyFailure("cannot open the item for reading", out_name, errno);
            tally->failed++;
            return false;
        }
        // The source is already open, so an unreadable item creates no output. Unlike the entries
        // inside a folder, the item itself may get a numbered name.
        UniqueFd out(CreateOutputFile(output_folder, {}, out_name, created, &err));
        if (!out.ok()) {
            LogCopyFailure("create file failed", output_folder + out_name, err);
            tally->failed++;
            return false;
        }
        return c.CopyFile(src_dir, name, in.get(), out.get(), out_name);
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd in(::openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!in.ok()) {
            LogCopyFailure("cannot open the folder", out_name, errno);
            tally->failed++;
            return false;
        }
        UniqueFd out(CreateOutputFolder(output_folder, {}, out_name, created, &err));
        if (!out.ok()) {
            LogCopyFailure("create folder failed", output_folder + out_name, err);
            tally->failed++;
            return false;
        }
        return c.CopyFolder(in.get(), out.get(), out_name, 1, src_dir, name);
    }
    if (S_ISLNK(st.st_mode))
        return c.CopyLink(src_dir, name, out_name, [&](const std::string& target) {
            if (CreateOutputSymlink(output_folder, {}, out_name, target, created, &err)) return true;
            // CopyLink logs errno, but the creation error arrives in err, and calls made since
            // then may have changed errno.
            errno = err;
            return false;
        });
    // A pipe or device in the trash has no bytes to give back: nothing is restored for it.
    tally->failed++;
    WriteLogLine("", "[E]", "not a file, folder or link, not copied, fileName=" + PrintableName(out_name));
    return false;
}

}  // namespace kestrel
