#pragma once
// The result files of the scan controller's store: saving a scan, loading it back to resume a deep or
// damaged scan, and importing any result file. Each posts its message to the controller's window.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "base/progress_channel.h"
#include "records/file_item.h"
#include "scan/scan_man.h"

namespace kestrel {

// What the window does once a save ends; echoed in WM_RESULTS_SAVED (wparam, lparam).
struct AfterSave {
    bool tell_user = false;  // say that the results were saved
    bool go_home = false;    // return to the start page (or stop the running scan)
};

class ResultFiles {
public:
    explicit ResultFiles(CScanMan& scan) : m_scan(scan) {}
    ResultFiles(const ResultFiles&) = delete;
    ResultFiles& operator=(const ResultFiles&) = delete;

    // The result file of the current scan: disk number, drive text, device fingerprint and mode.
    std::string BuildResultFileName();
    bool ResultFileExists();
    // Writes the result file of the current scan (or `path`), then posts WM_RESULTS_SAVED.
    void SaveScanResults(AfterSave after, const std::string& path = "");
    // At the start of a deep or damaged scan: asks the window, loads the earlier results and the
    // scan position, and hands every loaded record to announce (CScanMan::SetResumeLoader).
    void LoadScanResults(const std::function<bool(CFileItemData*)>& announce);
    // Reads any result file into the store and announces its records; posts WM_RESULTS_IMPORTED.
    void ImportScanResults(const std::string& path);
    bool IsSaving() const { return m_saving.load(); }

    struct Outcome {
        std::string path;
        bool ok = false;     // the file was written, or read as a result file
        size_t records = 0;  // records written or read
    };
    Outcome LastSaveOutcome() const;
    Outcome LastImportOutcome() const;

    // The progress block that the `wait` helper shows (save, load and resume write into it).
    bool OpenProgressChannel(const std::string& name = kProgressBlockName) {
        return m_progressChannel.OpenProgressChannel(name);
    }
    void WriteProgress(int32_t value) { m_progressChannel.WriteProgress(value); }
    void ReleaseProgressChannel() { m_progressChannel.ReleaseProgressChannel(); }

private:
    CScanMan& m_scan;
    std::atomic<bool> m_saving{false};
    ProgressChannelSlot m_progressChannel;
    mutable std::mutex m_outcomeMutex;
    Outcome m_lastSave, m_lastImport;
};

}  // namespace kestrel
