// The scan controller's result-file operations: save, resume load and import.
#include <sys/stat.h>

#include "recovery/result_file.h"
#include "scan/fs_base.h"
#include "base/messages.h"
#include "scan/scan_man.h"
#include "records/scan_state.h"

namespace kestrel {
namespace {
// Only the alphanumerics of a drive text go into a name whose parts are split at "_".
std::string DrivePart(const std::string& drive) {
    std::string out;
    for (char c : drive)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    return out;
}
bool StopPressed() { return GetScanState().stop.load(std::memory_order_relaxed); }
}  // namespace

std::string CScanMan::BuildResultFileName() {
    std::string fingerprint;
    {
        // The identify handle's position is shared with recovery and preview reads.
        std::lock_guard<std::mutex> lock(ItemReadLock());
        fingerprint = DeviceFingerprint(IdentifyHandle());
    }
    return ResultFileFolder() +
           ResultFileName(m_diskNumber, m_physicalDisk ? std::string() : DrivePart(m_drive), m_scanMode, fingerprint);
}

bool CScanMan::ResultFileExists() {
    struct stat st{};
    return stat(BuildResultFileName().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void CScanMan::SaveScanResults(bool flag_a, bool flag_b, const std::string& path) {
    m_saving = true;
    ScanState& s = GetScanState();
    ResultFileOutcome outcome;
    outcome.path = path.empty() ? BuildResultFileName() : path;
    ResultFileInfo info{s.sector_position.load(), s.progress.load()};
    outcome.ok = WriteResultFile(outcome.path, m_store, info, [this](int32_t v) { WriteProgress(v); });
    outcome.records = outcome.ok ? m_store.size() : 0;
    {
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        m_lastSave = outcome;
    }
    // Cleared before the message, so a window that reacts to it already sees the save as over.
    m_saving = false;
    if (m_window) m_window->Post(WM_RESULTS_SAVED, flag_a ? 1 : 0, flag_b ? 1 : 0);
}

void CScanMan::LoadScanResults(const std::function<bool(CFileItemData*)>& announce) {
    if (!ResultFileExists()) return;
    ScanState& s = GetScanState();
    if (m_window) m_window->Send(WM_RESULTS_LOAD_ASK, 0, 0);
    if (!s.resume_answer.load()) return;
    if (m_window) m_window->Post(WM_RESULTS_LOAD_BEGIN, 0, 0);
    ResultFileInfo info;
    std::vector<CFileItemData*> loaded;
    const std::string path = BuildResultFileName();
    bool ok = ReadResultFile(path, &m_store, &info, &loaded, [this](int32_t v) { WriteProgress(v); }, StopPressed);
    if (ok) {
        s.progress = info.progress;
        s.sector_position = info.sector;
    }
    PrepareForAnnounce(loaded);
    const size_t total = loaded.size();
    for (size_t done = 0; done < total; ++done) {
        if (announce) announce(loaded[done]);
        WriteProgress(int32_t(5000 + (done + 1) * 5000 / total));
    }
    DropRepeatedChildren(loaded);
    {
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        m_lastImport = {path, ok, total};
    }
    if (m_window) m_window->Post(WM_RESULTS_LOAD_END, 0, 0);
}

void CScanMan::ImportScanResults(const std::string& path) {
    ScanState& s = GetScanState();
    // Only its AddFileItem is used: linking and counting the records read.
    FsBase announcer(&m_store, m_window);
    ResultFileInfo info;
    std::vector<CFileItemData*> loaded;
    bool ok = ReadResultFile(path, &m_store, &info, &loaded, [this](int32_t v) { WriteProgress(v); }, StopPressed);
    if (ok) s.sector_position = info.sector;
    // The unknown directory's path is the scanned volume's root. Announcing the root record resets it
    // to the announcer's root, which an import does not know: it is put back afterwards.
    const CFileItemData* unknown = m_store.Find(UNKNOWN_DIR_INDEX);
    const std::string unknown_path = ok && unknown ? unknown->file_path.str() : std::string();
    PrepareForAnnounce(loaded);
    const size_t total = loaded.size();
    for (size_t done = 0; done < total; ++done) {
        if (s.ShouldStop()) break;
        announcer.AddStoredItem(loaded[done]);
        s.SetProgress(int32_t(5000 + int64_t((done + 1) * 10000 / total) / 2));
    }
    DropRepeatedChildren(loaded);
    if (!unknown_path.empty()) {
        if (CFileItemData* u = m_store.Find(UNKNOWN_DIR_INDEX)) u->file_path = unknown_path;
        volume_root = unknown_path;
    }
    {
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        m_lastImport = {path, ok, total};
    }
    SetStatus("导入扫描结果完成");
    if (m_window) m_window->Post(WM_RESULTS_IMPORTED, 0, 0);
}

CScanMan::ResultFileOutcome CScanMan::LastSaveOutcome() const {
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    return m_lastSave;
}

CScanMan::ResultFileOutcome CScanMan::LastImportOutcome() const {
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    return m_lastImport;
}

}  // namespace kestrel
