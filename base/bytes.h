#pragma once
// Checked little-endian views over untrusted bytes. Every read names its offset; a read that does not
// fit gives 0 (and sets the view's sticky error) instead of touching memory outside the buffer.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

namespace kestrel {

// One unaligned load (memcpy), swapped only on a big-endian host. The caller vouches for the bytes.
template <typename T>
T LoadLe(const uint8_t* b) {
    static_assert(std::is_unsigned_v<T> && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
    T v;
    std::memcpy(&v, b, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof(T) == 2) v = T(__builtin_bswap16(v));
        if constexpr (sizeof(T) == 4) v = T(__builtin_bswap32(v));
        if constexpr (sizeof(T) == 8) v = T(__builtin_bswap64(v));
    }
    return v;
}

class ByteView {
public:
    ByteView() = default;
    ByteView(const uint8_t* data, size_t size) : m_data(data), m_size(data ? size : 0) {}
    explicit ByteView(std::span<const uint8_t> s) : m_data(s.data()), m_size(s.size()) {}

    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    // True when [off, off + len) lies inside the view; written so that the sum cannot wrap.
    bool Has(size_t off, size_t len) const { return off <= m_size && len <= m_size - off; }

    // Sub-view; an out-of-range request gives an empty view.
    ByteView Slice(size_t off, size_t len) const { return Has(off, len) ? ByteView(m_data + off, len) : ByteView(); }
    // Sub-view from off to the end, clamped.
    ByteView From(size_t off) const { return off <= m_size ? ByteView(m_data + off, m_size - off) : ByteView(); }

    uint8_t U8(size_t off) const { return Has(off, 1) ? m_data[off] : Fail<uint8_t>(); }
    uint16_t U16(size_t off) const { return Le<uint16_t>(off); }
    uint32_t U32(size_t off) const { return Le<uint32_t>(off); }
    uint64_t U64(size_t off) const { return Le<uint64_t>(off); }

    // Unsigned little-endian integer of n bytes (n <= 8).
    uint64_t UN(size_t off, size_t n) const {
        if (n > 8 || !Has(off, n)) return Fail<uint64_t>();
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t(m_data[off + i]) << (8 * i);
        return v;
    }

    bool Equals(size_t off, const char* text) const {
        size_t n = std::strlen(text);
        return Has(off, n) && std::memcmp(m_data + off, text, n) == 0;
    }

    bool failed() const { return m_failed; }

private:
    template <typename T>
    T Le(size_t off) const {
        return Has(off, sizeof(T)) ? LoadLe<T>(m_data + off) : Fail<T>();
    }
    template <typename T>
    T Fail() const {
        m_failed = true;
        return T(0);
    }

    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    mutable bool m_failed = false;
};

inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace kestrel
