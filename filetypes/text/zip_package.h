#pragma once
// Zip packages (OOXML documents, mind maps, recovered archives) read in place: from memory or from a
// file, never through a temporary copy. Entries are inflated into memory only when asked for, within
// a budget tied to the package's size, so a small hostile archive cannot claim unbounded memory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "filetypes/text/ole_file.h"

namespace kestrel {

class CZipFile : public CFileBase {
public:
    // Packages shorter than this cannot hold an entry and are not opened.
    static constexpr size_t kMinPackageBytes = 30;

    CZipFile() = default;
    ~CZipFile() override;

    // Opens a package held in memory (not copied: it must outlive this object).
    bool OpenMemory(const uint8_t* data, size_t length);
    // Opens a package file by path.
    bool OpenPath(const std::string& path);

    // True when an entry's stored path, with "/" written as "\", equals name.
    bool HasEntry(const std::string& name) const;
    // That entry's bytes; nothing when it is absent, damaged, or would inflate beyond the budget.
    std::optional<std::vector<uint8_t>> ExtractEntry(const std::string& name);
    // Its first `max_bytes` bytes only (all of it when shorter; *whole tells which), for readers that
    // need the beginning of a large part: the rest is never inflated.
    std::optional<std::vector<uint8_t>> ExtractEntryHead(const std::string& name, size_t max_bytes, bool* whole);

    size_t EntryCount() const { return m_index.size(); }
    // Bytes that entries may still inflate to.
    uint64_t InflateBudget() const { return m_budget; }

private:
    struct Position {
        uint64_t directory_offset = 0;
        uint64_t entry_number = 0;
    };
    bool OpenArchive();
    void CloseArchive();

    void* m_unz = nullptr;
    std::unordered_map<std::string, Position> m_index;
    uint64_t m_budget = 0;

    friend struct ZipMemoryIo;
};

// "\" separated entry name as stored ("/" written as "\").
std::string ZipEntryKey(const std::string& stored_name);

}  // namespace kestrel
