#include "filetypes/check_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrel {

namespace {
// Window buffers are page-aligned so a device opened for direct access reads straight into them.
constexpr size_t kBufferAlign = 4096;

uint8_t* AllocWindow(uint32_t len) {
    size_t size = (size_t(len) + kBufferAlign - 1) / kBufferAlign * kBufferAlign;
    void* p = std::aligned_alloc(kBufferAlign, size);
    if (!p) std::exit(1);  // no buffer, no scan: the process cannot go on meaningfully
    std::memset(p, 0, size);
    return static_cast<uint8_t*>(p);
}
}  // namespace

bool CCheckReader::Open(CheckSource* source, uint64_t start, uint32_t sector_size, int64_t end, uint32_t window_len) {
    Free();
    if (end <= 0 || !source || sector_size == 0 || sector_size > (1u << 16)) return false;
    if (start > uint64_t(INT64_MAX)) return false;
    m_source = source;
    m_sectorSize = sector_size;
    m_end = end;
    m_start = start;
    uint32_t unit = 2 * sector_size;
    m_windowLen = std::max(unit, window_len / unit * unit);
    m_buffer = AllocWindow(m_windowLen);
    m_window = m_buffer;
    m_ok = true;
    m_tailLen = 0;
    m_base = m_cursor = m_limit = 0;
    int64_t s = int64_t(start);
    int64_t n = s < m_end ? std::max<int64_t>(0, ReadSpan(m_buffer, m_windowLen, s)) : 0;
    m_windowStart = s;
    m_windowEnd = s + n;
    m_filePos = m_windowEnd;
    return true;
}

void CCheckReader::Free() {
    std::free(m_buffer);
    std::free(m_backup);
    m_buffer = m_backup = nullptr;
    m_window = m_savedView = nullptr;
    m_ok = false;
    m_saveActive = m_windowCopied = false;
    m_tailLen = 0;
}

int64_t CCheckReader::ReadSpan(uint8_t* buf, uint32_t len, int64_t offset) {
    if (!m_source || offset < 0 || offset >= m_end) return 0;
    uint64_t n = std::min<uint64_t>(len, uint64_t(m_end - offset));
    return m_source->ReadAt(buf, size_t(n), uint64_t(offset));
}

uint32_t CCheckReader::WindowBytes() const {
    if (!m_ok || m_windowEnd <= m_windowStart) return 0;
    return uint32_t(std::min<int64_t>(m_windowEnd - m_windowStart, m_windowLen));
}

bool CCheckReader::SeekRead(int64_t offset) {
    if (!m_ok || offset < 0 || offset >= m_end) return false;
    PreserveWindow();
    m_window = m_buffer;
    int64_t n = std::max<int64_t>(0, ReadSpan(m_buffer, m_windowLen, offset));
    // Only what the read left is zeroed (a data check's first window is mostly read, not cleared).
    std::memset(m_buffer + n, 0, m_windowLen - size_t(n));
    m_tailLen = 0;  // a new place: nothing before it is contiguous
    m_windowStart = offset;
    m_windowEnd = offset + n;
    m_filePos = m_windowEnd;
    return true;
}

bool CCheckReader::SeekTo(int64_t offset) {
    if (!m_ok || offset < 0 || offset > m_end) return false;
    m_filePos = offset;
    m_windowStart = offset;
    return true;
}

void CCheckReader::KeepTail() {
    uint32_t valid = WindowBytes();
    m_tailLen = std::min(valid, kCheckTailLength);
    m_tailStart = m_windowStart + valid - m_tailLen;
    if (m_tailLen) std::memcpy(m_tail, m_window + valid - m_tailLen, m_tailLen);
}

