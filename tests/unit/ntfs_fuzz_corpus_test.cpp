// Deterministic mutation corpus for the NTFS decoders: damaged records and run lists must decode to
// nothing or to records whose data location stays inside what the record promises.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "ntfs_record_builder.h"
#include "records/scan_state.h"
#include "scan/ntfs/fs_ntfs.h"
#include "scan/ntfs/ntfs_record.h"

namespace kestrel {
namespace {

using ntfs_test::Bytes;
using ntfs_test::RecordBuilder;
using Record = std::array<uint8_t, 1024>;

constexpr int64_t kRecordPos = 0x40000;
constexpr uint64_t kStartSector = 63;

std::vector<Record> Seeds() {
    return {
        RecordBuilder(30)
            .StandardInfo()
            .FileName({.name = "report.txt", .real = 300})
            .Resident(0x80, Bytes(300, 7))
            .Build(),
        RecordBuilder(31, false)
            .StandardInfo()
            .FileName({.name = "影片.mp4"})
            .NonResident(0x80, {0x21, 0x10, 0x00, 0x02, 0x11, 0x04, 0xF0, 0x31, 0x02, 0x00, 0x00, 0x01, 0x00}, 0x20000,
                         90000)
            .Build(),
        RecordBuilder(32)
            .StandardInfo()
            .FileName({.name = "$IAB12~1.TXT", .name_space = 2})
            .FileName({.name = "$IAB12CD.txt"})
            .Resident(0x80, ntfs_test::RecycleInfo(2, "C:\\Users\\u\\a.txt"))
            .Build(),
        RecordBuilder(0)
            .StandardInfo()
            .FileName({.name = "$MFT", .flags = 6})
            .NonResident(0x80, {0x11, 0x40, 0x04, 0x00}, 0x40000, 0x40000)
            .Build(),
        // Out of order: a $FILE_NAME after resident $DATA promising far more than the record holds.
        RecordBuilder(33)
            .StandardInfo()
            .Resident(0x80, Bytes(40, 9))
            .FileName({.name = "odd.bin", .allocated = 1 << 20, .real = 1 << 20})
            .Build(),
    };
}

// Where the attributes of a clean record begin, so mutations can aim at their fields.
std::vector<size_t> AttributeOffsets(Record rec) {
    ntfs::ApplyFixup(rec);
    ByteView v(rec.data(), rec.size());
    std::vector<size_t> out;
    for (size_t a = v.U16(20); a < 1024;) {
        ntfs::AttrHeader h = ntfs::AttrHeader::Read(v, a);
        if (h.type == ntfs::kAttrEnd || h.length == 0) break;
        out.push_back(a);
        a += h.length;
    }
    return out;
}

// "" when the record keeps its promises, else what is wrong.
std::string Problem(const CFileItemData& r, uint64_t cluster_size) {
    std::ostringstream why;
    if (r.is_esident) {
        int64_t off = r.file_pos - r.mft_pos;
        if (off < 0 || off > 1024 || off + r.file_size > 1024) why << "resident data outside the record ";
        if (!r.data_runs.empty()) why << "resident with runs ";
    }
    for (const DataRun& run : r.data_runs) {
        if (run.offset < int64_t(kStartSector * 512)) why << "run before the volume ";
        if (run.clusters < 0 || run.length < 0 || run.length > int64_t(run.clusters) * int64_t(cluster_size))
            why << "run longer than its clusters ";
    }
    if (!r.data_runs.empty() && r.file_pos != r.data_runs.front().offset) why << "file_pos is not the first run ";
    return why.str();
}

class NtfsFuzzCorpus : public ::testing::Test {
protected:
    void SetUp() override { GetScanState().scan_mode = 2; }
    uint32_t Next() { return uint32_t(rng()); }
    size_t Below(size_t n) { return n ? Next() % n : 0; }

    // Decodes one damaged record both ways; false after the first broken promise.
    bool Check(const Record& rec, size_t case_no) {
        auto r = ntfs.ParseFileRecord(ByteView(rec.data(), rec.size()), kRecordPos, kStartSector);
        if (r) {
            std::string why = Problem(*r, ntfs.Geometry().cluster_size);
            EXPECT_EQ(why, "") << "deep decoder, case " << case_no;
            if (!why.empty()) return false;
        }
        Record slot = rec;
        ntfs.WalkRecord(slot, kRecordPos, case_no % 2 == 0, &pairs);
        Record mft = rec;
        ntfs::ApplyFixup(mft);
        if (auto runs = ntfs::ReadMftDataRuns(ByteView(mft.data(), mft.size()))) {
            EXPECT_LE(runs->runs.size(), 1024u);
        }
        return true;
    }

