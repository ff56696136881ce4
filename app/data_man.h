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

private:
    CDataMan() = default;
    template <typename F> bool StartThread(const char* what, F&& work);
    CScanMan m_scanMan;
};

}  // namespace kestrel
