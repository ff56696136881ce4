#pragma once
// NTFS: file-record decoding and the two volume scans (through the table's own runs, and slot by
// slot after a format).
#include <cstdint>
#include <string>

#include "scan/fs_base.h"

namespace kestrel {

class FsNtfs : public FsBase {
public:
    FsNtfs(FileItemMap* store, MessageSink* window);
    ~FsNtfs() override;

    void QuickScan(DeviceHandle device, uint64_t start_sector, const std::string& filter);
    void FormatScan(DeviceHandle device, DeviceHandle aux, uint64_t start_sector, const std::string& filter);
};

}  // namespace kestrel
