#pragma once
// The guard against a second running copy: an exclusive flock on a lock file named after the guard,
// in $XDG_RUNTIME_DIR (per user, per session), else /tmp with the user id in the name so users do not
// lock each other out. The lock lives with the open file description, so it ends with the process
// however the process ends, and a copy holds it only while it runs.
#include <string>

namespace kestrel {

inline constexpr const char* kSingleInstanceName = "KSTL_DATARECOVERY_SINGLE";

enum class InstanceGuard {
    kFirst,           // this copy holds the guard
    kAlreadyRunning,  // another copy holds it
    kNoGuard,         // the lock file could not be made: carry on without a guard
};

class SingleInstance {
public:
    SingleInstance() = default;
    ~SingleInstance() { Release(); }
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    InstanceGuard Acquire(const std::string& name = kSingleInstanceName);
    void Release();
    bool Held() const { return m_fd >= 0; }

    static std::string LockPath(const std::string& name);

private:
    int m_fd = -1;
};

}  // namespace kestrel
