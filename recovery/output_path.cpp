#include "recovery/output_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/format_utils.h"
#include "base/text.h"

namespace kestrel {
namespace {

// A name "longer" than this after its last "." is not treated as an extension worth keeping.
constexpr size_t kMaxKeptExtension = 32;
// Alternatives tried before giving up on a free name; keeps a crafted folder from stalling a run.
constexpr unsigned kMaxAlternatives = 100000;

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return uint8_t(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else
        return 0;
    if (n > s.size() - i) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not characters.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

// The longest prefix of valid UTF-8 text s that has at most max bytes.
std::string CutUtf8(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    size_t cut = max;
    while (cut > 0 && (uint8_t(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

// Fits stem + ext into max bytes, sacrificing the stem first when the extension is short.
std::string FitName(const std::string& stem, const std::string& ext, size_t max) {
    if (stem.size() + ext.size() <= max) return stem + ext;
    if (ext.size() <= kMaxKeptExtension && ext.size() < max) return CutUtf8(stem, max - ext.size()) + ext;
    return CutUtf8(stem + ext, max);
}

bool IsSpecialName(std::string_view s) { return s.empty() || s == "." || s == ".."; }

bool IsSafeComponent(const std::string& s) {
    return !IsSpecialName(s) && s.size() <= kMaxComponentBytes && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Splits a host path into its components, resolving "." and ".." lexically.
std::vector<std::string> NormalComponents(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!out.empty()) out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.push_back(part);
        }
        i = j + 1;
    }
    return out;
}

}  // namespace

std::string NormalizeOutputFolder(const std::string& folder) {
    if (folder.empty() || folder.back() == '/') return folder;
    return folder + "/";
}

std::string SanitizePathComponent(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        uint8_t c = uint8_t(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/') {
            out += '_';
            ++i;
            continue;
        }
        size_t n = Utf8SequenceLength(name, i);
        if (n == 0) {
            out += '_';
            ++i;
            continue;
        }
        out.append(name.substr(i, n));
        i += n;
    }
    if (IsSpecialName(out)) return "_";
    if (out.size() <= kMaxComponentBytes) return out;
    size_t dot = out.rfind('.');
    if (dot == std::string::npos || dot == 0) return CutUtf8(out, kMaxComponentBytes);
    return FitName(out.substr(0, dot), out.substr(dot), kMaxComponentBytes);
}

std::vector<std::string> VolumeSubfolders(std::string_view file_path, std::string_view volume_root) {
    std::string_view rest;
    if (!volume_root.empty()) {
        if (volume_root.size() < file_path.size()) rest = file_path.substr(volume_root.size());
    } else if (file_path.size() >= 3 && file_path[1] == ':' && file_path[2] == '\\') {
        rest = file_path.substr(3);
    } else {
        rest = file_path;
    }
    // Folders nest no deeper than a scan follows them: a path from a crafted result file must not make
    // hundreds of thousands of folders.
    constexpr size_t kMaxFolderDepth = 512;
    std::vector<std::string> out;
    size_t i = 0;
    while (i < rest.size() && out.size() < kMaxFolderDepth) {
        size_t j = rest.find('\\', i);
        if (j == std::string_view::npos) j = rest.size();
        std::string_view part = rest.substr(i, j - i);
        if (!IsSpecialName(part)) out.push_back(SanitizePathComponent(part));
        i = j + 1;
    }
    return out;
}

std::string BuildHostOutputPath(const std::string& output_folder, std::string_view file_path,
                                std::string_view volume_root, std::string_view file_name, bool keep_dir) {
    std::string folder = NormalizeOutputFolder(output_folder);
    if (folder.empty()) return "";
    std::string name = SanitizePathComponent(file_name);
    std::string path = folder;
    if (keep_dir)
        for (const std::string& dir : VolumeSubfolders(file_path, volume_root)) path += dir + "/";
    path += name;
    // Built from sanitized components only, so this holds; checked anyway as the last line of defence.
    return IsPathInsideFolder(folder, path) ? path : folder + name;
}

bool IsPathInsideFolder(const std::string& folder, const std::string& path) {
    if (folder.empty() || path.empty() || (folder[0] == '/') != (path[0] == '/')) return false;
    std::vector<std::string> f = NormalComponents(folder);
    std::vector<std::string> p = NormalComponents(path);
    if (p.size() <= f.size()) return false;
    for (size_t i = 0; i < f.size(); ++i)
        if (f[i] != p[i]) return false;
    return true;
}

std::string NumberedName(const std::string& name, unsigned n) {
    size_t paren = name.find('(');
    size_t dot = name.rfind('.');
    std::string base = paren != std::string::npos ? name.substr(0, paren)
                       : dot != std::string::npos ? name.substr(0, dot)
                                                  : name;
    std::string ext = dot != std::string::npos ? name.substr(dot) : "";
    std::string suffix = "(" + std::to_string(n) + ")";
    size_t room = kMaxComponentBytes - suffix.size();
    if (base.size() + ext.size() <= room) return base + suffix + ext;
    if (ext.size() <= kMaxKeptExtension) return CutUtf8(base, room - ext.size()) + suffix + ext;
    return CutUtf8(base + ext, room) + suffix;
}

void MakeUniquePath(std::string& path) {
    if (path.empty() || !Exists(path)) return;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return;
    for (unsigned n = 1; n <= kMaxAlternatives; ++n) {
        std::string candidate = dir + NumberedName(name, n);
        if (!Exists(candidate)) {
            path = candidate;
            return;
        }
    }
}

void CreateFolderTree(const std::string& folder) {
    if (!folder.empty()) CreateDirectories(folder);
}

bool IsChkName(const std::string& path) { return !path.empty() && EndsWith(AsciiUpper(path), "CHK"); }

namespace {

// Opens output_folder/subfolders for creating an entry in it: the output folder is the user's choice
// and may be reached through links; below it, each subfolder is created and entered with O_NOFOLLOW.
// Returns the folder's descriptor (and its path, ending in "/"), or -1 with *err set.
int OpenOutputSubfolder(const std::string& output_folder, const std::vector<std::string>& subfolders,
                        const std::string& name, std::string* path, int* err) {
    *path = NormalizeOutputFolder(output_folder);
    if (path->empty()) {
        *err = ENOENT;
        return -1;
    }
    if (!IsSafeComponent(name)) {
        *err = EINVAL;
        return -1;
    }
    CreateFolderTree(*path);
    int dir = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *err = errno;
        return -1;
    }
    for (const std::string& sub : subfolders) {
        if (!IsSafeComponent(sub)) {
            ::close(dir);
            *err = EINVAL;
            return -1;
        }
        ::mkdirat(dir, sub.c_str(), 0755);
        int next = ::openat(dir, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        ::close(dir);
        if (next < 0) {
            *err = e;
            return -1;
        }
        dir = next;
        *path += sub + "/";
    }
    return dir;
}

// Tries `name`, then its NumberedName alternatives, with create(dir, candidate), which must fail with
// EEXIST when the name is taken and never replace anything. Returns create's result (>= 0) or -1.
template <typename Create>
int CreateUnique(const std::string& output_folder, const std::vector<std::string>& subfolders, const std::string& name,
                 std::string* created_path, int* err, Create create) {
    int dummy = 0;
    if (!err) err = &dummy;
    std::string path;
    int dir = OpenOutputSubfolder(output_folder, subfolders, name, &path, err);
    if (dir < 0) return -1;
    int result = -1;
    *err = EEXIST;
    for (unsigned n = 0; n <= kMaxAlternatives; ++n) {
        std::string candidate = n == 0 ? name : NumberedName(name, n);
        result = create(dir, candidate);
        if (result >= 0) {
            if (created_path) *created_path = path + candidate;
            break;
        }
        *err = errno;
        if (*err != EEXIST) break;
    }
    ::close(dir);
    return result;
}

}  // namespace

int CreateOutputFile(const std::string& output_folder, const std::vector<std::string>& subfolders,
                     const std::string& name, std::string* created_path, int* err) {
    return CreateUnique(output_folder, subfolders, name, created_path, err, [](int dir, const std::string& n) {
        return ::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    });
}

int CreateOutputFolder(const std::string& output_folder, const std::vector<std::string>& subfolders,
                       const std::string& name, std::string* created_path, int* err) {
    return CreateUnique(output_folder, subfolders, name, created_path, err, [](int dir, const std::string& n) {
        if (::mkdirat(dir, n.c_str(), 0755) != 0) return -1;
        // Made just now by this call; a swap for a link in between is refused by O_NOFOLLOW.
        return ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
}

bool CreateOutputSymlink(const std::string& output_folder, const std::vector<std::string>& subfolders,
                         const std::string& name, const std::string& target, std::string* created_path, int* err) {
    if (target.empty() || target.find('\0') != std::string::npos) {
        if (err) *err = EINVAL;
        return false;
    }
    return CreateUnique(output_folder, subfolders, name, created_path, err, [&](int dir, const std::string& n) {
               return ::symlinkat(target.c_str(), dir, n.c_str());
           }) >= 0;
}

}  // namespace kestrel
