#include "scan/backup/fs_third_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/messages.h"
#include "base/text.h"
#include "records/scan_state.h"
#include "scan/recycle/folder_walk.h"
#include "scan/recycle/fs_recyclebin.h"

namespace kestrel {
namespace {

std::string WithLetter(const char* tmpl, const std::string& letter) { return letter + std::string(tmpl).substr(1); }

// The host form of a template below a mount point: "A:\kingsoft\office6\backup" at /media/usb gives
// /media/usb/kingsoft/office6/backup.
std::string BelowHostFolder(std::string base, const char* tmpl) {
    std::string rest = std::string(tmpl).substr(3);
    for (char& c : rest)
        if (c == '\\') c = '/';
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return (base == "/" ? base : base + "/") + rest;
}

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Cuts `name` right after the first `first`, else after the first `second`; false when neither is in it.
bool CutAfter(std::string& name, const char* first, const char* second) {
    for (const char* wanted : {first, second}) {
        size_t at = name.find(wanted);
        if (at != std::string::npos) {
            name.resize(at + std::char_traits<char>::length(wanted));
            return true;
        }
    }
    return false;
}

}  // namespace

BackupLocations HostBackupLocations() {
    BackupLocations where;
    for (const VolumeInfo& v : DiskMan::Instance().Volumes())
        if (!v.letter.empty() && !v.mount_point.empty()) where.volumes.push_back({v.mount_point, v.letter});
    where.data_folder = UserDataFolder();
    return where;
}

bool IsWpsBackupName(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    return ext == "wps" || ext == "et" || ext == "ppt" || ext == "pptx";
}

bool IsQmBackupPath(const std::string& full_path) { return full_path.find("qm") != std::string::npos; }

std::string BackupDocumentName(const CFileItemData& r) {
    std::string name = r.file_name;
    if (r.is_wps_backup) {
        size_t dot = name.rfind('.');
        std::string ext = dot == std::string::npos ? "" : AsciiLower(name.substr(dot + 1));
        std::string cut = name;
        bool done = false;
        if (ext == "wps")
            done = CutAfter(cut, ".docx", ".doc");
        else if (ext == "et")
            done = CutAfter(cut, ".xlsx", ".xls");
        else if (ext == "ppt" || ext == "pptx")
            done = CutAfter(cut, ".pptx", ".ppt");
        if (done) name = cut;
    } else if (r.is_qm_backup) {
        size_t at = name.rfind(".qmqm");
        if (at == std::string::npos) at = name.rfind("qm");
        if (at != std::string::npos && at > 0) name.resize(at);
    }
    return name;
}

FsThirdRecovery::FsThirdRecovery(FileItemMap* store, MessageSink* window)
    : FsThirdRecovery(store, window, HostBackupLocations(), VolumePathMap::FromHost()) {}

FsThirdRecovery::FsThirdRecovery(FileItemMap* store, MessageSink* window, BackupLocations where, VolumePathMap paths)
    : FsBase(store, window), m_where(std::move(where)), m_paths(std::move(paths)) {}

void FsThirdRecovery::CollectFolders() {
    m_wpsFolders.clear();
    m_qmFolders.clear();
    m_autoRecoverFolders.clear();
    // One folder is searched once, however many letters or names reach it.
    std::set<std::pair<dev_t, ino_t>> seen;
    auto existing = [&](const std::string& host) {
        struct stat st {};
        return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second;
    };
    for (const MountedLetter& v : m_where.volumes) {
        if (v.letter.empty() || v.mount_point.empty()) continue;
        Folder wps{WithLetter(kWpsBackupTemplate, v.letter), BelowHostFolder(v.mount_point, kWpsBackupTemplate)};
        Folder qm{WithLetter(kQmBackupTemplate, v.letter), BelowHostFolder(v.mount_point, kQmBackupTemplate)};
        m_autoRecoverFolders.push_back(
            {WithLetter(kAutoRecoverTemplate, v.letter), BelowHostFolder(v.mount_point, kAutoRecoverTemplate)});
        if (existing(wps.host_path)) m_wpsFolders.push_back(wps);
        if (existing(qm.host_path)) m_qmFolders.push_back(qm);
    }
    if (!m_where.data_folder.empty()) {
        std::string host = BelowHostFolder(m_where.data_folder, kWpsBackupTemplate);
        struct stat st {};
        // Added without a check, as a missing folder simply yields nothing; only a second way to a
        // folder already listed is left out.
        bool again = ::stat(host.c_str(), &st) == 0 && seen.count({st.st_dev, st.st_ino});
        if (!again) m_wpsFolders.push_back({m_paths.ToVolumePath(host), host});
    }
}

template <typename Filter>
void FsThirdRecovery::Search(const Folder& folder, Filter keep, std::vector<Found>* out) {
    ScanState& s = GetScanState();
    uint64_t budget = kMaxCountedEntries;
    bool stopped = false;
    // A folder on no lettered volume keeps its host form, separators included.
    const std::string sep = !folder.volume_path.empty() && folder.volume_path[0] == '/' ? "/" : "\\";
    auto walk = [&](auto& self, int dir, const std::string& shown, int depth) -> void {
        for (const std::string& name : FolderEntryNames(dir)) {
            if (stopped || budget == 0) return;
            --budget;
            if (s.ShouldStop()) {
                stopped = true;
                return;
            }
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                if (keep(name, shown + name)) out->push_back({shown, name, int64_t(st.st_size)});
            } else if (S_ISDIR(st.st_mode) && depth < kMaxCopyDepth && name.find(sep) == std::string::npos) {
                // Links are not followed, so a link cannot lead the search out of the folder or round in
                // a circle; a "\" in a folder name would not survive the drive-letter form.
                int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) continue;
                self(self, sub, shown + name + sep, depth + 1);
                ::close(sub);
            }
        }
    };
    int root = ::open(folder.host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return;
    walk(walk, root, folder.volume_path + sep, 0);
    ::close(root);
}

