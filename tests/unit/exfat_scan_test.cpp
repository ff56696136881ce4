// FsExfat on a hand-made volume inside a disk image: the tree walk (fragmented, deleted, nested and
// looping directories), data extents of fragmented files, stop, and the deep-scan entry decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>

#include "exfat_builder.h"
#include "platform/byte_source.h"
#include "records/scan_state.h"
#include "scan/exfat/fs_exfat.h"

namespace kestrel {
namespace {

using exfat_test::Content;
using exfat_test::Dir;
using exfat_test::EntrySetBytes;
using exfat_test::FileRecipe;
using exfat_test::Image;
using exfat_test::Join;
using kestrel::PutLe32;
using kestrel::PutLe64;

// A nonzero start makes a position that leaves out the volume's place on the disk wrong by 63 *
// 512 = 32256 bytes.
constexpr uint64_t kStartSector = 63;  // the volume starts inside a disk
// Has the allocation bit but not the NoFatChain bit, so the clusters must be looked up in the
// table.
constexpr uint8_t kChained = exfat::kAllocationPossible;

// Flags stay at the recipe's default, which marks the clusters as consecutive; callers that want a
// chain set them afterwards.
FileRecipe File(std::u16string name, uint32_t cluster, uint64_t size, bool deleted = false) {
    FileRecipe f;
    f.name = std::move(name);
    f.first_cluster = cluster;
    f.size = size;
    f.deleted = deleted;
    return f;
}

class ExfatScan : public ::testing::Test {
protected:
    void SetUp() override {
        // The scan state is shared by the whole process, so the mode is set here and not assumed
        // from the test before.
        GetScanState().scan_mode = 0;
        Build();
        // The scanner reads the volume from memory, behind kStartSector sectors of another volume.
        m_disk.assign(kStartSector * 512, 0);
        // The image is copied at this point, so Build has to run first and later writes to m_image
        // would not show on the disk.
        m_disk.insert(m_disk.end(), m_image.Bytes().begin(), m_image.Bytes().end());
        m_device = std::make_unique<MemorySource>(m_disk);
    }

