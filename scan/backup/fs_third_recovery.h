#pragma once
// Other applications' backup folders: an office suite's automatic backups (kingsoft\office6\backup,
// files ending in wps, et, ppt or pptx) and a PC-management tool's protected copies (qqpcmgr_docpro,
// names holding "qm"). Every backup copy found becomes a record; recovery copies the file back out
// under its document's name.
//
// The folder templates are applied at the root of every lettered volume and in the user's data
// folder ($XDG_DATA_HOME, else ~/.local/share), which stands in for the roaming application-data
// folder: both hold the files applications keep per user.
#include <cstdint>
#include <string>
#include <vector>

#include "scan/fs_base.h"
#include "scan/recycle/volume_paths.h"

namespace kestrel {

// The templates; "A" is replaced by each drive letter.
inline constexpr const char* kWpsBackupTemplate = "A:\\kingsoft\\office6\\backup";
inline constexpr const char* kQmBackupTemplate = "A:\\qqpcmgr_docpro";
inline constexpr const char* kAutoRecoverTemplate = "A:\\PSAutoRcover";

struct BackupLocations {
    std::vector<MountedLetter> volumes;  // lettered volumes and where they are mounted
    std::string data_folder;             // "" when the user has none
};

// DiskMan's mounted volumes and UserDataFolder().
BackupLocations HostBackupLocations();

// The office suite's filter: the text after the last "." is exactly wps, et, ppt or pptx.
bool IsWpsBackupName(const std::string& name);
// The document-protection filter: the full path holds "qm".
bool IsQmBackupPath(const std::string& full_path);
// The document name of a backup record: for office-suite backups the name cut after the first
// document extension it holds (report.docx_20230517_101500.wps -> report.docx), for protected copies
// the name cut before its last ".qmqm", else before its last "qm" (budget.xlsx.qmqm -> budget.xlsx).
// The name stays whole when the wanted text is absent or the cut would leave nothing.
std::string BackupDocumentName(const CFileItemData& r);

// The host path of a backup record's file; "" when it cannot be mapped safely (the record may come
// from a result file).
std::string BackupHostFilePath(const CFileItemData& r, const VolumePathMap& paths);
// The first bytes of a backup record's file, at most max; empty when it cannot be read. Needs no
// scanner, so the preview and the result views can call it while a scan runs.
std::vector<uint8_t> ReadBackupFile(const CFileItemData& r, size_t max, const VolumePathMap& paths);

class FsThirdRecovery : public FsBase {
public:
    FsThirdRecovery(FileItemMap* store, MessageSink* window);
    FsThirdRecovery(FileItemMap* store, MessageSink* window, BackupLocations where, VolumePathMap paths);

    struct Folder {
        std::string volume_path;  // "E:\kingsoft\office6\backup"
        std::string host_path;    // "/media/usb/kingsoft/office6/backup"
    };
    struct Found {
        std::string folder;  // volume form, ending in "\" (in "/" for a folder on no lettered volume)
        std::string name;
        int64_t size = 0;
    };

    // Collects the folders, searches them and files the records (office-suite files first).
    void ScanBackupFolders();

    const std::vector<Folder>& WpsFolders() const { return m_wpsFolders; }
    const std::vector<Folder>& QmFolders() const { return m_qmFolders; }
    const std::vector<Folder>& AutoRecoverFolders() const { return m_autoRecoverFolders; }
    const std::vector<Found>& WpsFiles() const { return m_wpsFiles; }
    const std::vector<Found>& QmFiles() const { return m_qmFiles; }
    const VolumePathMap& Paths() const { return m_paths; }

private:
    void CollectFolders();
    template <typename Filter>
    void Search(const Folder& folder, Filter keep, std::vector<Found>* out);
    void FileRecords(const std::vector<Found>& found, bool wps);
    BackupLocations m_where;
    VolumePathMap m_paths;
    std::vector<Folder> m_wpsFolders;
    std::vector<Folder> m_qmFolders;
    // Prepared for every drive as the third template, not searched: which files there are backups is
    // not known.
    std::vector<Folder> m_autoRecoverFolders;
    std::vector<Found> m_wpsFiles;
    std::vector<Found> m_qmFiles;
};

}  // namespace kestrel
