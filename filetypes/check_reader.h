#pragma once
// The buffered sector reader that the deep-scan sweep and the checkers read through.
//
// The sweep moves a window over the area with ReadNext; a data check borrows the same reader
// (SaveWindow / RestoreWindow put the sweep's window back afterwards). Cursor reads (ReadAt) serve
// structure walks and final checks at offsets relative to a file start. Every read is bounded by
// the area end; unreadable sectors are skipped 512 bytes at a time and read as zeros.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>

#include "storage/device_reader.h"

namespace kestrel {

// What the reader reads from: a device, an image, or memory (tests, fuzzers).
using CheckSource = ByteSource;
using MemoryCheckSource = MemorySource;

// Window length by default: the allocation granularity, a multiple of twice the sector size.
constexpr uint32_t kCheckWindowLength = 65536;
// Bytes of the previous window kept when the next one is read, so an element that straddles the
// two windows (a footer, a chunk header) can still be read whole.
constexpr uint32_t kCheckTailLength = 64;

class CCheckReader {
public:
    CCheckReader() = default;
    ~CCheckReader() { Free(); }
    CCheckReader(const CCheckReader&) = delete;
    CCheckReader& operator=(const CCheckReader&) = delete;

    // When end > 0: allocates the window (zeroed), seeks to start and reads one window. window_len
    // is rounded down to a multiple of 2 * sector size (at least that). Returns m_ok.
    bool Open(CheckSource* source, uint64_t start, uint32_t sector_size, int64_t end,
              uint32_t window_len = kCheckWindowLength);
    // Reads one window at offset (0 <= offset < end): window start = offset. False otherwise.
    bool SeekRead(int64_t offset);
    // Moves to the next window, skipping unreadable sectors 512 bytes at a time.
    void ReadNext();
    // Positions the next read at offset (0 <= offset <= end) and sets window start; reads nothing.
    bool SeekTo(int64_t offset);
    // Cursor read: length bytes at m_base + m_cursor into buffer, not past m_limit nor the area end.
    // Returns the number of bytes delivered (the rest of buffer is zeroed) and advances the cursor by
    // that many; 0 when nothing is there or the read fails.
    uint32_t ReadAt(void* buffer, uint32_t length);
    // Starts cursor reads for a file at base: cursor 0, limit = min(max_size, end - base).
    void BeginCursor(int64_t base, uint64_t max_size);
    void Free();

    // The sweep's save slots around a data check: window bounds and the whole window buffer.
    void SaveWindow();
    void RestoreWindow();

    // True when the window is the last one of the area (nothing follows it).
    bool AtEnd() const { return m_windowEnd >= m_end; }
    // Valid bytes in the window: window end - window start, never above the window length.
    uint32_t WindowBytes() const;
    const uint8_t* Window() const { return m_window; }
    bool WindowIsView() const { return m_window != m_buffer; }
    // Copies n bytes at absolute offset `at` out of the tail of the previous window followed by the
    // current window; false when they are not all there.
    bool CopyAbsolute(int64_t at, void* out, size_t n) const;

    // State (read-only outside the reader and its tests).
    CheckSource* m_source = nullptr;
    int64_t m_end = 0;
    uint32_t m_windowLen = 0;
    uint64_t m_start = 0;
    int64_t m_windowEnd = 0, m_windowStart = 0;
    int64_t m_savedWindowEnd = 0, m_savedWindowStart = 0;
    int64_t m_base = 0, m_cursor = 0, m_limit = 0;
    uint32_t m_sectorSize = 512;
    bool m_ok = false;
    const uint8_t* m_window = nullptr;  // the owned buffer, or a view into the source
    uint8_t* m_buffer = nullptr;        // the window's own buffer
    uint8_t* m_backup = nullptr;
    const uint8_t* m_savedView = nullptr;  // a saved window that was a view

private:
    int64_t ReadSpan(uint8_t* buf, uint32_t len, int64_t offset);
    void KeepTail();
    // Copies the window into the backup before the first read that replaces it while saved.
    void PreserveWindow();

    int64_t m_filePos = 0;  // where the next ReadNext reads
    // Tail of the previous window: [m_tailStart, m_tailStart + m_tailLen), contiguous with the
    // current window only when m_tailStart + m_tailLen == m_windowStart.
    uint8_t m_tail[kCheckTailLength] = {};
    uint32_t m_tailLen = 0;
    int64_t m_tailStart = 0;
    int64_t m_savedFilePos = 0;
    uint8_t m_savedTail[kCheckTailLength] = {};
    uint32_t m_savedTailLen = 0;
    int64_t m_savedTailStart = 0;
    bool m_saveActive = false;    // between SaveWindow and RestoreWindow
    bool m_windowCopied = false;  // the backup holds the saved window
};

}  // namespace kestrel
