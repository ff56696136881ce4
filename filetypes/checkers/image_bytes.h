#pragma once
// Checked reads in either byte order over untrusted header bytes (images mix both).
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace kestrel {

inline uint16_t Be16(const ByteView& v, size_t off) {
    return v.Has(off, 2) ? uint16_t((v.data()[off] << 8) | v.data()[off + 1]) : 0;
}
inline uint32_t Be32(const ByteView& v, size_t off) {
    if (!v.Has(off, 4)) return 0;
    const uint8_t* p = v.data() + off;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline bool IsAsciiLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A TIFF-style reader whose byte order is chosen per file.
struct OrderedView {
    ByteView v;
    bool big = false;
    uint16_t U16(size_t off) const { return big ? Be16(v, off) : v.U16(off); }
    uint32_t U32(size_t off) const { return big ? Be32(v, off) : v.U32(off); }
};

}  // namespace kestrel
