#include "base/progress_channel.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {

bool ProgressChannel::Open(const std::string& name) {
    Release();
    m_viewSize = kProgressBlockSize;
    m_name = "/" + name;
    // Braces and dashes are fine in a POSIX shared-memory name; only "/" is not.
    m_handle = shm_open(m_name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (m_handle < 0) return false;
    struct stat st {};
    // A block left by an earlier run is reused; it must still be long enough, or a write past its end
    // would fault.
    if (fstat(m_handle, &st) != 0 || (st.st_size < off_t(m_viewSize) && ftruncate(m_handle, m_viewSize) != 0)) {
        Release();
        return false;
    }
    void* view = mmap(nullptr, m_viewSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_handle, 0);
    if (view == MAP_FAILED) {
        Release();
        return false;
    }
    m_view = static_cast<uint8_t*>(view);
    return true;
}

void ProgressChannel::Write(int32_t value) {
    if (!m_view) return;
    // One aligned 32-bit word (the view is page-aligned): the reader never sees a torn value.
    __atomic_store_n(reinterpret_cast<int32_t*>(m_view), int32_t(htole32(uint32_t(value))), __ATOMIC_RELAXED);
}

void ProgressChannel::Release() {
    if (m_view) munmap(m_view, m_viewSize);
    m_view = nullptr;
    if (m_handle >= 0) {
        close(m_handle);
        // The desktop's mapping disappears with its last handle; here the name has to be removed.
        shm_unlink(m_name.c_str());
    }
    m_handle = -1;
}

bool ProgressChannelSlot::OpenProgressChannel(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channel = std::make_unique<ProgressChannel>();
    m_last = -1;
    return m_channel->Open(name);
}

void ProgressChannelSlot::WriteProgress(int32_t value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_channel || value == m_last) return;
    m_last = value;
    m_channel->Write(value);
}

void ProgressChannelSlot::ReleaseProgressChannel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channel.reset();
}

bool ProgressChannelSlot::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_channel && m_channel->HasView();
}

}  // namespace kestrel
