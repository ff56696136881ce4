#pragma once
// The recovery writer is a part of CScanMan (scan/scan_man.h); this header holds its limits and the
// ownership contract of the preview buffer it posts.
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel {

// Extents up to this many allocated bytes are read with one read; larger ones in chunks.
constexpr int64_t kSmallExtentLimit = 52428800;
// The largest record ReadItemData loads into memory; sizes come from the disk and are untrusted.
constexpr int64_t kMaxItemDataBytes = int64_t(1) << 30;

// WM_RECOVERY_DONE of a preview load carries, in its first parameter, the address of a heap
// std::vector<uint8_t> holding the bytes (0 when there are none) and, in its second, their count.
// The receiver takes ownership with this call.
inline std::unique_ptr<std::vector<uint8_t>> TakePreviewBuffer(intptr_t wparam) {
    return std::unique_ptr<std::vector<uint8_t>>(reinterpret_cast<std::vector<uint8_t>*>(wparam));
}

}  // namespace kestrel
