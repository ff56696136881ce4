#include "scan/recycle/trash_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "scan/recycle/volume_paths.h"
#include "storage/disk_man.h"

namespace kestrel {
namespace {

// A real folder (not a link) owned by uid.
bool IsOwnFolder(const std::string& path, uid_t uid, struct stat* st) {
    return ::lstat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode) && st->st_uid == uid;
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

TrashLocations HostTrashLocations() {
    TrashLocations where;
    where.data_home = UserDataFolder();
    where.uid = ::getuid();
    for (const VolumeInfo& v : DiskMan::Instance().Volumes())
        if (!v.mount_point.empty()) where.volume_tops.push_back(v.mount_point);
    return where;
}

std::vector<TrashDir> FindTrashDirs(const TrashLocations& where) {
    std::vector<TrashDir> out;
    std::set<std::pair<dev_t, ino_t>> seen;
    auto add = [&](const std::string& path, const std::string& top, const struct stat& st) {
        if (seen.insert({st.st_dev, st.st_ino}).second) out.push_back({path, top});
    };
    if (!where.data_home.empty()) {
        // The home trash is the user's own; a link to a folder elsewhere is a user's choice and is
        // followed (only here).
        std::string home = Join(where.data_home, "Trash");
        struct stat st {};
        if (::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) add(home, where.data_home, st);
    }
    const std::string uid = std::to_string(where.uid);
    for (std::string top : where.volume_tops) {
        while (top.size() > 1 && top.back() == '/') top.pop_back();
        if (top.empty() || top[0] != '/') continue;
        struct stat st {};
        // Anyone may write into a shared .Trash: without the sticky bit, or as a link, another user
        // could plant or swap the per-user folder, so such a .Trash is not used.
        const std::string shared = Join(top, ".Trash");
        if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
            const std::string mine = shared + "/" + uid;
            if (IsOwnFolder(mine, where.uid, &st)) add(mine, top, st);
        }
        const std::string own = Join(top, ".Trash-" + uid);
        if (IsOwnFolder(own, where.uid, &st)) add(own, top, st);
    }
    return out;
}

}  // namespace kestrel
