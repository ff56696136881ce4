/*
 * Starts programs, waits for them under a deadline and hands back their exit status and text as a
 * RunResult, which the tests then take apart. A test asks Exited() before it trusts exit_code,
 * passes the captured output to ParseJsonLines and lists an output folder with FilesBelow, then
 * compares sizes and digests with what ReadManifest gives. Fixture helpers report in text: an
 * empty string means success, anything else is the reason to skip or fail. FaultyMount ties a
 * running server process to a scope, so it has to outlive whatever reads its Image().
 */
#pragma once
// Running kestrel-cli as a user would, and reading what it leaves behind: its JSON Lines, the
// fixture manifests, the hashes of recovered files. Shared by the end-to-end tests.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. RunProgram copies the environment entry by entry,
// FaultyMount hands it on unchanged.
extern char** environ;

namespace kestrel_e2e {

namespace fs = std::filesystem;

// A program that never started leaves the defaults in place. After a timeout exit_code stays -1
// and signal 0, but out and err still hold what was written until then.
struct RunResult {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;  // valid when the program exited
    int signal = 0;      // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
    // True for a failing exit status too: callers that expect success check exit_code as well.
    bool Exited() const { return started && !timed_out && signal == 0; }
};

// A missing file reads as an empty string, just like an empty one.
inline std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs argv[0] with its output captured in files (no pipe can fill up and stall it), killing it after
// `timeout`: a hang is a failure of its own, not a stuck test run. `env` entries (NAME=value) replace
// what the test inherited under that name.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                            std::chrono::seconds timeout = std::chrono::seconds(300)) {
    RunResult r;
    // The process id separates test programs that share the temporary folder, the counter the
    // calls within one: kestrel-e2e-4711-0.out, then kestrel-e2e-4711-1.out.
    static int counter = 0;
    fs::path dir = fs::temp_directory_path();
    std::string stem = "kestrel-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fs::path out_path = dir / (stem + ".out"), err_path = dir / (stem + ".err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that asks for input gets end of file at once instead of waiting on the terminal
    // until the timeout.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    // The comparison takes in the '=' sign, so "TZ=UTC" displaces an inherited "TZ=..." but leaves
    // "TZDIR=..." alone. An entry without '=' displaces nothing.
    auto overridden = [&env](const char* entry) {
        for (const auto& e : env) {
            size_t eq = e.find('=');
            if (eq != std::string::npos && std::strncmp(entry, e.c_str(), eq + 1) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!overridden(*e)) env_strings.emplace_back(*e);
    for (const auto& e : env) env_strings.push_back(e);
    std::vector<char*> envp;
    // Pointers are taken only once env_strings is complete: a later push_back could move the
    // strings and leave these dangling.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // The p variant searches PATH, which lets callers pass bare names such as "mkfs.fat".
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    r.started = true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // waitpid has no timeout of its own, hence polling every 5 ms; the steady clock keeps the
    // deadline unaffected by changes of the system time.
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child so that no zombie is left; it blocks just until SIGKILL
            // has taken effect.
            waitpid(pid, &status, 0);
            r.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Our own SIGKILL is not recorded as a signal, so a hang cannot be mistaken for a crash.
    if (!r.timed_out) {
        if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    }
    r.out = ReadAll(out_path);
    r.err = ReadAll(err_path);
    // The error_code overload keeps a failed cleanup from throwing and hiding the result.
    std::error_code ec;
    fs::remove(out_path, ec);
    fs::remove(err_path, ec);
    return r;
}

// Made for assertion messages: each stream is cut to its first 2000 bytes, so a long scan listing
// does not flood the test log.
inline std::string Describe(const RunResult& r) {
    std::ostringstream s;
    if (!r.started) return "could not start the program";
    if (r.timed_out) s << "timed out; ";
    if (r.signal) s << "killed by signal " << r.signal << "; ";
    s << "exit " << r.exit_code << "\nstderr: " << r.err.substr(0, 2000) << "\nstdout: " << r.out.substr(0, 2000);
    return s.str();
}

// Reads in blocks of 1 MiB, so a large image never sits in memory whole. A file that cannot be
// opened gives "", which no real digest equals, not even that of an empty file.
inline std::string DigestFile(const fs::path& p, const EVP_MD* md) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    std::vector<char> buf(1 << 20);
    while (f) {
        f.read(buf.data(), std::streamsize(buf.size()));
        // The last read usually comes up short and sets the fail bit, yet its bytes count: a file
        // of 2.5 MiB is hashed as two full blocks and a half one.
        if (f.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), size_t(f.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        // High half first, in lower case: byte 0xAF becomes "af". Digests compared with this must
        // be in lower case too.
        s += hex[digest[i] >> 4];
        s += hex[digest[i] & 15];
    }
    return s;
}
inline std::string Sha256File(const fs::path& p) { return DigestFile(p, EVP_sha256()); }
inline std::string Md5File(const fs::path& p) { return DigestFile(p, EVP_md5()); }

// One flat JSON object of strings and numbers, as kestrel-cli writes per record.
struct JsonRecord {
    // The value's form decides the map: quoted values go here, bare integers into num. A key
    // repeated with the same kind of value keeps the last one.
    std::map<std::string, std::string> text;
    std::map<std::string, long long> num;
    std::string Str(const std::string& k) const {
        auto it = text.find(k);
        return it == text.end() ? std::string() : it->second;
    }
    // -1 also stands for a key that is absent or holds a string, so a check for 0 or 1 fails on a
    // missing flag instead of passing.
    long long Num(const std::string& k) const {
        auto it = num.find(k);
        return it == num.end() ? -1 : it->second;
    }
};

namespace detail {
// Splits a code point into groups of six bits, lowest group last: U+20AC takes the three-byte form
// and becomes E2 82 AC.
inline void AppendUtf8(std::string& s, uint32_t c) {
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xF0 | (c >> 18));
        s += char(0x80 | ((c >> 12) & 0x3F));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
}
// Expects `i` on the opening quote and leaves it just past the closing one. Decoded text is
// appended to `out`; after a failure both may have moved on partway, so the caller gives up on the
// line.
inline bool ParseString(const std::string& l, size_t& i, std::string& out) {
    if (i >= l.size() || l[i] != '"') return false;
    ++i;
    while (i < l.size() && l[i] != '"') {
        char c = l[i++];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= l.size()) return false;
        char e = l[i++];
        switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (i + 4 > l.size()) return false;
                uint32_t c1 = uint32_t(std::stoul(l.substr(i, 4), nullptr, 16));
                i += 4;
                if (c1 >= 0xD800 && c1 < 0xDC00 && i + 6 <= l.size() && l[i] == '\\' && l[i + 1] == 'u') {
                    uint32_t c2 = uint32_t(std::stoul(l.substr(i + 2, 4), nullptr, 16));
                    i += 6;
                    c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
                }
                AppendUtf8(out, c1);
                break;
            }
            // Quote, backslash and slash stand for themselves after a backslash.
            default: out += e;
        }
    }
    if (i >= l.size()) return false;
    ++i;
    return true;
}
}  // namespace detail

