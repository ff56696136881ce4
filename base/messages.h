#pragma once
// Window message numbers shared by the engine and its front ends.
#include <cstdint>

namespace kestrel {

constexpr uint32_t WM_APP = 0x8000;
constexpr uint32_t WM_ITEM_FOUND = WM_APP + 11;         // sent; wparam = record address
constexpr uint32_t WM_DEEP_ITEM_MERGED = WM_APP + 12;   // sent by the deep scan
constexpr uint32_t WM_SCAN_FINISHED = WM_APP + 18;      // posted; status text tells an error
constexpr uint32_t WM_RECOVERY_PROGRESS = WM_APP + 19;  // posted; RecoveryState changed
constexpr uint32_t WM_RECOVERY_DONE = WM_APP + 20;      // posted; preview load: buffer, length
constexpr uint32_t WM_RESULTS_SAVED = WM_APP + 47;
constexpr uint32_t WM_RESULTS_LOAD_BEGIN = WM_APP + 48;
constexpr uint32_t WM_RESULTS_LOAD_END = WM_APP + 49;
constexpr uint32_t WM_RESULTS_LOAD_ASK = WM_APP + 50;  // sent; the window sets the resume answer
constexpr uint32_t WM_RESULTS_IMPORTED = WM_APP + 51;

}  // namespace kestrel
