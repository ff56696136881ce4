#pragma once
// An image file seen through a read-only memory map, so the deep scan can look at its bytes in place
// instead of copying them out of the page cache. A file that shrinks while it is mapped would make a
// read of its lost pages fault (SIGBUS): those pages read as zeros instead, as an unreadable sector
// does, and the scan goes on.
#include <cstdint>
#include <memory>
#include <string>

namespace kestrel {

class MappedFile {
public:
    // Maps the first `length` bytes of the regular file at `path`; null when it is no regular file,
    // is shorter than that, or cannot be mapped.
    static std::unique_ptr<MappedFile> Open(const std::string& path, uint64_t length);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* Data() const { return m_data; }
    uint64_t Size() const { return m_size; }
    // How many page faults of this map were answered with zeros so far (a page the file lost, or
    // one the disk under it could not read).
    uint64_t Faults() const;
    // The bytes [offset, offset + len) after one look at each of their pages: true when none of them
    // faulted, so they hold the file's own bytes as long as they stay in memory.
    bool Touch(uint64_t offset, uint64_t len) const;

private:
    MappedFile(const uint8_t* data, uint64_t size, int slot) : m_data(data), m_size(size), m_slot(slot) {}
    const uint8_t* m_data;
    uint64_t m_size;
    int m_slot;  // the guard's entry for this map
};

}  // namespace kestrel