// nullopt when the line is not one flat object of strings and integers.
inline std::optional<JsonRecord> ParseJsonLine(const std::string& l) {
    JsonRecord r;
    // The one cursor of the parse, moved on by both ws and ParseString; each access to l[i] is
    // preceded by a bounds check.
    size_t i = 0;
    auto ws = [&] {
        while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    };
    ws();
    if (i >= l.size() || l[i++] != '{') return std::nullopt;
    for (;;) {
        ws();
        if (i < l.size() && l[i] == '}') break;
        std::string key;
        if (!detail::ParseString(l, i, key)) return std::nullopt;
        ws();
        if (i >= l.size() || l[i++] != ':') return std::nullopt;
        ws();
        if (i < l.size() && l[i] == '"') {
            std::string v;
            if (!detail::ParseString(l, i, v)) return std::nullopt;
            r.text[key] = v;
        } else {
            // Only digits and minus signs are taken. "true", "null" and nested values stop at the
            // empty run below; "1.5" is read as 1 and then refused, because '.' is neither a comma
            // nor a closing brace.
            size_t j = i;
            while (j < l.size() && (l[j] == '-' || (l[j] >= '0' && l[j] <= '9'))) ++j;
            if (j == i) return std::nullopt;
            r.num[key] = std::stoll(l.substr(i, j - i));
            i = j;
        }
        ws();
        if (i < l.size() && l[i] == ',') {
            ++i;
            continue;
        }
        if (i < l.size() && l[i] == '}') break;
        return std::nullopt;
    }
    return r;
}

// Every line of `out` must be a record; a line that is not is reported through `bad`.
inline std::vector<JsonRecord> ParseJsonLines(const std::string& out, std::vector<std::string>* bad) {
    std::vector<JsonRecord> v;
    std::istringstream s(out);
    std::string line;
    while (std::getline(s, line)) {
        // Blank lines are not records and not errors. With `bad` null, malformed lines are dropped
        // without a word.
        if (line.empty()) continue;
        auto r = ParseJsonLine(line);
        if (r)
            v.push_back(std::move(*r));
        else if (bad)
            bad->push_back(line);
    }
    return v;
}

struct ManifestEntry {
    std::string rel;  // "dir/sub/name" below the volume root
    std::string sha256;
    long long size = 0;
    bool deleted = false;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a file in the root yields its
    // whole name.
    std::string Name() const { return rel.substr(rel.rfind('/') + 1); }
    std::string Dir() const {
        auto p = rel.rfind('/');
        return p == std::string::npos ? "" : rel.substr(0, p);
    }
};

