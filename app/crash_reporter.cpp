#include "app/crash_reporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/log.h"

extern char** environ;

namespace kestrel {
namespace {

// Everything the handler reads. Built whole before it is published and never changed afterwards;
// replaced snapshots are kept, since a handler on another thread may still be reading one.
struct CrashSnapshot {
    std::string dump_path;
    std::string log_path;
    std::string tattler_path;
    std::string version;
    std::string package_file_name;
    std::vector<std::string> args;
    std::vector<char*> argv;
    long gmt_offset = 0;  // local time without localtime(), which takes a lock
};

std::atomic<const CrashSnapshot*> g_snapshot{nullptr};
// The thread writing the report (0: none). A second fault on that thread gives up at once; a fault on
// another thread waits, since the first will end the process.
std::atomic<pid_t> g_reportingThread{0};
posix_spawnattr_t g_spawnAttr;
std::atomic<bool> g_spawnAttrReady{false};
// Big enough for backtrace() and the report's buffers after a stack overflow.
alignas(16) char g_altStack[64 * 1024];

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};

std::vector<std::unique_ptr<CrashSnapshot>>& Retired() {
    static auto* retired = new std::vector<std::unique_ptr<CrashSnapshot>>();
    return *retired;
}

// ---- Async-signal-safe helpers: stack buffers, write(2), no allocation. ----

class SafeText {
public:
    SafeText& Add(const char* s) {
        while (s && *s && m_len < sizeof m_buf) m_buf[m_len++] = *s++;
        return *this;
    }
    SafeText& Add(const std::string& s) { return Add(s.c_str()); }
    SafeText& Dec(uint64_t v, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        while (n < width && n < 24) digits[n++] = '0';
        while (n > 0) Char(digits[--n]);
        return *this;
    }
    SafeText& Hex(uint64_t v) {
        Add("0x");
        for (int shift = 60; shift >= 0; shift -= 4) Char("0123456789abcdef"[(v >> shift) & 0xF]);
        return *this;
    }
    SafeText& Char(char c) {
        if (m_len < sizeof m_buf) m_buf[m_len++] = c;
        return *this;
    }
    const char* data() const { return m_buf; }
    size_t size() const { return m_len; }
    // A NUL-terminated copy for system calls (the last byte is sacrificed when full).
    const char* c_str() {
        m_buf[m_len < sizeof m_buf ? m_len : sizeof m_buf - 1] = '\0';
        return m_buf;
    }

private:
    char m_buf[512];
    size_t m_len = 0;
};

void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

void WriteAll(int fd, const SafeText& t) { WriteAll(fd, t.data(), t.size()); }

// "[YYYY-MM-DD hh:mm:ss.mmm]" in local time, as the log writer stamps its lines.
void AddStamp(SafeText& t, long gmt_offset) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t secs = int64_t(ts.tv_sec) + gmt_offset;
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t rem = secs - days * 86400;
    // Civil date from a day count (the proleptic Gregorian calendar).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    t.Char('[').Dec(uint64_t(year), 4).Char('-').Dec(uint64_t(month), 2).Char('-').Dec(uint64_t(day), 2).Char(' ');
    t.Dec(uint64_t(rem / 3600), 2).Char(':').Dec(uint64_t(rem / 60 % 60), 2).Char(':').Dec(uint64_t(rem % 60), 2);
    t.Char('.').Dec(uint64_t(ts.tv_nsec / 1000000), 3).Char(']');
}

void LogRaw(const CrashSnapshot& s, const char* message) {
    // As the log writer does: never through a link, only into a regular file of this user.
    int fd =
        open(s.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return;
    }
    SafeText line;
    AddStamp(line, s.gmt_offset);
    line.Add(" [E] ").Add(message).Char('\n');
    WriteAll(fd, line);  // one write per line: an append never splits it
    close(fd);
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        case SIGSYS: return "SIGSYS";
        default: return "signal";
    }
}

