/*
 * Finds the checker that owns a sector while calling CheckHead as rarely as possible. Build turns
 * the checker list into byte tables whose bit i stands for list position i; CandidateMask joins
 * the rows chosen by the sector's bytes, and FindOwner walks the set bits, confirming each with
 * SignatureMatches before TryCheckHead. FindOwnerAllCheckers reaches its answer by plain iteration
 * through the same TryCheckHead. The index holds raw checker pointers but its own copies of the
 * signatures, so checkers must outlive it and changed signatures need a new Build.
 */
#include "filetypes/signature_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "filetypes/check_data.h"

namespace kestrel {

bool TryCheckHead(CBaseType& checker, CCheckParameter& p) {
    const uint8_t* data = p.m_pData;
    uint32_t len = p.m_dataLen;
    // What an earlier checker of this sector left behind must not leak into this one.
    p.Clear();
    p.m_pData = data;
    p.m_dataLen = len;
    if (p.m_pItem) ClearScratchItem(*p.m_pItem);
    checker.m_bStructure = false;
    checker.m_bLoop = false;
    p.m_headOffset = 0;
    checker.m_headTick = TickCountMs();
    bool ok = checker.CheckHead(p);
    // Unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 counts as
    // 32.
    checker.m_headTime += int32_t(uint32_t(TickCountMs()) - uint32_t(checker.m_headTick));
    return ok;
}

CBaseType* FindOwnerAllCheckers(std::span<CBaseType* const> checkers, CCheckParameter& p) {
    for (CBaseType* c : checkers) {
        if (!c || !c->m_bEnable) continue;
        if (TryCheckHead(*c, p)) {
            p.m_pType = c;
            return c;
        }
    }
    p.m_pType = nullptr;
    return nullptr;
}

void SignatureIndex::Build(const std::vector<std::unique_ptr<CBaseType>>& checkers) {
    std::vector<CBaseType*> raw;
    raw.reserve(checkers.size());
    for (const auto& c : checkers) raw.push_back(c.get());
    Build(raw);
}

void SignatureIndex::Build(std::span<CBaseType* const> checkers) {
    m_checkers.assign(checkers.begin(), checkers.begin() + std::min(checkers.size(), kMaxCheckers));
    m_tables.clear();
    m_sigs.assign(m_checkers.size(), {});
    m_fallback = 0;
    for (size_t i = 0; i < m_checkers.size(); ++i) {
        const uint64_t bit = uint64_t(1) << i;
        const CBaseType* c = m_checkers[i];
        // A null checker keeps its position but gets no bit in any mask, so FindOwner can
        // dereference each candidate untested.
        if (!c) continue;
        bool any = false;
        for (const CheckerSignature& s : c->m_signatures) {
            if (s.bytes.empty()) continue;
            auto it = std::find_if(m_tables.begin(), m_tables.end(),
                                   [&](const OffsetTable& t) { return t.offset == s.offset; });
            if (it == m_tables.end()) {
                m_tables.push_back(OffsetTable{});
                it = m_tables.end() - 1;
                it->offset = s.offset;
            }
            // Only the first byte is keyed here; SignatureMatches compares the rest.
            it->mask[s.bytes[0]] |= bit;
            m_sigs[i].push_back(s);
            any = true;
        }
        if (!any) {
            m_fallback |= bit;
            m_sigs[i].clear();
        }
    }
    std::sort(m_tables.begin(), m_tables.end(),
              [](const OffsetTable& a, const OffsetTable& b) { return a.offset < b.offset; });
}

uint64_t SignatureIndex::CandidateMask(const uint8_t* sector, size_t length) const {
    uint64_t m = m_fallback;
    if (!sector) return m;
    for (const OffsetTable& t : m_tables) {
        if (t.offset >= length) break;  // ascending: no later table fits either
        m |= t.mask[sector[t.offset]];
    }
    return m;
}

bool SignatureIndex::SignatureMatches(size_t i, const uint8_t* sector, size_t length) const {
    if (m_fallback & (uint64_t(1) << i)) return !sector || m_checkers[i]->MayBegin(sector, length);
    if (!sector) return false;
    for (const CheckerSignature& s : m_sigs[i]) {
        // Testing the offset first keeps the subtraction from wrapping. With length 512 and offset
        // 510, a 4-byte signature is skipped because only 2 bytes remain.
        if (s.offset > length || s.bytes.size() > length - s.offset) continue;
        if (std::memcmp(sector + s.offset, s.bytes.data(), s.bytes.size()) == 0) return true;
    }
    return false;
}

CBaseType* SignatureIndex::FindOwner(CCheckParameter& p) const {
    uint64_t m = CandidateMask(p.m_pData, p.m_dataLen);
    while (m) {
        int i = std::countr_zero(m);
        // Clears the lowest set bit: 0b1010 yields checker 1, then 0b1000 yields checker 3.
        m &= m - 1;
        CBaseType* c = m_checkers[size_t(i)];
        if (!c->m_bEnable || !SignatureMatches(size_t(i), p.m_pData, p.m_dataLen)) continue;
        if (TryCheckHead(*c, p)) {
            p.m_pType = c;
            return c;
        }
    }
    p.m_pType = nullptr;
    return nullptr;
}

}  // namespace kestrel