// One file per line, four fields parted by tabs: path, SHA-256, size, and "1" for deleted. Lines
// starting with '#' are comments. A missing manifest gives an empty list, so callers check that
// there are entries.
inline std::vector<ManifestEntry> ReadManifest(const fs::path& p) {
    std::vector<ManifestEntry> v;
    std::ifstream f(p);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        ManifestEntry e;
        std::string size, deleted;
        std::getline(s, e.rel, '\t');
        std::getline(s, e.sha256, '\t');
        std::getline(s, size, '\t');
        std::getline(s, deleted, '\t');
        e.size = std::stoll(size);
        e.deleted = deleted == "1";
        v.push_back(e);
    }
    return v;
}

// Regular files below `dir`, as paths relative to it with "/".
inline std::map<std::string, fs::path> FilesBelow(const fs::path& dir) {
    std::map<std::string, fs::path> m;
    // With error codes a missing or unreadable folder gives fewer entries, not an exception; the
    // test then reports the files it lacks.
    std::error_code ec;
    if (!fs::exists(dir, ec)) return m;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file()) m[fs::relative(it->path(), dir).generic_string()] = it->path();
    }
    return m;
}

inline bool IsRoot() { return geteuid() == 0; }

// `command -v` is built into the shell, hence the detour through sh. The name becomes part of the
// shell's command line, so pass plain program names.
inline bool HaveTool(const std::string& name) {
    return RunProgram({"sh", "-c", "command -v " + name + " >/dev/null"}).exit_code == 0;
}

// Why NTFS fixtures cannot be made here, or empty when they can.
inline std::string NtfsFixtureSkipReason() {
    if (!IsRoot()) return "needs root to mount NTFS fixtures with ntfs-3g (run the suite as root)";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing: FUSE is needed for ntfs-3g fixtures";
    for (const char* t : {"mkntfs", "ntfs-3g"})
        if (!HaveTool(t)) return std::string(t) + " is missing (scripts/install-deps.sh installs ntfs-3g)";
    return "";
}

// Builds (or finds cached) an image of `recipe` with tests/fixtures/make-ntfs-fixture.sh.
// Empty text on success, else what went wrong.
inline std::string MakeNtfsFixture(const fs::path& image, const std::string& size, const std::string& recipe) {
    RunResult r = RunProgram({"bash", std::string(KESTREL_SOURCE_DIR) + "/tests/fixtures/make-ntfs-fixture.sh",
                              image.string(), size, recipe},
                             {}, std::chrono::seconds(900));
    // The image itself must exist as well: a script that ends with 0 but leaves no image counts as
    // failed.
    if (r.Exited() && r.exit_code == 0 && fs::exists(image)) return "";
    return "fixture script failed: " + Describe(r);
}

// A clean scratch folder for one test, below the build's fixture folder.
inline fs::path ScratchDir(const std::string& name) {
    // The name must be the test's own: a second call with the same name wipes what the first one's
    // user left there.
    fs::path p = fs::path(KESTREL_FIXTURE_DIR) / "scratch" / name;
    std::error_code ec;
    fs::remove_all(p, ec);
    fs::create_directories(p);
    return p;
}

#ifdef KESTREL_FAULTY_FS
// A FUSE file system (tests/tools/faulty_image_fs) serving `source` as mount_point/image with one
// sector failing with EIO, as on a damaged disk.
// Mounted for one test; unmounted and ended on the way out.
class FaultyMount {
public:
    // Starts the server and waits up to 200 times 50 ms, 10 seconds, for the image to appear.
    // Failure is not reported here; the test has to ask Ready().
    FaultyMount(const fs::path& source, uint64_t bad_sector, const fs::path& mount_point) : m_mnt(mount_point) {
        fs::create_directories(m_mnt);
        const std::string sectors = std::to_string(bad_sector);
        std::vector<std::string> args = {KESTREL_FAULTY_FS, source.string(), sectors, m_mnt.string()};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
        for (int i = 0; i < 200 && m_pid > 0 && !fs::exists(Image()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The unmount comes first, while the server can still answer; the signal then ends a server
    // that stays up, and waitpid reaps it. A loop device or open file on the mount must be
    // released earlier, so declare its owner after this object.
    ~FaultyMount() {
        RunProgram({"umount", m_mnt.string()});
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    fs::path Image() const { return m_mnt / "image"; }
    bool Ready() const { return m_pid > 0 && fs::exists(Image()); }

private:
    fs::path m_mnt;
    // -1 means no server was started. The checks for m_pid > 0 matter: kill(-1, ...) would signal
    // every process the test may reach.
    pid_t m_pid = -1;
};

#endif

}  // namespace kestrel_e2e