uint64_t FaultingInstruction(void* context) {
    if (!context) return 0;
    [[maybe_unused]] auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    return uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return uint64_t(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

// The report stands in for a minidump: enough to find the fault with the matching binary's symbols.
void WriteReport(const CrashSnapshot& s, int sig, const siginfo_t* info, void* context) {
    int fd = open(s.dump_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    SafeText head;
    head.Add("Kestrel crash report\n");
    head.Add("time: ");
    AddStamp(head, s.gmt_offset);
    head.Add("\nversion: ").Add(s.version).Add("\npackage: ").Add(s.package_file_name);
    head.Add("\npid: ").Dec(uint64_t(getpid())).Add("\nthread: ").Dec(uint64_t(syscall(SYS_gettid)));
    head.Add("\nsignal: ").Dec(uint64_t(sig)).Add(" (").Add(SignalName(sig)).Add(")");
    if (info) {
        head.Add("\ncode: ").Dec(uint64_t(uint32_t(info->si_code)));
        head.Add("\nfault address: ").Hex(uint64_t(uintptr_t(info->si_addr)));
    }
    head.Add("\ninstruction: ").Hex(FaultingInstruction(context)).Add("\n\nbacktrace:\n");
    WriteAll(fd, head);
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    // Addresses mean something only with the load addresses of each library.
    static const char kMaps[] = "\nmemory map:\n";
    WriteAll(fd, kMaps, sizeof kMaps - 1);
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buf[4096];
        for (;;) {
            ssize_t got = read(maps, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            WriteAll(fd, buf, size_t(got));
        }
        close(maps);
    }
    fsync(fd);
    close(fd);
}

void StartTattler(const CrashSnapshot& s) {
    if (s.tattler_path.empty() || access(s.tattler_path.c_str(), X_OK) != 0) return;
    pid_t pid = 0;
    // An argument vector, never a shell: paths are passed as they are.
    posix_spawn(&pid, s.tattler_path.c_str(), nullptr, g_spawnAttrReady.load() ? &g_spawnAttr : nullptr,
                const_cast<char* const*>(s.argv.data()), environ);
}

// Lets the signal's default action end the process once the handler returns.
void EndBySignal(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);  // blocked while the handler runs; delivered, and fatal, when it returns
}

void CallBackCrashHandler(int sig, siginfo_t* info, void* context) {
    pid_t self = pid_t(syscall(SYS_gettid));
    pid_t none = 0;
    if (!g_reportingThread.compare_exchange_strong(none, self)) {
        if (none != self)
            for (;;) pause();  // the reporting thread ends the process
        EndBySignal(sig);      // a crash inside the handler: give up at once
        return;
    }
    if (const CrashSnapshot* s = g_snapshot.load()) {
        LogRaw(*s, "enter CallBackCrashHandler");
        WriteReport(*s, sig, info, context);
        StartTattler(*s);
        EndChildProcessByName("wait.exe");
        EndChildProcessByName("Pavane.exe");
        LogRaw(*s, "Leave CallBackCrashHandler");
    }
    // The reporting thread stays recorded: the process ends now, and no second report may start.
    EndBySignal(sig);
}

char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

bool EndChildProcessByName(const char* name) {
    if (!name) return false;
    // "wait.exe" names the program "wait".
    size_t want_len = strlen(name);
    if (want_len > 4 && AsciiLowerChar(name[want_len - 4]) == '.' && AsciiLowerChar(name[want_len - 3]) == 'e' &&
        AsciiLowerChar(name[want_len - 2]) == 'x' && AsciiLowerChar(name[want_len - 1]) == 'e')
        want_len -= 4;
    if (want_len == 0) return false;
    int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const pid_t me = getpid();
    bool ended = false;
    alignas(8) char entries[4096];
    while (!ended) {
        long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (got <= 0) break;
        for (long off = 0; off < got && !ended;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
            unsigned short reclen;
            memcpy(&reclen, entries + off + 16, sizeof reclen);
            if (reclen == 0) break;
            const char* dname = entries + off + 19;
            off += reclen;
            if (*dname < '1' || *dname > '9') continue;
            SafeText path;
            path.Add("/proc/").Add(dname).Add("/stat");
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            ssize_t n = read(fd, stat, sizeof stat - 1);
            close(fd);
            if (n <= 0) continue;
            stat[n] = '\0';
            // "pid (comm) state ppid ...": the name may itself hold ')' and blanks.
            char* open_paren = strchr(stat, '(');
            char* close_paren = strrchr(stat, ')');
            if (!open_paren || !close_paren || close_paren < open_paren || close_paren + 4 >= stat + n) continue;
            size_t comm_len = size_t(close_paren - open_paren - 1);
            bool same = comm_len == want_len;
            for (size_t i = 0; same && i < comm_len; ++i)
                same = AsciiLowerChar(open_paren[1 + i]) == AsciiLowerChar(name[i]);
            if (!same) continue;
            const char* p = close_paren + 4;  // past ") S "
            int64_t ppid = 0;
            while (*p >= '0' && *p <= '9') ppid = ppid * 10 + (*p++ - '0');
            if (ppid != me) continue;
            int64_t pid = 0;
            for (const char* d = dname; *d >= '0' && *d <= '9'; ++d) pid = pid * 10 + (*d - '0');
            ended = kill(pid_t(pid), SIGTERM) == 0;
            if (!ended) break;  // only the first match is tried
        }
    }
    close(dir);
    return ended;
}

CCrashReporter& CCrashReporter::Instance() {
    // Never destroyed: the handler may run while the process is ending.
    static CCrashReporter* instance = new CCrashReporter();
    return *instance;
}

void CCrashReporter::Init(const std::string& program_folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_programFolder = program_folder;
    m_commandLine.clear();
    m_arguments.clear();
    m_dumpPath = program_folder + "Dump.dmp";
    m_packageFileName = "null";
    m_version = "null";
    m_endpoint = "null";
    m_attachments = {m_dumpPath};
    m_values.clear();
    PublishLocked();
}

void CCrashReporter::SetDumpPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dumpPath = path;
    PublishLocked();
}

void CCrashReporter::SetPackageFileName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packageFileName = name;
    PublishLocked();
}

