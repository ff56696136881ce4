#pragma once
// What the scanners, the checkers and the recovery writer read: the bytes of a device, an image file
// or memory, at offsets, with a position for the scanners' sequential reads. Read-only by design.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>

namespace kestrel {

// The unit of every seek and of bad-sector bookkeeping, whatever the medium's own sector size.
constexpr uint32_t kSectorSize = 512;

class ByteSource {
public:
    virtual ~ByteSource() = default;

    // Reads up to len bytes at offset without moving the position. Returns the count that arrived
    // (0 at the end), or -1 when the read failed before any byte arrived.
    virtual int64_t ReadAt(void* buf, size_t len, uint64_t offset) = 0;
    // Size in bytes; 0 when unknown.
    virtual uint64_t Size() const { return 0; }
    virtual bool IsOpen() const { return true; }
    // Reads bypass the page cache (a block device opened for direct access).
    virtual bool IsDirect() const { return false; }
    // The bytes [offset, offset + len) in place, when the source holds them in memory (a mapped
    // image file); null otherwise. Valid while the source lives.
    virtual const uint8_t* View(uint64_t offset, size_t len) {
        (void)offset;
        (void)len;
        return nullptr;
    }
    // Names the source in messages.
    virtual const std::string& Path() const;

    // Sets the position; returns it, or -1 for a negative offset or a closed source.
    int64_t Seek(int64_t offset);
    int64_t Position() const { return m_pos; }
    // Reads up to len bytes at the position and advances it by what arrived.
    int64_t Read(void* buf, size_t len);

protected:
    int64_t m_pos = 0;
};

// Bytes in memory, for tests and for structures already read; sectors listed as bad fail like a
// damaged medium: a read stops before the first bad sector it touches and fails when that is its
// first sector.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes, std::set<uint64_t> bad_sectors = {})
        : m_bytes(bytes), m_bad(std::move(bad_sectors)) {}
    int64_t ReadAt(void* buf, size_t len, uint64_t offset) override;
    uint64_t Size() const override { return m_bytes.size(); }

private:
    std::span<const uint8_t> m_bytes;
    std::set<uint64_t> m_bad;
};

}  // namespace kestrel