    // Root (clusters 2 and 30): files live, chained and deleted, a fragmented folder, a deleted
    // folder, a folder that points back at the root, and a file outside the heap.
    void Build() {
        Image& im = m_image;
        // The 2038 bytes fill three clusters and 502 bytes of a fourth. The chain jumps from 111
        // to 120 and back to 112, so neither reading on from 110 nor sorting the clusters gives
        // the right content.
        FileRecipe frag = File(u"frag.bin", 110, 4 * 512 - 10);
        frag.flags = kChained;
        im.Chain({110, 111, 120, 112});
        m_content["frag.bin"] = Content(size_t(frag.size), 1);
        im.Write({110, 111, 120, 112}, m_content["frag.bin"]);
        m_content["hello.txt"] = Content(1000, 2);
        im.Write({100, 101}, m_content["hello.txt"]);
        m_content["gone.txt"] = Content(700, 3);
        im.Write({130, 131}, m_content["gone.txt"]);

        FileRecipe sub = Dir(u"sub", 4, 4 * 512);
        sub.flags = kChained;
        FileRecipe cycle = Dir(u"cycle", 90, 3 * 512);
        cycle.flags = kChained;
        // Adds one second to the modification time, since the increment counts in units of 10 ms.
        FileRecipe chinese = File(u"中文文件名_说明文档.txt", 150, 10);
        chinese.modify_10ms = 100;
        // The header and nine sets of 96 bytes make 960 bytes, so the root needs its second
        // cluster. The set of olddir takes bytes 480 to 575 and crosses the cluster end at 512.
        std::vector<uint8_t> root =
            Join({exfat_test::RootHeader(), EntrySetBytes(File(u"hello.txt", 100, 1000)), EntrySetBytes(frag),
                  EntrySetBytes(File(u"gone.txt", 130, 700, true)), EntrySetBytes(sub),
                  EntrySetBytes(Dir(u"olddir", 70, 1024)), EntrySetBytes(Dir(u"loop", 2)),
                  EntrySetBytes(File(u"outside.bin", 5000, 100)), EntrySetBytes(chinese), EntrySetBytes(cycle)});
        // olddir is deleted after it was written.
        size_t olddir_at = 96 + 4 * 96 + 0;
        // The bit is cleared in all three entries, because a set with mixed states counts as
        // corrupt. The stored checksum stays the one from when the folder was live.
        for (size_t e = olddir_at; e < olddir_at + 96; e += 32) root[e] &= 0x7F;
        im.Chain({2, 30});
        im.Write({2, 30}, root);

        // sub: 20 files of 3 entries and a folder, over four clusters that are not consecutive, so
        // sets straddle cluster ends.
        std::vector<uint8_t> sub_entries;
        for (int i = 0; i < 20; ++i) {
            std::u16string name = u"f00.txt";
            name[1] = char16_t(u'0' + i / 10);
            name[2] = char16_t(u'0' + i % 10);
            // Cluster and size both depend on i, so records that got mixed up would show in the
            // size check. A cluster holds 16 entries, five sets and one entry more, so the sixth
            // set already crosses into the next cluster.
            std::vector<uint8_t> set = EntrySetBytes(File(name, 200 + i, 1 + i));
            sub_entries.insert(sub_entries.end(), set.begin(), set.end());
        }
        // The 21st set brings the folder to 2016 bytes, which fits its four clusters of 2048.
        std::vector<uint8_t> deep = EntrySetBytes(Dir(u"deep", 80));
        sub_entries.insert(sub_entries.end(), deep.begin(), deep.end());
        im.Chain({4, 60, 5, 61});
        im.Write({4, 60, 5, 61}, sub_entries);
        im.Write({80}, EntrySetBytes(File(u"inner.txt", 250, 5)));

        // olddir (deleted, contiguous 70..71): its files were deleted before it.
        std::vector<uint8_t> old_entries;
        // Eight sets take 768 bytes, so reading this folder to the end needs cluster 71 as well as
        // 70. The files' clusters overlap, as each needs two, and content is written and compared
        // for lost0 alone.
        for (int i = 0; i < 8; ++i) {
            std::u16string name = u"lost0.txt";
            name[4] = char16_t(u'0' + i);
            std::vector<uint8_t> set = EntrySetBytes(File(name, 140 + i, 600, true));
            old_entries.insert(old_entries.end(), set.begin(), set.end());
        }
        m_content["lost0.txt"] = Content(600, 4);
        im.Write({140, 141}, m_content["lost0.txt"]);
        im.Write({70, 71}, old_entries);

        // cycle: its chain comes back to its first cluster.
        im.SetFat(90, 91);
        // The folder's size asks for three clusters but the chain has two different ones, so
        // following it can't succeed.
        im.SetFat(91, 90);
        im.Write({90}, EntrySetBytes(File(u"c1.txt", 260, 3)));
        im.Write({91}, EntrySetBytes(File(u"c2.txt", 261, 3)));
    }

