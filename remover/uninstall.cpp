#include "remover/uninstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "app/registry.h"
#include "app/startup.h"

#ifndef KESTREL_VERSION
#define KESTREL_VERSION "0.0.0"
#endif

namespace kestrel::remover {
namespace {

// Program folders hold a handful of levels (temp/, dgrp/); deeper trees are not ours to walk.
constexpr int kMaxDepth = 32;
// A manifest lists a few dozen lines; a huge one is not ours.
constexpr size_t kMaxManifestLines = 10000;

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool IsBelow(const std::string& path, const std::string& root) {
    if (root == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// "/a/b/c" below "/a" -> {"b", "c"}; empty when a part is empty, "." or "..".
std::vector<std::string> PartsBelow(const std::string& path, const std::string& root) {
    std::vector<std::string> parts;
    size_t pos = root == "/" ? 1 : root.size() + 1;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part.empty() || part == "." || part == "..") return {};
        parts.push_back(part);
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return parts;
}

std::string Problem(const std::string& path, const std::string& why) { return path + ": " + why; }

// Opens the folder that holds `path`, walking down from `root` one part at a time without following
// links, so a link planted in place of a folder cannot lead the removal elsewhere. -1 on failure.
int OpenParent(const std::string& root, const std::string& path, std::string* last, std::string* why) {
    std::vector<std::string> parts = PartsBelow(path, root);
    if (parts.empty()) {
        *why = "不在安装位置 " + root + " 之下";
        return -1;
    }
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
        int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    if (fd < 0) *why = errno == ELOOP || errno == ENOTDIR ? "文件夹的位置上是链接或文件，未进入" : strerror(errno);
    *last = parts.back();
    return fd;
}

// Removes everything inside the open folder `dir`: links and files are unlinked, folders on the same
// file system emptied and removed. Never follows a link; never crosses into another mount.
void EmptyFolderAt(int dir, const std::string& shown, dev_t device, int depth, RemovalReport* report) {
    if (depth > kMaxDepth) {
        report->problems.push_back(Problem(shown, "层级过深"));
        return;
    }
    int listing = dup(dir);
    DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!d) {
        if (listing >= 0) close(listing);
        report->problems.push_back(Problem(shown, strerror(errno)));
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const std::string& name : names) {
        const std::string path = shown + "/" + name;
        struct stat st {};
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != device) {
                report->problems.push_back(Problem(path, "此处挂载了另一个文件系统"));
                continue;
            }
            Fd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd < 0) {
                report->problems.push_back(Problem(path, strerror(errno)));
                continue;
            }
            EmptyFolderAt(sub.fd, path, device, depth + 1, report);
            if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0)
                ++report->removed;
            else
                report->problems.push_back(Problem(path, strerror(errno)));
        } else if (unlinkat(dir, name.c_str(), 0) == 0) {
            ++report->removed;
        } else {
            report->problems.push_back(Problem(path, strerror(errno)));
        }
    }
}

// Unlinks one file or link of the manifest; a folder in its place is left alone.
void RemoveFile(const std::string& root, const std::string& path, RemovalReport* report) {
    std::string name, why;
    Fd parent(OpenParent(root, path, &name, &why));
    if (parent.fd < 0) {
        if (errno != ENOENT) report->problems.push_back(Problem(path, why));
        return;
    }
    struct stat st {};
    if (fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // already gone
    if (S_ISDIR(st.st_mode)) {
        report->problems.push_back(Problem(path, "安装的文件已变为文件夹"));
        return;
    }
    if (unlinkat(parent.fd, name.c_str(), 0) == 0)
        ++report->removed;
    else
        report->problems.push_back(Problem(path, strerror(errno)));
}

// Removes a folder the installation made: emptied first when `empty_it`, else only when empty.
void RemoveFolder(const std::string& root, const std::string& path, bool empty_it, RemovalReport* report) {
    std::string name, why;
    Fd parent(OpenParent(root, path, &name, &why));
    if (parent.fd < 0) return;
    struct stat st {};
    if (fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    if (empty_it) {
        Fd self(openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (self.fd >= 0) EmptyFolderAt(self.fd, path, st.st_dev, 0, report);
    }
    if (unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) == 0)
        ++report->removed;
    else if (errno != ENOTEMPTY && errno != EEXIST)
        report->problems.push_back(Problem(path, strerror(errno)));
    // A folder the installation made that now holds someone else's files stays, silently.
}

bool MadeByInstallation(const InstallManifest& m, const std::string& folder) {
    return folder != m.prefix && std::find(m.dirs.begin(), m.dirs.end(), folder) != m.dirs.end();
}

bool Kept(const std::vector<std::string>& keep, const std::string& path) {
    return std::find(keep.begin(), keep.end(), path) != keep.end();
}

}  // namespace

bool ReadManifest(const std::string& path, InstallManifest* manifest, std::string* error) {
    *manifest = {};
    std::ifstream in(path);
    if (!in) {
        *error = "no installation manifest at " + path;
        return false;
    }
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) {
        if (++count > kMaxManifestLines) {
            *error = path + ": too long for an installation manifest";
            return false;
        }
        if (line.empty() || line[0] == '#') continue;
        size_t tab = line.find('\t');
        std::string kind = line.substr(0, tab), value = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (kind == "prefix" && manifest->prefix.empty() && !value.empty() && value[0] == '/') {
            manifest->prefix = value.size() > 1 && value.back() == '/' ? value.substr(0, value.size() - 1) : value;
            continue;
        }
        if ((kind != "dir" && kind != "file") || manifest->prefix.empty() || !IsBelow(value, manifest->prefix) ||
            PartsBelow(value, manifest->prefix).empty()) {
            *error = path + " line " + std::to_string(count) + ": not a path below the installation's prefix";
            return false;
        }
        (kind == "dir" ? manifest->dirs : manifest->files).push_back(value);
    }
    if (manifest->prefix.empty()) {
        *error = path + ": no prefix";
        return false;
    }
    return true;
}

