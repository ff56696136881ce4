#pragma once
// Base of every scanner: the device, the store, the window, and filing found records.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/message_sink.h"
#include "records/file_item.h"
#include "storage/device_reader.h"

namespace kestrel {

// Windows' allocation granularity; the scan buffer keeps its size (300 x 64 KiB) on every host.
constexpr uint64_t kAllocationGranularity = 64 * 1024;
constexpr uint64_t kScanBufferSize = 300 * kAllocationGranularity / 1024 * 1024;  // 19,660,800
constexpr uint32_t kChunkSize = uint32_t(300 * kAllocationGranularity / kSectorSize * kSectorSize);

class FsBase {
public:
    FsBase(FileItemMap* store, MessageSink* window);
    virtual ~FsBase();
    FsBase(const FsBase&) = delete;
    FsBase& operator=(const FsBase&) = delete;

    // The base version records the handle, start sector and filter text.
    virtual void Scan(DeviceHandle device, uint64_t start_sector, const std::string& filter);

    // Files a record. True: the store owns it. False: refused, the caller still owns it.
    bool AddFileItem(CFileItemData* r);
    // Files a record and releases it when refused.
    bool AddOwnedItem(std::unique_ptr<CFileItemData> r);
    // Announces a record that is already in the store (links and counts it without storing again).
    bool AddStoredItem(CFileItemData* r);
    // Gives a root record about to be filed the children already filed under the root.
    void AdoptRootChildren(CFileItemData* r);
    CFileItemData* FindFileItem(int64_t index) const { return m_store ? m_store->Find(index) : nullptr; }
    SharedText BuildParentPath(int64_t parent_index);
    void LinkToParent(CFileItemData* r);

    void SetVolumeRoot(const std::string& root) { m_volumeRoot = root; }
    const std::string& VolumeRoot() const { return m_volumeRoot; }
    uint32_t BytesPerSector() const { return m_bytesPerSector; }
    void SetNotifyEachItem(bool on) { m_notifyEachItem = on; }
    bool NotifyEachItem() const { return m_notifyEachItem; }

    // printf-style trace lines; written only while a trace switch is on.
    void Trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    bool m_traceDebugger = false;
    bool m_traceLogFile = false;

protected:
    // The zero-filled scan buffer, allocated on first use; empty when it cannot be allocated.
    uint8_t* ScanBuffer();
    uint64_t ScanBufferLength() const { return m_scanBufferLen; }

    uint64_t m_scanBufferLen = 0;
    std::unique_ptr<uint8_t[]> m_scanBuffer;
    DeviceHandle m_device = nullptr;
    std::string m_volumeRoot;
    static constexpr uint32_t m_rootCluster = 2;
    static constexpr int32_t m_rootIndex = ROOT_INDEX;
    std::string m_filter;
    uint64_t m_startSector = 0;
    uint32_t m_bytesPerSector = kSectorSize;
    MessageSink* m_window = nullptr;
    FileItemMap* m_store = nullptr;
    bool m_notifyEachItem = false;
    bool m_alreadyStored = false;
    // Files of size 0 are refused unless the scanner knows them for empty files (a FAT entry without
    // a cluster), which a user may still want listed and restored by name.
    bool m_acceptEmptyFiles = false;

private:
    void EnsureUnknownDirectory();
    // Siblings share their parent path and ancestor list; cached per parent record.
    struct ParentCache {
        const CFileItemData* parent = nullptr;
        SharedText child_path;
        IndexPath child_list;
    };
    std::unordered_map<int64_t, ParentCache> m_parentCache;
    ParentCache* CacheFor(int64_t index, const CFileItemData* parent);
};

}  // namespace kestrel
