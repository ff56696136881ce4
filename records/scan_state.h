#pragma once
// Process-wide scan state shared by the controller, the scanners and the window. The window writes
// the pause and stop flags and polls the counters; relaxed atomics keep that free of data races
// without adding ordering nobody relies on.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "records/scan_mode.h"

namespace kestrel {

struct ScanState {
    std::atomic<bool> pause{false};
    std::atomic<bool> stop{false};
    std::atomic<int32_t> progress{0};          // 0..10000, hundredths of a percent
    std::atomic<bool> progress_switch{true};   // off only while a damaged-partition scan runs
    std::atomic<uint64_t> sector_position{0};  // resume position of the deep and damaged scans
    std::atomic<int32_t> scan_mode{SCAN_QUICK};
    std::atomic<uint8_t> resume_answer{0};
    std::atomic<bool> fat_display{false};  // FAT attribute texts instead of NTFS ones
    std::atomic<uint32_t> found_count{0};
    std::atomic<int64_t> found_bytes{0};

    void SetCurrentName(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_nameMutex);
        m_currentName = name;
    }
    std::string CurrentName() const {
        std::lock_guard<std::mutex> lock(m_nameMutex);
        return m_currentName;
    }
    void SetProgress(int32_t value) {
        if (progress_switch.load(std::memory_order_relaxed)) progress.store(value, std::memory_order_relaxed);
    }

    // Honours pause and stop at a loop head: sleeps 1 ms per check while paused; true when the loop
    // must end because stop was pressed (also while paused).
    bool ShouldStop() const;
    // True while the scan thread sits in a pause: it touches neither the store nor the device then,
    // so another thread may read both (a recovery started during a live scan waits for this).
    bool Parked() const { return m_parked.load(); }

private:
    mutable std::atomic<bool> m_parked{false};
    mutable std::mutex m_nameMutex;
    std::string m_currentName;
};

ScanState& GetScanState();

}  // namespace kestrel
