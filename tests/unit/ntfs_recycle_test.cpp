// Recycle-bin "$R"/"$I" pairing: the quick scan's renamed copy and the deep scan's in-place merge.
#include <gtest/gtest.h>

#include "ntfs_record_builder.h"
#include "records/scan_state.h"
#include "scan/ntfs/fs_ntfs.h"

namespace kestrel {
namespace {

constexpr const char* kFormerPath = "C:\\Users\\u\\Desktop\\a.txt";

class NtfsRecycleTest : public ::testing::Test {
protected:
    // The scan mode lives in process-wide state, so it is set before each test and no earlier test
    // can leak its mode into this one.
    void SetUp() override {
        GetScanState().scan_mode = 0;
        info = ntfs_test::RecycleInfo(2, kFormerPath);
    }
    // Only a name with 'R' as its second character gets data runs, so runs found on a restored
    // record must have come from the "$R" half. Their lengths add up to 4096 + 904 = 5000, the
    // size the pairing tests give that record.
    std::unique_ptr<CFileItemData> Make(const char* name, int64_t size) {
        auto r = std::make_unique<CFileItemData>();
        r->file_name = name;
        r->file_size = size;
        r->index_ = next_index++;
        r->parent_index = ROOT_INDEX;
        if (name[1] == 'R') r->data_runs = {{0x20000, 4096, 1}, {0x90000, 904, 1}};
        return r;
    }
    ByteView Info() const { return ByteView(info.data(), info.size()); }

