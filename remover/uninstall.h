#pragma once
// What the remover takes away, without its window: the registry values the installation wrote, the
// files of the installation's manifest, and the folders the installation made. Nothing else: paths
// are checked against the installation's prefix, links are removed and never followed, and a folder
// the installation did not make (bin, share/applications) keeps everything that is not its own.
#include <string>
#include <vector>

#include "app/startup.h"

namespace kestrel::remover {

// Written by the installation into the program folder (cmake/install.cmake):
//   prefix<TAB>/usr/local       the installation's prefix, links resolved
//   dir<TAB>/usr/local/...      a folder that did not exist before the installation
//   file<TAB>/usr/local/...     a file or link the installation put there
inline constexpr const char* kManifestName = kInstallManifestName;
inline constexpr const char* kPackageName = "kestrel";

struct InstallManifest {
    std::string prefix;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
};

// Reads and checks the manifest: every path absolute, without "." or ".." parts, below the prefix.
// False with the reason in *error otherwise (nothing of a doubtful manifest is removed).
bool ReadManifest(const std::string& path, InstallManifest* manifest, std::string* error);

// The installation's registry values (product key and uninstall entry) for the program folder.
bool RegisterInstallation(const std::string& program_folder, std::string* error);
// Deletes those values; the keys stay. False when the store could not be written.
bool UnregisterInstallation();

struct RemovalReport {
    int removed = 0;
    std::vector<std::string> problems;  // "path: reason", for the finished page
};

// The removal worker's part: the manifest's files other than `keep` (the running remover and the
// manifest itself) and, when the installation made the program folder, what the programs wrote into
// it since (settings, log, temp). `program_folder` ends without "/".
void RemoveInstalledFiles(const InstallManifest& manifest, const std::string& program_folder,
                          const std::vector<std::string>& keep, RemovalReport* report);

// The final step: the kept files, the program folder when the installation made it, then every other
// folder the installation made, deepest first, each only when empty.
void RemoveProgramFolder(const InstallManifest& manifest, const std::string& program_folder,
                         const std::vector<std::string>& keep, RemovalReport* report);

}  // namespace kestrel::remover
