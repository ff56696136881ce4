#pragma once
// The fixed list of deep-scan checkers in registry order: the order in which the sweep tries them
// (the first whose CheckHead accepts owns the sector). A family not built yet keeps its slot empty.
#include <memory>
#include <span>
#include <vector>

#include "filetypes/base_type.h"

namespace kestrel {

enum CheckerSlot : int {
    kSlotPdf,
    kSlotDoc,
    kSlotZip,
    kSlotRar,
    kSlot7z,
    kSlotCab,
    kSlotIcc,
    kSlotPng,
    kSlotJpg,
    kSlotIco,
    kSlotBmp,
    kSlotGif,
    kSlotPsd,
    kSlotReg,
    kSlotChm,
    kSlotPst,
    kSlotWpd,
    kSlotEmf,
    kSlotMp3,
    kSlotRiff,
    kSlotSwf,
    kSlotFlv,
    kSlotAsf,
    kSlotMkv,
    kSlotMov,
    kSlotTxt,
    kSlotTiff,
    kSlotText,  // last: text without a header is what no other checker took
    kCheckerSlotCount
};

struct CheckerRegistryEntry {
    const char* class_name;                  // "CFilePdf", ...
    std::unique_ptr<CBaseType> (*create)();  // null while the family is not built
};

// All slots, in registry order (kCheckerSlotCount entries).
std::span<const CheckerRegistryEntry> CheckerRegistry();

// New instances of every built checker, in registry order.
std::vector<std::unique_ptr<CBaseType>> CreateCheckers();

}  // namespace kestrel
