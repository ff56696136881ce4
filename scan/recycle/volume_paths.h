#pragma once
// Host folders in the drive-letter form the rest of the program shows ("E:\dir\sub"), and back.
// Linux has no letters: DiskMan gives each listed volume one, and a host path below a volume's mount
// point is that letter plus the rest of the path with "\" separators.
#include <string>
#include <vector>

#include "storage/disk_man.h"

namespace kestrel {

class VolumePathMap {
public:
    // The host's lettered volumes as DiskMan lists them (a letter is looked up the way DiskMan does,
    // so a folder on an unlisted mount such as a tmpfs keeps its host form).
    static VolumePathMap FromHost();
    // A fixed table (tests); a path's letter is that of the longest mount point holding it.
    explicit VolumePathMap(std::vector<MountedLetter> mounts) : m_mounts(std::move(mounts)) {}

    // "/media/usb/a/b" -> "E:\a\b", the mount point itself -> "E:\". A path on no lettered volume,
    // or a relative one, stays as it is.
    std::string ToVolumePath(const std::string& host_path) const;
    // The inverse: "E:\a\b\" -> "/media/usb/a/b/" (a trailing separator stays). A host path
    // ("/...") is returned unchanged. "" for an unknown letter, any other form, or a path with an
    // empty, "." or ".." component: records may come from a result file and are untrusted.
    std::string ToHostPath(const std::string& volume_path) const;

    const std::vector<MountedLetter>& Mounts() const { return m_mounts; }

private:
    VolumePathMap() = default;
    std::string LetterOf(const std::string& host_path) const;
    std::vector<MountedLetter> m_mounts;
    bool m_askDiskMan = false;
};

// "." and ".." resolved and doubled "/" removed, without touching the file system; the result of an
// absolute path starts with "/" and has no trailing "/" (except the root itself).
std::string LexicallyNormalPath(const std::string& path);

// The folder of the user's application data: $XDG_DATA_HOME when set and absolute, else
// $HOME/.local/share (the home folder from the password database when HOME is unset); "" when
// there is no home folder at all.
std::string UserDataFolder();

}  // namespace kestrel