    FileItemMap store;
    // Holds a pointer to the store, so the store must stay declared before it: members are built
    // in this order and destroyed in reverse.
    FsNtfs ntfs{&store, nullptr};
    RecyclePairMap pairs;
    ntfs_test::Bytes info;
    int32_t next_index = 100;
};

// The first half finds no partner and returns false; the second completes the pair and returns
// true. Both originals are still filed under their own names, and the restored file is an extra
// record beside them.
TEST_F(NtfsRecycleTest, PairFilesOneRenamedCopyInEitherOrder) {
    for (bool data_first : {true, false}) {
        SCOPED_TRACE(data_first ? "$R first" : "$I first");
        store.Clear();
        auto rec_r = Make("$RABC123.txt", 5000);
        auto rec_i = Make("$IABC123.txt", int64_t(info.size()));
        // Copied now because the record is handed over as a raw pointer below and the copy's runs
        // are compared much later.
        const auto runs = rec_r->data_runs;
        CFileItemData* first = data_first ? rec_r.release() : rec_i.release();
        CFileItemData* second = data_first ? rec_i.release() : rec_r.release();
        EXPECT_FALSE(ntfs.PairRecycleEntry(pairs, first, data_first ? ByteView() : Info()));
        ASSERT_TRUE(ntfs.AddFileItem(first));
        EXPECT_TRUE(ntfs.PairRecycleEntry(pairs, second, data_first ? Info() : ByteView()));
        ASSERT_TRUE(ntfs.AddFileItem(second));
        EXPECT_TRUE(pairs.empty());

        // Reading the index does not use it up. The first pass finds its copy at 0x0FFF0000 - 1
        // and the second at 0x0FFF0000 - 2, because the scanner outlives the store's clearing.
        const int32_t copy_index = ntfs.NextSyntheticIndex();
        CFileItemData* copy = store.Find(copy_index);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->file_name, "a.txt");
        EXPECT_EQ(copy->file_path.str(), "C:\\Users\\u\\Desktop\\");
        EXPECT_EQ(copy->file_size, 5000);
        EXPECT_EQ(copy->data_runs, runs);
        EXPECT_EQ(copy->GetExtension(), "txt");
    }
    // Synthetic indexes count down from below 0x0FFF0000.
    EXPECT_EQ(ntfs.NextSyntheticIndex(), 0x0FFF0000 - 2);
}

// A readable info block is passed on purpose, so the name alone must be what turns the record
// away.
TEST_F(NtfsRecycleTest, RecordsOfOtherNamesAreNotPaired) {
    auto r = Make("report.txt", 10);
    EXPECT_FALSE(ntfs.PairRecycleEntry(pairs, r.get(), Info()));
    std::unique_ptr<CFileItemData> owned = std::move(r);
    EXPECT_FALSE(ntfs.MergeRecycleEntry(pairs, owned, Info()));
    EXPECT_TRUE(owned);
    EXPECT_TRUE(pairs.empty());
}

// Here the result means the opposite of a finished pair: true says the map took the record, false
// says the caller has one to file. When "$I" comes second, the pointer goes in with the info
// record and comes back with the data record, as its size and two runs show.
TEST_F(NtfsRecycleTest, MergeRenamesTheDataRecordInEitherOrder) {
    for (bool data_first : {true, false}) {
        SCOPED_TRACE(data_first ? "$R first" : "$I first");
        auto rec_r = Make("$RABC123.txt", 5000);
        auto rec_i = Make("$IABC123.txt", int64_t(info.size()));
        // References to the owning pointers, since the merge empties or replaces what the caller
        // holds.
        auto& first = data_first ? rec_r : rec_i;
        auto& second = data_first ? rec_i : rec_r;
        EXPECT_TRUE(ntfs.MergeRecycleEntry(pairs, first, data_first ? ByteView() : Info()));
        EXPECT_FALSE(first);  // held by the map
        EXPECT_FALSE(ntfs.MergeRecycleEntry(pairs, second, data_first ? Info() : ByteView()));
        ASSERT_TRUE(second);
        EXPECT_EQ(second->file_name, "a.txt");
        EXPECT_EQ(second->file_path.str(), "C:\\Users\\u\\Desktop\\");
        EXPECT_EQ(second->file_size, 5000);
        EXPECT_EQ(second->data_runs.size(), 2u);
        EXPECT_TRUE(pairs.empty());
    }
}

TEST_F(NtfsRecycleTest, MergeKeepsUnreadableInfoAndHoldsUnpairedData) {
    auto rec_i = Make("$IXYZ.doc", 20);
    EXPECT_FALSE(ntfs.MergeRecycleEntry(pairs, rec_i, ByteView()));  // no path: filed as it is
    ASSERT_TRUE(rec_i);
    EXPECT_EQ(rec_i->file_name, "$IXYZ.doc");

    auto lone1 = Make("$RLONE1.doc", 10);
    auto lone2 = Make("$RLONE2.doc", 10);
    EXPECT_TRUE(ntfs.MergeRecycleEntry(pairs, lone1, ByteView()));
    EXPECT_TRUE(ntfs.MergeRecycleEntry(pairs, lone2, ByteView()));
    auto held = pairs.TakeHeld();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0]->file_name, "$RLONE1.doc");
    EXPECT_TRUE(pairs.empty());

    // Records still held when the map goes are released with it (the sanitizer build checks this).
    auto lone3 = Make("$RLONE3.doc", 10);
    EXPECT_TRUE(ntfs.MergeRecycleEntry(pairs, lone3, ByteView()));
}

// The walk reports success even for the refused record. Had "$RQQ.txt" stayed in the map, the "$I"
// record would have completed a pair, moved the synthetic index and left the map empty.
TEST_F(NtfsRecycleTest, RefusedRecordLeavesTheQuickScanMap) {
    // A "$R" record without data is refused by the store; its partner must not meet a released record.
    auto r = ntfs_test::RecordBuilder(30).StandardInfo().FileName({.name = "$RQQ.txt"}).Build();
    auto i = ntfs_test::RecordBuilder(31).StandardInfo().FileName({.name = "$IQQ.txt"}).Resident(0x80, info).Build();
    EXPECT_TRUE(ntfs.WalkRecord(r, 0x4000, false, &pairs));
    EXPECT_FALSE(store.Find(30));
    EXPECT_TRUE(ntfs.WalkRecord(i, 0x4400, false, &pairs));
    EXPECT_TRUE(store.Find(31));
    // The untouched starting value shows that no copy was made.
    EXPECT_EQ(ntfs.NextSyntheticIndex(), 0x0FFF0000);
    EXPECT_EQ(pairs.size(), 1u);  // only the "$I" waits
}

}  // namespace
}  // namespace kestrel
