#include "scan/ntfs/fs_ntfs.h"

namespace kestrel {

FsNtfs::FsNtfs(FileItemMap* store, MessageSink* window) : FsBase(store, window) {}
FsNtfs::~FsNtfs() = default;
void FsNtfs::QuickScan(DeviceHandle, uint64_t, const std::string&) {}
void FsNtfs::FormatScan(DeviceHandle, DeviceHandle, uint64_t, const std::string&) {}

}  // namespace kestrel
