#pragma once
// A read-only handle on a block device or a disk image file, with its own position.
// There is no write method: nothing a scan does can change the device it reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/byte_source.h"

namespace kestrel {

class RawDevice : public ByteSource {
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
    bool IsOpen() const override { return m_fd >= 0; }
    bool IsBlockDevice() const { return m_isBlock; }
    bool IsDirect() const override { return m_direct; }
    const std::string& Path() const override { return m_path; }

    // Size in bytes (block device size or file length); 0 when unknown.
    uint64_t Size() const override { return m_size; }

    // Bytes that do not arrive (end of device, read error) are left as the caller put them.
    int64_t ReadAt(void* buf, size_t len, uint64_t offset) override;

    // Asks the kernel to drop its cached pages of a block device (BLKFLSBUF). Failures are ignored.
    static void FlushBuffers(const std::string& path);

private:
    int64_t ReadDirect(uint8_t* buf, size_t len, uint64_t offset);
    bool ReopenBuffered();

    int m_fd = -1;
    bool m_isBlock = false;
    bool m_direct = false;
    uint64_t m_size = 0;
    size_t m_align = 512;
    std::string m_path;
    struct Bounce;
    std::unique_ptr<Bounce> m_bounce;
};

}  // namespace kestrel
