#pragma once
// Fast dispatch of the sweep's header checks.
//
// Trying every checker's CheckHead on every sector is the sweep's hot path. The index keys each
// checker's signatures by the byte at the signature's offset (one 256-entry table per distinct
// offset); checkers without a declared signature sit in a fallback set offered every sector. A
// sector's candidates are the union of the tables for the bytes actually there; a candidate is
// called only when one of its signatures matches in full, and candidates are tried in registry
// order, so the owner is exactly the one that trying every enabled checker in order would find.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "filetypes/base_type.h"

namespace kestrel {

// One checker's header check as the sweep makes it: clears the candidate state left by an earlier
// checker of the same sector (parameter and scratch item, keeping m_pData and m_dataLen), clears
// m_bStructure and m_bLoop, sets m_headOffset = 0 and times CheckHead into m_headTick/m_headTime.
bool TryCheckHead(CBaseType& checker, CCheckParameter& p);

// Reference dispatch: every enabled checker in the given order. Sets p.m_pType to the owner.
CBaseType* FindOwnerAllCheckers(std::span<CBaseType* const> checkers, CCheckParameter& p);

class SignatureIndex {
public:
    static constexpr size_t kMaxCheckers = 64;

    SignatureIndex() = default;
    // Builds over the checkers in registry order; checkers past kMaxCheckers are ignored.
    void Build(std::span<CBaseType* const> checkers);
    void Build(const std::vector<std::unique_ptr<CBaseType>>& checkers);

    // Candidate set for the sector's bytes: bit i stands for checker i of the build list.
    uint64_t CandidateMask(const uint8_t* sector, size_t length) const;
    // Whether checker i could accept the sector: a fallback checker always, others when one of
    // their signatures stands there in full.
    bool SignatureMatches(size_t i, const uint8_t* sector, size_t length) const;
    // The sweep's header step through the index: tries the enabled candidates of p.m_pData /
    // p.m_dataLen in registry order with TryCheckHead; returns the owner (also in p.m_pType) or null.
    CBaseType* FindOwner(CCheckParameter& p) const;

    size_t size() const { return m_checkers.size(); }
    CBaseType* at(size_t i) const { return m_checkers[i]; }

private:
    struct OffsetTable {
        uint16_t offset = 0;
        std::array<uint64_t, 256> mask{};
    };
    std::vector<CBaseType*> m_checkers;
    std::vector<OffsetTable> m_tables;                  // one per distinct signature offset, ascending
    std::vector<std::vector<CheckerSignature>> m_sigs;  // per checker; empty for the fallback ones
    uint64_t m_fallback = 0;                            // checkers offered every sector
};

}  // namespace kestrel