void CCrashReporter::SetVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = version;
    PublishLocked();
}

void CCrashReporter::SetEndpoint(const std::string& url) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_endpoint = url;
}

void CCrashReporter::AddAttachment(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string& a : m_attachments)
        if (a == path) return;
    m_attachments.push_back(path);
}

void CCrashReporter::SetValue(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[key] = value;
}

std::string CCrashReporter::BuildCommandLine() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commandLine = "-packageName " + m_packageFileName + " -version " + m_version + " -softType " + "16" + " ";
    m_arguments = {"-packageName", m_packageFileName, "-version", m_version, "-softType", "16"};
    for (const std::string& a : m_attachments) {
        m_commandLine += "-appendFile \"" + a + "\" ";
        m_arguments.push_back("-appendFile");
        m_arguments.push_back(a);
    }
    PublishLocked();
    return m_commandLine;
}

std::string CCrashReporter::CommandLine() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commandLine;
}

std::vector<std::string> CCrashReporter::CommandArguments() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arguments;
}

std::string CCrashReporter::DumpPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dumpPath;
}

std::vector<std::string> CCrashReporter::Attachments() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attachments;
}

std::map<std::string, std::string> CCrashReporter::Values() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values;
}

void CCrashReporter::PublishLocked() {
    auto s = std::make_unique<CrashSnapshot>();
    s->dump_path = m_dumpPath;
    s->log_path = GetLogPath();
    s->tattler_path = m_programFolder.empty() ? "" : m_programFolder + kCrashReportProgram;
    s->version = m_version;
    s->package_file_name = m_packageFileName;
    s->args.push_back(s->tattler_path);
    s->args.insert(s->args.end(), m_arguments.begin(), m_arguments.end());
    for (std::string& a : s->args) s->argv.push_back(a.data());
    s->argv.push_back(nullptr);
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local)) s->gmt_offset = local.tm_gmtoff;
    g_snapshot.store(s.get());
    Retired().push_back(std::move(s));
}

bool CCrashReporter::InstallHandler() {
    {
        // Loads the unwinder now: its first use allocates, which a handler must not.
        void* frames[2];
        backtrace(frames, 2);
    }
    static std::once_flag spawn_attr_once;
    std::call_once(spawn_attr_once, [] {
        // Tattler starts with no signal blocked and default dispositions, whatever the handler has.
        posix_spawnattr_init(&g_spawnAttr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : kFatalSignals) sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&g_spawnAttr, &none);
        posix_spawnattr_setsigdefault(&g_spawnAttr, &defaults);
        posix_spawnattr_setflags(&g_spawnAttr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        g_spawnAttrReady.store(true);
    });
    bool ok = true;
    // One alternate stack, for the first thread that installs: two threads must never share it.
    static std::atomic<bool> alt_stack_taken{false};
    if (!alt_stack_taken.exchange(true)) {
        stack_t ss{};
        ss.ss_sp = g_altStack;
        ss.ss_size = sizeof g_altStack;
        ok = sigaltstack(&ss, nullptr) == 0;
    }
    struct sigaction sa {};
    sa.sa_sigaction = CallBackCrashHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) ok = sigaction(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

}  // namespace kestrel