    std::mt19937 rng{20240611};
    FileItemMap store;
    FsNtfs ntfs{&store, nullptr};
    RecyclePairMap pairs;
};

TEST_F(NtfsFuzzCorpus, FlippedBytes) {
    size_t case_no = 0;
    for (const Record& seed : Seeds()) {
        for (int i = 0; i < 600; ++i, ++case_no) {
            Record rec = seed;
            for (size_t k = 1 + Below(8); k > 0; --k) {
                // Most damage lands in the header and first attributes, where decoding decisions are made.
                size_t at = Below(4) ? Below(0x200) : Below(1024);
                rec[at] = uint8_t(Next());
            }
            ASSERT_TRUE(Check(rec, case_no));
        }
    }
}

TEST_F(NtfsFuzzCorpus, HostileAttributeFields) {
    // Field offsets inside an attribute header: length, name offset, value length and offset,
    // run-list offset, allocated and real size; plus the record's first-attribute offset.
    const size_t fields[] = {4, 10, 16, 20, 32, 40, 48, 64};
    size_t case_no = 0;
    for (const Record& seed : Seeds()) {
        const std::vector<size_t> attrs = AttributeOffsets(seed);
        for (int i = 0; i < 600; ++i, ++case_no) {
            Record rec = seed;
            if (Below(5) == 0) {
                PutLe16(&rec[20], uint16_t(Below(4) ? Below(1100) : Next()));
            } else {
                size_t at = attrs[Below(attrs.size())] + fields[Below(std::size(fields))];
                uint32_t v = Below(2) ? Next() : uint32_t(Below(1100));
                for (int b = 0; b < 4 && at + b < 1024; ++b) rec[at + b] = uint8_t(v >> (8 * b));
            }
            ASSERT_TRUE(Check(rec, case_no));
        }
    }
    // Whatever was filed is nameable and either a directory or something with a size.
    for (const auto& [index, r] : store) {
        EXPECT_FALSE(r->file_name.empty());
        EXPECT_TRUE(r->is_dir || r->file_size > 0);
    }
}

TEST_F(NtfsFuzzCorpus, RandomRecordsWithASignature) {
    for (size_t case_no = 0; case_no < 500; ++case_no) {
        Record rec;
        for (auto& b : rec) b = uint8_t(Next());
        std::memcpy(rec.data(), "FILE", 4);
        PutLe16(&rec[20], uint16_t(56 + Below(200)));
        ASSERT_TRUE(Check(rec, case_no));
    }
}

TEST_F(NtfsFuzzCorpus, TruncatedAndRandomRunLists) {
    const Bytes valid = {0x21, 0x10, 0x00, 0x02, 0x11, 0x04, 0xF0, 0x31, 0x02,
                         0x00, 0x00, 0x01, 0x42, 0x03, 0x00, 0x10, 0x00};
    for (size_t case_no = 0; case_no < 2000; ++case_no) {
        Bytes runs;
        if (case_no % 2 == 0) {
            runs.assign(valid.begin(), valid.begin() + Below(valid.size() + 1));
        } else {
            runs.resize(Below(48));
            for (auto& b : runs) b = uint8_t(Next());
        }
        const uint64_t cluster = uint64_t(512) << Below(14);
        const int64_t real = Below(3) ? int64_t(Below(1 << 20)) : int64_t(uint64_t(Next()) << 32 | Next());
        std::vector<DataRun> out = ntfs::DecodeRuns(ByteView(runs.data(), runs.size()), real, cluster);
        ASSERT_LE(out.size(), runs.size() / 3) << case_no;  // every run takes at least 3 bytes
        for (const DataRun& run : out) {
            ASSERT_GE(run.offset, 0) << case_no;
            ASSERT_TRUE(run.length >= 0 && run.length <= int64_t(run.clusters) * int64_t(cluster)) << case_no;
        }
    }
}

TEST_F(NtfsFuzzCorpus, RecycleInfoOnRandomBytes) {
    for (size_t case_no = 0; case_no < 500; ++case_no) {
        Bytes info(Below(1200));
        for (auto& b : info) b = uint8_t(Next());
        if (!info.empty()) info[0] = uint8_t(1 + Below(2));
        std::string path = ntfs::ReadRecycleInfoPath(ByteView(info.data(), info.size()));
        ASSERT_LE(path.size(), 3 * 512u) << case_no;  // at most 1024 bytes of UTF-16 read
    }
}

}  // namespace
}  // namespace kestrel
