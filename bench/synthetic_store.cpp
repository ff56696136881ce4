/*
 * Builds a made-up volume in the given store: first a root, then directories, then files until the
 * store holds the requested number of records. Names, sizes and positions come from the loop
 * counters and the times are constants, so two runs with the same count measure the same data.
 */
#include "bench/synthetic_store.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "scan/fs_base.h"

namespace kestrel {

void FillSyntheticStore(FileItemMap& store, size_t records) {
    // The root and the directories count as records too: 1,000,000 gives one root, 1,000
    // directories and 998,999 files.
    const size_t dirs = std::max<size_t>(1, records / 1000);
    store.reserve(records + 2);
    FsBase base(&store, nullptr);
    base.SetVolumeRoot("E:\\");
    auto root = std::make_unique<CFileItemData>();
    root->index_ = ROOT_INDEX;
    root->parent_index = ROOT_INDEX;
    root->file_name = ".";
    root->is_dir = 1;
    base.AddOwnedItem(std::move(root));
    int32_t next = 64;
    std::vector<int32_t> dir_index;
    for (size_t d = 0; d < dirs && store.size() < records; ++d) {
        auto r = std::make_unique<CFileItemData>();
        r->index_ = next++;
        // The first ten folders must be made before any other can take one as its parent: folder
        // 27 goes below folder 7.
        r->parent_index = d < 10 ? ROOT_INDEX : dir_index[d % 10];
        r->file_name = "folder " + std::to_string(d);
        r->is_dir = 1;
        r->attrib = 0x10000000;
        r->SetCreateTime("2023-05-06 07:08:09");
        dir_index.push_back(r->index_);
        base.AddOwnedItem(std::move(r));
    }
    for (size_t i = 0; store.size() < records; ++i) {
        auto r = std::make_unique<CFileItemData>();
        r->index_ = next++;
        r->parent_index = dir_index[i % dir_index.size()];
        r->file_name = (i % 10 == 0 ? "照片 " : "IMG_") + std::to_string(i) + (i % 3 ? ".jpg" : ".docx");
        r->file_size = int64_t(1000 + (i * 7919) % 5000000);
        // Rounds up to whole 4096-byte units: file 1 has 8919 bytes and gets 12288.
        r->file_alloc_ize = (r->file_size + 4095) / 4096 * 4096;
        r->file_pos = int64_t(i) * 8192 + 0x100000;
        r->mft_pos = 0xC0000000LL + int64_t(i) * 1024;
        r->is_delete = i % 7 == 0;
        r->attrib = 0x20;
        r->SetCreateTime("2021-01-02 03:04:05");
        r->SetModifyTime("2022-11-12 13:14:15");
        r->access_time = "2024-02-29 23:59:59";
        base.AddOwnedItem(std::move(r));
    }
}

}  // namespace kestrel
