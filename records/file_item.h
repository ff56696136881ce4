#pragma once
// One found file or directory, and the store of one scan's records.
//
// Records are many (millions on a large volume), so the representation is compact while reading like
// plain text fields: time texts live in fixed arrays, and the parent path and ancestor list, which
// every sibling shares, are shared immutable values instead of per-record copies.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {

constexpr int32_t ROOT_INDEX = 5;
constexpr int32_t UNKNOWN_DIR_INDEX = 0;
constexpr int32_t RECYCLE_ROOT_INDEX = 0x100009;
constexpr uint32_t VIEW_FOLDER_ATTRIB = uint32_t(-99999);  // folder records the result views make
inline constexpr const char* kUnknownDirName = "未知目录";

// One extent of file data: device byte offset, byte length, cluster count.
struct DataRun {
    int64_t offset = 0;
    int64_t length = 0;
    int32_t clusters = 0;
    bool operator==(const DataRun&) const = default;
};

// A local-time text "YYYY-MM-DD hh:mm:ss" (or shorter) held without a heap allocation.
class TimeText {
public:
    static constexpr size_t kCapacity = 23;
    TimeText() { m_text[0] = 0; }
    TimeText(std::string_view s) { Assign(s); }  // NOLINT: reads like a text field
    TimeText& operator=(std::string_view s) {
        Assign(s);
        return *this;
    }
    TimeText& operator=(const std::string& s) {
        Assign(s);
        return *this;
    }
    TimeText& operator=(const char* s) {
        Assign(s ? std::string_view(s) : std::string_view());
        return *this;
    }
    std::string str() const { return std::string(m_text.data()); }
    std::string_view view() const { return std::string_view(m_text.data()); }
    operator std::string() const { return str(); }  // NOLINT
    bool empty() const { return m_text[0] == 0; }
    bool operator==(std::string_view s) const { return view() == s; }
    bool operator==(const char* s) const { return view() == std::string_view(s ? s : ""); }
    bool operator==(const std::string& s) const { return view() == s; }
    bool operator==(const TimeText& o) const { return view() == o.view(); }

private:
    void Assign(std::string_view s) {
        size_t n = s.size() < kCapacity ? s.size() : kCapacity;
        for (size_t i = 0; i < n; ++i) m_text[i] = s[i];
        m_text[n] = 0;
    }
    std::array<char, kCapacity + 1> m_text;
};

// An immutable text that records can share (siblings share one parent path).
class SharedText {
public:
    SharedText() = default;
    SharedText(std::string s)
        : m_p(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}  // NOLINT
    SharedText(const char* s) : SharedText(std::string(s ? s : "")) {}                     // NOLINT
    SharedText& operator=(std::string s) {
        *this = SharedText(std::move(s));
        return *this;
    }
    SharedText& operator=(const char* s) {
        *this = SharedText(s);
        return *this;
    }
    const std::string& str() const { return m_p ? *m_p : Empty(); }
    operator const std::string&() const { return str(); }  // NOLINT
    bool empty() const { return !m_p || m_p->empty(); }
    size_t size() const { return str().size(); }
    const char* c_str() const { return str().c_str(); }
    bool operator==(std::string_view s) const { return std::string_view(str()) == s; }
    bool operator==(const char* s) const { return std::string_view(str()) == std::string_view(s ? s : ""); }
    bool operator==(const std::string& s) const { return str() == s; }
    bool operator==(const SharedText& o) const { return str() == o.str(); }
    friend std::string operator+(const SharedText& a, std::string_view b) { return a.str() + std::string(b); }

private:
    static const std::string& Empty() {
        static const std::string e;
        return e;
    }
    std::shared_ptr<const std::string> m_p;
};

// The ancestor list of a record, root first: shared by all children of one directory.
class IndexPath {
public:
    using List = std::vector<int64_t>;
    IndexPath() = default;
    IndexPath(List l) : m_p(l.empty() ? nullptr : std::make_shared<const List>(std::move(l))) {}  // NOLINT
    IndexPath(std::initializer_list<int64_t> l) : IndexPath(List(l)) {}
    const List& list() const { return m_p ? *m_p : Empty(); }
    bool empty() const { return !m_p || m_p->empty(); }
    size_t size() const { return list().size(); }
    int64_t operator[](size_t i) const { return list()[i]; }
    int64_t back() const { return list().back(); }
    List::const_iterator begin() const { return list().begin(); }
    List::const_iterator end() const { return list().end(); }
    void clear() { m_p.reset(); }
    // A new list: this one plus `index` at the end.
    IndexPath Plus(int64_t index) const {
        List l = list();
        l.push_back(index);
        return IndexPath(std::move(l));
    }
    bool operator==(const IndexPath& o) const { return list() == o.list(); }
    bool operator==(const List& o) const { return list() == o; }

private:
    static const List& Empty() {
        static const List e;
        return e;
    }
    std::shared_ptr<const List> m_p;
};

