#include "storage/target_guard.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "storage/disk_probe.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kLoopMajor = 7;

// What reading a path touches: a block device number and/or a file (device, inode).
struct Identity {
    bool block = false;
    dev_t rdev = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity& o) const {
        return block == o.block && (block ? rdev == o.rdev : dev == o.dev && ino == o.ino);
    }
};

fs::path SysBlockDir(dev_t rdev) {
    std::error_code ec;
    fs::path p = fs::canonical("/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)), ec);
    return ec ? fs::path() : p;
}

// The file behind a loop device (or behind a partition of one), "" for anything else.
std::string LoopBackingFile(dev_t rdev) {
    fs::path dir = SysBlockDir(rdev);
    if (dir.empty()) return "";
    std::error_code ec;
    if (fs::exists(dir / "partition", ec)) dir = dir.parent_path();
    std::ifstream in(dir / "loop" / "backing_file");
    std::string line;
    if (!std::getline(in, line)) return "";
    return line;
}

std::vector<Identity> IdentitiesOf(const std::string& path, int depth = 0) {
    std::vector<Identity> out;
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return out;
    if (S_ISBLK(st.st_mode)) {
        out.push_back({true, st.st_rdev, 0, 0});
        std::string backing = LoopBackingFile(st.st_rdev);
        if (!backing.empty() && depth < 4)
            for (const Identity& i : IdentitiesOf(backing, depth + 1)) out.push_back(i);
    } else if (S_ISREG(st.st_mode)) {
        out.push_back({false, 0, st.st_dev, st.st_ino});
    }
    return out;
}

// Kernel name of the whole disk holding a block device ("sda" for sda1).
std::string DiskNameOf(dev_t rdev) {
    fs::path dir = SysBlockDir(rdev);
    if (dir.empty()) return "";
    std::error_code ec;
    return fs::exists(dir / "partition", ec) ? dir.parent_path().filename().string() : dir.filename().string();
}

bool IsWholeDisk(dev_t rdev) {
    fs::path dir = SysBlockDir(rdev);
    std::error_code ec;
    return !dir.empty() && !fs::exists(dir / "partition", ec);
}

// The output folder, or its nearest existing parent, resolved.
fs::path ExistingAncestor(const std::string& folder) {
    std::error_code ec;
    fs::path p = fs::absolute(folder, ec).lexically_normal();
    while (!p.empty()) {
        if (fs::exists(p, ec)) return fs::canonical(p, ec);
        if (p == p.parent_path()) break;
        p = p.parent_path();
    }
    return {};
}

bool IsBelow(const std::string& path, const std::string& mount_point) {
    if (mount_point == "/") return true;
    return path.compare(0, mount_point.size(), mount_point) == 0 &&
           (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

}  // namespace

bool OutputIsOnTarget(const std::string& output_folder, const std::string& target, std::string* why) {
    std::vector<Identity> scanned = IdentitiesOf(target);
    if (scanned.empty()) return false;
    fs::path out = ExistingAncestor(output_folder);
    struct stat ost {};
    if (out.empty() || stat(out.c_str(), &ost) != 0) return false;

    auto hit = [&](const std::string& reason) {
        if (why) *why = reason;
        return true;
    };
    for (const Identity& s : scanned) {
        if (!s.block) continue;
        if (ost.st_dev == s.rdev) return hit(target + " holds " + out.string());
        // A whole disk holds every partition on it.
        if (IsWholeDisk(s.rdev) && DiskNameOf(ost.st_dev) == DiskNameOf(s.rdev) && !DiskNameOf(s.rdev).empty())
            return hit(out.string() + " is on a partition of " + target);
    }
    // The mount holding the folder: its source may be the scanned image or a loop device on it.
    const MountEntry* best = nullptr;
    std::vector<MountEntry> mounts = ReadMountTable();
    for (const MountEntry& m : mounts) {
        if (!IsBelow(out.string(), m.mount_point)) continue;
        if (!best || m.mount_point.size() >= best->mount_point.size()) best = &m;
    }
    if (best) {
        for (const Identity& m : IdentitiesOf(best->source))
            for (const Identity& s : scanned)
                if (m == s)
                    return hit(out.string() + " is inside " + best->mount_point + ", a mount of " + best->source);
    }
    return false;
}

}  // namespace kestrel
