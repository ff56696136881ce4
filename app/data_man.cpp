/*
 * Runs the long operations on detached threads so the caller never waits for them. A scan, import
 * or recovery first claims a busy flag with Acquire, then sets the shared state, and
 * StartHolding's thread clears the flag when the work returns. Scans and imports share one flag
 * and recoveries have another, so a recovery can overlap a scan. A true result means only that the
 * thread started, not that the work succeeded.
 */
#include "app/data_man.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/format_utils.h"
#include "base/log.h"
#include "records/scan_state.h"

namespace kestrel {

CDataMan::CDataMan() {
    const char* folder = std::getenv("KESTREL_PROGRAM_DIR");
    SetProgramFolder(folder && *folder ? folder : GetProgramFolder());
    m_scanMan.SetResumeLoader(
        [this](const std::function<bool(CFileItemData*)>& announce) { m_results.LoadScanResults(announce); });
}

void CDataMan::SetProgramFolder(const std::string& folder) {
    // "/opt/k" becomes "/opt/k/"; an empty folder stays empty, which makes the paths below
    // relative to the working directory.
    m_programFolder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    m_configPath = m_programFolder + "config.json";
    m_tempFolder = m_programFolder + "temp/";
    m_logFilePath = m_programFolder + "system.log";
}

CDataMan& CDataMan::Instance() {
    // Lives until the process ends: detached workers may still hold it during exit.
    static CDataMan* instance = new CDataMan();
    return *instance;
}

template <typename F>
bool CDataMan::StartThread(const char* what, F&& work) {
    try {
        // The catch covers only a failed thread start; an exception escaping the work itself would
        // terminate the process.
        std::thread(std::forward<F>(work)).detach();
        return true;
    } catch (const std::system_error& e) {
        LogError(std::string("Can not start thread for ") + what + ": " + e.what());
        return false;
    }
}

bool CDataMan::Acquire(std::atomic<bool>& busy, const char* what) {
    bool idle = false;
    // Test and set are one atomic step, so of two simultaneous callers only one wins.
    if (busy.compare_exchange_strong(idle, true)) return true;
    LogError(std::string("Refused to start ") + what + ": the previous one is still running");
    return false;
}

// The caller must already hold `busy`, which is captured by reference and so has to outlive the
// thread.
template <typename F>
bool CDataMan::StartHolding(std::atomic<bool>& busy, const char* what, F&& work) {
    if (StartThread(what, [&busy, work = std::forward<F>(work)]() mutable {
            work();
            busy = false;
        }))
        return true;
    // The work never ran, so the flag is released here; otherwise every later Acquire on it would
    // be refused.
    busy = false;
    return false;
}

bool CDataMan::StartScan() {
    if (!Acquire(m_storeWorker, "scan")) return false;
    // Done only after Acquire, so a refused start cannot resume a paused operation.
    GetScanState().pause = false;  // a new operation starts running
    return StartHolding(m_storeWorker, "scan", [this] { m_scanMan.Scan(); });
}

bool CDataMan::StartScanPath(const std::string& path) {
    if (!Acquire(m_storeWorker, "scan path")) return false;
    GetScanState().pause = false;
    return StartHolding(m_storeWorker, "scan path", [this, path] { m_scanMan.ScanPath(path); });
}

bool CDataMan::DiscardResults() {
    auto doomed = std::make_shared<FileItemMap>();
    // The move runs on the calling thread; only the clearing is left to the worker, whose closure
    // shares ownership of the map.
    m_scanMan.Store().MoveTo(*doomed);
    return StartThread("discard", [doomed] { doomed->Clear(); });
}

bool CDataMan::StartRecoverChecked(const std::string& folder, MessageSink* window) {
    if (!Acquire(m_recoveryWorker, "recovery")) return false;
    // Set once the flag is held, so a refused call keeps the running recovery's folder.
    m_recoveryFolder = folder;
    return StartHolding(m_recoveryWorker, "recovery",
                        [this, folder, window] { Writer().RecoverCheckedItems(folder, window); });
}

bool CDataMan::StartRecoverItem(int64_t index, const std::string& folder, MessageSink* window) {
    return StartRecoverItem(index, folder, window, m_recoveryOptions);
}

bool CDataMan::StartRecoverItem(int64_t index, const std::string& folder, MessageSink* window,
                                const RecoveryOptions& options) {
    if (!Acquire(m_recoveryWorker, "recovery")) return false;
    m_recoveryFolder = folder;
    // The options are captured by value, so later changes to them do not reach this recovery.
    return StartHolding(m_recoveryWorker, "recovery", [this, index, folder, window, options] {
        RecoveryWriter(m_scanMan, options).RecoverItem(index, folder, window);
    });
}

bool CDataMan::StartImport(const std::string& result_file) {
    if (!Acquire(m_storeWorker, "import")) return false;
    GetScanState().pause = false;
    return StartHolding(m_storeWorker, "import", [this, result_file] { m_results.ImportScanResults(result_file); });
}

bool CDataMan::StartSave(AfterSave after, const std::string& path) {
    // Takes no busy flag, so saves are not refused while other work runs.
    return StartThread("save", [this, after, path] { m_results.SaveScanResults(after, path); });
}

bool CDataMan::StartLoadPreview(int64_t index, MessageSink* window) {
    return StartThread("preview", [this, index, window] { Writer().LoadPreviewData(index, window); });
}

}  // namespace kestrel
