/*
 * Keeps the read position over each source's own ReadAt, and serves reads from memory with chosen
 * sectors failing.
 */
#include "platform/byte_source.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

const std::string& ByteSource::Path() const {
    static const std::string kNone;
    return kNone;
}

int64_t ByteSource::Seek(int64_t offset) {
    if (!IsOpen() || offset < 0) return -1;
    m_pos = offset;
    return m_pos;
}

int64_t ByteSource::Read(void* buf, size_t len) {
    if (m_pos < 0) return -1;
    int64_t n = ReadAt(buf, len, uint64_t(m_pos));
    if (n > 0) m_pos += n;
    return n;
}

int64_t MemorySource::ReadAt(void* buf, size_t len, uint64_t offset) {
    if (!buf) return -1;
    if (offset >= m_bytes.size() || len == 0) return 0;
    uint64_t n = std::min<uint64_t>(len, m_bytes.size() - offset);
    // The first bad sector at or after the one holding offset decides. With sector 3 bad, 2048
    // bytes at 1024 are cut to 1536 - 1024 = 512, and a read at 1600 fails.
    auto bad = m_bad.lower_bound(offset / kSectorSize);
    if (bad != m_bad.end() && *bad * kSectorSize < offset + n) {
        if (*bad * kSectorSize <= offset) return -1;
        n = *bad * kSectorSize - offset;
    }
    std::memcpy(buf, m_bytes.data() + offset, size_t(n));
    return int64_t(n);
}

}  // namespace kestrel
