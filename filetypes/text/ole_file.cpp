/*
 * Opens a compound file from a memory block or a descriptor and serves its named streams as byte
 * vectors. OpenCompound has to succeed first: it checks the header, then loads the big allocation
 * table, the directory and the small-stream data, each step using members the one before it
 * filled. ReadStream afterwards picks mini sectors or full sectors by the stream's size. Chain
 * walks check each link's range and keep a bitmap of visited sectors, so a looping chain ends in
 * failure instead of running forever.
 */
#include "filetypes/text/ole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/text.h"

namespace kestrel {

namespace {

constexpr uint8_t kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kNoEntry = 0xFFFFFFFF;
constexpr size_t kDirectoryEntrySize = 128;
// These slots start at byte 76 and fill the header exactly: 76 + 109 * 4 = 512.
constexpr size_t kHeaderDifatEntries = 109;
// A sector must hold at least one directory entry; 64 KiB is far above what any writer uses.
constexpr uint16_t kMinSectorShift = 7, kMaxSectorShift = 16;
constexpr uint16_t kMinMiniShift = 2;

// Rounds up without forming a + b - 1, which could wrap for very large sizes. 1000 bytes in
// 512-byte sectors give 1 + 1 = 2; 1024 bytes give 2 + 0 = 2. b must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

CFileBase::~CFileBase() { Close(); }

void CFileBase::SetMemory(const uint8_t* data, size_t length) {
    Close();
    m_data = data;
    // A null block counts as empty whatever length says, so ReadAt stops at its size check and
    // never touches the pointer.
    m_size = data ? length : 0;
    m_position = 0;
}

bool CFileBase::OpenFile(const std::string& path) {
    Close();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The seek only measures the file. Later reads pass their own offsets to pread, so leaving the
    // descriptor at the end does no harm.
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        ::close(fd);
        return false;
    }
    m_handle = fd;
    m_size = uint64_t(end);
    m_position = 0;
    return true;
}

void CFileBase::Close() {
    if (m_handle >= 0) ::close(m_handle);
    m_handle = -1;
    m_data = nullptr;
    m_size = 0;
    m_position = 0;
}

size_t CFileBase::ReadAt(uint64_t offset, void* buffer, size_t n) const {
    if (!buffer || offset >= m_size) return 0;
    // Cannot underflow, since offset < m_size was just checked. With size 1000, offset 900 and n
    // 512, the read shrinks to 100 bytes.
    n = size_t(std::min<uint64_t>(n, m_size - offset));
    if (m_data) {
        std::memcpy(buffer, m_data + offset, n);
        return n;
    }
    if (m_handle < 0) return 0;
    size_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < n) {
        ssize_t r = ::pread(m_handle, out + done, n - done, off_t(offset + done));
        if (r < 0 && errno == EINTR) continue;
        // Zero bytes here means the file is now shorter than when it was measured; the caller gets
        // the short count.
        if (r <= 0) break;
        done += size_t(r);
    }
    return done;
}

size_t CFileBase::Read(void* buffer, size_t n) {
    size_t got = ReadAt(m_position, buffer, n);
    m_position += got;
    return got;
}

OLE::~OLE() = default;

bool OLE::OpenCompound() {
    // ReadDirectory appends to m_entries, so without this reset a second open would mix two
    // directories.
    m_fat.clear();
    m_miniFat.clear();
    m_miniStream.clear();
    m_entries.clear();
    if (ReadAt(0, m_header, sizeof m_header) != sizeof m_header) return false;
    ByteView h(m_header, sizeof m_header);
    if (std::memcmp(m_header, kCompoundSignature, sizeof kCompoundSignature) != 0) return false;
    m_majorVersion = h.U16(26);
    const uint16_t shift = h.U16(30), mini_shift = h.U16(32);
    if (shift < kMinSectorShift || shift > kMaxSectorShift) return false;
    // A mini sector may not be larger than a full one. Shifts of 9 and 6 give 512 and 64 bytes.
    if (mini_shift < kMinMiniShift || mini_shift > shift) return false;
    m_sectorSize = 1u << shift;
    m_miniSectorSize = 1u << mini_shift;
    m_miniCutoff = h.U32(56);
    // Sector n lies at (n + 1) * sector size: the header takes the place of sector -1.
    m_sectorCount = Size() > m_sectorSize ? CeilDiv(Size() - m_sectorSize, m_sectorSize) : 0;

    std::vector<uint32_t> fat_sectors;
    if (!ReadFatSectorList(fat_sectors)) return false;
    std::vector<uint8_t> fat_bytes;
    if (!ReadSectors(fat_sectors, fat_bytes)) return false;
    m_fat.resize(fat_bytes.size() / 4);
    for (size_t i = 0; i < m_fat.size(); ++i) m_fat[i] = ByteView(fat_bytes.data(), fat_bytes.size()).U32(i * 4);

    // Needs m_fat, because the directory's own sectors are chained through it. The mini stream
    // comes after, because the root entry says where it starts.
    if (!ReadDirectory()) return false;
    // Small streams become unreadable without these; the large ones still are.
    ReadMiniStream();
    return true;
}

