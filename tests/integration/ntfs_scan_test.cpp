// The NTFS volume scans on images made by mkntfs and written by ntfs-3g: every file written, live or
// deleted, is found under its folder with its size, and its data runs read back to the same bytes.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "ntfs_image.h"
#include "records/scan_state.h"
#include "scan/ntfs/fs_ntfs.h"
#include "scan/ntfs/ntfs_record.h"

namespace kestrel {
namespace {

using kestrel_fixture::ImageFile;
using kestrel_fixture::ManifestEntry;

const std::string kLongChineseName =
    "长文件名_这是一个用于测试的非常长的中文文件名称_with_a_latin_tail_abcdefghijklmnopqrstuvwxyz_0123456789.txt";

kestrel_fixture::NtfsImageRecipe Volume(const std::string& name, bool reformat) {
    using kestrel_fixture::TestBytes;
    kestrel_fixture::NtfsImageRecipe s;
    s.name = name;
    s.quick_format_after = reformat;
    s.files = {
        // Written 1 MiB of each in turn: ntfs-3g starts each file in its own zone, so the two big ones
        // grow into each other's way and both end up in pieces (the second piece before the first).
        {"frag_a.bin", TestBytes(18 << 20, 1), false, 1 << 20},
        {"frag_b.bin", TestBytes(18 << 20, 2), true, 1 << 20},
        {"frag_c.bin", TestBytes(1 << 20, 9), false, 1 << 20},
        {"tiny.txt", "resident: small enough to live inside its file record.\n"},
        {"tiny_deleted.txt", TestBytes(200, 3), true},
        {"docs/report.bin", TestBytes(3 * 1024 * 1024 + 123, 4)},
        {"docs/old/big_deleted.bin", TestBytes(2 * 1024 * 1024 + 77, 5), true},
        {"中文目录/" + kLongChineseName, TestBytes(10000, 6)},
        {"中文目录/说明.txt", "删除测试。\n"},
        {"trash/a.txt", TestBytes(5000, 7)},
        {"trash/sub/b.txt", TestBytes(7000, 8)},
        {"trash/sub/tiny.txt", "tiny in a removed folder\n"},
    };
    s.deleted_dirs = {"trash"};
    return s;
}

class NtfsImageScan : public ::testing::Test {
protected:
    void SetUp() override { GetScanState().scan_mode = 0; }

    void Build(const std::string& name, bool reformat) {
        if (std::string why = kestrel_fixture::NtfsToolsMissing(); !why.empty()) GTEST_SKIP() << why;
        image = kestrel_fixture::BuildNtfsImage(Volume(name, reformat));
        ASSERT_TRUE(image.error.empty()) << image.error;
        ASSERT_TRUE(scan.Open(image.image));
        ASSERT_TRUE(aux.Open(image.image));
    }

    // The folder a manifest path should be filed under: "X:\dir\sub\".
    static std::string FolderOf(const std::string& path) {
        std::string folder = "X:\\";
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) folder += path.substr(0, slash + 1);
        for (char& c : folder)
            if (c == '/') c = '\\';
        return folder;
    }
    static std::string NameOf(const std::string& path) {
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    const CFileItemData* Find(const ManifestEntry& e) const {
        for (const auto& [index, r] : store)
            if (r->file_name == NameOf(e.path) && r->file_path.str() == FolderOf(e.path) && !r->is_dir) return r;
        return nullptr;
    }
    const CFileItemData* FindByName(const std::string& name) const {
        for (const auto& [index, r] : store)
            if (r->file_name == name && !r->is_dir) return r;
        return nullptr;
    }
    std::string DataHash(const CFileItemData& r) {
        std::string bytes;
        if (r.is_esident) {
            std::array<uint8_t, 1024> rec;
            ReadAtZeroFilled(&scan, uint64_t(r.mft_pos), rec.data(), rec.size());
            std::vector<uint8_t> data = FsNtfs::ResidentData(ByteView(rec.data(), rec.size()), r);
            bytes.assign(data.begin(), data.end());
        }
        for (const DataRun& run : r.data_runs) {
            std::string part(size_t(run.length), '\0');
            uint32_t got = 0;
            EXPECT_TRUE(ReadDiskBytes(&scan, uint64_t(run.offset), uint32_t(run.length), part.data(), &got));
            bytes += part;
        }
        return kestrel_fixture::Sha256Hex(bytes.data(), bytes.size());
    }

    kestrel_fixture::NtfsImage image;
    RawDevice scan, aux;
    FileItemMap store;
};

TEST_F(NtfsImageScan, QuickScanFindsLiveAndDeletedFilesWithTheirData) {
    Build("quick_scan", false);
    FsNtfs ntfs(&store, nullptr);
    ntfs.SetVolumeRoot("X:\\");
    ntfs.QuickScan(&scan, 0, "");

    size_t fragmented = 0;
    for (const ManifestEntry& e : image.manifest) {
        SCOPED_TRACE(e.path);
        const CFileItemData* r = Find(e);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->file_size, int64_t(e.size));
        EXPECT_EQ(r->is_delete, e.deleted ? 1 : 0);
        EXPECT_EQ(DataHash(*r), e.sha256);
        fragmented += r->data_runs.size() > 1;
    }
    EXPECT_EQ(Find(image.manifest[3])->is_esident, 1);  // tiny.txt lives in its record
    EXPECT_GE(fragmented, 2u);                          // frag_a and the deleted frag_b

    for (const char* dir : {"docs", "old", "中文目录", "trash", "sub"}) {
        bool found = false;
        for (const auto& [index, r] : store) found = found || (r->is_dir && r->file_name == dir);
        EXPECT_TRUE(found) << dir;
    }
    EXPECT_EQ(GetScanState().progress.load(), 10000);
}

TEST_F(NtfsImageScan, FormatScanFindsFilesAfterAQuickFormat) {
    Build("format_scan", true);
    {
        // The new, empty table knows none of the files.
        FsNtfs quick(&store, nullptr);
        quick.QuickScan(&scan, 0, "");
        EXPECT_FALSE(FindByName("report.bin"));
    }
    store.Clear();
    FsNtfs ntfs(&store, nullptr);
    ntfs.SetVolumeRoot("X:\\");
    ntfs.FormatScan(&scan, &aux, 0, "");
    for (const ManifestEntry& e : image.manifest) {
        SCOPED_TRACE(e.path);
        const CFileItemData* r = Find(e);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->is_delete, 1);
        EXPECT_EQ(r->file_size, int64_t(e.size));
    }
    // The old data was not touched by the quick format.
    const ManifestEntry& report = image.manifest[5];
    ASSERT_EQ(report.path, "docs/report.bin");
    EXPECT_EQ(DataHash(*Find(report)), report.sha256);
    // Each system file once: the copies of the first records in $MFTMirr are not records of their own.
    for (const char* name : {"$MFT", "$MFTMirr", "$LogFile"}) {
        size_t n = 0;
        for (const auto& [index, r] : store) n += r->file_name == name && r->parent_index == ROOT_INDEX;
        EXPECT_EQ(n, 1u) << name;
    }
}

}  // namespace
}  // namespace kestrel
