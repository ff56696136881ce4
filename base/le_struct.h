#pragma once
// On-disk structures as byte arrays: little-endian fields that read through Get() (so any alignment
// is safe) and checked copies of a whole structure out of untrusted bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "base/bytes.h"

namespace kestrel {

struct le16 {
    uint8_t b[2];
    uint16_t Get() const { return LoadLe<uint16_t>(b); }
};
struct le32 {
    uint8_t b[4];
    uint32_t Get() const { return LoadLe<uint32_t>(b); }
};
struct le64 {
    uint8_t b[8];
    uint64_t Get() const { return LoadLe<uint64_t>(b); }
};
static_assert(sizeof(le16) == 2 && alignof(le16) == 1);
static_assert(sizeof(le32) == 4 && alignof(le32) == 1);
static_assert(sizeof(le64) == 8 && alignof(le64) == 1);

// Copies a layout struct out of untrusted bytes; none when the bytes do not hold all of it.
template <typename T>
std::optional<T> ReadStruct(ByteView v, size_t off) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!v.Has(off, sizeof(T))) return std::nullopt;
    T t;
    std::memcpy(&t, v.data() + off, sizeof(T));
    return t;
}

// Copies what lies inside the bytes and leaves the rest zero (a header near the end of a record reads
// as zeros past it).
template <typename T>
T ReadStructZeroFilled(ByteView v, size_t off) {
    static_assert(std::is_trivially_copyable_v<T>);
    T t;
    if (off < v.size() && v.size() - off >= sizeof(T)) {  // the usual case: one fixed-size copy
        std::memcpy(&t, v.data() + off, sizeof(T));
        return t;
    }
    std::memset(&t, 0, sizeof(T));
    if (off < v.size()) {
        size_t n = v.size() - off < sizeof(T) ? v.size() - off : sizeof(T);
        std::memcpy(&t, v.data() + off, n);
    }
    return t;
}

}  // namespace kestrel
