#pragma once
// Where the freedesktop.org Trash keeps a user's deleted items: the home trash and one trash per
// mounted volume. Each holds files/NAME (the item) and info/NAME.trashinfo (where it came from).
#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrel {

struct TrashDir {
    std::string path;  // the trash folder itself (holds files/ and info/)
    std::string top;   // the folder that relative Paths of its info files start from
};

struct TrashLocations {
    std::string data_home;                 // the home trash is data_home/Trash
    std::vector<std::string> volume_tops;  // mount points of the volumes to look at
    uid_t uid = 0;
};

// This host and user: UserDataFolder(), the mount points of DiskMan's volumes, the real user id.
TrashLocations HostTrashLocations();

// The trash folders that exist and pass the checks the Trash rules ask for, each once: the home
// trash; top/.Trash/UID where top/.Trash is a real folder (not a link) with the sticky bit and UID is
// a real folder of the user; top/.Trash-UID when it is a real folder of the user.
std::vector<TrashDir> FindTrashDirs(const TrashLocations& where);

}  // namespace kestrel