void FsThirdRecovery::FileRecords(const std::vector<Found>& found, bool wps) {
    for (const Found& f : found) {
        auto r = std::make_unique<CFileItemData>();
        r->file_name = f.name;
        r->file_path = f.folder;
        r->file_size = f.size;
        r->file_alloc_ize = f.size;
        r->is_delete = 1;
        r->index_ = UnusedRecordIndex(m_store, r.get());
        r->parent_index = ROOT_INDEX;
        r->is_backup_item = 1;
        r->is_wps_backup = wps ? 1 : 0;
        r->is_qm_backup = wps ? 0 : 1;
        AddOwnedItem(std::move(r));  // an empty file is refused and released here
    }
}

void FsThirdRecovery::ScanBackupFolders() {
    CollectFolders();
    m_wpsFiles.clear();
    m_qmFiles.clear();
    for (const Folder& f : m_wpsFolders)
        Search(
            f, [](const std::string& name, const std::string&) { return IsWpsBackupName(name); }, &m_wpsFiles);
    for (const Folder& f : m_qmFolders)
        Search(
            f, [](const std::string&, const std::string& full) { return IsQmBackupPath(full); }, &m_qmFiles);
    FileRecords(m_wpsFiles, true);
    FileRecords(m_qmFiles, false);
}

std::string BackupHostFilePath(const CFileItemData& r, const VolumePathMap& paths) {
    if (!IsPlainName(r.file_name)) return "";
    std::string folder = paths.ToHostPath(r.file_path.str());
    if (folder.empty()) return "";
    if (folder.back() != '/') folder += '/';
    return folder + r.file_name;
}

std::vector<uint8_t> ReadBackupFile(const CFileItemData& r, size_t max, const VolumePathMap& paths) {
    std::vector<uint8_t> data;
    std::string path = BackupHostFilePath(r, paths);
    if (path.empty()) return data;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        try {
            data.resize(size_t(std::min<uint64_t>(uint64_t(st.st_size), max)));
        } catch (const std::bad_alloc&) {
            ::close(fd);
            return {};
        }
        size_t got = 0;
        while (got < data.size()) {
            ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        data.resize(got);
    }
    ::close(fd);
    return data;
}

}  // namespace kestrel
