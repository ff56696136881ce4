#include "scan/fs_base.h"

#include <algorithm>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "base/log.h"
#include "base/messages.h"
#include "base/text.h"
#include "records/scan_state.h"

namespace kestrel {
namespace {
// Guards the ancestor walk against a parent chain that loops (a directory key replaced by a later
// directory can close a cycle on a damaged volume).
constexpr int kMaxAncestorDepth = 1 << 16;
}  // namespace

FsBase::FsBase(FileItemMap* store, MessageSink* window) : m_window(window), m_store(store) {
    ScanState& s = GetScanState();
    // The pause flag is left alone: an operation constructs several scanners one after another, and a
    // pause the user set meanwhile must hold (the window clears it when it starts an operation).
    s.stop = false;
    if (!m_store || m_store->empty()) {
        s.found_count = 0;
        s.progress = 0;
        s.found_bytes = 0;
        s.sector_position = 0;
    }
    int mode = s.scan_mode.load();
    m_notifyEachItem = AnnouncesEachItem(mode);
    s.SetCurrentName("");
    s.resume_answer = 0;
    if (mode != SCAN_DEEP) EnsureUnknownDirectory();
}

FsBase::~FsBase() = default;

void FsBase::EnsureUnknownDirectory() {
    if (!m_store || m_store->Contains(UNKNOWN_DIR_INDEX)) return;
    auto r = std::make_unique<CFileItemData>();
    r->file_name = kUnknownDirName;
    r->is_dir = 1;
    r->index_ = UNKNOWN_DIR_INDEX;
    r->parent_index = ROOT_INDEX;
    AddOwnedItem(std::move(r));
}

void FsBase::Scan(DeviceHandle device, uint64_t start_sector, const std::string& filter) {
    m_device = device;
    m_startSector = start_sector;
    m_filter = filter;
}

uint8_t* FsBase::ScanBuffer() {
    if (!m_scanBuffer) {
        // Not cleared here: every read into it zero-fills whatever did not arrive, and touching all
        // of it up front costs thousands of page faults for nothing.
        m_scanBuffer.reset(new (std::nothrow) uint8_t[kScanBufferSize]);
        if (!m_scanBuffer) return nullptr;
        m_scanBufferLen = kScanBufferSize;
    }
    return m_scanBuffer.get();
}

void FsBase::Trace(const char* format, ...) const {
    if (!m_traceDebugger && !m_traceLogFile) return;
    char buf[2049];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (m_traceDebugger) std::fprintf(stderr, "%s\n", buf);
    if (m_traceLogFile) WriteLogLine("", "", buf);
}

FsBase::ParentCache* FsBase::CacheFor(int64_t index, const CFileItemData* parent) {
    ParentCache& c = m_parentCache[index];
    if (c.parent != parent) c = ParentCache{parent, {}, {}};
    return &c;
}

SharedText FsBase::BuildParentPath(int64_t index) {
    if (index != ROOT_INDEX && m_store) {
        if (CFileItemData* p = m_store->Find(index)) {
            ParentCache* c = CacheFor(index, p);
            if (c->child_path.empty())
                c->child_path = p->file_path.str() + (p->is_dir ? p->file_name : std::string("?")) + "\\";
            return c->child_path;
        }
    }
    ParentCache* c = CacheFor(ROOT_INDEX, nullptr);
    if (c->child_path.str() != m_volumeRoot) c->child_path = m_volumeRoot;
    return c->child_path;
}

void FsBase::LinkToParent(CFileItemData* r) {
    if (r->parent_index == ROOT_INDEX) {
        static const IndexPath kRootOnly{ROOT_INDEX};
        r->parent_list = kRootOnly;
        if (CFileItemData* root = FindFileItem(ROOT_INDEX)) root->child_list.push_back(r->index_);
        return;
    }
    CFileItemData* p = FindFileItem(r->parent_index);
    if (p && p->is_dir) {
        if (r->parent_list.empty() && p != r) {
            ParentCache* c = CacheFor(r->parent_index, p);
            if (c->child_list.empty()) c->child_list = p->parent_list.Plus(r->parent_index);
            r->parent_list = c->child_list;
        }
        p->child_list.push_back(r->index_);
        return;
    }
    static const IndexPath kUnknown{ROOT_INDEX, UNKNOWN_DIR_INDEX};
    r->parent_index = UNKNOWN_DIR_INDEX;
    r->parent_list = kUnknown;
    if (CFileItemData* u = FindFileItem(UNKNOWN_DIR_INDEX)) u->child_list.push_back(r->index_);
}

// A root record filed after records that name it as their parent (NTFS files records 0 to 4 before
// the root, record 5; a second root replaces the first) takes them into its list and counts, as a
// tree loaded from a result file would have them.
void FsBase::AdoptRootChildren(CFileItemData* r) {
    if (CFileItemData* old = FindFileItem(ROOT_INDEX)) {
        if (old == r) return;
        r->child_list.insert(r->child_list.begin(), old->child_list.begin(), old->child_list.end());
        r->child_count += old->child_count;
        r->child_del_count += old->child_del_count;
        return;
    }
    for (const auto& [key, c] : *m_store) {
        if (!c || c->parent_index != ROOT_INDEX || key == ROOT_INDEX || key == UNKNOWN_DIR_INDEX || c->index_ != key)
            continue;
        r->child_list.push_back(key);
        if (c->is_dir) {
            r->child_count += c->child_count;
            r->child_del_count += c->child_del_count;
        } else if (!StartsWith(c->file_name, "$R")) {
            r->child_count += 1;
            if (c->is_delete) r->child_del_count += 1;
        }
    }
}

bool FsBase::AddFileItem(CFileItemData* r) {
    if (!r || r->file_name.empty() || !m_store) return false;
    if (!r->is_dir && (r->file_size < 0 || (r->file_size == 0 && !m_acceptEmptyFiles))) return false;
    if (!m_alreadyStored) {
        if (!r->is_dir)
            while (m_store->Contains(r->index_)) ++r->index_;
        if (r->index_ == ROOT_INDEX) AdoptRootChildren(r);
        m_store->Put(r->index_, r);
    }
    // The path comes from the parent the record named: one that is missing (the record is re-attached
    // under the unknown directory) gives the volume root.
    const int32_t named_parent = r->parent_index;
    LinkToParent(r);
    if (r->file_path.empty() && r->file_name != ".") r->file_path = BuildParentPath(named_parent);
    if (r->index_ == ROOT_INDEX) {
        if (CFileItemData* u = FindFileItem(UNKNOWN_DIR_INDEX)) {
            u->file_path = m_volumeRoot;
            m_parentCache.erase(UNKNOWN_DIR_INDEX);
        }
    }
    r->is_checked = 0;
    if (r->index_ == ROOT_INDEX) {
        if (std::find(r->child_list.begin(), r->child_list.end(), UNKNOWN_DIR_INDEX) == r->child_list.end())
            r->child_list.push_back(UNKNOWN_DIR_INDEX);
        r->in_tree = 1;
    } else {
        r->in_tree = r->is_dir ? 0 : 1;
    }
    if (!r->is_dir) {
        if (!m_store->Offer(r)) return true;
        r->GetExtension();
        if (!StartsWith(r->file_name, "$R")) {
            ScanState& s = GetScanState();
            s.found_count.fetch_add(1, std::memory_order_relaxed);
            s.found_bytes.fetch_add(r->file_size, std::memory_order_relaxed);
            if (r->index_ != ROOT_INDEX) {
                CFileItemData* a = FindFileItem(r->parent_index);
                for (int depth = 0; a && a->is_dir && depth < kMaxAncestorDepth; ++depth) {
                    a->child_count += 1;
                    if (r->is_delete) a->child_del_count += 1;
                    if (a->index_ == ROOT_INDEX) break;
                    a = FindFileItem(a->parent_index);
                }
            }
        }
    }
    if (m_notifyEachItem && m_window) m_window->Send(WM_ITEM_FOUND, reinterpret_cast<intptr_t>(r), 0);
    return true;
}

bool FsBase::AddOwnedItem(std::unique_ptr<CFileItemData> r) {
    CFileItemData* raw = r.get();
    if (AddFileItem(raw)) {
        r.release();
        return true;
    }
    return false;
}

bool FsBase::AddStoredItem(CFileItemData* r) {
    m_alreadyStored = true;
    bool ok = AddFileItem(r);
    m_alreadyStored = false;
    return ok;
}

}  // namespace kestrel
