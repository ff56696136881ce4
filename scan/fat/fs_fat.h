#pragma once
// FAT12, FAT16 and FAT32: the volume scan (a tree walk from the root through the first allocation
// table, deleted directories included, then a pass over the clusters of the data area no live file
// holds, for directories no longer reachable from the root) and the directory parser the deep scan
// shares.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "scan/fat/fat_entry.h"
#include "scan/fat/fat_table.h"
#include "scan/fs_base.h"

namespace kestrel {

class FsFat : public FsBase {
public:
    FsFat(FileItemMap* store, MessageSink* window);
    ~FsFat() override;

    // The whole scan of the FAT volume that starts at start_sector on the device: boot sector, root
    // record, allocation table, tree walk, orphan pass. Honours pause and stop.
    void Scan(DeviceHandle device, uint64_t start_sector, const std::string& filter) override;

    // Looks at up to 65,536 sectors from `start` for the first FAT boot sector (its signature and a
    // usable geometry) and keeps it; a damaged first sector leaves the backup at sector 6 to be found.
    bool FindBootSector(DeviceHandle device, uint64_t start);
    // Takes a boot sector (the deep scan's find) for a volume starting at start_sector; false when
    // its fields give no usable geometry.
    bool SetBootSector(ByteView boot_sector, uint64_t start_sector);
    bool HasGeometry() const { return m_geometry.has_value(); }
    const fat32::Geometry& Geometry() const { return *m_geometry; }
    const std::array<uint8_t, fat32::kBootSectorSize>& BootSectorBytes() const { return m_boot; }

    // Deep scan: files the files of a directory's bytes found on the disk, with `path` as their
    // folder and UNKNOWN_DIR_INDEX as their parent. Directory entries are passed over; nothing is
    // descended into. Needs a boot sector (SetBootSector or FindBootSector) for the positions.
    void ParseFoundDirectory(ByteView entries, uint64_t& counter, const std::string& path);

    // The duplicate guard: true when a record with the same position, size and name (and for a file
    // without position, the same folder) was seen; a new named record is remembered.
    bool IsDuplicate(const CFileItemData& r);

    // How many directory bytes are read and parsed in one piece (the scan buffer's size by default).
    void SetReadLimit(uint64_t bytes) { m_readLimit = bytes; }
    // The index counter after a scan: the last index handed out.
    uint64_t IndexCounter() const { return m_counter; }

private:
    enum class Mode { kTree, kOrphan, kFound };
    struct DirTask {
        uint32_t cluster = 0;
        uint32_t parent_cluster = 0;   // first cluster of the directory that named it (0: none)
        int32_t index = ROOT_INDEX;    // the directory's own index: its entries' parent
        SharedText path;               // its entries' folder, ending in "\"
        bool deleted = false;          // its record's flag, passed on to its files
        bool in_deleted_tree = false;  // it or a directory above it is deleted: its chain is gone
        bool check_start = false;      // its first cluster must begin with "." and ".."
        uint32_t depth = 0;
        Mode mode = Mode::kTree;
    };
    enum class ParseStatus { kEnd, kStopped, kExhausted };
    struct ParseResult {
        ParseStatus status = ParseStatus::kExhausted;
        size_t consumed = 0;  // bytes up to the first entry not handled
    };
    enum class Verdict { kNext, kStop };
    struct KnownDirectory {
        int32_t index = 0;
        SharedText path;
        bool deleted = false;
        uint32_t depth = 0;
        // The walk read its whole chain without stopping at an entry: reading it again finds nothing
        // new, so the orphan pass only goes on into its subdirectories, kept here.
        bool read_whole = false;
        std::vector<DirTask> subdirs;
    };