// Collects the sector numbers of the big allocation table: the header's slots first, then a linked
// list of further sectors. It succeeds only when the number found equals the count the header
// declares.
bool OLE::ReadFatSectorList(std::vector<uint32_t>& list) const {
    ByteView h(m_header, sizeof m_header);
    const uint32_t fat_count = h.U32(44);
    // Each allocation-table sector is a sector of the source.
    if (fat_count == 0 || fat_count > m_sectorCount) return false;
    list.clear();
    for (size_t i = 0; i < kHeaderDifatEntries; ++i) {
        const uint32_t v = h.U32(76 + 4 * i);
        if (v == kFreeSector) return list.size() == fat_count;
        list.push_back(v);
        if (list.size() > fat_count) return false;
    }
    uint32_t difat_count = h.U32(72);
    uint32_t sector = h.U32(68);
    // In a 512-byte sector that is 128 - 1 = 127 numbers, with the link at byte 508.
    const size_t per_sector = m_sectorSize / 4 - 1;  // the last entry links to the next sector
    std::vector<uint8_t> buf(m_sectorSize);
    std::vector<bool> seen(size_t(m_sectorCount), false);
    while (difat_count != 0 && sector != kEndOfChain && sector != kFreeSector) {
        if (sector >= m_sectorCount || seen[sector]) return false;
        seen[sector] = true;
        // A sector cut short by the end of the source must not keep numbers from the previous
        // round.
        std::fill(buf.begin(), buf.end(), 0);
        if (ReadAt((uint64_t(sector) + 1) * m_sectorSize, buf.data(), buf.size()) == 0) return false;
        ByteView s(buf.data(), buf.size());
        for (size_t i = 0; i < per_sector; ++i) {
            const uint32_t v = s.U32(4 * i);
            if (v == kFreeSector) return list.size() == fat_count;
            list.push_back(v);
            if (list.size() > fat_count) return false;
        }
        sector = s.U32(4 * per_sector);
        --difat_count;
    }
    return list.size() == fat_count;
}

// Also returns true when max_sectors is reached before the end marker, so callers pass the sectors
// they need and ignore any surplus. A start equal to the end marker gives an empty chain and true.
bool OLE::ReadChain(uint32_t start, uint64_t max_sectors, std::vector<uint32_t>& chain) const {
    chain.clear();
    std::vector<bool> seen(size_t(m_sectorCount), false);
    uint32_t cur = start;
    while (cur != kEndOfChain && chain.size() < max_sectors) {
        if (cur >= m_sectorCount || cur >= m_fat.size() || seen[cur]) return false;
        seen[cur] = true;
        chain.push_back(cur);
        cur = m_fat[cur];
    }
    return true;
}

bool OLE::ReadSectors(const std::vector<uint32_t>& chain, std::vector<uint8_t>& out) const {
    // With 512-byte sectors a 1300-byte source has two, and sector 1 begins at 1024 with only 276
    // bytes present. The zero fill supplies the other 236.
    out.assign(chain.size() * size_t(m_sectorSize), 0);
    for (size_t i = 0; i < chain.size(); ++i) {
        if (chain[i] >= m_sectorCount) return false;
        // The last sector of the source may be cut short; the missing bytes stay zero.
        if (ReadAt((uint64_t(chain[i]) + 1) * m_sectorSize, out.data() + i * m_sectorSize, m_sectorSize) == 0)
            return false;
    }
    return true;
}

