#pragma once
// Sources of document bytes and the compound-file reader under the Word, PowerPoint and Excel
// binary readers. Everything read is untrusted: every sector number, chain, size and directory
// link is checked against the source before use, and no allocation exceeds the source's size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// A read-only byte source: a memory block, or a file opened by path (read with pread, never moved).
class CFileBase {
public:
    CFileBase() = default;
    virtual ~CFileBase();
    CFileBase(const CFileBase&) = delete;
    CFileBase& operator=(const CFileBase&) = delete;

    // Reads come from this memory block (not copied: it must outlive the reader).
    void SetMemory(const uint8_t* data, size_t length);
    // Opens a file read-only; false when it cannot be opened.
    bool OpenFile(const std::string& path);
    void Close();

    uint64_t Size() const { return m_size; }
    // Up to n bytes at offset; the count that arrived.
    size_t ReadAt(uint64_t offset, void* buffer, size_t n) const;
    // The same at the read position, which then moves on by the count.
    size_t Read(void* buffer, size_t n);
    void Seek(uint64_t position) { m_position = position; }
    uint64_t Tell() const { return m_position; }

protected:
    int m_handle = -1;  // -1 when reading from memory
    const uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    uint64_t m_position = 0;
};

// A compound file (the container of Word, Excel and PowerPoint binaries).
class OLE : public CFileBase {
public:
    ~OLE() override;
    // Reads the text; limit is the short mode (0: everything).
    virtual bool Parse(size_t limit) = 0;
    // Parse may stop once its text holds this many characters (0: no such goal), for readers that
    // need only the text's beginning.
    void SetTextGoal(size_t chars) { m_textGoal = chars; }
    virtual std::string Text() = 0;

    // Header, allocation tables and directory; false when the source is not a sound compound file.
    bool OpenCompound();
    // The bytes of the stream whose name matches (ASCII case ignored), cut to its size; false when
    // there is no such stream or its chain is broken.
    bool ReadStream(std::string_view name, std::vector<uint8_t>& out) const;

    uint32_t SectorSize() const { return m_sectorSize; }

protected:
    size_t m_textGoal = 0;

    struct Entry {
        std::string name;  // UTF-8
        uint8_t type = 0;  // 1 storage, 2 stream, 5 root
        uint32_t left = 0, right = 0, child = 0;
        uint32_t start = 0;
        uint64_t size = 0;
    };

private:
    bool ReadFatSectorList(std::vector<uint32_t>& list) const;
    // Follows a chain of the big allocation table from start; `max_sectors` bounds its length.
    bool ReadChain(uint32_t start, uint64_t max_sectors, std::vector<uint32_t>& chain) const;
    bool ReadSectors(const std::vector<uint32_t>& chain, std::vector<uint8_t>& out) const;
    bool ReadDirectory();
    bool ReadMiniStream();

    uint32_t m_sectorSize = 512;
    uint32_t m_miniSectorSize = 64;
    uint32_t m_miniCutoff = 4096;
    uint16_t m_majorVersion = 3;
    uint64_t m_sectorCount = 0;         // sectors that (at least partly) exist in the source
    std::vector<uint32_t> m_fat;        // big allocation table
    std::vector<uint32_t> m_miniFat;    // mini allocation table
    std::vector<uint8_t> m_miniStream;  // the root entry's stream, which holds the small streams
    std::vector<Entry> m_entries;       // every entry reachable from the root
    uint8_t m_header[512] = {};
};

}  // namespace kestrel
