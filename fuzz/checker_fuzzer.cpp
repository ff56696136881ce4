// Every checker's header check on every sector of the input, and the data check of each accepted
// candidate, through a reader whose window length and unreadable sectors the input also chooses.
// Any crash, out-of-bounds read or hang is a finding. A good seed corpus is a few small pictures of
// each format, each preceded by two control bytes (e.g. 01 00: 2 KiB windows, no bad sector).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "filetypes/check_data.h"
#include "filetypes/check_reader.h"
#include "filetypes/checker_registry.h"
#include "filetypes/signature_index.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<std::unique_ptr<CBaseType>> checkers = CreateCheckers();
    static SignatureIndex index = [] {
        SignatureIndex i;
        i.Build(checkers);
        return i;
    }();
    if (size < 2) return 0;
    // Byte 0: window length (1 KiB steps up to 64 KiB); byte 1: an unreadable sector, or none.
    uint32_t window = 1024u * (1 + data[0] % 64);
    std::set<uint64_t> bad;
    if (data[1] & 0x80) bad.insert(data[1] & 0x7F);
    std::vector<uint8_t> disk(data + 2, data + size);
    if (disk.empty()) return 0;

    for (auto& c : checkers) c->ResetTiming();
    MemoryCheckSource src(disk, bad);
    CCheckReader reader;
    if (!reader.Open(&src, 0, 512, int64_t(disk.size()), window)) return 0;
    CCheckCallBack callback;
    CFileItemData item;
    CCheckParameter p;
    p.m_pItem = &item;
    p.m_pReader = &reader;
    p.m_pCallBack = &callback;
    for (;;) {
        for (uint32_t m = 0; m + 512 <= reader.m_windowLen; m += 512) {
            ClearScratchItem(item);
            p.m_pData = reader.Window() + m;
            p.m_dataLen = reader.m_windowLen - m;
            CBaseType* owner = index.FindOwner(p);
            if (owner) {
                item.file_pos = reader.m_windowStart + m;
                RunDataCheck(*owner, p);
            }
            p.Clear();
        }
        if (reader.AtEnd()) break;
        reader.ReadNext();
    }
    return 0;
}
