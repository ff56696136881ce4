/*
 * Maps an image file read-only and keeps reads of it going when a page cannot be supplied. Open
 * maps the file, installs one SIGBUS handler for the whole process and claims a slot in a fixed
 * table for the address range. On a fault the handler finds the slot by address, puts a zero page
 * in place and counts the fault there, where Faults and Touch read it. The destructor frees the
 * slot before unmapping, so the range is no longer claimed once its addresses can be reused.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace kestrel {

namespace {

// The maps the fault guard answers for: [begin, end) of each, 0 when the slot is free.
struct GuardSlot {
    // The signal handler reads these without the mutex, hence the atomics. A nonzero begin alone
    // marks the slot as taken.
    std::atomic<uintptr_t> begin{0}, end{0};
    std::atomic<uint64_t> faults{0};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counted in a signal handler");
std::array<GuardSlot, 16> g_slots;
struct sigaction g_previous {};

// SA_SIGINFO tells which of the two handler fields the previous action set; they may share
// storage, so only that one is called.
void ChainToPrevious(int sig, siginfo_t* info, void* context) {
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) {
            g_previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // Nobody else wants it: the fault is the program's own, and ends it as it would have.
    signal(sig, SIG_DFL);
    // SA_NODEFER left the signal unblocked, so this takes effect here, under the default action.
    raise(sig);
}

void OnBusError(int sig, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
    for (GuardSlot& s : g_slots) {
        const uintptr_t begin = s.begin.load(std::memory_order_acquire), end = s.end.load(std::memory_order_acquire);
        if (begin == 0 || at < begin || at >= end) continue;
        // A page the file no longer has: a page of zeros takes its place and the read goes on.
        const uintptr_t page = at & ~uintptr_t(sysconf(_SC_PAGESIZE) - 1);
        // MAP_FIXED replaces this one page of the file map, and returning reruns the faulting
        // read, which now finds zeros. With 4096-byte pages a fault at 0x12345 replaces 0x12000 to
        // 0x12fff.
        void* zero = mmap(reinterpret_cast<void*>(page), size_t(sysconf(_SC_PAGESIZE)), PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zero != MAP_FAILED) {
            s.faults.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        break;
    }
    ChainToPrevious(sig, info, context);
}

void InstallGuard() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction act {};
        act.sa_sigaction = OnBusError;
        act.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&act.sa_mask);
        sigaction(SIGBUS, &act, &g_previous);
    });
}

std::mutex g_slotMutex;

int TakeSlot(uintptr_t begin, uintptr_t end) {
    std::lock_guard<std::mutex> lock(g_slotMutex);
    for (size_t i = 0; i < g_slots.size(); ++i) {
        if (g_slots[i].begin.load() != 0) continue;
        // The end goes in first, because storing begin is what opens the slot to the handler.
        g_slots[i].end.store(end, std::memory_order_release);
        g_slots[i].begin.store(begin, std::memory_order_release);
        return int(i);
    }
    return -1;
}

}  // namespace

std::unique_ptr<MappedFile> MappedFile::Open(const std::string& path, uint64_t length) {
    if (length == 0 || length > uint64_t(SIZE_MAX)) return nullptr;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= length)
        map = mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);  // the map keeps the file
    if (map == MAP_FAILED) return nullptr;
    InstallGuard();
    const auto begin = reinterpret_cast<uintptr_t>(map);
    const int slot = TakeSlot(begin, begin + length);
    // The slot still holds the count of the map that used it before.
    if (slot >= 0) g_slots[size_t(slot)].faults.store(0);
    if (slot < 0) {  // too many maps at once: this one is not used
        munmap(map, size_t(length));
        return nullptr;
    }
    madvise(map, size_t(length), MADV_SEQUENTIAL);
    return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const uint8_t*>(map), length, slot));
}

uint64_t MappedFile::Faults() const { return g_slots[size_t(m_slot)].faults.load(std::memory_order_relaxed); }

bool MappedFile::Touch(uint64_t offset, uint64_t len) const {
    // Written as a subtraction so that a huge len cannot overflow offset + len.
    if (offset > m_size || len > m_size - offset) return false;
    const uint64_t before = Faults();
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const volatile uint8_t* p = m_data;
    // Jumps to the next page start after each read. With 4096-byte pages, offset 5000 and len 5000
    // read bytes 5000 and 8192 here and byte 9999 below; volatile keeps these unused reads from
    // being optimised away.
    for (uint64_t at = offset; at < offset + len; at = (at / page + 1) * page) (void)p[at];
    if (len > 0) (void)p[offset + len - 1];
    // The count covers the whole map, so a fault another thread takes meanwhile also gives false.
    return Faults() == before;
}

MappedFile::~MappedFile() {
    {
        // The lock keeps TakeSlot from claiming the slot between the two stores, where the second
        // would wipe the new map's end.
        std::lock_guard<std::mutex> lock(g_slotMutex);
        g_slots[size_t(m_slot)].begin.store(0, std::memory_order_release);
        g_slots[size_t(m_slot)].end.store(0, std::memory_order_release);
    }
    munmap(const_cast<uint8_t*>(m_data), size_t(m_size));
}

}  // namespace kestrel
