#pragma once
// The application singleton: owns the scan controller and starts its operations on detached worker
// threads. Results come back only through the controller's window (MessageSink).
#include <atomic>
#include <cstdint>
#include <string>

#include "app/config.h"
#include "app/single_instance.h"
#include "recovery/recovery_writer.h"
#include "recovery/result_file_controller.h"
#include "scan/scan_man.h"

namespace kestrel {

class CDataMan {
public:
    static CDataMan& Instance();

    CScanMan& ScanMan() { return m_scanMan; }
    // The scan's result files; a deep or damaged scan resumes through them.
    ResultFiles& Results() { return m_results; }
    // Settings of the next recovery run (kestrel-cli sets them from its options).
    RecoveryOptions& Recovery() { return m_recoveryOptions; }
    // A recovery writer over the scan's store with the current settings.
    RecoveryWriter Writer() { return RecoveryWriter(m_scanMan, m_recoveryOptions); }

    // The window's live-results flag: set while a deep or damaged-partition scan shows its results
    // as it runs. Kept here so the window and its helpers read one value.
    bool LiveResults() const { return m_liveResults.load(); }
    void SetLiveResults(bool on) { m_liveResults = on; }

    // Each starts one detached thread and returns at once; false when no thread could be started
    // (the reason is logged). A scan or an import is refused while another one still works on the
    // store, a recovery while another recovery runs: never two workers of a kind on one store.
    bool StartScan();
    bool StartScanPath(const std::string& path);
    bool DiscardResults();
    bool StartRecoverChecked(const std::string& output_folder, MessageSink* window);
    bool StartRecoverItem(int64_t index, const std::string& output_folder, MessageSink* window);
    // The same with settings of its own (the preview's flat folder).
    bool StartRecoverItem(int64_t index, const std::string& output_folder, MessageSink* window,
                          const RecoveryOptions& options);
    bool StartLoadPreview(int64_t index, MessageSink* window);
    // A scan or import thread has not yet returned (it may have posted its finish already).
    bool StoreWorkerBusy() const { return m_storeWorker.load(); }
    bool RecoveryBusy() const { return m_recoveryWorker.load(); }
    // The output folder of the last recovery started (the window's; read on the window thread).
    const std::string& RecoveryOutputFolder() const { return m_recoveryFolder; }
    // Reads a result file into the store (ends with WM_RESULTS_IMPORTED).
    bool StartImport(const std::string& result_file);
    // Saves the store to the current scan's result file, or to `path` (ends with WM_RESULTS_SAVED).
    bool StartSave(AfterSave after, const std::string& path = "");

    // Start-up state (app/startup.h runs the sequence). The program folder is the executable's
    // folder, or $KESTREL_PROGRAM_DIR when set (tests, side-by-side installs); the other paths follow
    // it unless set on their own. Folders end in "/".
    CConfig& Config() { return m_config; }
    void SetProgramFolder(const std::string& folder);
    void SetTempFolder(const std::string& folder) { m_tempFolder = folder; }
    void SetLogFilePath(const std::string& path) { m_logFilePath = path; }
    void SetConfigPath(const std::string& path) { m_configPath = path; }
    const std::string& ProgramFolder() const { return m_programFolder; }
    const std::string& ConfigPath() const { return m_configPath; }
    const std::string& TempFolder() const { return m_tempFolder; }
    const std::string& LogFilePath() const { return m_logFilePath; }
    // Why the log file could not be started ("" when it was): its lines are then dropped.
    const std::string& LogProblem() const { return m_logProblem; }
    const std::string& Version() const { return m_version; }
    const std::string& PackageFileName() const { return m_packageFileName; }
    const std::string& OsName() const { return m_osName; }
    const std::string& OsVersion() const { return m_osVersion; }
    const std::string& PackageName() const { return m_packageName; }
    const std::string& MacAddress() const { return m_macAddress; }
    SingleInstance& Guard() { return m_instanceGuard; }
    // Start-up's loading: log file, settings, type table, machine facts, crash reporter (defined in
    // app/startup.cpp).
    void LoadInfo();

private:
    CDataMan();
    template <typename F>
    bool StartThread(const char* what, F&& work);
    // Takes `busy` (false, logged, when it is held already); StartHolding's worker gives it back when
    // it returns, or at once when no thread could be started.
    static bool Acquire(std::atomic<bool>& busy, const char* what);
    template <typename F>
    bool StartHolding(std::atomic<bool>& busy, const char* what, F&& work);
    std::atomic<bool> m_storeWorker{false}, m_recoveryWorker{false};
    CScanMan m_scanMan;
    ResultFiles m_results{m_scanMan};
    RecoveryOptions m_recoveryOptions;
    std::atomic<bool> m_liveResults{false};
    CConfig m_config;
    std::string m_recoveryFolder;
    std::string m_programFolder, m_configPath, m_tempFolder, m_logFilePath, m_logProblem;
    std::string m_version, m_packageFileName, m_osName, m_osVersion, m_packageName, m_macAddress;
    SingleInstance m_instanceGuard;
};

}  // namespace kestrel
