#pragma once
// Cursor reads of a checker's walk through a file's records (ZIP entries, RAR blocks), served from
// a read-ahead block: a run of small records arrives in one read instead of three or four each.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filetypes/check_reader.h"

namespace kestrel {

class WalkReader {
public:
    static constexpr uint32_t kReadAhead = 65536;

    // Reads through r's cursor: offsets count from the file start, up to r's cursor limit.
    explicit WalkReader(CCheckReader& r) : m_r(r), m_limit(uint64_t(std::max<int64_t>(r.m_limit, 0))) {}

    uint64_t limit() const { return m_limit; }

    // All n bytes at file offset `at`, or false.
    bool Read(uint64_t at, void* out, uint32_t n) {
        if (n == 0) return true;
        if (at >= m_limit || n > m_limit - at) return false;
        if (n > kReadAhead) {
            m_r.m_cursor = int64_t(at);
            return m_r.ReadAt(out, n) == n;
        }
        if (!Holds(at, n)) {
            m_r.m_cursor = int64_t(at);
            m_blockAt = at;
            m_blockLen = m_r.ReadAt(m_block.data(), kReadAhead);
            if (!Holds(at, n)) return false;
        }
        std::memcpy(out, m_block.data() + (at - m_blockAt), n);
        return true;
    }

private:
    bool Holds(uint64_t at, uint32_t n) const {
        return at >= m_blockAt && at - m_blockAt <= m_blockLen && n <= m_blockLen - (at - m_blockAt);
    }

    CCheckReader& m_r;
    uint64_t m_limit;
    std::vector<uint8_t> m_block = std::vector<uint8_t>(kReadAhead);
    uint64_t m_blockAt = 0;
    uint32_t m_blockLen = 0;
};

// p += n, refused when the result would lie beyond what the walk may read (a hostile length must
// neither wrap the position nor send the walk past the limit).
inline bool Advance(uint64_t& p, uint64_t n, uint64_t limit) {
    if (p > limit || n > limit - p) return false;
    p += n;
    return true;
}

}  // namespace kestrel
