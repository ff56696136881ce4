#pragma once
// Where the deep scan's reader gets its bytes from.
//
// The sweep reads 64 KiB windows, which suits the page cache (an image file read buffered: each
// window is one copy out of cached pages, like cat). A device opened for direct access has no page
// cache in front of it: there, 64 KiB requests one at a time leave the device idle between them, so
// the read-ahead source reads blocks of the scan buffer's size and keeps the next block in flight on
// a worker thread while the sweep works through the current one.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "filetypes/check_reader.h"

namespace kestrel {

class ReadAheadSource : public CheckSource {
public:
    // Reads [0, area) of the device in blocks of block_size bytes (rounded to 4 KiB).
    ReadAheadSource(DeviceHandle device, uint64_t area, uint64_t block_size);
    ~ReadAheadSource() override;
    ReadAheadSource(const ReadAheadSource&) = delete;
    ReadAheadSource& operator=(const ReadAheadSource&) = delete;

    int64_t ReadAt(void* buf, size_t len, uint64_t offset) override;

    uint64_t BlockSize() const { return m_blockSize; }

private:
    static constexpr size_t kSlots = 3;
    struct Slot {
        uint8_t* data = nullptr;
        int64_t block = -1;  // block number held (or being loaded); -1 when free
        int64_t valid = 0;   // bytes that arrived
        bool loading = false;
    };
    void Worker();
    // Loads block b into slot s (outside the lock; device reads are serialised by m_ioMutex).
    void Load(Slot& s, int64_t b);
    Slot* Find(int64_t b);
    // The slot to reuse: free, else the one farthest from `near` that is not loading and not `keep`.
    Slot* Victim(int64_t near, int64_t keep);
    int64_t ExpectedBytes(int64_t b) const;
    int64_t DirectRead(void* buf, size_t len, uint64_t offset);

    DeviceHandle m_device;
    uint64_t m_area;
    uint64_t m_blockSize;
    Slot m_slots[kSlots];
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::mutex m_ioMutex;
    int64_t m_prefetch = -1;  // block the worker is asked to load
    bool m_quit = false;
    std::thread m_worker;
};

// The sweep's source: read ahead for a device opened for direct access; an image file mapped and
// looked at in place; null otherwise (the sweep reads the device, the page cache reads ahead).
// KESTREL_DEEP_SOURCE=window|ahead forces one way (benchmarks).
std::unique_ptr<CheckSource> MakeSweepSource(DeviceHandle device, uint64_t area);

}  // namespace kestrel
