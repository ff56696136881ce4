#include "records/file_item.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "base/format_utils.h"
#include "base/text.h"
#include "records/scan_state.h"

namespace kestrel {

namespace {

// Large blocks of the store (record slabs, the table) are asked to be backed by huge pages where the
// system offers them: a scan of a large volume otherwise spends a good part of its time taking one
// page fault per 4 KiB it fills.
constexpr size_t kHugePage = size_t(2) << 20;

// Uninitialised room for n objects of T, to be released with std::free (bad_alloc when there is none).
template <typename T>
T* AllocateLarge(size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n > (SIZE_MAX - kHugePage) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= kHugePage) {
        p = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        // Whole huge pages only: a huge page under the tail would count fully once touched.
        if (p) madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    } else {
        p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
}
struct FreeBlock {
    void operator()(unsigned char* p) const { std::free(p); }
};

// Fixed-size blocks for records, carved from slabs of kSlabBytes; a released block is reused first.
// When the last record is released the slabs go back to the system, so a discarded scan gives its
// memory back. One lock: records are made by the scan thread and released by whichever thread
// discards them. Sanitizer builds use the plain heap, whose checks see every record.
class RecordPool {
public:
    static constexpr size_t kBlock = sizeof(CFileItemData);  // a multiple of its alignment
    static constexpr size_t kSlabBytes = kHugePage;
    static constexpr size_t kBlocksPerSlab = kSlabBytes / kBlock;
    static_assert(kBlock >= sizeof(void*) && alignof(CFileItemData) <= alignof(std::max_align_t));

    void* Allocate() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_free) {
            void* p = m_free;
            m_free = *static_cast<void**>(p);
            ++m_live;
            return p;
        }
        if (m_slabs.empty() || m_used == kBlocksPerSlab) {
            m_slabs.reserve(m_slabs.size() + 1);  // may throw before anything changes
            m_slabs.emplace_back(AllocateLarge<unsigned char>(kSlabBytes));
            m_used = 0;
        }
        ++m_live;
        return m_slabs.back().get() + kBlock * m_used++;
    }

