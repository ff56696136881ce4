#pragma once
// A store that looks like a big NTFS scan, for the benchmarks: 1,000 directories (ten below the root,
// the rest below those) of about 1,000 files each, with times, sizes, positions, ancestor lists, a
// deleted file in every seven and a Chinese name in every tenth file.
#include <cstddef>

#include "records/file_item.h"

namespace kestrel {

void FillSyntheticStore(FileItemMap& store, size_t records);

}  // namespace kestrel
