#pragma once
// Hand-made FAT32 bytes for the unit tests: directory entries (short and long-name), and a tiny volume
// (512-byte clusters) with its boot sector, first table and data area, written to a temporary image.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "scan/fat/fat_entry.h"

namespace fat32_test {

using Bytes = std::vector<uint8_t>;
using kestrel::PutLe16;
using kestrel::PutLe32;

// 2016-03-05 14:07:08.
constexpr uint16_t kDate = uint16_t((36 << 9) | (3 << 5) | 5);
constexpr uint16_t kTime = uint16_t((14 << 11) | (7 << 5) | 4);

struct Short {
    std::string name11;  // exactly 11 bytes, blank-padded: "README  TXT"
    uint8_t attrib = 0x20;
    uint32_t cluster = 0;
    uint32_t size = 0;
    uint16_t date = kDate;
    uint16_t time = kTime;
    uint8_t case_flags = 0;
    bool deleted = false;
};

inline Bytes ShortEntry(const Short& s) {
    Bytes e(32, 0);
    std::memcpy(e.data(), s.name11.data(), std::min<size_t>(11, s.name11.size()));
    if (s.deleted) e[0] = 0xE5;
    e[11] = s.attrib;
    e[12] = s.case_flags;
    PutLe16(&e[14], s.time);
    PutLe16(&e[16], s.date);
    PutLe16(&e[18], s.date);
    PutLe16(&e[20], uint16_t(s.cluster >> 16));
    PutLe16(&e[22], s.time);
    PutLe16(&e[24], s.date);
    PutLe16(&e[26], uint16_t(s.cluster));
    PutLe32(&e[28], s.size);
    return e;
}

inline std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        uint8_t c = uint8_t(utf8[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F;
            n = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (uint8_t(utf8[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

// The long-name entries of `name` in disk order (last piece first) for the short entry `s`.
inline Bytes LongEntries(const std::u16string& name, const Short& s) {
    static const size_t kOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const uint8_t checksum = kestrel::fat32::ShortNameChecksum(reinterpret_cast<const uint8_t*>(s.name11.data()));
    const size_t pieces = (name.size() + 12) / 13;
    Bytes out;
    for (size_t p = pieces; p-- > 0;) {
        Bytes e(32, 0);
        e[0] = uint8_t(p + 1) | (p + 1 == pieces ? 0x40 : 0);
        if (s.deleted) e[0] = 0xE5;
        e[11] = 0x0F;
        e[13] = checksum;
        for (size_t k = 0; k < 13; ++k) {
            size_t i = p * 13 + k;
            uint16_t u = i < name.size() ? uint16_t(name[i]) : i == name.size() ? 0 : 0xFFFF;
            PutLe16(&e[kOffsets[k]], u);
        }
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

inline Bytes Named(const std::string& utf8_long_name, const Short& s) {
    Bytes out = LongEntries(Utf16(utf8_long_name), s);
    Bytes e = ShortEntry(s);
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// "." and ".." of a directory at `self` whose parent is at `parent` (0 for the root).
inline Bytes DotEntries(uint32_t self, uint32_t parent) {
    return Join({ShortEntry({".          ", 0x10, self}), ShortEntry({"..         ", 0x10, parent})});
}

// A FAT32 volume of 4096 sectors: 32 reserved, two tables of 32 sectors, clusters of one sector from
// sector 96 on (clusters 2..4001).
struct MiniVolume {
    static constexpr uint32_t kClusterSize = 512;
    static constexpr uint32_t kReserved = 32;
    static constexpr uint32_t kTableSectors = 32;
    static constexpr uint32_t kTotalSectors = 4096;
    static constexpr uint32_t kFirstData = kReserved + 2 * kTableSectors;

    Bytes bytes = Bytes(size_t(kTotalSectors) * 512, 0);

    MiniVolume() {
        uint8_t* b = bytes.data();
        b[0] = 0xEB;
        b[1] = 0x58;
        b[2] = 0x90;
        std::memcpy(b + 3, "mkfs.fat", 8);
        PutLe16(b + 11, 512);
        b[13] = 1;
        PutLe16(b + 14, kReserved);
        b[16] = 2;
        b[21] = 0xF8;
        PutLe32(b + 32, kTotalSectors);
        PutLe32(b + 36, kTableSectors);
        PutLe32(b + 44, 2);
        PutLe16(b + 48, 1);
        PutLe16(b + 50, 6);
        std::memcpy(b + 82, "FAT32   ", 8);
        b[510] = 0x55;
        b[511] = 0xAA;
        std::memcpy(b + 6 * 512, b, 512);  // the backup copy
        Link(0, 0x0FFFFFF8);
        Link(1, 0x0FFFFFFF);
        End(2);  // the root, one cluster
    }
    static uint64_t ClusterOffset(uint32_t c) { return uint64_t(kFirstData + c - 2) * 512; }
    uint8_t* Cluster(uint32_t c) { return bytes.data() + ClusterOffset(c); }
    void Link(uint32_t c, uint32_t value) {
        PutLe32(bytes.data() + kReserved * 512 + c * 4, value);
        PutLe32(bytes.data() + (kReserved + kTableSectors) * 512 + c * 4, value);
    }
    void End(uint32_t c) { Link(c, 0x0FFFFFFF); }
    // A chain through the clusters in order, ended.
    void Chain(const std::vector<uint32_t>& cs) {
        for (size_t i = 0; i + 1 < cs.size(); ++i) Link(cs[i], cs[i + 1]);
        End(cs.back());
    }
    // Writes bytes across the clusters in order (each takes 512 bytes).
    void Write(const std::vector<uint32_t>& cs, const Bytes& data) {
        for (size_t i = 0; i < cs.size() && i * kClusterSize < data.size(); ++i)
            std::memcpy(Cluster(cs[i]), data.data() + i * kClusterSize,
                        std::min<size_t>(kClusterSize, data.size() - i * kClusterSize));
    }
    // Writes the image to a temporary file; its path, removed by the caller.
    std::string Save(const Bytes& prefix = {}) const {
        char path[] = "/tmp/kestrel-fat32-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return "";
        close(fd);
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(prefix.data()), std::streamsize(prefix.size()));
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
};

inline Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 9));
    return b;
}

}  // namespace fat32_test
