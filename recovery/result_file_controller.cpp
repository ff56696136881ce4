/*
 * Ties the scan controller's store to its result files: it names the file after the current
 * target, saves the store, and brings saved records back. Loading and importing share one path:
 * read the rows, empty the child lists, announce each record to rebuild them, then drop repeated
 * children. Loading announces through the caller's function and restores progress and position for
 * a resumed scan, while importing links the records itself and restores the volume root. Each
 * operation stores its outcome under m_outcomeMutex before posting its closing message, so the
 * window can query it on receipt.
 */
#include "recovery/result_file_controller.h"

#include <sys/stat.h>

#include "base/messages.h"
#include "records/scan_state.h"
#include "recovery/result_file.h"
#include "scan/fs_base.h"

namespace kestrel {
namespace {
// Only the alphanumerics of a drive text go into a name whose parts are split at "_".
std::string DrivePart(const std::string& drive) {
    // "C:" becomes "C" and "/dev/sd_a1" becomes "devsda1". The explicit ranges keep the result
    // independent of the locale.
    std::string out;
    for (char c : drive)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    return out;
}
// Relaxed order is enough because the flag is only polled and no other data is read on the
// strength of it.
bool StopPressed() { return GetScanState().stop.load(std::memory_order_relaxed); }
}  // namespace

std::string ResultFiles::BuildResultFileName() {
    std::string fingerprint;
    {
        // The identify handle's position is shared with recovery and preview reads.
        std::lock_guard<std::mutex> lock(ItemReadLock());
        fingerprint = DeviceFingerprint(m_scan.IdentifyHandle());
    }
    const ScanTarget& t = m_scan.Target();
    // A whole disk has an empty drive part, giving "_Pr_Md", which ParseResultFileName reads back
    // as an empty drive.
    return ResultFileFolder() + ResultFileName(t.disk_number, t.whole_disk ? std::string() : DrivePart(t.letter),
                                               m_scan.GetScanMode(), fingerprint);
}

bool ResultFiles::ResultFileExists() {
    struct stat st {};
    return stat(BuildResultFileName().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ResultFiles::SaveScanResults(AfterSave after, const std::string& path) {
    m_saving = true;
    ScanState& s = GetScanState();
    Outcome outcome;
    outcome.path = path.empty() ? BuildResultFileName() : path;
    // Position and progress are captured before the write starts, so later changes to them do not
    // reach the file.
    ResultFileInfo info{s.sector_position.load(), s.progress.load()};
    outcome.ok = WriteResultFile(outcome.path, m_scan.Store(), info, [this](int32_t v) { WriteProgress(v); });
    outcome.records = outcome.ok ? m_scan.Store().size() : 0;
    {
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        m_lastSave = outcome;
    }
    // Cleared before the message, so a window that reacts to it already sees the save as over.
    m_saving = false;
    if (MessageSink* w = m_scan.Window()) w->Post(WM_RESULTS_SAVED, after.tell_user ? 1 : 0, after.go_home ? 1 : 0);
}

void ResultFiles::LoadScanResults(const std::function<bool(CFileItemData*)>& announce) {
    if (!ResultFileExists()) return;
    ScanState& s = GetScanState();
    if (m_scan.Window()) m_scan.Window()->Send(WM_RESULTS_LOAD_ASK, 0, 0);
    // Read straight after Send, so the window's handler must have stored the answer by the time
    // Send returns.
    if (!s.resume_answer.load()) return;
    if (m_scan.Window()) m_scan.Window()->Post(WM_RESULTS_LOAD_BEGIN, 0, 0);
    ResultFileInfo info;
    std::vector<CFileItemData*> loaded;
    const std::string path = BuildResultFileName();
    bool ok = ReadResultFile(
        path, &m_scan.Store(), &info, &loaded, [this](int32_t v) { WriteProgress(v); }, StopPressed);
    // The scan takes over the saved position only from a readable file; otherwise both values stay
    // as they were.
    if (ok) {
        s.progress = info.progress;
        s.sector_position = info.sector;
    }
    PrepareForAnnounce(loaded);
    const size_t total = loaded.size();
    for (size_t done = 0; done < total; ++done) {
        if (announce) announce(loaded[done]);
        // The upper half of the scale, following the 0 to 5000 of the read: record 3 of 8 gives
        // 5000 + 1875 = 6875. With no records the loop does not run, so total is not 0 here.
        WriteProgress(int32_t(5000 + (done + 1) * 5000 / total));
    }
    DropRepeatedChildren(loaded);
    {
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        m_lastImport = {path, ok, total};
    }
    if (m_scan.Window()) m_scan.Window()->Post(WM_RESULTS_LOAD_END, 0, 0);
}

void ResultFiles::ImportScanResults(const std::string& path) {
    ScanState& s = GetScanState();
    // Only its AddFileItem is used: linking and counting the records read.
    FsBase announcer(&m_scan.Store(), m_scan.Window());
    ResultFileInfo info;
    std::vector<CFileItemData*> loaded;
    bool ok = ReadResultFile(
        path, &m_scan.Store(), &info, &loaded, [this](int32_t v) { WriteProgress(v); }, StopPressed);
    if (ok) s.sector_position = info.sector;
    // The unknown directory's path is the scanned volume's root. Announcing the root record resets it
    // to the announcer's root, which an import does not know: it is put back afterwards.
    const CFileItemData* unknown = m_scan.Store().Find(UNKNOWN_DIR_INDEX);
    // Copied as text now, because announcing may change the record's file_path.
    const std::string unknown_path = ok && unknown ? unknown->file_path.str() : std::string();
    PrepareForAnnounce(loaded);
    const size_t total = loaded.size();
    for (size_t done = 0; done < total; ++done) {
        // A stop ends only the announcing. The steps below still run, so the window gets its
        // message, and the outcome counts the records read, not those announced.
        if (s.ShouldStop()) break;
        announcer.AddStoredItem(loaded[done]);
        s.SetProgress(int32_t(5000 + int64_t((done + 1) * 10000 / total) / 2));
    }
    DropRepeatedChildren(loaded);
    if (!unknown_path.empty()) {
        // Looked up again after the announcing rather than reusing the earlier pointer.
        if (CFileItemData* u = m_scan.Store().Find(UNKNOWN_DIR_INDEX)) u->file_path = unknown_path;
        m_scan.SetVolumeRoot(unknown_path);
    }
    {
        std::lock_guard<std::mutex> lock(m_outcomeMutex);
        m_lastImport = {path, ok, total};
    }
    m_scan.SetStatus("导入扫描结果完成");
    if (m_scan.Window()) m_scan.Window()->Post(WM_RESULTS_IMPORTED, 0, 0);
}

ResultFiles::Outcome ResultFiles::LastSaveOutcome() const {
    // The outcome is returned as a copy made under the lock, so a save that finishes meanwhile
    // cannot change it halfway.
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    return m_lastSave;
}

ResultFiles::Outcome ResultFiles::LastImportOutcome() const {
    std::lock_guard<std::mutex> lock(m_outcomeMutex);
    return m_lastImport;
}

}  // namespace kestrel