    void Release(void* p) {
        std::lock_guard<std::mutex> lock(m_mutex);
        *static_cast<void**>(p) = m_free;
        m_free = p;
        if (--m_live == 0) {
            m_slabs.clear();
            m_slabs.shrink_to_fit();
            m_free = nullptr;
            m_used = 0;
        }
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<unsigned char[], FreeBlock>> m_slabs;
    size_t m_used = 0;  // blocks handed out from the newest slab
    size_t m_live = 0;
    void* m_free = nullptr;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooledRecords = false;
#else
constexpr bool kPooledRecords = true;
#endif

// Never destroyed: stores that are themselves static release their records during exit.
RecordPool& Pool() {
    static RecordPool* pool = new RecordPool;
    return *pool;
}

}  // namespace

void* CFileItemData::operator new(size_t size) {
    if (!kPooledRecords || size != RecordPool::kBlock) return ::operator new(size);
    return Pool().Allocate();
}

void CFileItemData::operator delete(void* p, size_t size) noexcept {
    if (!p) return;
    if (!kPooledRecords || size != RecordPool::kBlock) return ::operator delete(p);
    Pool().Release(p);
}

std::unique_ptr<CFileItemData> CFileItemData::Copy() const {
    auto c = std::make_unique<CFileItemData>();
    c->file_name = file_name;
    c->extension = extension;
    c->file_path = file_path;
    c->create_time = create_time;
    c->modify_time = modify_time;
    c->access_time = access_time;
    c->create_time_value = create_time_value;
    c->modify_time_value = modify_time_value;
    c->index_ = index_;
    c->parent_index = parent_index;
    c->attrib = attrib;
    c->is_checked = is_checked;
    c->in_tree = in_tree;
    c->is_sys_hide = is_sys_hide;
    c->is_delete = is_delete;
    c->is_dir = is_dir;
    c->is_esident = is_esident;
    c->is_backup_item = is_backup_item;
    c->is_wps_backup = is_wps_backup;
    c->is_qm_backup = is_qm_backup;
    c->file_size = file_size;
    c->file_alloc_ize = file_alloc_ize;
    c->file_pos = file_pos;
    c->mft_pos = mft_pos;
    c->extra_text = extra_text;
    c->shell_item = shell_item;
    return c;
}

void CFileItemData::SetCreateTime(const std::string& text) {
    create_time = text;
    create_time_value = ParseDateTime(text);
}

void CFileItemData::SetModifyTime(const std::string& text) {
    modify_time = text;
    modify_time_value = ParseDateTime(text);
}

std::string_view ExtensionSpan(std::string_view name) {
    size_t pos = name.rfind('.');
    size_t len = 1;
    if (pos == std::string_view::npos) pos = name.rfind('\\');
    if (pos == std::string_view::npos) {
        pos = name.rfind("//");
        len = 2;
    }
    return pos == std::string_view::npos ? std::string_view() : name.substr(pos + len);
}

std::string ExtensionOf(std::string_view name) { return AsciiLower(ExtensionSpan(name)); }

const std::string& CFileItemData::GetExtension() {
    if (extension.empty()) extension = ExtensionOf(file_name);
    return extension;
}

std::string BackupDisplayExtension(const CFileItemData& r) {
    std::string ext = ExtensionOf(r.file_name);
    if (r.is_qm_backup) {
        size_t qm = r.file_name.rfind(".qmqm");
        if (qm != std::string::npos)
            ext = ExtensionOf(std::string_view(r.file_name).substr(0, qm));
        else
            ext = ext.size() >= 2 ? ext.substr(0, ext.size() - 2) : std::string();
    } else if (r.is_wps_backup) {
        const std::string& n = r.file_name;
        if (ext == "wps") {
            if (n.find(".docx") != std::string::npos)
                ext = "docx";
            else if (n.find(".doc") != std::string::npos)
                ext = "doc";
        } else if (ext == "et") {
            if (n.find(".xlsx") != std::string::npos)
                ext = "xlsx";
            else if (n.find(".xls") != std::string::npos)
                ext = "xls";
        }
    }
    return ext;
}

const std::string& CFileItemData::GetDisplayExtension() {
    if (!is_backup_item) return GetExtension();
    if (extension.empty()) extension = BackupDisplayExtension(*this);
    return extension;
}

std::string CFileItemData::GetPositionText() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)file_pos);
    return buf;
}

std::string NtfsAttributeText(uint32_t attrib) {
    static const struct {
        uint32_t bit;
        const char* word;
    } kTable[] = {
        {0x1, "只读"},    {0x2, "隐藏"},    {0x4, "系统"},          {0x10, "目录"},       {0x20, "存档"},
        {0x4000, "设备"}, {0x80, "常规"},   {0x100, "临时"},        {0x200, "稀疏"},      {0x400, "重解析"},
        {0x800, "压缩"},  {0x1000, "脱机"}, {0x2000, "未编入索引"}, {0x10000000, "目录"}, {0x20000000, "索引视图"},
    };
    std::string text;
    uint32_t left = attrib;
    for (int round = 0; round < 19 && left; ++round) {
        for (const auto& e : kTable) {
            if (left & e.bit) {
                text += e.word;
                text += ' ';
                left &= ~e.bit;
                break;
            }
        }
    }
    return text;
}

std::string FatAttributeText(uint32_t attrib) {
    uint32_t a = attrib & 0xFF;
    if (a == 0) return "读/写 ";
    static const struct {
        uint32_t bit;
        const char* word;
    } kTable[] = {
        {0x10, "目录"}, {0x20, "存档"}, {0x1, "只读"}, {0x2, "隐藏"}, {0x4, "系统"}, {0x8, "卷标"},
    };
    std::string text;
    for (const auto& e : kTable) {
        if (a & e.bit) {
            text += e.word;
            text += ' ';
        }
    }
    return text;
}

std::string CFileItemData::GetAttributeText() const {
    return GetScanState().fat_display.load(std::memory_order_relaxed) ? FatAttributeText(attrib)
                                                                      : NtfsAttributeText(attrib);
}