bool RegisterInstallation(const std::string& program_folder, std::string* error) {
    const std::string folder = program_folder.back() == '/' ? program_folder : program_folder + "/";
    const std::pair<const char*, std::string> product[] = {
        {"PackageName", kPackageName}, {"Version", KESTREL_VERSION}, {"InstPath", folder}};
    const std::pair<const char*, std::string> uninstall[] = {
        {"DisplayIcon", folder + "Kestrel"},     {"DisplayName", "KestrelRecovery"},
        {"DisplayVersion", KESTREL_VERSION},     {"Publisher", "Kestrel"},
        {"UninstallString", folder + "remover"}, {"Version", KESTREL_VERSION}};
    for (const auto& [name, value] : product)
        if (!WriteRegistryString(kPackageRegistryKey, name, value)) {
            *error = "cannot write " + RegistryFilePath();
            return false;
        }
    for (const auto& [name, value] : uninstall)
        if (!WriteRegistryString(kUninstallKey, name, value)) {
            *error = "cannot write " + RegistryFilePath();
            return false;
        }
    return true;
}

bool UnregisterInstallation() {
    bool ok = true;
    for (const char* name : kProductValues) ok = DeleteRegistryValue(kPackageRegistryKey, name) && ok;
    for (const char* name : kUninstallValues) ok = DeleteRegistryValue(kUninstallKey, name) && ok;
    return ok;
}

void RemoveInstalledFiles(const InstallManifest& manifest, const std::string& program_folder,
                          const std::vector<std::string>& keep, RemovalReport* report) {
    for (const std::string& file : manifest.files)
        if (!Kept(keep, file)) RemoveFile(manifest.prefix, file, report);
    if (!MadeByInstallation(manifest, program_folder)) return;
    // What the programs wrote beside themselves (settings, log, temp, saved results), but not the kept.
    std::string name, why;
    Fd parent(OpenParent(manifest.prefix, program_folder, &name, &why));
    if (parent.fd < 0) return;
    Fd self(openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (self.fd < 0 || fstat(self.fd, &st) != 0) return;
    std::vector<std::string> names;
    if (DIR* d = fdopendir(dup(self.fd))) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string& n : names) {
        const std::string path = program_folder + "/" + n;
        if (Kept(keep, path)) continue;
        struct stat entry {};
        if (fstatat(self.fd, n.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(entry.st_mode) && entry.st_dev == st.st_dev) {
            RemoveFolder(manifest.prefix, path, true, report);
        } else if (S_ISDIR(entry.st_mode)) {
            report->problems.push_back(Problem(path, "此处挂载了另一个文件系统"));
        } else if (unlinkat(self.fd, n.c_str(), 0) == 0) {
            ++report->removed;
        } else {
            report->problems.push_back(Problem(path, strerror(errno)));
        }
    }
}

void RemoveProgramFolder(const InstallManifest& manifest, const std::string& program_folder,
                         const std::vector<std::string>& keep, RemovalReport* report) {
    for (const std::string& file : keep)
        if (std::find(manifest.files.begin(), manifest.files.end(), file) != manifest.files.end() ||
            file == program_folder + "/" + kManifestName)
            RemoveFile(manifest.prefix, file, report);
    if (MadeByInstallation(manifest, program_folder)) RemoveFolder(manifest.prefix, program_folder, true, report);
    // Deepest first, so a parent is tried after its children; each goes only when empty.
    std::vector<std::string> dirs = manifest.dirs;
    std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& dir : dirs)
        if (dir != program_folder) RemoveFolder(manifest.prefix, dir, false, report);
}

}  // namespace kestrel::remover
