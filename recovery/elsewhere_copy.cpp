/*
 * Copies recycle-bin entries and other applications' backup files into a chosen output folder.
 * RestoreTrashEntry and CopyBackupItem follow the same path: normalize the folder, look up the
 * record, open the source's directory, then let CopyEntryOut copy by a name relative to that
 * descriptor. Both report through the shared RecoveryState, adding to its failed and done counters
 * before posting a progress message. The trash path also compares resolved folder paths, before
 * the output folder is made and again just before copying.
 */
#include "recovery/elsewhere_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/log.h"
#include "base/messages.h"
#include "records/scan_state.h"
#include "recovery/entry_copy.h"
#include "recovery/output_path.h"
#include "recovery/recovery_state.h"

namespace kestrel {
namespace {

// The path with every link of its existing part resolved; "" when that fails.
std::string Canonical(const std::string& path) {
    // Works for a folder that does not exist yet, because weakly_canonical resolves the existing
    // leading part and only normalizes the rest. Trailing slashes go, so that "/mnt/out/" and
    // "/mnt/out" compare equal; a lone "/" stays.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    if (ec) return "";
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Writing into a trash folder would change the trash, and copying a trashed folder into itself would
// never end: an output folder at or below any trash folder is refused.
bool InsideAnyTrash(const std::string& out, const std::vector<std::string>& trashes) {
    // An output path that could not be resolved counts as inside, so the restore is refused rather
    // than attempted on an unknown place.
    if (out.empty()) return true;
    for (const std::string& t : trashes) {
        std::string trash = Canonical(t);
        if (!trash.empty() && (out == trash || IsPathInsideFolder(trash, out))) return true;
    }
    return false;
}

// Expects the output folder to exist already. Each failure exit adds to failed_files itself, so
// the caller must not count the failure again.
bool CopyTrashItem(FsRecyclebin& bin, const std::string& folder, CFileItemData& r) {
    RecoveryState& st = GetRecoveryState();
    FsRecyclebin::EntryPlace place;
    if (!bin.Locate(r, &place)) {
        LogError("recycle bin entry not found, fileName=" + PrintableName(r.file_name));
        st.failed_files++;
        return false;
    }
    // Resolved anew now that the folder exists, and the copy below writes to this resolved path,
    // the same one that was checked, not to the text the user gave.
    const std::string out = Canonical(folder);
    if (InsideAnyTrash(out, {place.trash})) {
        LogError("recycle bin restore refused, the output folder " + PrintableName(folder) +
                 " is inside the trash folder " + PrintableName(place.trash) +
                 ", fileName=" + PrintableName(r.file_name));
        st.failed_files++;
        return false;
    }
    UniqueFd files(::open((place.trash + "/files").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!files.ok()) {
        LogError("cannot open the trash folder " + PrintableName(place.trash) +
                 ", fileName=" + PrintableName(r.file_name));
        st.failed_files++;
        return false;
    }
    CopyTally tally;
    std::string created;
    bool ok = CopyEntryOut(files.get(), place.entry, out, SanitizePathComponent(r.file_name), &tally, &created,
                           &st.stop_requested);
    // A folder entry can fail in several places: three tallied failures add 3, a failed copy with
    // an empty tally adds 1, and a clean success adds 0.
    st.failed_files += tally.failed ? tally.failed : (ok ? 0 : 1);
    return ok;
}

void Progress(MessageSink* window) {
    // The message carries no numbers, so the counters must be updated before it is posted. A null
    // window means nobody is told.
    if (window) window->Post(WM_RECOVERY_PROGRESS, 0, 0);
}

}  // namespace

bool RestoreTrashEntry(FsRecyclebin& bin, const std::string& output_folder, int64_t index, MessageSink* window) {
    const std::string folder = NormalizeOutputFolder(output_folder);
    if (folder.empty()) return false;
    CFileItemData* r = bin.FindFileItem(index);
    // Only direct children of the recycle root are restored. This and the other early returns
    // change no counter and post no progress.
    if (!r || r->parent_index != RECYCLE_ROOT_INDEX) return false;
    // Blocks here while the scan's pause flag is set, and gives up once stop is set.
    if (GetScanState().ShouldStop()) return false;
    RecoveryState& st = GetRecoveryState();
    st.SetCurrentName(r->file_name);
    bool ok = false;
    // Checked before the output folder is made, so not even an empty folder appears in a trash.
    if (InsideAnyTrash(Canonical(folder), bin.TrashFolderPaths())) {
        LogError("recycle bin restore refused, the output folder " + PrintableName(folder) +
                 " is inside a trash folder, fileName=" + PrintableName(r->file_name));
        st.failed_files++;
    } else {
        CreateFolderTree(folder);
        ok = CopyTrashItem(bin, folder, *r);
    }
    // Counts attempts, refused and failed ones included, so progress still advances past a bad
    // entry.
    st.done_files++;
    Progress(window);
    return ok;
}

std::string BackupOutputName(const std::string& folder, const CFileItemData& r) {
    if (!r.is_wps_backup && !r.is_qm_backup) return "";
    std::string target = NormalizeOutputFolder(folder);
    if (target.empty()) return "";
    // Appends without a separator, relying on the normalized folder ending in one.
    target += SanitizePathComponent(BackupDocumentName(r));
    MakeUniquePath(target);
    return target;
}

bool CopyBackupItem(FsThirdRecovery& backups, const std::string& output_folder, int64_t index, MessageSink* window) {
    const std::string folder = NormalizeOutputFolder(output_folder);
    if (folder.empty()) return false;
    CreateFolderTree(folder);
    CFileItemData* r = backups.FindFileItem(index);
    if (!r || !r->is_backup_item) return false;
    RecoveryState& st = GetRecoveryState();
    st.SetCurrentName(r->file_name);
    bool ok = false;
    // An empty source leaves dir unopened, which the next check reports. For "/a/b/c.doc" the
    // directory opened is "/a/b/"; the file itself is then checked and copied by file_name
    // relative to it.
    const std::string source = BackupHostFilePath(*r, backups.Paths());
    UniqueFd dir;
    struct stat sst {};
    if (!source.empty())
        dir = UniqueFd(::open(source.substr(0, source.rfind('/') + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) {
        LogError("backup copy failed, no such folder: " + PrintableName(r->file_path.str()) +
                 ", fileName=" + PrintableName(r->file_name));
        st.failed_files++;
    } else if (::fstatat(dir.get(), r->file_name.c_str(), &sst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sst.st_mode)) {
        // Only a regular file is a backup copy; a link put in its place is not followed.
        LogError("backup copy failed, not a file: " + PrintableName(source));
        st.failed_files++;
    } else {
        CopyTally tally;
        std::string created;
        ok = CopyEntryOut(dir.get(), r->file_name, folder, SanitizePathComponent(BackupDocumentName(*r)), &tally,
                          &created);
        st.failed_files += tally.failed ? tally.failed : (ok ? 0 : 1);
    }
    st.done_files++;
    Progress(window);
    return ok;
}

}  // namespace kestrel
