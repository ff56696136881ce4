#pragma once
// Progress of the current recovery run: written by the worker, read by the window.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel {

struct RecoveryState {
    std::atomic<int64_t> done_bytes{0};
    std::atomic<int64_t> total_bytes{0};
    std::atomic<double> percent{0.0};
    std::atomic<uint32_t> done_files{0};
    std::atomic<uint32_t> failed_files{0};
    std::atomic<bool> stop_requested{false};
    // Files written with unreadable sectors as zeros (every readable byte in place), and those sectors.
    std::atomic<uint32_t> partial_files{0};
    std::atomic<uint64_t> bad_sectors{0};
    // The first unreadable sector met in the file being written (UINT64_MAX: none yet).
    std::atomic<uint64_t> file_first_bad{UINT64_MAX};

    // One line per partly recovered file ("name: 3 unreadable sectors from sector 1234"), the first
    // kPartialNotes of a run.
    static constexpr size_t kPartialNotes = 50;
    void AddPartialNote(const std::string& s) {
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_partialNotes.size() < kPartialNotes) m_partialNotes.push_back(s);
    }
    std::vector<std::string> PartialNotes() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_partialNotes;
    }

    void SetCurrentName(const std::string& s) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_currentName = s;
    }
    std::string CurrentName() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_currentName;
    }
    void SetLastInfo(const std::string& s) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_lastInfo = s;
    }
    std::string LastInfo() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_lastInfo;
    }

    // The fields a run resets at its start (total, current name and last info stay).
    void ResetRun() {
        done_bytes = 0;
        percent = 0.0;
        done_files = 0;
        failed_files = 0;
        stop_requested = false;
        partial_files = 0;
        bad_sectors = 0;
        file_first_bad = UINT64_MAX;
        std::lock_guard<std::mutex> l(m_mutex);
        m_partialNotes.clear();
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
    std::vector<std::string> m_partialNotes;
};

RecoveryState& GetRecoveryState();

}  // namespace kestrel
