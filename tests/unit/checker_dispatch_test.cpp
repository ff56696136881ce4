// The signature index picks exactly the owner that trying every enabled checker in registry order
// would pick, over random sectors, planted signatures and mutated real headers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "checker_fakes.h"
#include "filetypes/check_data.h"
#include "filetypes/checker_registry.h"
#include "filetypes/signature_index.h"

using namespace kestrel;
using namespace kestrel::testing;

namespace {

struct Outcome {
    CBaseType* owner = nullptr;
    std::string ext;
    int64_t size = 0;
    bool structure = false, loop = false;
    uint64_t calc = 0;
    uint16_t head_offset = 0;
    bool operator==(const Outcome&) const = default;
};

template <class Find>
Outcome OutcomeOf(const std::vector<uint8_t>& sector, Find find) {
    CFileItemData item;
    CCheckParameter p;
    p.m_pItem = &item;
    p.m_pData = sector.data();
    p.m_dataLen = uint32_t(sector.size());
    Outcome o;
    o.owner = find(p);
    if (o.owner) {
        o.ext = item.extension;
        o.size = item.file_size;
        o.structure = o.owner->m_bStructure;
        o.loop = o.owner->m_bLoop;
        o.calc = p.m_calcSize;
        o.head_offset = p.m_headOffset;
    }
    return o;
}

// Headers that pass (or nearly pass) the image checkers' header rules, to be mutated.
std::vector<std::vector<uint8_t>> SeedHeaders() {
    std::vector<std::vector<uint8_t>> seeds;
    auto add = [&](std::initializer_list<uint8_t> head, size_t len = 200) {
        std::vector<uint8_t> s(head);
        s.resize(len, 0);
        seeds.push_back(s);
    };
    add({0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
    add({0x8A, 'M', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 28, 'M', 'H', 'D', 'R'});
    add({0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'});
    add({'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0, 0x00, 0, 0, 0x2C});
    add({'B', 'M', 0x10, 0x27, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 40, 0, 0, 0});
    add({0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0x68, 4, 0, 0, 22, 0, 0, 0});
    add({'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 10, 0, 0, 0, 10, 0, 8, 0, 3});
    add({'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x11, 1, 4, 0, 1, 0, 0, 0, 30, 0, 0, 0});
    add({'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 1, 1, 0x11, 0, 4, 0, 0, 0, 1, 0, 0, 0, 30});
    std::vector<uint8_t> emf(200, 0);
    PutLe32(emf.data(), 1);
    PutLe32(emf.data() + 4, 108);
    std::memcpy(emf.data() + 40, " EMF", 4);
    PutLe32(emf.data() + 48, 144);
    seeds.push_back(emf);
    std::vector<uint8_t> icc(200, 0);
    icc[2] = 0x0B;
    icc[3] = 0xB8;
    std::memcpy(icc.data() + 36, "acsp", 4);
    seeds.push_back(icc);
    return seeds;
}

TEST(SignatureIndex, SameOwnerAsTryingEveryCheckerInOrder) {
    std::vector<std::unique_ptr<CBaseType>> owned = CreateCheckers();
    // Checkers without a signature, and with signatures away from the sector start, take part too.
    owned.insert(owned.begin() + 2, std::make_unique<FallbackType>());
    owned.insert(owned.begin(), std::make_unique<FakeType>("off", "OFFS", 300, FakeType::kHeaderSize));
    owned.push_back(std::make_unique<FakeType>("gif2", "GIF8", 0, FakeType::kHeaderSize));
    std::vector<CBaseType*> all;
    for (auto& c : owned) all.push_back(c.get());
    SignatureIndex index;
    index.Build(all);

    std::vector<std::vector<uint8_t>> seeds = SeedHeaders();
    std::vector<CheckerSignature> sigs;
    for (CBaseType* c : all) sigs.insert(sigs.end(), c->m_signatures.begin(), c->m_signatures.end());

    std::mt19937_64 rng(20240611);
    auto byte = [&] { return uint8_t(rng()); };
    size_t owned_count = 0;
    for (int iter = 0; iter < 100000; ++iter) {
        // Windows of the sweep are offered from one sector up to the rest of a window.
        size_t len = (rng() % 4 == 0) ? 512 + rng() % 2048 : 512;
        std::vector<uint8_t> sector(len);
        switch (rng() % 4) {
            case 0:  // random bytes
                for (auto& b : sector) b = byte();
                break;
            case 1: {  // a planted signature in random bytes
                for (auto& b : sector) b = byte();
                const CheckerSignature& sig = sigs[rng() % sigs.size()];
                for (size_t i = 0; i < sig.bytes.size() && sig.offset + i < len; ++i)
                    sector[sig.offset + i] = sig.bytes[i];
                break;
            }
            default: {  // a real-looking header with a few bytes changed
                const auto& s = seeds[rng() % seeds.size()];
                std::copy(s.begin(), s.end(), sector.begin());
                for (size_t i = s.size(); i < len; ++i) sector[i] = (rng() % 2) ? 0 : byte();
                for (int k = int(rng() % 4); k > 0; --k) sector[rng() % 64] = byte();
                break;
            }
        }
        if (iter % 1000 == 0)
            for (CBaseType* c : all) c->m_bEnable = rng() % 5 != 0;
        Outcome reference = OutcomeOf(sector, [&](CCheckParameter& p) { return FindOwnerAllCheckers(all, p); });
        Outcome indexed = OutcomeOf(sector, [&](CCheckParameter& p) { return index.FindOwner(p); });
        ASSERT_EQ(reference, indexed) << "iteration " << iter;
        if (reference.owner) ++owned_count;
    }
    EXPECT_GT(owned_count, 10000u) << owned_count;  // the comparison covered many accepted sectors, not only misses
}

TEST(SignatureIndex, MostSectorsOfRandomDataTryNoChecker) {
    std::vector<std::unique_ptr<CBaseType>> owned = CreateCheckers();
    SignatureIndex index;
    index.Build(owned);
    std::mt19937_64 rng(7);
    std::vector<uint8_t> sector(512);
    // Checkers that go by content (no signature) are offered every sector; their own first look
    // (MayBegin) turns random data away.
    uint64_t content = 0;
    for (size_t c = 0; c < index.size(); ++c)
        if (index.at(c)->m_signatures.empty()) content |= uint64_t(1) << c;
    int empty = 0, coarse_empty = 0;
    for (int i = 0; i < 10000; ++i) {
        for (auto& b : sector) b = uint8_t(rng());
        const uint64_t mask = index.CandidateMask(sector.data(), sector.size());
        coarse_empty += (mask & ~content) == 0;
        bool tried = false;
        for (size_t c = 0; c < index.size() && !tried; ++c)
            tried = (mask >> c & 1) && index.SignatureMatches(c, sector.data(), sector.size());
        empty += !tried;
    }
    // The first byte alone already rules out every checker for most sectors; the full signatures
    // leave next to none whose header check runs.
    EXPECT_GT(coarse_empty, 7500);
    EXPECT_GT(empty, 9950);
}

}  // namespace
