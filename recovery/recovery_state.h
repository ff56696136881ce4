#pragma once
// Progress of the current recovery run: written by the worker, read by the window.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace kestrel {

struct RecoveryState {
    std::atomic<int64_t> done_bytes{0};
    std::atomic<int64_t> total_bytes{0};
    std::atomic<double> percent{0.0};
    std::atomic<uint32_t> done_files{0};
    std::atomic<uint32_t> failed_files{0};
    std::atomic<bool> stop_requested{false};

    void SetCurrentName(const std::string& s) { std::lock_guard<std::mutex> l(m_mutex); m_currentName = s; }
    std::string CurrentName() const { std::lock_guard<std::mutex> l(m_mutex); return m_currentName; }
    void SetLastInfo(const std::string& s) { std::lock_guard<std::mutex> l(m_mutex); m_lastInfo = s; }
    std::string LastInfo() const { std::lock_guard<std::mutex> l(m_mutex); return m_lastInfo; }

    // The fields a run resets at its start (total, current name and last info stay).
    void ResetRun() {
        done_bytes = 0;
        percent = 0.0;
        done_files = 0;
        failed_files = 0;
        stop_requested = false;
    }
    void AddDone(int64_t bytes) {
        int64_t d = done_bytes.fetch_add(bytes) + bytes;
        int64_t t = total_bytes.load();
        percent = t > 0 ? double(d) / double(t) * 100.0 : 0.0;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_currentName;
    std::string m_lastInfo;
};

RecoveryState& GetRecoveryState();

}  // namespace kestrel
