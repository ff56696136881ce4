/*
 * Builds NTFS volume images as test fixtures and describes the files put on them by path, hash,
 * size and deletion state. A build formats a plain file, mounts it through ntfs-3g, writes and
 * deletes the recipe's files, unmounts, and may format again. Finished images stay on disk beside
 * a text form of their recipe, and a later request with the same text reuses the image. Errors
 * travel up as strings, where an empty string means success.
 */
#include "ntfs_image.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrel_fixture {

namespace fs = std::filesystem;

namespace {

// Starts a program with its output appended to `log`; its process id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output must be opened before the next action copies it onto standard error. Append
    // mode lets successive programs share one log without overwriting each other.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The child id is unspecified when spawning fails, so it is set back to -1 for the callers to
    // test.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a program to its end; its exit code, or -1 when it could not start or was killed.
int Run(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = Spawn(argv, log);
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool OnPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream s(dirs);
    for (std::string dir; std::getline(s, dir, ':');)
        if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

bool IsMountPoint(const std::string& dir) {
    std::ifstream f("/proc/self/mountinfo");
    // The kernel lists resolved paths, so symbolic links in the given path are resolved before
    // comparing.
    std::string canonical = fs::weakly_canonical(dir).string();
    for (std::string line; std::getline(f, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        fields >> id >> parent >> devno >> root >> point;
        if (point == canonical) return true;
    }
    return false;
}

// The description as text: a change in any of it (content included, by hash) makes a new image.
std::string Describe(const NtfsImageRecipe& recipe) {
    std::ostringstream d;
    // The leading version tag is part of the key: changing it makes every stored description
    // differ and so rebuilds every image.
    d << "v1 size=" << recipe.size_mb << " reformat=" << recipe.quick_format_after << "\n";
    for (const ImageFile& f : recipe.files)
        d << f.path << "\t" << Sha256Hex(f.content.data(), f.content.size()) << "\t" << f.deleted << "\t"
          << f.interleave_chunk << "\n";
    for (const std::string& dir : recipe.deleted_dirs) d << "rmdir\t" << dir << "\n";
    return d.str();
}

// A file that can't be opened reads as empty text, which never equals a recipe's description, so a
// missing description leads to a build.
std::string ReadText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool WriteText(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    return bool(f);
}

// The added slash keeps the match on whole folder names: "docs" covers "docs/a.txt" but not
// "docs2/a.txt".
bool UnderDeletedDir(const std::string& path, const std::vector<std::string>& dirs) {
    for (const std::string& d : dirs) {
        std::string prefix = d;
        if (prefix.empty() || prefix.back() != '/') prefix += '/';
        if (path.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

std::vector<ManifestEntry> MakeManifest(const NtfsImageRecipe& recipe) {
    std::vector<ManifestEntry> out;
    for (const ImageFile& f : recipe.files)
        out.push_back({f.path, Sha256Hex(f.content.data(), f.content.size()), f.content.size(),
                       f.deleted || UnderDeletedDir(f.path, recipe.deleted_dirs)});
    return out;
}

std::string ManifestText(const std::vector<ManifestEntry>& m) {
    std::ostringstream t;
    for (const ManifestEntry& e : m) t << e.path << "\t" << e.sha256 << "\t" << e.size << "\t" << e.deleted << "\n";
    return t.str();
}

// Loops because write may accept only part of the data. The fsync makes the driver place these
// bytes before the caller's next write, which interleaving relies on. With no data the file is
// still created, and the descriptor is closed even after a failed write.
bool AppendSynced(const fs::path& p, const char* data, size_t n) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < n;) {
        ssize_t w = write(fd, data + done, n - done);
        ok = w > 0;
        if (ok) done += size_t(w);
    }
    ok = fsync(fd) == 0 && ok;
    return close(fd) == 0 && ok;
}

std::string WriteFiles(const NtfsImageRecipe& recipe, const fs::path& mnt) {
    std::error_code ec;
    for (const ImageFile& f : recipe.files) fs::create_directories((mnt / f.path).parent_path(), ec);
    // Interleaved files first, while the free space after them is still shared.
    std::vector<const ImageFile*> woven;
    for (const ImageFile& f : recipe.files)
        if (f.interleave_chunk) woven.push_back(&f);
    // Each round appends one chunk per file, so their clusters alternate on the volume. With
    // chunks of 4096, a file of 10000 bytes gets 4096, 4096 and 1808 bytes in rounds 0 to 2; a
    // round in which no file has data left ends the loop.
    for (size_t round = 0, any = !woven.empty(); any; ++round) {
        any = false;
        for (const ImageFile* f : woven) {
            size_t off = round * f->interleave_chunk;
            if (off >= f->content.size()) continue;
            size_t n = std::min(f->interleave_chunk, f->content.size() - off);
            if (!AppendSynced(mnt / f->path, f->content.data() + off, n)) return "cannot write " + f->path;
            any = true;
        }
    }
    for (const ImageFile& f : recipe.files) {
        if (f.interleave_chunk) continue;
        if (!AppendSynced(mnt / f.path, f.content.data(), f.content.size())) return "cannot write " + f.path;
    }
    // Deletion waits until everything is written, so no later file can reuse the freed clusters
    // and overwrite the deleted content.
    for (const ImageFile& f : recipe.files)
        if (f.deleted && !fs::remove(mnt / f.path, ec)) return "cannot delete " + f.path;
    // A count of zero means the folder was not there, which is an error too: the manifest would
    // call files deleted that never were under it.
    for (const std::string& d : recipe.deleted_dirs)
        if (fs::remove_all(mnt / d, ec) == 0 || ec) return "cannot delete folder " + d;
    sync();
    return "";
}

// Formats, mounts, writes, unmounts. ntfs-3g runs in the foreground so that waiting for it after
// the unmount means the volume is completely written.
std::string Make(const NtfsImageRecipe& recipe, const fs::path& image, const fs::path& dir) {
    const std::string log = (dir / "build.log").string();
    std::error_code ec;
    fs::remove(image, ec);
    { std::ofstream(image, std::ios::binary); }
    fs::resize_file(image, recipe.size_mb << 20, ec);
    if (ec) return "cannot size " + image.string();
    // The target is a regular file, not a block device, so mkntfs has to be forced with -F; -f
    // skips zeroing the volume.
    if (Run({"mkntfs", "-q", "-F", "-f", image.string()}, log) != 0) return "mkntfs failed (see " + log + ")";
    fs::path mnt = dir / "mnt";
    fs::create_directories(mnt, ec);
    pid_t driver = Spawn({"ntfs-3g", "-o", "no_detach", image.string(), mnt.string()}, log);
    if (driver < 0) return "cannot start ntfs-3g";
    bool mounted = false;
    // The driver mounts asynchronously, so poll for up to about 10 seconds (200 waits of 50 ms).
    for (int i = 0; i < 200 && !mounted; ++i) {
        mounted = IsMountPoint(mnt.string());
        if (!mounted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string err = mounted ? WriteFiles(recipe, mnt) : "ntfs-3g did not mount " + image.string();
    if (mounted) {
        // The unmount can fail while the volume is still busy, hence up to 20 tries, 250 ms apart.
        for (int i = 0; i < 20 && Run({"umount", mnt.string()}, log) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    int status = 0;
    // Without a mount there is nothing to unmount that would end the driver, so it is signalled
    // before the wait below.
    if (!mounted) kill(driver, SIGTERM);
    waitpid(driver, &status, 0);
    if (!err.empty()) return err;
    // The quick format writes new metadata but does not wipe the old file data. The manifest still
    // lists the files from before it.
    if (recipe.quick_format_after && Run({"mkntfs", "-q", "-F", "-f", image.string()}, log) != 0)
        return "second mkntfs failed (see " + log + ")";
    return "";
}

}  // namespace

std::string Sha256Hex(const void* data, size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data, size, md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The same size and seed give the same bytes on every platform, since the generator's sequence is
// fixed by the C++ standard and shifts set the byte order. A size of 6 takes four bytes from the
// first number and two from the second.
std::string TestBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i += 4) {
        uint32_t v = uint32_t(rng());
        for (size_t k = 0; k < 4 && i + k < size; ++k) out[i + k] = char(v >> (8 * k));
    }
    // A sector starting with the record signature would be taken for a file record by the scans.
    for (size_t s = 0; s + 4 <= size; s += 512)
        if (out.compare(s, 4, "FILE") == 0) out[s] = 'f';
    return out;
}

std::string NtfsToolsMissing() {
    if (geteuid() != 0) return "needs root to mount NTFS images with ntfs-3g";
    for (const char* tool : {"mkntfs", "ntfs-3g", "umount"})
        if (!OnPath(tool)) return std::string(tool) + " is missing (run scripts/install-deps.sh)";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
    return "";
}

NtfsImage BuildNtfsImage(const NtfsImageRecipe& recipe) {
    NtfsImage out;
    if (std::string why = NtfsToolsMissing(); !why.empty()) {
        out.error = why;
        return out;
    }
    const fs::path dir = fs::path(KESTREL_FIXTURE_DIR) / "ntfs" / recipe.name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // One builder per image even when several test processes ask at once.
    int lock = open((dir / "lock").c_str(), O_RDWR | O_CREAT, 0644);
    // The lock is held through both the check and the build, so a waiting process finds the
    // finished image and reuses it.
    if (lock >= 0) flock(lock, LOCK_EX);
    const fs::path image = dir / "volume.img";
    const std::string key = Describe(recipe);
    const std::vector<ManifestEntry> manifest = MakeManifest(recipe);
    if (!(fs::exists(image) && ReadText(dir / "description") == key)) {
        // The description goes first and is written back last, after the manifest. A build that
        // breaks off leaves none, so the next call starts again.
        fs::remove(dir / "description", ec);
        out.error = Make(recipe, image, dir);
        if (out.error.empty() &&
            !(WriteText(dir / "manifest.tsv", ManifestText(manifest)) && WriteText(dir / "description", key)))
            out.error = "cannot write the manifest in " + dir.string();
    }
    if (lock >= 0) close(lock);
    if (out.error.empty()) {
        out.image = image.string();
        out.manifest = manifest;
    }
    return out;
}

}  // namespace kestrel_fixture
