#pragma once
// Hand-made exFAT bytes for the tests: entry sets as a driver writes them, and a small volume image
// (512-byte sectors and clusters) whose directories and allocation table the test lays out itself.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "scan/exfat/exfat_entries.h"

namespace exfat_test {

using kestrel::PutLe16;
using kestrel::PutLe32;
using kestrel::PutLe64;

// 2023-05-07 09:03:10 as an exFAT stamp (date high, time low).
constexpr uint32_t Stamp(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s) {
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s / 2);
}

struct FileRecipe {
    std::u16string name;
    uint16_t attrib = 0x20;
    uint32_t first_cluster = 0;
    uint64_t size = 0;
    uint8_t flags = kestrel::exfat::kAllocationPossible | kestrel::exfat::kNoFatChain;
    bool deleted = false;
    uint32_t create = Stamp(2023, 5, 7, 9, 3, 10);
    uint32_t modify = Stamp(2023, 5, 7, 9, 3, 10);
    uint8_t create_10ms = 0;
    uint8_t modify_10ms = 0;
    int extra_name_entries = 0;  // name entries beyond what the name needs (a broken set)
    int count_delta = 0;         // added to the secondary count (a broken set)
};

inline FileRecipe Dir(std::u16string name, uint32_t cluster, uint64_t bytes = 512) {
    FileRecipe f;
    f.name = std::move(name);
    f.attrib = 0x10;
    f.first_cluster = cluster;
    f.size = bytes;
    return f;
}

// The entries of one set, checksum written as the driver did while the set was live; a deleted set
// then only loses its in-use bits.
inline std::vector<uint8_t> EntrySetBytes(const FileRecipe& f) {
    const size_t names = (f.name.size() + 14) / 15 + size_t(f.extra_name_entries);
    std::vector<uint8_t> b((2 + names) * 32, 0);
    b[0] = 0x85;
    b[1] = uint8_t(1 + names + f.count_delta);
    PutLe16(&b[4], f.attrib);
    PutLe32(&b[8], f.create);
    PutLe32(&b[12], f.modify);
    PutLe32(&b[16], f.modify);
    b[20] = f.create_10ms;
    b[21] = f.modify_10ms;
    uint8_t* s = &b[32];
    s[0] = 0xC0;
    s[1] = f.flags;
    s[3] = uint8_t(f.name.size());
    PutLe64(s + 8, f.size);
    PutLe32(s + 20, f.first_cluster);
    PutLe64(s + 24, f.size);
    for (size_t i = 0; i < names; ++i) {
        uint8_t* n = &b[64 + 32 * i];
        n[0] = 0xC1;
        for (size_t k = 0; k < 15 && 15 * i + k < f.name.size(); ++k)
            PutLe16(n + 2 + 2 * k, uint16_t(f.name[15 * i + k]));
    }
    PutLe16(&b[2], kestrel::exfat::EntrySetChecksum(kestrel::ByteView(b.data(), b.size()), false));
    if (f.deleted)
        for (size_t e = 0; e < b.size(); e += 32) b[e] &= 0x7F;
    return b;
}

inline std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The first entries of a root directory: volume label, allocation bitmap, up-case table.
inline std::vector<uint8_t> RootHeader() {
    std::vector<uint8_t> b(96, 0);
    b[0] = 0x83;
    b[32] = 0x81;
    PutLe32(&b[32 + 20], 2);
    b[64] = 0x82;
    return b;
}

// A volume of 512-byte sectors and clusters: boot sector, table at sector 24 (8 sectors), heap at
// sector 32 with kClusters clusters, root at cluster 2.
class Image {
public:
    static constexpr uint32_t kFatSector = 24;
    static constexpr uint32_t kFatSectors = 8;
    static constexpr uint32_t kHeapSector = 32;
    static constexpr uint32_t kClusters = 900;
    static constexpr uint32_t kCluster = 512;

    Image() : m_bytes(size_t(kHeapSector + kClusters) * 512, 0) {
        uint8_t* s = m_bytes.data();
        s[0] = 0xEB;
        s[1] = 0x76;
        s[2] = 0x90;
        std::memcpy(s + 3, "EXFAT   ", 8);
        PutLe64(s + 72, kHeapSector + kClusters);
        PutLe32(s + 80, kFatSector);
        PutLe32(s + 84, kFatSectors);
        PutLe32(s + 88, kHeapSector);
        PutLe32(s + 92, kClusters);
        PutLe32(s + 96, 2);
        s[108] = 9;
        s[109] = 0;
        s[110] = 1;
        s[510] = 0x55;
        s[511] = 0xAA;
        SetFat(2, 0xFFFFFFFF);
    }

    uint64_t ClusterOffset(uint32_t c) const { return uint64_t(kHeapSector) * 512 + uint64_t(c - 2) * kCluster; }
    void SetFat(uint32_t cluster, uint32_t value) { PutLe32(&m_bytes[kFatSector * 512 + cluster * 4], value); }
    // Chains the clusters in order, the last one ending the chain.
    void Chain(const std::vector<uint32_t>& clusters) {
        for (size_t i = 0; i < clusters.size(); ++i)
            SetFat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFFFFFF);
    }
    // Lays bytes over the clusters in order (a directory's entries, a file's data).
    void Write(const std::vector<uint32_t>& clusters, const std::vector<uint8_t>& bytes) {
        for (size_t done = 0, i = 0; done < bytes.size() && i < clusters.size(); ++i) {
            size_t n = std::min<size_t>(kCluster, bytes.size() - done);
            std::memcpy(&m_bytes[ClusterOffset(clusters[i])], bytes.data() + done, n);
            done += n;
        }
    }
    std::vector<uint8_t>& Bytes() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// Deterministic file content.
inline std::vector<uint8_t> Content(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed * 31 + i * 7 + (i >> 9));
    return b;
}

}  // namespace exfat_test