void CCheckReader::ReadNext() {
    if (!m_ok || m_windowEnd >= m_end) return;
    KeepTail();  // before PreserveWindow, which may take the window's buffer away
    PreserveWindow();
    int64_t old_end = m_windowEnd;
    int64_t pos = m_filePos;
    // A whole window the source holds in memory is looked at in place: no copy.
    if (pos >= 0 && pos + int64_t(m_windowLen) <= m_end) {
        if (const uint8_t* view = m_source->View(uint64_t(pos), m_windowLen)) {
            m_window = view;
            m_windowStart = pos;
            m_windowEnd = pos + m_windowLen;
            m_filePos = m_windowEnd;
            return;
        }
    }
    m_window = m_buffer;
    uint32_t attempts = m_windowLen / 512;
    int64_t got = 0;
    while (pos < m_end && attempts > 0) {
        // Only the part past the valid bytes needs zeroing; a short read leaves the rest as zeros.
        got = ReadSpan(m_buffer, m_windowLen, pos);
        if (got > 0) break;
        got = 0;
        if (pos + 512 <= m_end) ReadFaults::Instance().Add({{uint64_t(pos) / 512, 1}});
        pos += 512;  // an unreadable sector: step over it
        --attempts;
    }
    if (got > 0) {
        std::memset(m_buffer + got, 0, m_windowLen - size_t(got));
        m_windowStart = pos;
        m_windowEnd = pos + got;
    } else {
        std::memset(m_buffer, 0, m_windowLen);
        m_windowEnd = std::min(pos, m_end);
        m_windowStart = std::max(old_end, m_windowEnd - int64_t(m_windowLen));
    }
    m_filePos = m_windowEnd;
}

void CCheckReader::BeginCursor(int64_t base, uint64_t max_size) {
    m_base = base;
    m_cursor = 0;
    m_limit = (base < 0 || base >= m_end) ? 0 : int64_t(std::min<uint64_t>(max_size, uint64_t(m_end - base)));
}

uint32_t CCheckReader::ReadAt(void* buffer, uint32_t length) {
    if (!buffer) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, length);
    if (!m_ok || length == 0 || m_cursor < 0 || m_cursor >= m_limit) return 0;
    uint32_t want = uint32_t(std::min<int64_t>(length, m_limit - m_cursor));
    int64_t n = ReadSpan(out, want, m_base + m_cursor);
    if (n <= 0) return 0;
    m_cursor += n;
    return uint32_t(n);
}

void CCheckReader::SaveWindow() {
    if (!m_ok) return;
    // The window itself is copied only when a read is about to replace it (PreserveWindow): most
    // data checks of small files never leave the window they started in.
    m_saveActive = true;
    m_windowCopied = false;
    m_savedWindowStart = m_windowStart;
    m_savedWindowEnd = m_windowEnd;
    m_savedFilePos = m_filePos;
    std::memcpy(m_savedTail, m_tail, sizeof m_tail);
    m_savedTailLen = m_tailLen;
    m_savedTailStart = m_tailStart;
}

void CCheckReader::PreserveWindow() {
    if (!m_saveActive || m_windowCopied) return;
    m_windowCopied = true;
    if (WindowIsView()) {
        // A view stays where it is: only the pointer is kept.
        m_savedView = m_window;
        m_window = m_buffer;
        return;
    }
    if (!m_backup) m_backup = AllocWindow(m_windowLen);
    // Every read that calls this fills the whole window: the saved one is put aside, not copied,
    // and the sweep's pointers into it stay valid until RestoreWindow puts it back.
    m_savedView = nullptr;
    std::swap(m_buffer, m_backup);
    m_window = m_buffer;
}

void CCheckReader::RestoreWindow() {
    if (!m_ok || !m_saveActive) return;
    if (m_windowCopied) {
        if (m_savedView) {
            m_window = m_savedView;
        } else {
            std::swap(m_buffer, m_backup);
            m_window = m_buffer;
        }
    }
    m_savedView = nullptr;
    m_saveActive = m_windowCopied = false;
    m_windowStart = m_savedWindowStart;
    m_windowEnd = m_savedWindowEnd;
    m_filePos = m_savedFilePos;
    std::memcpy(m_tail, m_savedTail, sizeof m_tail);
    m_tailLen = m_savedTailLen;
    m_tailStart = m_savedTailStart;
}

bool CCheckReader::CopyAbsolute(int64_t at, void* out, size_t n) const {
    if (!m_ok || !out || at < 0) return false;
    int64_t win_end = m_windowStart + WindowBytes();
    bool tail = m_tailLen > 0 && m_tailStart + int64_t(m_tailLen) == m_windowStart;
    int64_t lo = tail ? m_tailStart : m_windowStart;
    if (at < lo || at > win_end || int64_t(n) > win_end - at) return false;
    auto* dst = static_cast<uint8_t*>(out);
    size_t done = 0;
    if (at < m_windowStart) {
        size_t from_tail = size_t(std::min<int64_t>(int64_t(n), m_windowStart - at));
        std::memcpy(dst, m_tail + (at - m_tailStart), from_tail);
        done = from_tail;
    }
    if (done < n) std::memcpy(dst + done, m_window + (at + int64_t(done) - m_windowStart), n - done);
    return true;
}

}  // namespace kestrel