    // Gives the first match in the map's order, or null. A duplicate stays hidden here, so tests
    // that care about one use Count too.
    const CFileItemData* Find(const std::string& name) const {
        for (const auto& [index, r] : m_store)
            if (r->file_name == name) return r;
        return nullptr;
    }
    size_t Count(const std::string& name) const {
        size_t n = 0;
        for (const auto& [index, r] : m_store) n += r->file_name == name;
        return n;
    }
    // Reads the file as a recovery would: the runs in their stored order or, when there are none,
    // a single extent from file_pos of file_size bytes. Run offsets count from the start of the
    // device.
    std::vector<uint8_t> ReadBack(const CFileItemData& r) const {
        std::vector<uint8_t> out;
        std::vector<DataRun> runs = r.data_runs;
        if (runs.empty()) runs.push_back({r.file_pos, r.file_size, 0});
        for (const DataRun& run : runs) {
            std::vector<uint8_t> part(size_t(run.length));
            ReadAtZeroFilled(m_device.get(), uint64_t(run.offset), part.data(), part.size());
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    uint64_t Offset(uint32_t cluster) const { return kStartSector * 512 + m_image.ClusterOffset(cluster); }

    Image m_image;
    std::map<std::string, std::vector<uint8_t>> m_content;
    std::vector<uint8_t> m_disk;
    std::unique_ptr<MemorySource> m_device;
    FileItemMap m_store;
};

TEST_F(ExfatScan, WalksTheTreeWithFoldersAndDeletedEntries) {
    FsExfat scanner(&m_store, nullptr);
    scanner.SetVolumeRoot("X:\\");
    scanner.Scan(m_device.get(), kStartSector, "");

    const CFileItemData* root = Find(".");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->index_, ROOT_INDEX);
    // 0x10 marks a directory and 0x04 a system item.
    EXPECT_EQ(root->attrib, 0x14u);
    EXPECT_EQ(root->is_sys_hide, 1);

    struct Expect {
        std::string name, path;
        int64_t size;
        bool deleted, dir;
    };
    std::vector<Expect> expect = {
        {"hello.txt", "X:\\", 1000, false, false},
        {"frag.bin", "X:\\", 4 * 512 - 10, false, false},
        {"gone.txt", "X:\\", 700, true, false},
        {"sub", "X:\\", 4 * 512, false, true},
        {"olddir", "X:\\", 1024, true, true},
        {"loop", "X:\\", 512, false, true},
        {"中文文件名_说明文档.txt", "X:\\", 10, false, false},
        {"inner.txt", "X:\\sub\\deep\\", 5, false, false},
        {"c1.txt", "X:\\cycle\\", 3, false, false},
    };
    for (int i = 0; i < 20; ++i) {
        char name[8];
        // Seven characters and the terminator fill the eight bytes exactly, so a longer pattern
        // needs a larger buffer.
        std::snprintf(name, sizeof name, "f%02d.txt", i);
        expect.push_back({name, "X:\\sub\\", 1 + i, false, false});
    }
    for (int i = 0; i < 8; ++i)
        expect.push_back({"lost" + std::to_string(i) + ".txt", "X:\\olddir\\", 600, true, false});
    for (const Expect& e : expect) {
        SCOPED_TRACE(e.name);
        const CFileItemData* r = Find(e.name);
        ASSERT_TRUE(r);
        // Find would be content with a record filed twice; this is the check that fails if a
        // folder is walked again.
        EXPECT_EQ(Count(e.name), 1u);
        EXPECT_EQ(r->file_path.str(), e.path);
        EXPECT_EQ(r->file_size, e.size);
        EXPECT_EQ(r->is_delete, e.deleted ? 1 : 0);
        EXPECT_EQ(r->is_dir, e.dir ? 1 : 0);
    }
    // Children point at their folder's record.
    EXPECT_EQ(Find("f07.txt")->parent_index, Find("sub")->index_);
    EXPECT_EQ(Find("lost3.txt")->parent_index, Find("olddir")->index_);
    EXPECT_EQ(Find("hello.txt")->parent_index, ROOT_INDEX);
    // The 20 files and the folder deep. For olddir the deleted children are checked through their
    // own counter.
    EXPECT_EQ(Find("sub")->child_count, 21u);
    EXPECT_EQ(Find("olddir")->child_del_count, 8u);
    // The directory whose chain loops is read once; the folder pointing at the root is not re-read.
    EXPECT_FALSE(Find("c2.txt"));
    EXPECT_EQ(Count("hello.txt"), 1u);
    // Cluster 5000 lies beyond the heap, so the set decodes but no record is made for it.
    EXPECT_FALSE(Find("outside.bin"));
    EXPECT_GE(scanner.CorruptSets(), 1u);

    const CFileItemData* hello = Find("hello.txt");
    EXPECT_EQ(hello->file_pos, int64_t(Offset(100)));
    // The 1000 bytes round up to two clusters of 512.
    EXPECT_EQ(hello->file_alloc_ize, 1024);
    EXPECT_EQ(hello->create_time, "2023-5-7 9:3:10");
    EXPECT_EQ(Find("中文文件名_说明文档.txt")->modify_time, "2023-5-7 9:3:11");
    // The mark of a finished scan; a stopped one must not reach it.
    EXPECT_EQ(GetScanState().progress.load(), 10000);
    EXPECT_EQ(scanner.BytesPerSector(), 512u);
}

TEST_F(ExfatScan, ChainedLiveFilesGetTheirExtentsAndOthersOneExtent) {
    FsExfat scanner(&m_store, nullptr);
    scanner.SetVolumeRoot("X:\\");
    scanner.Scan(m_device.get(), kStartSector, "");
    const CFileItemData* frag = Find("frag.bin");
    ASSERT_TRUE(frag);
    EXPECT_EQ(frag->data_runs, (std::vector<DataRun>{{int64_t(Offset(110)), 1024, 2},
                                                     {int64_t(Offset(120)), 512, 1},
                                                     {int64_t(Offset(112)), 512 - 10, 1}}));
    EXPECT_EQ(frag->file_pos, frag->data_runs.front().offset);
    for (const char* name : {"frag.bin", "hello.txt", "gone.txt", "lost0.txt"}) {
        SCOPED_TRACE(name);
        const CFileItemData* r = Find(name);
        ASSERT_TRUE(r);
        if (std::string(name) != "frag.bin") {
            // A contiguous file carries no runs and is described by file_pos and file_size alone,
            // which is the fallback in ReadBack.
            EXPECT_TRUE(r->data_runs.empty());
        }
        // The names must match the keys used in Build: indexing the map with another name would
        // insert empty content and compare against that.
        EXPECT_EQ(ReadBack(*r), m_content[name]);
    }
}

TEST_F(ExfatScan, StopEndsTheWalkAfterTheRoot) {
    FsExfat scanner(&m_store, nullptr);
    // The flag is raised before the scan, so what is left is the work done before it is first
    // looked at: the root's own record. It is lowered straight after the scan because later tests
    // in the process share it.
    GetScanState().stop = true;
    scanner.Scan(m_device.get(), kStartSector, "");
    GetScanState().stop = false;
    EXPECT_TRUE(Find("."));
    EXPECT_FALSE(Find("hello.txt"));
    // A full scan earlier in the same process leaves 10000 behind, so this also needs Scan to set
    // the progress anew.
    EXPECT_NE(GetScanState().progress.load(), 10000);
}

TEST_F(ExfatScan, NoBootSectorNoRecords) {
    FsExfat scanner(&m_store, nullptr);
    // One sector further on is not a boot sector, so the scan must give up before filing even the
    // root.
    scanner.Scan(m_device.get(), kStartSector + 1, "");
    EXPECT_FALSE(Find("."));
    EXPECT_FALSE(scanner.HasGeometry());
}

TEST_F(ExfatScan, FoundEntriesGoUnderTheUnknownFolderOnce) {
    GetScanState().scan_mode = 2;
    FsExfat scanner(&m_store, nullptr);
    // Loads the geometry without walking the tree; found entries need it to turn cluster numbers
    // into positions.
    ASSERT_TRUE(scanner.ReadExfatBootSector(m_device.get(), kStartSector));
    std::vector<uint8_t> sub(m_image.Bytes().begin() + int64_t(m_image.ClusterOffset(4)),
                             m_image.Bytes().begin() + int64_t(m_image.ClusterOffset(4)) + 512);
    std::vector<uint8_t> root(m_image.Bytes().begin() + int64_t(m_image.ClusterOffset(2)),
                              m_image.Bytes().begin() + int64_t(m_image.ClusterOffset(2)) + 512);
    int32_t counter = 1000;
    // As the calls in this test show, 0 means the block was decoded to its end, 1 that an end
    // entry was met, and 2 that the block doesn't begin like directory data.
    EXPECT_EQ(scanner.ParseFoundEntries(sub.data(), sub.size(), counter), 0);
    const size_t filed = m_store.size();
    // Five sets take 480 of the 512 bytes. The last 32 hold the file entry of f05, which is left
    // out without changing the result.
    EXPECT_EQ(filed, 5u);  // f00..f04 lie wholly in the first cluster
    const CFileItemData* f = Find("f03.txt");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->parent_index, UNKNOWN_DIR_INDEX);
    EXPECT_EQ(f->file_pos, int64_t(Offset(203)));
    EXPECT_EQ(scanner.ParseFoundEntries(sub.data(), sub.size(), counter), 0);
    EXPECT_EQ(m_store.size(), filed);  // same position and size: not filed twice