class CFileItemData {
public:
    std::string file_name;
    std::string extension;
    SharedText file_path;  // parent's full path, ending in "\"
    TimeText create_time;
    TimeText modify_time;
    TimeText access_time;
    int64_t create_time_value = 0;
    int64_t modify_time_value = 0;
    int32_t index_ = 0;
    int32_t parent_index = 0;
    uint32_t attrib = 0;
    uint8_t is_checked = 0;
    uint8_t in_tree = 0;
    uint8_t is_sys_hide = 0;
    uint8_t is_delete = 0;
    uint8_t is_dir = 0;
    uint8_t is_esident = 0;
    uint8_t is_backup_item = 0;
    uint8_t is_wps_backup = 0;
    uint8_t is_qm_backup = 0;
    IndexPath parent_list;
    std::vector<int64_t> child_list;
    int64_t file_size = 0;
    int64_t file_alloc_ize = 0;
    int64_t file_pos = 0;
    int64_t mft_pos = 0;
    std::vector<DataRun> data_runs;
    SharedText extra_text;
    uint64_t child_count = 0;
    uint64_t child_del_count = 0;
    void* shell_item = nullptr;  // recycle-bin entry handle; not released by the record

    CFileItemData() = default;
    CFileItemData(const CFileItemData&) = delete;
    CFileItemData& operator=(const CFileItemData&) = delete;

    // Records are many and all of one size: they are carved from large shared blocks, without a heap
    // header each and without a page fault every dozen records.
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size) noexcept;

    // The copy rule: every text, flag and number, but child counts 0 and the three lists empty.
    std::unique_ptr<CFileItemData> Copy() const;

    void SetCreateTime(const std::string& text);
    void SetModifyTime(const std::string& text);
    const std::string& GetExtension();
    const std::string& GetDisplayExtension();
    std::string GetPositionText() const;
    std::string GetAttributeText() const;  // FAT or NTFS words by the process-wide FAT display switch
};

// The plain extension rule: after the last ".", else the last "\", else the last "//"; A-Z lowered.
std::string ExtensionOf(std::string_view file_name);
// The part of the name that rule keeps, before lowering; empty when there is none.
std::string_view ExtensionSpan(std::string_view file_name);
// The backup rules for records from other applications' backup folders.
std::string BackupDisplayExtension(const CFileItemData& r);
std::string NtfsAttributeText(uint32_t attrib);
std::string FatAttributeText(uint32_t attrib);

// The result store: index_ -> record, owning the records filed into it.
//
// The (key, record) pairs lie in one array in filing order; an open-addressing table of positions
// finds them. One allocation for all entries instead of one node each, about 21 bytes per record, a
// lookup that mostly stays in a table a quarter the size of the entries, and iteration in filing
// order (which nothing may rely on; it makes walks over the records sequential in memory).
// The file-type registry's indexing of a found file; false declines it (the record stays filed but
// is not counted). A store without one accepts every file.
using TypeIndexer = std::function<bool(CFileItemData*)>;

class FileItemMap {
public:
    using value_type = std::pair<int64_t, CFileItemData*>;
    using const_iterator = std::vector<value_type>::const_iterator;

    FileItemMap() = default;
    ~FileItemMap() { Clear(); }
    FileItemMap(const FileItemMap&) = delete;
    FileItemMap& operator=(const FileItemMap&) = delete;

    CFileItemData* Find(int64_t index) const {
        const value_type* e = Lookup(index);
        return e ? e->second : nullptr;
    }
    bool Contains(int64_t index) const { return Lookup(index) != nullptr; }
    // Stores r under index. A record displaced from that key is kept alive until Clear, since views
    // may still point at it. A null r stores nothing.
    void Put(int64_t index, CFileItemData* r);
    // Releases every record and empties the store.
    void Clear();
    // Releases the records `erase` picks and takes them out of the store (one pass; filing order is
    // kept). Returns how many went. Pointers to them held elsewhere dangle afterwards.
    size_t EraseIf(const std::function<bool(const CFileItemData&)>& erase);
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    // Makes room for n records in all, so that filing them does not grow the store step by step.
    void reserve(size_t n);

    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    // Hands every record (displaced ones included) to `out`, leaving the store empty.
    void MoveTo(FileItemMap& out);

    // Set before scanning; scanners offer each found file to it before filing.
    void SetIndexer(TypeIndexer indexer) { m_indexer = std::move(indexer); }
    bool Offer(CFileItemData* r) const { return m_indexer ? m_indexer(r) : true; }

private:
    const value_type* Lookup(int64_t index) const;
    size_t Home(int64_t index) const;
    void Rehash(size_t capacity);

    TypeIndexer m_indexer;
    std::vector<value_type> m_entries;  // filing order
    struct FreeSlots {
        void operator()(uint32_t* p) const;
    };
    // Entry position + 1 per slot; 0 is a free slot.
    std::unique_ptr<uint32_t[], FreeSlots> m_slots;
    size_t m_capacity = 0;
    std::vector<CFileItemData*> m_displaced;
};

}  // namespace kestrel
