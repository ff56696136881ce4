/*
 * Translates between host paths and drive-letter paths with a table of mount points and letters,
 * and finds the user's data folder. ToVolumePath normalizes the path, gets its letter from
 * LetterOf and cuts off the mount point; ToHostPath goes back using the table alone. A map from
 * FromHost keeps the mounts found at that moment but asks DiskMan for each letter, so a letter
 * with no matching mount in the table leaves the path unchanged.
 */
#include "scan/recycle/volume_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text.h"

namespace kestrel {
namespace {

bool IsUnderMount(const std::string& path, const std::string& mount_point) {
    // The root needs its own case: the general test would look for a slash at path[1], which
    // "/home" does not have.
    if (mount_point == "/") return StartsWith(path, "/");
    // The slash test keeps "/mnt/data2" from counting as under "/mnt/data".
    return path == mount_point || (StartsWith(path, mount_point) && path[mount_point.size()] == '/');
}

std::string TrimmedMountPoint(std::string m) {
    while (m.size() > 1 && m.back() == '/') m.pop_back();
    return m;
}

}  // namespace

std::string LexicallyNormalPath(const std::string& path) {
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            // With nothing left to remove, ".." is dropped from an absolute path ("/../a" gives
            // "/a") and kept in a relative one ("a/../../b" gives "../b"). Only the text is used;
            // links are not resolved.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
    return out;
}

VolumePathMap VolumePathMap::FromHost() {
    VolumePathMap map;
    map.m_askDiskMan = true;
    for (const VolumeInfo& v : DiskMan::Instance().Volumes())
        if (!v.mount_point.empty() && !v.letter.empty()) map.m_mounts.push_back({v.mount_point, v.letter});
    return map;
}

std::string VolumePathMap::LetterOf(const std::string& host_path) const {
    return m_askDiskMan ? DiskMan::Instance().LetterForHostPath(host_path) : LetterForMountedPath(m_mounts, host_path);
}

std::string VolumePathMap::ToVolumePath(const std::string& host_path) const {
    if (host_path.empty() || host_path[0] != '/') return host_path;
    const std::string path = LexicallyNormalPath(host_path);
    const std::string letter = LetterOf(path);
    if (letter.empty()) return host_path;
    // The longest mount point of that volume that holds the path (a volume may be mounted twice).
    std::string best;
    bool found = false;
    for (const MountedLetter& m : m_mounts) {
        std::string mp = TrimmedMountPoint(m.mount_point);
        if (m.letter != letter || mp.empty() || !IsUnderMount(path, mp)) continue;
        if (!found || mp.size() >= best.size()) best = mp;
        found = true;
    }
    if (!found) return host_path;
    // For mount "/mnt/d", the path "/mnt/d/a/b" is cut at 7, leaving "a/b". The mount point itself
    // has only 6 characters, so min keeps substr in range and the rest is empty.
    std::string rest = best == "/" ? path.substr(1) : path.substr(std::min(path.size(), best.size() + 1));
    for (char& c : rest)
        if (c == '/') c = '\\';
    return letter + ":\\" + rest;
}

std::string VolumePathMap::ToHostPath(const std::string& volume_path) const {
    std::string rest;
    std::string base;
    if (!volume_path.empty() && volume_path[0] == '/') {
        base = "/";
        rest = volume_path.substr(1);
    } else if (volume_path.size() >= 3 && volume_path[1] == ':' && volume_path[2] == '\\') {
        const std::string letter(1, volume_path[0]);
        // The first mount with the letter is taken, so a path on a volume mounted twice may come
        // back under the other mount point.
        for (const MountedLetter& m : m_mounts)
            if (m.letter == letter && !m.mount_point.empty()) {
                base = TrimmedMountPoint(m.mount_point);
                break;
            }
        if (base.empty()) return "";
        if (base.back() != '/') base += '/';
        rest = volume_path.substr(3);
        for (char& c : rest)
            if (c == '\\') c = '/';
    } else {
        return "";
    }
    // One trailing separator marks a folder; it is set aside so that the loop does not meet it,
    // and put back at the end.
    const bool trailing = !rest.empty() && rest.back() == '/';
    if (trailing) rest.pop_back();
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string::npos) j = rest.size();
        std::string part = rest.substr(i, j - i);
        // Dot parts are refused rather than resolved, so no ".." can lead above the base; "a//b"
        // fails as well, through its empty part.
        if (part.empty() || part == "." || part == "..") return "";
        i = j + 1;
    }
    return base + rest + (trailing ? "/" : "");
}

std::string UserDataFolder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // The base-directory rules ignore a relative value.
    if (xdg && xdg[0] == '/') return LexicallyNormalPath(xdg);
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else {
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buf(16384);
        // A user without an entry gives 0 with a null result, so both are tested. pw_dir points
        // into buf and is copied while buf still exists.
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    if (home.empty()) return "";
    return LexicallyNormalPath(home + "/.local/share");
}

}  // namespace kestrel
