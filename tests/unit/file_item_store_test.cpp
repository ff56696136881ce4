// The result store's table and the records' block pool, checked against plain standard containers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "records/file_item.h"

namespace kestrel {
namespace {

CFileItemData* NewRecord(int64_t index) {
    auto* r = new CFileItemData();
    r->index_ = int32_t(index);
    r->file_name = "record " + std::to_string(index);
    return r;
}

// Every key the store holds, seen through iteration, must be what a std::map holds.
void ExpectSame(const FileItemMap& store, const std::map<int64_t, CFileItemData*>& want) {
    ASSERT_EQ(store.size(), want.size());
    std::map<int64_t, CFileItemData*> seen;
    for (const auto& [key, r] : store) EXPECT_TRUE(seen.emplace(key, r).second) << "key listed twice: " << key;
    EXPECT_EQ(seen, want);
    for (const auto& [key, r] : want) EXPECT_EQ(store.Find(key), r) << key;
}

TEST(FileItemStoreTable, AgreesWithAMapThroughGrowthReserveAndMove) {
    // Key patterns: consecutive record numbers, synthetic ones counting down, sign-extended negatives,
    // strides that are multiples of table sizes, and a random spread.
    std::mt19937_64 rng(7);
    std::vector<int64_t> keys;
    for (int64_t k = 0; k < 3000; ++k) keys.push_back(k);
    for (int64_t k = 0; k < 500; ++k) keys.push_back(0x0FFF0000 - 1 - k);
    for (int64_t k = 1; k < 300; ++k) keys.push_back(-k * 977);
    for (int64_t k = 1; k < 300; ++k) keys.push_back(k << 20);
    for (int k = 0; k < 2000; ++k) keys.push_back(int64_t(int32_t(rng())));

    for (bool reserved : {false, true}) {
        SCOPED_TRACE(reserved);
        FileItemMap store;
        std::map<int64_t, CFileItemData*> want;
        if (reserved) store.reserve(keys.size());
        for (int64_t k : keys) {
            if (want.count(k)) continue;
            CFileItemData* r = NewRecord(k);
            store.Put(k, r);
            want[k] = r;
        }
        store.Put(12345678, nullptr);  // stores nothing
        ExpectSame(store, want);
        EXPECT_FALSE(store.Contains(12345678));
        EXPECT_EQ(store.Find(0x7FFFFFFFFFFFLL), nullptr);

        // A second record under a taken key replaces the first, which lives on until Clear.
        CFileItemData* again = NewRecord(7);
        CFileItemData* first = store.Find(7);
        store.Put(7, again);
        want[7] = again;
        EXPECT_EQ(first->file_name, "record 7");
        ExpectSame(store, want);

        FileItemMap moved;
        moved.Put(1, NewRecord(1));  // released by the move
        store.MoveTo(moved);
        EXPECT_TRUE(store.empty());
        EXPECT_EQ(store.begin(), store.end());
        EXPECT_EQ(store.Find(7), nullptr);
        ExpectSame(moved, want);

        store.Put(42, NewRecord(42));  // the emptied store works again
        EXPECT_EQ(store.Find(42)->index_, 42);
        moved.Clear();
        EXPECT_TRUE(moved.empty());
        EXPECT_EQ(moved.Find(0), nullptr);
    }
}

TEST(FileItemStoreTable, RecordsKeepTheirContentsAcrossThreadsAndReuse) {
    // Records are made on one thread and released on another, in rounds, so released blocks are handed
    // out again and emptied slabs go back and come again.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<CFileItemData>> records;
        std::thread maker([&] {
            for (int i = 0; i < 20000; ++i) records.emplace_back(NewRecord(i));
        });
        maker.join();
        for (size_t i = 0; i < records.size(); i += 2) records[i].reset();
        for (size_t i = 0; i < records.size(); i += 2) records[i].reset(NewRecord(int64_t(i) + 1000000));
        std::set<const CFileItemData*> distinct;
        for (size_t i = 0; i < records.size(); ++i) {
            const int64_t want = i % 2 ? int64_t(i) : int64_t(i) + 1000000;
            ASSERT_EQ(records[i]->index_, want);
            ASSERT_EQ(records[i]->file_name, "record " + std::to_string(want));
            distinct.insert(records[i].get());
        }
        EXPECT_EQ(distinct.size(), records.size());
        std::thread releaser([&] { records.clear(); });
        releaser.join();
    }
}

}  // namespace
}  // namespace kestrel