namespace {
// The table is grown before it is more than three quarters full: linear probing stays short.
constexpr size_t kMaxLoadNum = 3, kMaxLoadDen = 4;
constexpr size_t kMinCapacity = 16;
// Positions are 32-bit: beyond this many records the store refuses to grow.
constexpr size_t kMaxEntries = UINT32_MAX - 1;

size_t CapacityFor(size_t n) {
    if (n > kMaxEntries) throw std::bad_alloc();
    size_t c = n * kMaxLoadDen / kMaxLoadNum + 1;
    return c < kMinCapacity ? kMinCapacity : c;
}
}  // namespace

void FileItemMap::FreeSlots::operator()(uint32_t* p) const { std::free(p); }

size_t FileItemMap::Home(int64_t index) const {
    // Fibonacci hashing spreads runs of consecutive record numbers evenly; the product's high half
    // maps the hash onto a table of any size.
    const uint64_t h = uint64_t(index) * 0x9E3779B97F4A7C15ULL;
    return size_t((static_cast<unsigned __int128>(h) * m_capacity) >> 64);
}

const FileItemMap::value_type* FileItemMap::Lookup(int64_t index) const {
    if (m_entries.empty()) return nullptr;
    for (size_t i = Home(index);; i = i + 1 == m_capacity ? 0 : i + 1) {
        const uint32_t slot = m_slots[i];
        if (slot == 0) return nullptr;
        const value_type& e = m_entries[slot - 1];
        if (e.first == index) return &e;
    }
}

void FileItemMap::Rehash(size_t capacity) {
    m_slots.reset(AllocateLarge<uint32_t>(capacity));
    std::fill_n(m_slots.get(), capacity, 0u);
    m_capacity = capacity;
    for (size_t pos = 0; pos < m_entries.size(); ++pos) {
        size_t i = Home(m_entries[pos].first);
        while (m_slots[i]) i = i + 1 == m_capacity ? 0 : i + 1;
        m_slots[i] = uint32_t(pos + 1);
    }
}

void FileItemMap::reserve(size_t n) {
    if (n <= m_entries.size()) return;
    if (CapacityFor(n) > m_capacity) Rehash(CapacityFor(n));
    m_entries.reserve(n);
}

void FileItemMap::Put(int64_t index, CFileItemData* r) {
    if (!r) return;
    const size_t n = m_entries.size();
    if (m_capacity == 0 || (n + 1) * kMaxLoadDen > m_capacity * kMaxLoadNum)
        Rehash(CapacityFor(std::max(n + 1, std::min((n + 1) * 2, kMaxEntries))));
    size_t i = Home(index);
    for (; m_slots[i]; i = i + 1 == m_capacity ? 0 : i + 1) {
        value_type& e = m_entries[m_slots[i] - 1];
        if (e.first != index) continue;
        if (e.second != r) {
            m_displaced.push_back(e.second);
            e.second = r;
        }
        return;
    }
    m_entries.emplace_back(index, r);  // before the slot: a throw leaves the store as it was
    m_slots[i] = uint32_t(n + 1);
}

size_t FileItemMap::EraseIf(const std::function<bool(const CFileItemData&)>& erase) {
    size_t kept = 0;
    for (value_type& e : m_entries) {
        if (e.second && erase(*e.second)) {
            delete e.second;
            continue;
        }
        m_entries[kept++] = e;
    }
    const size_t erased = m_entries.size() - kept;
    if (erased == 0) return 0;
    m_entries.resize(kept);
    // Positions moved: the table is made again (one pass, as after a growth).
    if (m_entries.empty()) {
        m_slots.reset();
        m_capacity = 0;
    } else {
        Rehash(m_capacity);
    }
    return erased;
}

void FileItemMap::Clear() {
    for (const value_type& e : m_entries) delete e.second;
    for (CFileItemData* r : m_displaced) delete r;
    std::vector<value_type>().swap(m_entries);
    std::vector<CFileItemData*>().swap(m_displaced);
    m_slots.reset();
    m_capacity = 0;
}

void FileItemMap::MoveTo(FileItemMap& out) {
    out.Clear();
    std::swap(out.m_entries, m_entries);
    std::swap(out.m_slots, m_slots);
    std::swap(out.m_capacity, m_capacity);
    std::swap(out.m_displaced, m_displaced);
}

}  // namespace kestrel
