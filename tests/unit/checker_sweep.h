#pragma once
// A checker-only sweep over a memory disk for the checker tests: the sweep's handling of header
// checks, data checks and skipped files, without the file-system recognisers.
#include <cstdint>
#include <memory>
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

inline std::vector<Found> SweepMemory(const std::vector<uint8_t>& disk, const SignatureIndex& index,
                                      std::set<uint64_t> bad_sectors = {},
                                      CCheckCallBack* callback = nullptr) {
    std::vector<Found> out;
    MemoryCheckSource src(disk, std::move(bad_sectors));
    CCheckReader reader;
    if (!reader.Open(&src, 0, 512, int64_t(disk.size()))) return out;
    CCheckCallBack none;
    CFileItemData item;
    CCheckParameter p;
    p.m_pItem = &item;
    p.m_pReader = &reader;
    p.m_pCallBack = callback ? callback : &none;
    int64_t resume = 0;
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
            CBaseType* owner = index.FindOwner(p);
            if (owner) {
                item.file_pos = d;
                bool ok = RunDataCheck(*owner, p);
                if (ok && item.file_size > 0) {
                    out.push_back({d, item.extension, item.file_size});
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

// The registry's checkers with an index over them.
struct CheckerSet {
    std::vector<std::unique_ptr<CBaseType>> owned = CreateCheckers();
    SignatureIndex index;
    CheckerSet() { index.Build(owned); }
};

}  // namespace kestrel::testing
