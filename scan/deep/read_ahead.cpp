#include "scan/deep/read_ahead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mapped_file.h"
#include "scan/fs_base.h"

namespace kestrel {

namespace {
constexpr uint64_t kAlign = 4096;
}

ReadAheadSource::ReadAheadSource(DeviceHandle device, uint64_t area, uint64_t block_size)
    : m_device(device), m_area(area) {
    m_blockSize = std::max<uint64_t>(kAlign, block_size / kAlign * kAlign);
    for (Slot& s : m_slots) {
        // Aligned for direct access; without memory the source reads straight from the device.
        s.data = static_cast<uint8_t*>(std::aligned_alloc(kAlign, m_blockSize));
    }
    try {
        m_worker = std::thread([this] { Worker(); });
    } catch (const std::system_error&) {
        // No worker: blocks are then only loaded on demand.
    }
}

ReadAheadSource::~ReadAheadSource() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_cv.notify_all();
    if (m_worker.joinable()) m_worker.join();
    for (Slot& s : m_slots) std::free(s.data);
}

int64_t ReadAheadSource::ExpectedBytes(int64_t b) const {
    uint64_t start = uint64_t(b) * m_blockSize;
    return start >= m_area ? 0 : int64_t(std::min<uint64_t>(m_blockSize, m_area - start));
}

ReadAheadSource::Slot* ReadAheadSource::Find(int64_t b) {
    for (Slot& s : m_slots)
        if (s.data && s.block == b) return &s;
    return nullptr;
}

ReadAheadSource::Slot* ReadAheadSource::Victim(int64_t near, int64_t keep) {
    Slot* best = nullptr;
    int64_t best_distance = -1;
    for (Slot& s : m_slots) {
        if (!s.data || s.loading) continue;
        if (s.block < 0) return &s;
        if (s.block == near || s.block == keep) continue;
        int64_t distance = s.block > near ? s.block - near : near - s.block;
        if (distance > best_distance) {
            best = &s;
            best_distance = distance;
        }
    }
    return best;
}

void ReadAheadSource::Load(Slot& s, int64_t b) {
    std::lock_guard<std::mutex> io(m_ioMutex);
    int64_t want = ExpectedBytes(b);
    int64_t n = want > 0 ? m_device->ReadAt(s.data, size_t(want), uint64_t(b) * m_blockSize) : 0;
    s.valid = n > 0 ? n : 0;
}

int64_t ReadAheadSource::DirectRead(void* buf, size_t len, uint64_t offset) {
    std::lock_guard<std::mutex> io(m_ioMutex);
    return m_device->ReadAt(buf, len, offset);
}

void ReadAheadSource::Worker() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_quit || m_prefetch >= 0; });
        if (m_quit) return;
        int64_t b = m_prefetch;
        m_prefetch = -1;
        if (Find(b)) continue;
        Slot* s = Victim(b, b - 1);
        if (!s) continue;
        s->block = b;
        s->loading = true;
        s->valid = 0;
        lock.unlock();
        Load(*s, b);
        lock.lock();
        s->loading = false;
        m_cv.notify_all();
    }
}

int64_t ReadAheadSource::ReadAt(void* buf, size_t len, uint64_t offset) {
    if (!m_device || !buf) return -1;
    if (offset >= m_area || len == 0) return 0;
    len = size_t(std::min<uint64_t>(len, m_area - offset));
    auto* out = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < len) {
        const uint64_t at = offset + done;
        const int64_t b = int64_t(at / m_blockSize);
        const uint64_t rel = at - uint64_t(b) * m_blockSize;
        std::unique_lock<std::mutex> lock(m_mutex);
        Slot* s = Find(b);
        if (s) {
            m_cv.wait(lock, [s] { return !s->loading; });
            // While this thread waited, the worker may have finished the block and taken the slot
            // for its next prefetch: look again rather than copy another block's bytes.
            if (s->block != b) continue;
        } else {
            s = Victim(b, -1);
            if (!s) break;
            s->block = b;
            s->loading = true;
            s->valid = 0;
            lock.unlock();
            Load(*s, b);
            lock.lock();
            s->loading = false;
            m_cv.notify_all();
        }
        const int64_t valid = s->valid;
        const bool whole = valid == ExpectedBytes(b);
        size_t n = 0;
        if (valid > int64_t(rel)) {
            n = size_t(std::min<uint64_t>(len - done, uint64_t(valid) - rel));
            std::memcpy(out + done, s->data + rel, n);
        }
        if (m_worker.joinable() && ExpectedBytes(b + 1) > 0 && !Find(b + 1) && m_prefetch < 0) {
            m_prefetch = b + 1;
            m_cv.notify_all();
        }
        lock.unlock();
        done += n;
        // A block that came back short stops where the device failed: what follows is read at its
        // exact place, so unreadable sectors are found one by one as with plain reads.
        if (!whole && done < len && rel + n >= uint64_t(valid)) break;
    }
    if (done == len) return int64_t(done);
    if (done > 0) return int64_t(done);
    return DirectRead(out, len, offset);
}

namespace {

// An image file whose bytes the sweep looks at in place (whole windows); other reads go to the file.
class MappedFileSource : public CheckSource {
public:
    MappedFileSource(DeviceHandle device, std::unique_ptr<MappedFile> map)
        : m_device(std::move(device)), m_map(std::move(map)) {}
    int64_t ReadAt(void* buf, size_t len, uint64_t offset) override { return m_device->ReadAt(buf, len, offset); }
    uint64_t Size() const override { return m_map->Size(); }
    // Each window's pages are looked at first: a page that faults (the file shrank, or the disk
    // under it could not read it) ends the looking in place, and from there on the file is read,
    // which finds unreadable sectors one by one and reports them.
    const uint8_t* View(uint64_t offset, size_t len) override {
        if (m_reading || offset > m_map->Size() || len > m_map->Size() - offset) return nullptr;
        if (!m_map->Touch(offset, len)) {
            m_reading = true;
            return nullptr;
        }
        return m_map->Data() + offset;
    }
    const std::string& Path() const override { return m_device->Path(); }

private:
    DeviceHandle m_device;
    std::unique_ptr<MappedFile> m_map;
    bool m_reading = false;
};

}  // namespace

std::unique_ptr<CheckSource> MakeSweepSource(DeviceHandle device, uint64_t area) {
    // The benchmark compares both sources on one target.
    const char* forced = std::getenv("KESTREL_DEEP_SOURCE");
    std::string choice = forced ? forced : "";
    bool ahead = choice == "ahead" || (choice != "window" && device && device->IsDirect());
    if (ahead) return std::make_unique<ReadAheadSource>(device, area, kScanBufferSize);
    // An image file is looked at in place (no copy out of the page cache); devices are read.
    if (choice != "window" && device && !device->IsDirect())
        if (std::unique_ptr<MappedFile> map = MappedFile::Open(device->Path(), area))
            return std::make_unique<MappedFileSource>(device, std::move(map));
    return nullptr;
}

}  // namespace kestrel
