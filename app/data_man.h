#pragma once
// The application singleton: owns the scan controller and starts its operations on detached worker
// threads. Results come back only through the controller's window (MessageSink).
#include <cstdint>
#include <string>

#include "scan/scan_man.h"

namespace kestrel {

class CDataMan {
public:
    static CDataMan& Instance();

    CScanMan& ScanMan() { return m_scanMan; }

    // Each starts one detached thread and returns at once; false when no thread could be started
    // (the reason is logged).
    bool StartScan();
    bool StartScanPath(const std::string& path);
    bool DiscardResults();
    bool StartRecoverChecked(const std::string& output_folder, MessageSink* window);
    bool StartRecoverItem(int64_t index, const std::string& output_folder, MessageSink* window);
    bool StartLoadPreview(int64_t index, MessageSink* window);
    // Reads a result file into the store (ends with WM_RESULTS_IMPORTED).
    bool StartImport(const std::string& result_file);
    // Saves the store to the current scan's result file, or to `path` (ends with WM_RESULTS_SAVED).
    bool StartSave(bool flag_a, bool flag_b, const std::string& path = "");

private:
    CDataMan() = default;
    template <typename F> bool StartThread(const char* what, F&& work);
    CScanMan m_scanMan;
};

}  // namespace kestrel