    bool LoadBootSector(DeviceHandle device, uint64_t start_sector);
    void LoadTable();
    bool ReadTableBytes(uint64_t offset, uint8_t* dest, uint64_t total);
    void FileRoot();
    void Walk(std::vector<DirTask>& stack, uint64_t& counter);
    void ReadDirectory(const DirTask& d, uint64_t& counter, std::vector<DirTask>& subdirs);
    void ReadFixedRoot(const DirTask& d, uint64_t& counter, std::vector<DirTask>& subdirs);
    bool IsOwnDirectoryStart(const DirTask& d, ByteView first_cluster) const;
    bool RevisitWholeDirectory(const DirTask& d, std::vector<DirTask>& subdirs);
    void KeepWholeDirectory(const DirTask& d, const std::vector<DirTask>& subdirs);
    struct PendingDirectory {
        DirTask task;
        std::vector<uint8_t> carry;  // a long-name run cut at its last cluster's end
        uint32_t keys[2] = {0, 0};
    };
    uint32_t AppendContinuation(const DirTask& d, std::vector<uint8_t>& buffer);
    bool IsUnclaimedFreeCluster(uint32_t c) const;
    uint32_t ClusterAfterListedData(ByteView entries, uint32_t cluster) const;
    uint32_t FirstListedCluster(ByteView entries) const;
    void OpenDirectory(const DirTask& d, uint32_t last, ByteView last_bytes, ByteView carry);
    std::optional<PendingDirectory> TakeOpenDirectory(uint32_t cluster, ByteView bytes);
    // Reads the clusters into buffer (appended); returns how many whole clusters arrived.
    size_t ReadClusters(const uint32_t* clusters, size_t count, std::vector<uint8_t>& buffer);
    ParseResult ParseEntries(ByteView entries, const DirTask& d, uint64_t& counter, std::vector<DirTask>* subdirs);
    Verdict FileEntry(const fat32::EntryName& n, const DirTask& d, uint64_t& counter, std::vector<DirTask>* subdirs);
    void OrphanPass(uint64_t& counter);
    void MarkLiveData(const std::vector<uint32_t>& clusters);
    bool IsLiveData(uint64_t cluster) const;
    uint64_t LiveDataEnd(uint64_t cluster, uint64_t limit) const;
    void OrphanStart(uint32_t cluster, ByteView bytes, uint64_t& counter);
    void OrphanFragment(uint32_t cluster, ByteView bytes, uint64_t& counter);
    bool ClusterOffset(uint32_t cluster, uint64_t& offset) const;
    int32_t NextIndex(uint64_t& counter) const;

    std::array<uint8_t, fat32::kBootSectorSize> m_boot{};
    std::optional<fat32::Geometry> m_geometry;
    uint64_t m_volumeOffset = 0;
    fat32::AllocationTable m_table;
    std::unordered_set<uint32_t> m_visited;
    // The duplicate guard: the named records seen, in one array with their names in one text, found
    // by position through an open-addressing table (a lookup per entry of every directory read, so no
    // node and no name allocation each).
    struct SeenFile {
        int64_t pos = 0;
        int64_t size = 0;
        int32_t folder = 0;  // parent_index of a file without position, else 0
        uint32_t name_at = 0;
        uint32_t next = 0;  // the one seen before it at the same position, + 1 (0: none)
        uint32_t name_size = 0;
    };
    void ReserveSeenFiles(uint64_t clusters);
    size_t SeenSlot(int64_t pos) const;
    void GrowSeenSlots();
    std::vector<SeenFile> m_seen;
    std::string m_seenNames;
    std::vector<uint32_t> m_seenSlots;  // the latest SeenFile at a position + 1; 0: free
    size_t m_seenPositions = 0;         // slots in use
    // Directories the walk filed, by first cluster: the orphan pass re-reads them under their names.
    std::unordered_map<uint32_t, KnownDirectory> m_knownDirectories;
    uint64_t m_clustersCounted = 0;
    int32_t m_treeProgress = 0;
    const bool m_skipFoundDirectories = true;
    uint64_t m_readLimit = kChunkSize;
    uint64_t m_counter = ROOT_INDEX;
    int64_t m_now = 0;
    // Free clusters read as further clusters of deleted directories; never read twice as such.
    std::unordered_set<uint32_t> m_claimed;
    // Deleted directories whose further clusters were not found by the walk, by where they may go on.
    std::vector<PendingDirectory> m_open;
    std::unordered_map<uint32_t, size_t> m_openByNext;
    // A directory's bytes, read and parsed in pieces of at most the read limit.
    std::vector<uint8_t> m_dirBuffer;
    fat32::FatTimeCache m_times;
    // One bit per cluster of the live files the walk found through their chains: the orphan pass
    // passes them over.
    std::vector<uint64_t> m_liveData;
};

}  // namespace kestrel
