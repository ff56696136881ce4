#include "scan/recycle/fs_recyclebin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "base/format_utils.h"
#include "base/log.h"
#include "base/messages.h"
#include "records/scan_state.h"
#include "scan/recycle/folder_walk.h"

namespace kestrel {
namespace {

// Where one trashed item lives: the trash folder, its relative-path start, and the name in files/.
struct TrashEntryRef {
    std::string trash;
    std::string top;
    std::string entry;
};

// The records' shell_item values: a small number naming a trash entry, valid for the life of the
// process (records outlive the scanner that filed them, and a result file may bring records back
// without any). Grows by one per distinct entry ever listed.
class TrashEntryTable {
public:
    static TrashEntryTable& Instance() {
        static TrashEntryTable* table = new TrashEntryTable();
        return *table;
    }
    void* Handle(const TrashEntryRef& ref) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string key = ref.trash + '\0' + ref.entry;
        auto it = m_byKey.find(key);
        size_t n;
        if (it != m_byKey.end()) {
            n = it->second;
            m_refs[n - 1] = ref;
        } else {
            m_refs.push_back(ref);
            n = m_refs.size();
            m_byKey.emplace(std::move(key), n);
        }
        return reinterpret_cast<void*>(uintptr_t(n));
    }
    bool Find(const void* handle, TrashEntryRef* out) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        uintptr_t n = reinterpret_cast<uintptr_t>(handle);
        if (n == 0 || n > m_refs.size()) return false;
        *out = m_refs[n - 1];
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<TrashEntryRef> m_refs;
    std::map<std::string, size_t> m_byKey;
};

std::string ReadInfoFile(int info_dir, const std::string& entry) {
    if (info_dir < 0) return "";
    int fd = ::openat(info_dir, (entry + ".trashinfo").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.resize(kMaxTrashInfoBytes);
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        text.resize(got);
    }
    ::close(fd);
    return text;
}

// The files/ and info/ folders of one trash folder, open while it lives (-1 when missing).
struct TrashFolders {
    explicit TrashFolders(const std::string& trash) {
        int dir = ::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return;
        files = ::openat(dir, "files", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        info = ::openat(dir, "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
    }
    ~TrashFolders() {
        if (files >= 0) ::close(files);
        if (info >= 0) ::close(info);
    }
    TrashFolders(const TrashFolders&) = delete;
    TrashFolders& operator=(const TrashFolders&) = delete;
    int files = -1;
    int info = -1;
};

// The last component of a former path; "" when there is no usable one.
std::string BaseName(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name == "." || name == ".." ? "" : name;
}

std::string ParentFolder(const std::string& normal_absolute) {
    size_t slash = normal_absolute.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : normal_absolute.substr(0, slash);
}

}  // namespace

int32_t UnusedRecordIndex(const FileItemMap* store, const void* record) {
    uint32_t v = uint32_t(reinterpret_cast<uintptr_t>(record));
    for (;; ++v) {
        int32_t i = int32_t(v);
        if (i == ROOT_INDEX || i == UNKNOWN_DIR_INDEX || i == RECYCLE_ROOT_INDEX) continue;
        if (!store || !store->Contains(i)) return i;
    }
}

struct FsRecyclebin::Item {
    TrashEntryRef ref;
    std::string name;
    std::string former_folder;  // drive-letter form ending in "\"; "" when unknown
    bool has_date = false;
    TrashDeletionDate date;
    bool is_dir = false;
    int64_t size = 0;
    int64_t mtime = -1;
};

FsRecyclebin::FsRecyclebin(FileItemMap* store, MessageSink* window)
    : FsRecyclebin(store, window, HostTrashLocations(), VolumePathMap::FromHost()) {}

FsRecyclebin::FsRecyclebin(FileItemMap* store, MessageSink* window, TrashLocations where, VolumePathMap paths)
    : FsBase(store, window), m_where(std::move(where)), m_paths(std::move(paths)) {
    if (!m_store || m_store->Contains(RECYCLE_ROOT_INDEX)) return;
    auto root = std::make_unique<CFileItemData>();
    root->file_name = kRecycleRootName;
    root->index_ = RECYCLE_ROOT_INDEX;
    root->parent_index = ROOT_INDEX;
    root->is_dir = 1;
    AddOwnedItem(std::move(root));
}

bool FsRecyclebin::Describe(const TrashDir& dir, int files, int info, const std::string& entry, Item* item) {
    struct stat st {};
    if (files < 0 || ::fstatat(files, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    item->ref = {dir.path, dir.top, entry};
    TrashInfo ti = ParseTrashInfo(ReadInfoFile(info, entry));
    item->name = ti.has_path ? BaseName(ti.path) : "";
    if (item->name.empty()) item->name = entry;
    if (ti.has_path) {
        std::string former = ti.path[0] == '/' ? ti.path : dir.top + "/" + ti.path;
        item->former_folder = m_paths.ToVolumePath(ParentFolder(LexicallyNormalPath(former)));
        // Ends in its separator like every record's folder, so folder + name is the path.
        const char sep = !item->former_folder.empty() && item->former_folder[0] == '/' ? '/' : '\\';
        if (!item->former_folder.empty() && item->former_folder.back() != sep) item->former_folder += sep;
    }
    item->has_date = ti.has_date;
    item->date = ti.date;
    item->mtime = int64_t(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
        item->is_dir = true;
        int sub = ::openat(files, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            item->size = int64_t(FolderContentBytes(sub));
            ::close(sub);
        }
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        item->size = int64_t(st.st_size);
    }
    return true;
}

template <typename Visit>
void FsRecyclebin::ForEachItem(Visit visit) {
    for (const TrashDir& dir : FindTrashDirs(m_where)) {
        TrashFolders folders(dir.path);
        // Items are what files/ holds: an info file without its item is a leftover, and an item
        // without an info file is still the user's (listed with its stored name only).
        if (folders.files < 0) continue;
        for (const std::string& entry : FolderEntryNames(folders.files)) {
            Item item;
            if (Describe(dir, folders.files, folders.info, entry, &item) && !visit(item)) return;
        }
    }
}

std::string FsRecyclebin::ShownFolder(const Item& item) {
    // Without a former path the entry shows the recycle bin itself as its place, as a filed record
    // would get it.
    return item.former_folder.empty() ? BuildParentPath(RECYCLE_ROOT_INDEX).str() : item.former_folder;
}

bool FsRecyclebin::Matches(const CFileItemData& r, const Item& item) {
    std::string date = item.has_date ? FormatDateTimeText(item.date.year, item.date.month, item.date.day,
                                                          item.date.hour, item.date.minute, item.date.second)
                                     : "";
    return r.file_name == item.name && r.file_path.str() == ShownFolder(item) && r.file_size == item.size &&
           r.modify_time == date;
}

void FsRecyclebin::ScanRecycleBin() {
    ScanState& s = GetScanState();
    ForEachItem([&](const Item& item) {
        if (s.ShouldStop()) return false;
        auto r = std::make_unique<CFileItemData>();
        r->index_ = UnusedRecordIndex(m_store, r.get());
        r->parent_index = RECYCLE_ROOT_INDEX;
        r->is_delete = 1;
        r->is_dir = item.is_dir ? 1 : 0;
        if (item.is_dir) r->extension = kFolderExtension;
        r->shell_item = TrashEntryTable::Instance().Handle(item.ref);
        r->file_name = item.name;
        r->file_path = ShownFolder(item);
        if (item.has_date) {
            const TrashDeletionDate& d = item.date;
            r->modify_time = FormatDateTimeText(d.year, d.month, d.day, d.hour, d.minute, d.second);
            // The deletion time to the minute, as the shell's date column gives it.
            r->create_time_value = ParseDateTime(FormatDateTimeText(d.year, d.month, d.day, d.hour, d.minute, 0));
        }
        r->file_size = item.size;
        if (item.mtime >= 0) r->extra_text = FormatTime(time_t(item.mtime), "%Y-%m-%d %H:%M:%S");
        AddOwnedItem(std::move(r));
        return true;
    });
}

bool FsRecyclebin::RefreshShellItem(CFileItemData* r) {
    if (!r) return false;
    r->shell_item = nullptr;
    ScanState& s = GetScanState();
    ForEachItem([&](const Item& item) {
        if (s.ShouldStop()) return false;
        if (!Matches(*r, item)) return true;
        r->shell_item = TrashEntryTable::Instance().Handle(item.ref);
        return false;
    });
    return r->shell_item != nullptr;
}

bool FsRecyclebin::Locate(CFileItemData& r, EntryPlace* place) {
    TrashEntryRef ref;
    // The handle still names this record's item only while that item is unchanged in the trash; a
    // name in files/ may have been reused since the listing.
    bool current = false;
    if (TrashEntryTable::Instance().Find(r.shell_item, &ref)) {
        TrashFolders folders(ref.trash);
        Item item;
        current = Describe({ref.trash, ref.top}, folders.files, folders.info, ref.entry, &item) && Matches(r, item);
    }
    if (!current && (!RefreshShellItem(&r) || !TrashEntryTable::Instance().Find(r.shell_item, &ref))) return false;
    if (place) *place = {ref.trash, ref.entry};
    return true;
}

std::vector<std::string> FsRecyclebin::TrashFolderPaths() const {
    std::vector<std::string> out;
    for (const TrashDir& dir : FindTrashDirs(m_where)) out.push_back(dir.path);
    return out;
}

}  // namespace kestrel
