#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestrel {

std::string SingleInstance::LockPath(const std::string& name) {
    std::string file;
    for (char c : name) file += (c == '/' || c == '\0') ? '_' : c;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::string(runtime) + "/" + file + ".lock";
    // /tmp is shared by every user: one lock per user, as a per-session guard is.
    return "/tmp/" + file + "-" + std::to_string(geteuid()) + ".lock";
}

InstanceGuard SingleInstance::Acquire(const std::string& name) {
    if (m_fd >= 0) return InstanceGuard::kFirst;
    int fd = open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return InstanceGuard::kNoGuard;
    // A file someone else planted in /tmp must not be able to keep us from starting.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return InstanceGuard::kNoGuard;
    }
    int rc;
    do rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        bool held = errno == EWOULDBLOCK;
        close(fd);
        return held ? InstanceGuard::kAlreadyRunning : InstanceGuard::kNoGuard;
    }
    m_fd = fd;
    return InstanceGuard::kFirst;
}

void SingleInstance::Release() {
    if (m_fd < 0) return;
    close(m_fd);  // closing the only descriptor of the open file description drops the lock
    m_fd = -1;
}

}  // namespace kestrel