    EXPECT_EQ(scanner.ParseFoundEntries(root.data(), root.size(), counter), 0);
    EXPECT_TRUE(Find("gone.txt"));
    EXPECT_FALSE(Find("sub"));  // directories are not filed by the deep decoder
    // Without the label entry the block begins with the bitmap entry, which is not accepted as a
    // start.
    EXPECT_EQ(scanner.ParseFoundEntries(root.data() + 32, root.size() - 32, counter), 2);  // bitmap first
    std::vector<uint8_t> ended = Join({EntrySetBytes(File(u"z.txt", 300, 9)), std::vector<uint8_t>(64, 0)});
    EXPECT_EQ(scanner.ParseFoundEntries(ended.data(), ended.size(), counter), 1);
    EXPECT_TRUE(Find("z.txt"));
    // A failed ASSERT above returns before this line; SetUp then restores the mode for the other
    // tests of the fixture.
    GetScanState().scan_mode = 0;
}

TEST(ExfatFoundEntries, NothingBeforeABootSector) {
    FileItemMap store;
    FsExfat scanner(&store, nullptr);
    FileRecipe f = File(u"a.txt", 10, 5);
    std::vector<uint8_t> b = EntrySetBytes(f);
    int32_t counter = 0;
    // The set itself is sound, so the absent geometry is the sole reason for the refusal, and the
    // result is the same 2 as for foreign data.
    EXPECT_EQ(scanner.ParseFoundEntries(b.data(), b.size(), counter), 2);
}

// A deleted file keeps its chain in the table while its clusters are cleared in the bitmap. The chain
// is followed only when all of it survives; otherwise the file is one extent from its first cluster.
TEST(ExfatDeletedChain, FollowedOnlyWhenWholeFreeAndEndedAtTheSize) {
    // The sound chain runs 400, 401, 410, 402 and ends there, four clusters for 2041 bytes. Each
    // other row spoils one condition: 410 belongs to a live file, 402 leads on to 403 when the
    // size is already covered, 401 leads back to 400, or the set's flag says the table doesn't
    // apply.
    struct Case {
        const char* what;
        uint32_t third_link;  // the table entry of cluster 401 (410 in the sound chain)
        uint32_t last_link;   // the table entry of cluster 402 (the end mark in the sound chain)
        bool in_use_410;      // the bitmap gives cluster 410 to a live file
        bool no_fat_chain;    // the set says its clusters are consecutive
        bool followed;
    } cases[] = {
        {"sound chain", 410, 0xFFFFFFFF, false, false, true},
        {"a cluster in use", 410, 0xFFFFFFFF, true, false, false},
        {"longer than the size", 410, 403, false, false, false},
        {"a loop", 400, 0xFFFFFFFF, false, false, false},
        {"NoFatChain", 410, 0xFFFFFFFF, false, true, false},
    };
    const std::vector<uint32_t> chain{400, 401, 410, 402};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image im;
        std::vector<uint8_t> header = exfat_test::RootHeader();
        // The second entry of the header describes the bitmap: its first cluster is at byte 20 and
        // its length in bytes at 24. The length is one bit per cluster, rounded up to whole bytes.
        PutLe32(&header[32 + 20], 3);  // the bitmap at cluster 3
        PutLe64(&header[32 + 24], (Image::kClusters + 7) / 8);
        FileRecipe gone = File(u"gone.bin", 400, 4 * 512 - 7, true);
        gone.flags = c.no_fat_chain ? exfat::kAllocationPossible | exfat::kNoFatChain : kChained;
        im.Write({2}, Join({header, EntrySetBytes(gone)}));
        std::vector<uint8_t> bitmap(512, 0);
        bitmap[0] = 0x03;  // clusters 2 and 3
        // Bit 0 of the bitmap stands for cluster 2, so cluster 410 is bit 408: byte 51, bit 0.
        if (c.in_use_410) bitmap[(410 - 2) / 8] |= uint8_t(1 << ((410 - 2) % 8));
        im.Write({3}, bitmap);
        im.SetFat(3, 0xFFFFFFFF);
        im.SetFat(400, 401);
        im.SetFat(401, c.third_link);
        // This link is the same in all cases, so in the NoFatChain case the table holds a usable
        // chain that the scanner must still leave alone.
        im.SetFat(410, 402);
        im.SetFat(402, c.last_link);
        const std::vector<uint8_t> content = Content(size_t(gone.size), 9);
        im.Write(chain, content);
        MemorySource device(im.Bytes());
        FileItemMap store;
        FsExfat scanner(&store, nullptr);
        scanner.SetVolumeRoot("X:\\");
        scanner.Scan(&device, 0, "");
        const CFileItemData* r = nullptr;
        for (const auto& [index, rec] : store)
            if (rec->file_name == "gone.bin") r = rec;
        ASSERT_TRUE(r);
        EXPECT_EQ(r->is_delete, 1);
        // 400 and 401 merge, while 410 and 402 stand alone: three runs. A chain that isn't
        // followed leaves no runs, and the file counts as one extent.
        EXPECT_EQ(r->data_runs.size(), c.followed ? 3u : 0u);
        if (c.followed) {
            std::vector<uint8_t> back;
            // Joined in chain order the runs give 1024 + 512 + 505 = 2041 bytes; sorting them by
            // offset would swap the last two.
            for (const DataRun& run : r->data_runs) {
                std::vector<uint8_t> part(size_t(run.length));
                ReadAtZeroFilled(&device, uint64_t(run.offset), part.data(), part.size());
                back.insert(back.end(), part.begin(), part.end());
            }
            EXPECT_EQ(back, content);
        }
    }
}

}  // namespace
}  // namespace kestrel
