#pragma once
// A read-only handle on a block device or a disk image file, with its own position.
// There is no write method: nothing a scan does can change the device it reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrel {

class RawDevice {
public:
    RawDevice();
    ~RawDevice();
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    // Opens read-only. Block devices are tried with O_DIRECT first (straight from the device, as the
    // scan wants), image files and devices that refuse it are read buffered with sequential advice.
    // On failure returns false and errno tells why.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    bool IsBlockDevice() const { return m_isBlock; }
    bool IsDirect() const { return m_direct; }
    const std::string& Path() const { return m_path; }

    // Size in bytes (block device size or file length); 0 when unknown.
    uint64_t Size() const { return m_size; }

    // Sets the position; returns it, or -1 for a negative offset.
    int64_t Seek(int64_t offset);
    int64_t Position() const { return m_pos; }

    // Reads up to len bytes at the position and advances it by what arrived. Bytes that do not arrive
    // (end of device, read error) are left as the caller put them. Returns the count, or -1 on an
    // error before any byte arrived.
    int64_t Read(void* buf, size_t len);
    // The same at an explicit offset without moving the position.
    int64_t ReadAt(void* buf, size_t len, uint64_t offset);

    // Asks the kernel to drop its cached pages of a block device (BLKFLSBUF). Failures are ignored.
    static void FlushBuffers(const std::string& path);

private:
    int64_t ReadDirect(uint8_t* buf, size_t len, uint64_t offset);
    bool ReopenBuffered();

    int m_fd = -1;
    bool m_isBlock = false;
    bool m_direct = false;
    uint64_t m_size = 0;
    int64_t m_pos = 0;
    size_t m_align = 512;
    std::string m_path;
    struct Bounce;
    std::unique_ptr<Bounce> m_bounce;
};

}  // namespace kestrel
