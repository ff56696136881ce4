#include "records/scan_state.h"

#include <chrono>
#include <thread>

namespace kestrel {

bool ScanState::ShouldStop() const {
    if (pause.load(std::memory_order_relaxed) && !stop.load(std::memory_order_relaxed)) {
        m_parked = true;  // everything written so far is visible to whoever sees this
        while (pause.load(std::memory_order_relaxed) && !stop.load(std::memory_order_relaxed))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_parked = false;
    }
    return stop.load(std::memory_order_relaxed);
}

ScanState& GetScanState() {
    static ScanState state;
    return state;
}

}  // namespace kestrel
