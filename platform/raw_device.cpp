/*
 * Reads a device or image at any offset and length, although O_DIRECT takes only aligned requests.
 * Open chooses direct or buffered access and learns the size and sector size; ReadAt then goes
 * through ReadDirect while the handle is direct. If a direct read is rejected with EINVAL, the
 * handle is reopened buffered and stays so until the next Open. An error after some bytes have
 * arrived gives a short count, and -1 means that none did. Reads share the descriptor and the
 * bounce buffer without a lock, so calls on one object must not overlap.
 */
#include "platform/raw_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrel {

// Aligned scratch buffer for O_DIRECT reads whose buffer, offset or length is not aligned.
struct RawDevice::Bounce {
    uint8_t* data = nullptr;
    size_t size = 0;
    ~Bounce() { std::free(data); }
    // The buffer grows and does not shrink, and its old contents are lost when it grows. A failed
    // allocation leaves the old buffer usable.
    bool Ensure(size_t n, size_t align) {
        if (n <= size) return true;
        void* p = nullptr;
        if (posix_memalign(&p, align < 4096 ? 4096 : align, n) != 0) return false;
        std::free(data);
        data = static_cast<uint8_t*>(p);
        size = n;
        return true;
    }
};

RawDevice::RawDevice() = default;
RawDevice::~RawDevice() { Close(); }

void RawDevice::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_direct = false;
    m_isBlock = false;
    m_size = 0;
    m_pos = 0;
}

bool RawDevice::Open(const std::string& path) {
    Close();
    m_path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    m_isBlock = S_ISBLK(st.st_mode);
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    if (m_isBlock) {
        m_fd = ::open(path.c_str(), flags | O_DIRECT);
        m_direct = m_fd >= 0;
    }
    // m_fd is still -1 for an image file and for a device that refused O_DIRECT, so both are
    // opened buffered here.
    if (m_fd < 0) m_fd = ::open(path.c_str(), flags);
    if (m_fd < 0) return false;
    if (m_isBlock) {
        uint64_t bytes = 0;
        if (ioctl(m_fd, BLKGETSIZE64, &bytes) == 0) m_size = bytes;
        int lbs = 0;
        // The rounding and posix_memalign need a power of two; other answers leave the alignment
        // as it was.
        if (ioctl(m_fd, BLKSSZGET, &lbs) == 0 && lbs >= 512 && (lbs & (lbs - 1)) == 0) m_align = size_t(lbs);
    } else {
        m_size = uint64_t(st.st_size);
    }
    if (!m_direct) posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    m_pos = 0;
    return true;
}

// Opens the new descriptor before closing the old one, so a failure leaves the handle as it was.
bool RawDevice::ReopenBuffered() {
    int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    ::close(m_fd);
    m_fd = fd;
    m_direct = false;
    posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

int64_t RawDevice::ReadAt(void* buf, size_t len, uint64_t offset) {
    if (m_fd < 0 || !buf) return -1;
    if (len == 0) return 0;
    if (m_direct) {
        int64_t n = ReadDirect(static_cast<uint8_t*>(buf), len, offset);
        // A -1 means that no byte arrived, so the buffered loop can redo the whole request from
        // its start.
        if (n >= 0 || errno != EINVAL) return n;
        // The device refused direct access for this request: read buffered from now on.
        if (!ReopenBuffered()) return -1;
    }
    uint8_t* p = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < len) {
        // pread may return less than asked, so the loop goes on until len is reached, the data
        // ends or an error stops it.
        ssize_t n = ::pread(m_fd, p + done, len - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done ? int64_t(done) : -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return int64_t(done);
}

int64_t RawDevice::ReadDirect(uint8_t* buf, size_t len, uint64_t offset) {
    const uint64_t a = m_align;
    uint64_t start = offset / a * a;
    uint64_t end = (offset + len + a - 1) / a * a;
    // Aligned means that rounding moves neither end and buf itself sits on a multiple of a. With a
    // = 512, offset 1000 and len 100 widen to 512 and 1536, so they need the bounce buffer.
    bool aligned = start == offset && end == offset + len && (reinterpret_cast<uintptr_t>(buf) % a) == 0;
    if (aligned) {
        size_t done = 0;
        while (done < len) {
            ssize_t n = ::pread(m_fd, buf + done, len - done, off_t(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return done ? int64_t(done) : -1;
            }
            if (n == 0) break;
            done += size_t(n);
        }
        return int64_t(done);
    }
    // Through the bounce buffer in pieces of at most 4 MiB.
    if (!m_bounce) m_bounce = std::make_unique<Bounce>();
    constexpr uint64_t kPiece = 4u << 20;
    size_t done = 0;
    while (done < len) {
        uint64_t want_off = offset + done;
        uint64_t pstart = want_off / a * a;
        uint64_t pend = (offset + len + a - 1) / a * a;
        // The cut keeps pend a multiple of a as long as a divides 4 MiB, and the next round starts
        // where this piece ended.
        if (pend - pstart > kPiece) pend = pstart + kPiece;
        if (!m_bounce->Ensure(size_t(pend - pstart), size_t(a))) {
            errno = ENOMEM;
            return done ? int64_t(done) : -1;
        }
        ssize_t n;
        do {
            n = ::pread(m_fd, m_bounce->data, size_t(pend - pstart), off_t(pstart));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return done ? int64_t(done) : -1;
        // The bytes before want_off were read for alignment alone; if no more than those arrived,
        // the request has nothing left to get. For want_off 1000 and pstart 512, 488 bytes are
        // skipped, and a full 1024-byte read leaves 536 to take from.
        if (uint64_t(n) <= want_off - pstart) break;
        size_t avail = size_t(uint64_t(n) - (want_off - pstart));
        size_t take = avail < len - done ? avail : len - done;
        std::memcpy(buf + done, m_bounce->data + (want_off - pstart), take);
        done += take;
        if (uint64_t(n) < pend - pstart) break;  // end of device
    }
    return int64_t(done);
}

// Works through a descriptor of its own, so no RawDevice has to be open; paths that are not block
// devices are left alone.
void RawDevice::FlushBuffers(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ioctl(fd, BLKFLSBUF, 0);
    ::close(fd);
}

}  // namespace kestrel
