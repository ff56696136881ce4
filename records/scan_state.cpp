#include "records/scan_state.h"

#include <chrono>
#include <thread>

namespace kestrel {

bool ScanState::ShouldStop() const {
    while (pause.load(std::memory_order_relaxed) && !stop.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return stop.load(std::memory_order_relaxed);
}

ScanState& GetScanState() {
    static ScanState state;
    return state;
}

}  // namespace kestrel
