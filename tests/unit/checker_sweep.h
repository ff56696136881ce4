#pragma once
// A checker-only sweep over a memory disk for the checker tests: the sweep's handling of header
// checks, data checks and skipped files, without the file-system recognisers.
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "filetypes/base_type.h"
#include "filetypes/check_data.h"
#include "filetypes/check_reader.h"
#include "filetypes/checker_registry.h"
#include "filetypes/signature_index.h"

namespace kestrel::testing {

struct Found {
    int64_t pos = 0;
    std::string ext;
    int64_t size = 0;
    bool operator==(const Found&) const = default;
};

// The disk in memory, its whole windows looked at in place as a mapped image file's are.
class ViewedMemorySource : public MemoryCheckSource {
public:
    explicit ViewedMemorySource(const std::vector<uint8_t>& disk) : MemoryCheckSource(disk), m_disk(disk) {}
    const uint8_t* View(uint64_t offset, size_t len) override {
        return offset <= m_disk.size() && len <= m_disk.size() - offset ? m_disk.data() + offset : nullptr;
    }

private:
    std::span<const uint8_t> m_disk;
};

inline std::vector<Found> SweepSource(CheckSource& src, int64_t size, const SignatureIndex& index,
                                      CCheckCallBack* callback = nullptr);

inline std::vector<Found> SweepMemory(const std::vector<uint8_t>& disk, const SignatureIndex& index,
                                      std::set<uint64_t> bad_sectors = {}, CCheckCallBack* callback = nullptr) {
    MemoryCheckSource src(disk, std::move(bad_sectors));
    return SweepSource(src, int64_t(disk.size()), index, callback);
}

inline std::vector<Found> SweepSource(CheckSource& src, int64_t size, const SignatureIndex& index,
                                      CCheckCallBack* callback) {
    std::vector<Found> out;
    CCheckReader reader;
    if (!reader.Open(&src, 0, 512, size)) return out;
    CCheckCallBack none;
    CFileItemData item;
    CCheckParameter p;
    p.m_pItem = &item;
    p.m_pReader = &reader;
    p.m_pCallBack = callback ? callback : &none;
    int64_t resume = 0, covered = 0;
    for (;;) {
        for (uint32_t m = 0; m + 512 <= reader.WindowBytes(); m += 512) {
            int64_t d = reader.m_windowStart + m;
            const uint8_t* s = reader.Window() + m;
            if (d < resume) continue;
            bool zero = true;
            for (int i = 0; i < 8; ++i) zero = zero && s[i] == 0;
            if (zero) continue;
            resume = d;
            ClearScratchItem(item);
            item.file_pos = 0;
            p.m_pData = s;
            p.m_dataLen = reader.m_windowLen - m;
            p.m_sectorPos = d;
            p.m_coveredEnd = covered;
            CBaseType* owner = index.FindOwner(p);
            if (owner) {
                item.file_pos = d;
                bool ok = RunDataCheck(*owner, p);
                if (ok && item.file_size > 0) {
                    out.push_back({d, item.extension, item.file_size});
                    covered = std::max(covered, d + item.file_size);
                    if (p.m_bSkipFile) resume = d + item.file_size - 512;
                }
            }
            p.Clear();
        }
        if (reader.AtEnd()) break;
        reader.ReadNext();
    }
    return out;
}

// A used disk: `file` at sector 3 (after old data), followed directly by `after`, then by old data
// that holds what a careless end rule could take for an end (JPEG and GIF end markers with zeros,
// "%%EOF" lines, zeros).
inline std::vector<uint8_t> PlantOnUsedDisk(const std::vector<uint8_t>& file, const std::vector<uint8_t>& after,
                                            uint32_t seed = 5) {
    std::vector<uint8_t> disk(3 * 512, 0x77);
    disk.insert(disk.end(), file.begin(), file.end());
    disk.insert(disk.end(), after.begin(), after.end());
    std::mt19937 rng(seed);
    const size_t old_from = disk.size();
    for (int i = 0; i < 40000; ++i) disk.push_back(i % 997 == 0 ? 0xFF : uint8_t(rng()));
    static const uint8_t kFalseEnds[4][8] = {{0xFF, 0xD9, 0, 0, 0, 0, 0, 0},
                                             {0, 0x3B, 0, 0, 0, 0, 0, 0},
                                             {'%', '%', 'E', 'O', 'F', '\n', 0, 0},
                                             {'<', '/', 'h', 't', 'm', 'l', '>', 0}};
    for (size_t i = old_from + 10000, k = 0; i + 16 < disk.size(); i += 1000, ++k)
        std::memcpy(&disk[i], kFalseEnds[k % 4], 8);
    return disk;
}

// The registry's checkers with an index over them.
struct CheckerSet {
    std::vector<std::unique_ptr<CBaseType>> owned = CreateCheckers();
    SignatureIndex index;
    CheckerSet() { index.Build(owned); }
};

}  // namespace kestrel::testing