// Parses the directory sectors into a table, then copies what the root reaches into m_entries. The
// root is visited first and so stays at the front, where ReadMiniStream expects it.
bool OLE::ReadDirectory() {
    ByteView h(m_header, sizeof m_header);
    std::vector<uint32_t> chain;
    std::vector<uint8_t> bytes;
    if (!ReadChain(h.U32(48), m_sectorCount, chain) || chain.empty() || !ReadSectors(chain, bytes)) return false;
    ByteView dir(bytes.data(), bytes.size());
    std::vector<Entry> table;
    for (size_t off = 0; off + kDirectoryEntrySize <= bytes.size(); off += kDirectoryEntrySize) {
        const uint16_t name_bytes = dir.U16(off + 64);
        const uint8_t type = dir.U8(off + 66);
        // A malformed record ends the table but keeps the entries before it. Links to later ids
        // then fail the range check in the walk below.
        if (name_bytes > 64 || type > 5) break;
        Entry e;
        e.name = Utf16leToUtf8(bytes.data() + off, name_bytes);
        e.type = type;
        e.left = dir.U32(off + 68);
        e.right = dir.U32(off + 72);
        e.child = dir.U32(off + 76);
        e.start = dir.U32(off + 116);
        e.size = dir.U64(off + 120);
        // Version 3 files may leave garbage in the high half of the size.
        if (m_majorVersion == 3) e.size &= 0xFFFFFFFFu;
        table.push_back(std::move(e));
    }
    if (table.empty()) return false;
    // Every entry reachable from the root, each once; links may form cycles in a damaged file.
    std::vector<bool> seen(table.size(), false);
    // An explicit stack keeps a long run of sibling links from exhausting the call stack. The left
    // link is pushed last and therefore visited first.
    std::vector<uint32_t> todo{0};
    while (!todo.empty()) {
        const uint32_t id = todo.back();
        todo.pop_back();
        if (id == kNoEntry || id >= table.size() || seen[id]) continue;
        seen[id] = true;
        m_entries.push_back(table[id]);
        todo.push_back(table[id].child);
        todo.push_back(table[id].right);
        todo.push_back(table[id].left);
    }
    return true;
}

// On failure m_miniStream is left empty, which makes ReadStream refuse every non-empty small
// stream through its size check.
bool OLE::ReadMiniStream() {
    const Entry& root = m_entries.front();
    ByteView h(m_header, sizeof m_header);
    std::vector<uint32_t> chain;
    std::vector<uint8_t> bytes;
    const uint64_t mini_fat_sectors = std::min<uint64_t>(h.U32(64), m_sectorCount);
    if (!ReadChain(h.U32(60), mini_fat_sectors, chain) || !ReadSectors(chain, bytes)) return false;
    m_miniFat.resize(bytes.size() / 4);
    for (size_t i = 0; i < m_miniFat.size(); ++i) m_miniFat[i] = ByteView(bytes.data(), bytes.size()).U32(i * 4);
    if (root.size > m_sectorCount * m_sectorSize) return false;
    if (!ReadChain(root.start, CeilDiv(root.size, m_sectorSize), chain) || !ReadSectors(chain, m_miniStream)) {
        m_miniStream.clear();
        return false;
    }
    // Sectors arrive whole: a root stream of 700 bytes is read as 1024 and cut back to 700. A
    // chain that ended early stays at its shorter length.
    m_miniStream.resize(std::min<uint64_t>(m_miniStream.size(), root.size));
    return true;
}

// Matches on the name alone, not on the enclosing storage, so with duplicates the first in walk
// order wins. An empty stream is a success with no bytes. Use out only when the result is true.
bool OLE::ReadStream(std::string_view name, std::vector<uint8_t>& out) const {
    out.clear();
    const std::string wanted = AsciiLower(name);
    const Entry* e = nullptr;
    for (const Entry& x : m_entries)
        if (x.type == 2 && AsciiLower(x.name) == wanted) {
            e = &x;
            break;
        }
    if (!e) return false;
    if (e->size == 0) return true;
    // With a cutoff of 4096, a stream of 4095 bytes lives in mini sectors and one of 4096 in full
    // sectors.
    if (e->size < m_miniCutoff) {
        // A small stream: mini sectors inside the root's stream, chained by the mini table.
        if (e->size > m_miniStream.size()) return false;
        out.reserve(size_t(e->size));
        std::vector<bool> seen(m_miniFat.size(), false);
        uint32_t cur = e->start;
        while (out.size() < e->size && cur != kEndOfChain) {
            if (cur >= m_miniFat.size() || seen[cur]) return false;
            seen[cur] = true;
            const uint64_t at = uint64_t(cur) * m_miniSectorSize;
            if (at + m_miniSectorSize > m_miniStream.size()) return false;
            // The last piece is trimmed to the stream's size: 100 bytes in 64-byte mini sectors
            // are taken as 64, then 36.
            const size_t take = size_t(std::min<uint64_t>(m_miniSectorSize, e->size - out.size()));
            out.insert(out.end(), m_miniStream.begin() + ptrdiff_t(at), m_miniStream.begin() + ptrdiff_t(at + take));
            cur = m_miniFat[cur];
        }
        return true;
    }
    // Rejects an impossible declared size before any sector is read for it.
    if (e->size > m_sectorCount * m_sectorSize) return false;
    std::vector<uint32_t> chain;
    if (!ReadChain(e->start, CeilDiv(e->size, m_sectorSize), chain) || !ReadSectors(chain, out)) {
        out.clear();
        return false;
    }
    // A chain that ends early gives the stream's first part.
    out.resize(size_t(std::min<uint64_t>(out.size(), e->size)));
    return true;
}

}  // namespace kestrel
