/*
 * Saves a store of file records, with the position a scan had reached, into a password-keyed
 * SQLite file, and reads such a file back. WriteResultFile fills a temporary database through
 * WriteDatabase and InsertRecord, flushes it and renames it into place. ReadResultFile goes the
 * other way: OpenForReading finds the page size, the info row is read first, and RowReader then
 * turns each dgrp row into a record in the store. Callers that link the records again run
 * PrepareForAnnounce before announcing and DropRepeatedChildren after it. The folder override
 * behind g_folderMutex is the only changeable state shared between calls.
 */
#include "recovery/result_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "base/format_utils.h"
#include "recovery/sqlite_help.h"
#include "scan/fs_base.h"

namespace kestrel {
namespace {

constexpr const char* kCreateInfo =
    "create table info(id integer primary key autoincrement, 'sector_num' BIGINT,'progress' INTEGER)";
constexpr const char* kCreateDgrp =
    "create table dgrp(id integer primary key autoincrement, 'file_name' TEXT,'file_path' TEXT,"
    "'extension' VARCHAR(64),'create_time' VARCHAR(64),'modify_time' VARCHAR(64),'access_time' VARCHAR(64),"
    "'is_sys_hide' BLOB,'is_delete' BLOB,'is_dir' BLOB,'is_esident' BLOB,'index_' BIGINT,'parent_index' BIGINT,"
    "'attrib' INTEGER,'file_size' BIGINT,'file_alloc_ize' BIGINT,'file_pos' BIGINT,'mft_pos' BIGINT,"
    "'child_count' BIGINT,'child_del_count' BIGINT,'child_list' TEXT,'parent_list' TEXT)";
constexpr const char* kInsertInfo = "insert into info('sector_num','progress') values(?,?)";
// The 21 placeholders are filled by position in InsertRecord, so a column added or moved here has
// to change there too.
constexpr const char* kInsertDgrp =
    "insert into dgrp('file_name','file_path','extension','create_time','modify_time','access_time',"
    "'is_sys_hide','is_delete','is_dir','is_esident','index_','parent_index','attrib','file_size',"
    "'file_alloc_ize','file_pos','mft_pos','child_count','child_del_count','child_list','parent_list') "
    "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kSelectInfo = "SELECT sector_num, progress FROM info";
// The names are unquoted here: in a select list SQLite would take 'file_name' as a string
// constant, while a create or insert column list accepts it as a name. RowReader reads the columns
// by number, 0 to 20 for the stored values and 21 for the row count.
constexpr const char* kSelectDgrp =
    "SELECT file_name,file_path,extension,create_time,modify_time,access_time,is_sys_hide,is_delete,is_dir,"
    "is_esident,index_,parent_index,attrib,file_size,file_alloc_ize,file_pos,mft_pos,child_count,"
    "child_del_count,child_list,parent_list,(select count(1) FROM dgrp) FROM dgrp";

// Page sizes tried for page 1 when a file does not open with the default: its header is encrypted, so
// the size has to be guessed (older writers used 1024).
constexpr int kLegacyPageSizes[] = {0, 1024, 2048, 8192, 16384, 32768, 65536};
// An ancestor list is no deeper than the scanners ever walk.
constexpr size_t kMaxParentListEntries = 1 << 16;
// Room made in the store up front for the rows a file says it has (a counted, not a stored, number).
constexpr int64_t kMaxReserve = int64_t(1) << 26;
constexpr const char* kTempSuffix = ".tmp";

// Guards g_folderOverride, which one thread may set while another is building a path.
std::mutex g_folderMutex;
std::string g_folderOverride;

// ---- text ----

// Invalid UTF-8 becomes U+FFFD; the text ends at its first NUL, as a C string would.
std::string CleanUtf8(const unsigned char* p, size_t n) {
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n && p[i] != 0) {
        unsigned char c = p[i];
        // The lead byte gives the sequence length: 0xE2 >> 4 is 0xE, so 3 bytes. A stray
        // continuation byte such as 0x82, or 0xF8 and above, gives 0 and counts as invalid.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // Keeps the look at the continuation bytes inside the buffer; n - i cannot wrap because i
        // < n holds in the loop.
        bool ok = len != 0 && len <= n - i;
        for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // The lead byte's payload bits come first, then six bits per continuation byte: E2 82
            // AC gives 0x2, 0x82 and finally 0x20AC.
            uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
            // Smallest code point allowed for each length, indexed by len. It rejects overlong
            // forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence must reach. Surrogates
            // and values above 0x10FFFF fail on the next line.
            static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        } else {
            // Only one byte is skipped, so a valid character right after a broken lead byte
            // survives: C3 41 becomes U+FFFD followed by "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string ColumnText(sqlite3_stmt* st, int col) {
    const unsigned char* p = sqlite3_column_text(st, col);
    // Must follow sqlite3_column_text: that call may convert the value to UTF-8, and the byte
    // count has to describe the converted text. An SQL NULL ends up as an empty string.
    int n = sqlite3_column_bytes(st, col);
    if (!p || n <= 0) return {};
    return CleanUtf8(p, size_t(n));
}

// A time text keeps at most TimeText's capacity, cut at a character boundary.
std::string_view FitTimeText(std::string_view s) {
    if (s.size() <= TimeText::kCapacity) return s;
    // s[n] is the first byte that would be cut off. While it is a continuation byte the cut lies
    // inside a character, so n moves back to its lead byte: with a limit of 10 and a three-byte
    // character at 8 to 10, n becomes 8. The result points into the caller's text and is valid
    // only as long as that text.
    size_t n = TimeText::kCapacity;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// ---- index lists ----

std::string JoinIndexes(const std::vector<int64_t>& list) {
    std::string out;
    out.reserve(list.size() * 8);
    // The longest value, INT64_MIN, takes 20 characters, so to_chars cannot run out of room and ec
    // needs no check.
    char buf[24];
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, list[i]);
        out.append(buf, end);
    }
    return out;
}

// Leading sign and digits; anything else reads as 0, overflow saturates.
int64_t ParseIndex(std::string_view part) {
    size_t i = 0;
    while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '-' || part[i] == '+')) negative = part[i++] == '-';
    // One more than INT64_MAX, so the magnitude of INT64_MIN still fits in v. Reaching it marks
    // the number as saturated.
    constexpr uint64_t kLimit = uint64_t(1) << 63;  // |INT64_MIN|
    uint64_t v = 0;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
        uint64_t digit = uint64_t(part[i] - '0');
        // The test is made before multiplying, so v * 10 + digit stays within kLimit. Once v
        // equals kLimit the test holds for every further digit and v stays there.
        v = v > (kLimit - digit) / 10 ? kLimit : v * 10 + digit;
    }
    // INT64_MIN is returned directly because its magnitude does not fit in int64_t; the negation
    // only sees smaller values.
    if (negative) return v >= kLimit ? INT64_MIN : -int64_t(v);
    return v >= kLimit ? INT64_MAX : int64_t(v);
}

std::vector<int64_t> SplitIndexes(std::string_view text, size_t max_entries) {
    std::vector<int64_t> out;
    // JoinIndexes writes an empty list as an empty text, so that has to read back as no entries
    // rather than as a single 0.
    if (text.empty()) return out;
    size_t start = 0;
    while (out.size() < max_entries) {
        size_t comma = text.find(',', start);
        // An empty part still yields an entry: "5,,7" gives 5, 0, 7 and "5," gives 5, 0. Reaching
        // max_entries drops the rest of the text without an error.
        out.push_back(
            ParseIndex(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// ---- files ----

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    // A bare file name gets "./", so the result can be opened as a directory and have a name
    // appended in either case.
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

bool SyncPath(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    // fsync acts on the file, not on what this descriptor wrote, so opening it again read-only is
    // enough to flush what SQLite wrote. A directory can be passed the same way.
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Temporary files of saves that died with their process ("<name>.<pid>.tmp").
void RemoveStaleTemporaries(const std::string& path) {
    std::string folder = FolderOf(path);
    size_t slash = path.rfind('/');
    std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        // The length must exceed prefix and suffix together, which leaves at least one character
        // for the pid: "a.dgrp.123.tmp" has 7 + 4 characters around "123".
        if (name.size() <= prefix.size() + std::strlen(kTempSuffix) || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - std::strlen(kTempSuffix)) != kTempSuffix)
            continue;
        std::string_view pid_text = name.substr(prefix.size(), name.size() - prefix.size() - std::strlen(kTempSuffix));
        long pid = 0;
        auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        // The whole middle part must be a positive number, so other files that merely share the
        // prefix and suffix are left alone.
        if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) continue;
        // Signal 0 sends nothing and only tests whether the process exists. Only ESRCH proves that
        // it is gone; EPERM means it runs under another user, and its file is kept. A file with
        // our own pid is a leftover too, since this runs before the current save creates its own.
        if (pid == long(getpid()) || (kill(pid_t(pid), 0) != 0 && errno == ESRCH))
            unlink((folder + std::string(name)).c_str());
    }
    closedir(d);
}

bool InsertRecord(SqlStatement& st, const CFileItemData& r) {
    // The flags go in as the texts "1" and "0" (the BLOB columns keep them as text); the numbers as
    // integers, which is what the BIGINT and INTEGER columns make of decimal texts.
    auto flag = [](uint8_t v) { return std::string_view(v ? "1" : "0"); };
    // The joined lists and the times are kept in locals so that their text is still alive when the
    // statement runs.
    std::string child_list = JoinIndexes(r.child_list);
    std::string parent_list = JoinIndexes(r.parent_list.list());
    std::string create_time = r.create_time.str(), modify_time = r.modify_time.str(), access_time = r.access_time.str();
    // The bind numbers follow the column order of kInsertDgrp, and the first failed bind skips the
    // rest and the run. attrib passes through int32_t, so 0x80000000 is stored as -2147483648;
    // RowReader's cast back to uint32_t restores it.
    bool ok =
        st.BindText(1, r.file_name) && st.BindText(2, r.file_path.str()) && st.BindText(3, r.extension) &&
        st.BindText(4, create_time) && st.BindText(5, modify_time) && st.BindText(6, access_time) &&
        st.BindText(7, flag(r.is_sys_hide)) && st.BindText(8, flag(r.is_delete)) && st.BindText(9, flag(r.is_dir)) &&
        st.BindText(10, flag(r.is_esident)) && st.BindInt64(11, r.index_) && st.BindInt64(12, r.parent_index) &&
        st.BindInt64(13, int32_t(r.attrib)) && st.BindInt64(14, r.file_size) && st.BindInt64(15, r.file_alloc_ize) &&
        st.BindInt64(16, r.file_pos) && st.BindInt64(17, r.mft_pos) && st.BindInt64(18, int64_t(r.child_count)) &&
        st.BindInt64(19, int64_t(r.child_del_count)) && st.BindText(20, child_list) && st.BindText(21, parent_list);
    return ok && st.Run();
}

bool WriteDatabase(CSQLiteHelp& db, const FileItemMap& store, const ResultFileInfo& info,
                   const ResultProgress& progress) {
    // The temporary file is thrown away on any failure, so a rollback journal would protect nothing.
    if (!db.Exec("PRAGMA synchronous = OFF;") || !db.Exec("PRAGMA journal_mode = OFF;") || !db.Exec("begin"))
        return false;
    if (!db.Exec(kCreateInfo) || !db.TableExists("info")) return false;
    {
        SqlStatement st(db.Handle(), kInsertInfo);
        if (!st.BindInt64(1, int64_t(info.sector)) || !st.BindInt64(2, info.progress) || !st.Run()) return false;
    }
    if (!db.Exec(kCreateDgrp) || !db.TableExists("dgrp")) return false;
    // One prepared statement serves all records, so the SQL is parsed once.
    SqlStatement insert(db.Handle(), kInsertDgrp);
    if (!insert.ok()) return false;
    const int64_t total = int64_t(store.size());
    int64_t count = 0;
    for (const auto& entry : store) {
        // With every value bound, a statement fails only when the file cannot be written: the save is
        // then incomplete and must not replace anything.
        if (!InsertRecord(insert, *entry.second)) return false;
        ++count;
        // Runs from just above 0 to 10000: record 3 of 8 reports 3750. The product is formed in 64
        // bits before narrowing, and total cannot be 0 inside the loop.
        if (progress) progress(int32_t(count * 10000 / total));
    }
    return db.Exec("commit");
}

// Opens a result file for reading: the default page size first, then the others.
bool OpenForReading(CSQLiteHelp& db, const std::string& path, const std::function<bool()>& cancel) {
    for (int page_size : kLegacyPageSizes) {
        // A failed open ends the search, since another page size is tried only for a file that
        // opens but cannot be read.
        if (!db.Open(path, ResultFilePassword(), page_size, /*read_only=*/true)) return false;
        // Has to come before the probe below, which is the first statement to make SQLite parse
        // the file's schema.
        db.HardenForUntrustedFile(cancel);
        // Opening alone does not show whether the settings fit. This query forces a read of page
        // 1, so a wrong page size fails here and the next one is tried; a wrong password fails
        // with each size.
        if (db.Query("SELECT count(*) FROM sqlite_master", nullptr)) return true;
        db.Close();
    }
    return false;
}

// Called once per row of kSelectDgrp. The two maps live as long as the reader and are keyed by the
// raw text, so a path or ancestor list shared by many siblings is built once and then reused.
struct RowReader {
    FileItemMap* store;
    std::vector<CFileItemData*>* loaded;
    const ResultProgress& progress;
    std::unordered_map<std::string, SharedText> paths;     // siblings share one parent path
    std::unordered_map<std::string, IndexPath> ancestors;  // and one ancestor list
    int64_t rows = 0;

    bool operator()(sqlite3_stmt* st) {
        auto r = std::make_unique<CFileItemData>();
        r->file_name = ColumnText(st, 0);
        std::string path = ColumnText(st, 1);
        auto p = paths.find(path);
        if (p == paths.end()) p = paths.emplace(path, SharedText(path)).first;
        r->file_path = p->second;
        r->extension = ColumnText(st, 2);
        r->create_time = FitTimeText(ColumnText(st, 3));
        r->modify_time = FitTimeText(ColumnText(st, 4));
        r->access_time = FitTimeText(ColumnText(st, 5));
        // The flags were stored as texts; sqlite3_column_int64 converts "1" to 1 and "0" to 0.
        r->is_sys_hide = sqlite3_column_int64(st, 6) != 0;
        r->is_delete = sqlite3_column_int64(st, 7) != 0;
        r->is_dir = sqlite3_column_int64(st, 8) != 0;
        r->is_esident = sqlite3_column_int64(st, 9) != 0;
        // Keeps the low 32 bits as a signed number, so -1 and 4294967295 both read as index -1.
        r->index_ = int32_t(uint32_t(uint64_t(sqlite3_column_int64(st, 10))));
        r->parent_index = int32_t(uint32_t(uint64_t(sqlite3_column_int64(st, 11))));
        r->attrib = uint32_t(uint64_t(sqlite3_column_int64(st, 12)));
        r->file_size = sqlite3_column_int64(st, 13);
        r->file_alloc_ize = sqlite3_column_int64(st, 14);
        r->file_pos = sqlite3_column_int64(st, 15);
        r->mft_pos = sqlite3_column_int64(st, 16);
        r->child_count = uint64_t(sqlite3_column_int64(st, 17));
        r->child_del_count = uint64_t(sqlite3_column_int64(st, 18));
        const int64_t total = sqlite3_column_int64(st, 21);
        // Done on the first row only, on top of what the store already holds. A count above
        // kMaxReserve just skips the reservation, and the containers then grow as rows arrive.
        if (rows == 0 && total > 0 && total <= kMaxReserve) {
            store->reserve(store->size() + size_t(total));
            if (loaded) loaded->reserve(loaded->size() + size_t(total));
        }
        // A child list names records of the same file, so it cannot be longer than the file has rows.
        r->child_list = SplitIndexes(ColumnText(st, 19), size_t(std::max<int64_t>(total, 0)));
        std::string ancestors_text = ColumnText(st, 20);
        auto a = ancestors.find(ancestors_text);
        if (a == ancestors.end())
            a = ancestors.emplace(ancestors_text, IndexPath(SplitIndexes(ancestors_text, kMaxParentListEntries))).first;
        r->parent_list = a->second;
        // Until this point the unique_ptr frees the record if an allocation throws; from here it
        // is reached through the store, and loaded holds a plain pointer to it.
        CFileItemData* raw = r.release();
        store->Put(raw->index_, raw);
        if (loaded) loaded->push_back(raw);
        ++rows;
        // Reading fills the lower half of the scale and leaves 5000 to 10000 for the announcing
        // that follows: row 3 of 8 reports 1875.
        if (progress && total > 0) progress(int32_t(std::min<int64_t>(rows, total) * 5000 / total));
        return true;
    }
};

}  // namespace

std::string ResultFilePassword() {
    const char* env = std::getenv(kResultFilePasswordVariable);
    // A variable that is set but empty counts as unset. It is read on each call, so reading and
    // writing both follow its current value.
    return env && *env ? std::string(env) : std::string(kResultFilePassword);
}

std::string ResultFileFolder() {
    std::string folder;
    {
        // The lock covers only the copy; the environment is consulted outside it.
        std::lock_guard<std::mutex> lock(g_folderMutex);
        folder = g_folderOverride;
    }
    if (folder.empty()) {
        const char* env = std::getenv(kResultFolderVariable);
        // The program folder may be moved for tests and side-by-side installs as a whole.
        const char* program = std::getenv("KESTREL_PROGRAM_DIR");
        if (env && *env)
            folder = env;
        else if (program && *program)
            folder = std::string(program) + "/dgrp/";
        else
            folder = GetProgramFolder() + "dgrp/";
    }
    // back() needs a non-empty text, and each branch above leaves one.
    if (folder.back() != '/') folder += '/';
    return folder;
}

void SetResultFileFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    g_folderOverride = folder;
}

std::string DeviceFingerprint(DeviceHandle identify) {
    if (!identify || !identify->IsOpen()) return "";
    std::vector<uint8_t> head = ReadDeviceHead(identify);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest only identifies the device. If its first bytes change, the fingerprint and with
    // it the file name change, and an earlier save is no longer found under the new name. A failed
    // digest gives "", like a missing device.
    if (EVP_Digest(head.data(), head.size(), md, &len, EVP_md5(), nullptr) != 1) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0xF];
    }
    return out;
}

std::string ResultFileName(uint32_t disk_number, const std::string& drive, int32_t scan_mode,
                           const std::string& fingerprint) {
    // Disk 1, drive "C", mode 2 and fingerprint "ab12" give "_Id1_PrC_Md2_ab12.dgrp".
    // ParseResultFileName ends each part at the next "_", so drive must not contain one.
    return "_Id" + std::to_string(disk_number) + "_Pr" + drive + "_Md" + std::to_string(scan_mode) + "_" + fingerprint +
           ".dgrp";
}

ResultFileNameParts ParseResultFileName(const std::string& path) {
    ResultFileNameParts parts;
    // Both separators are accepted, so a path written with backslashes is split as well.
    size_t slash = path.find_last_of("/\\");
    std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    size_t pos = 0;
    // The text between `marker` and the next "_"; the search goes on from that "_".
    auto part = [&](std::string_view marker, std::string_view* out) {
        size_t at = name.find(marker, pos);
        if (at == std::string_view::npos) return false;
        size_t begin = at + marker.size();
        size_t end = name.find('_', begin);
        if (end == std::string_view::npos) return false;
        *out = name.substr(begin, end - begin);
        // Stays on the "_" instead of passing it, because that character also begins the next
        // marker: after "_Id1" pos is 4, where "_Pr" is found. A missing marker leaves pos alone,
        // so the later parts can still be found.
        pos = end;
        return true;
    };
    std::string_view text;
    // from_chars leaves its target untouched when there are no digits, so the part keeps its
    // default 0.
    if (part("_Id", &text)) std::from_chars(text.data(), text.data() + text.size(), parts.disk_number);
    if (part("_Pr", &text)) parts.drive = std::string(text);
    if (part("_Md", &text)) std::from_chars(text.data(), text.data() + text.size(), parts.scan_mode);
    return parts;
}

bool WriteResultFile(const std::string& path, const FileItemMap& store, const ResultFileInfo& info,
                     const ResultProgress& progress) {
    if (store.empty() || path.empty()) return false;
    if (!CreateDirectories(FolderOf(path))) return false;
    RemoveStaleTemporaries(path);
    // The temporary name is in the target's folder because rename replaces a file atomically only
    // within one file system. The pid separates processes; two saves of the same path within one
    // process share the name and must not overlap.
    const std::string temp = path + "." + std::to_string(getpid()) + kTempSuffix;
    // A leftover under this name would be opened as an existing database, and creating the tables
    // would then fail.
    unlink(temp.c_str());
    bool ok = false;
    try {
        // Declared inside the try block so that the database object is gone before the file is
        // flushed and renamed.
        CSQLiteHelp db;
        ok = db.Open(temp, ResultFilePassword()) && WriteDatabase(db, store, info, progress);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // Only a complete file, on disk, takes the name: the previous save stays until then.
    ok = ok && SyncPath(temp, O_RDONLY) && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // Makes the rename itself durable. The result is not checked because the new file is already
    // in place.
    SyncPath(FolderOf(path), O_RDONLY | O_DIRECTORY);
    return true;
}

bool ReadResultFile(const std::string& path, FileItemMap* store, ResultFileInfo* info,
                    std::vector<CFileItemData*>* loaded, const ResultProgress& progress,
                    const std::function<bool()>& cancel) {
    if (!store || path.empty() || !FileExists(path)) return false;
    CSQLiteHelp db;
    if (!OpenForReading(db, path, cancel)) return false;
    // Views and virtual tables of those names could run arbitrary queries: only real tables are read.
    if (!db.TableExists("info") || !db.TableExists("dgrp")) return false;
    // Filled locally and copied out only after the query succeeded, so a failed read leaves the
    // caller's info as it was.
    ResultFileInfo read;
    bool info_ok = db.Query(kSelectInfo, [&](sqlite3_stmt* st) {
        read.sector = uint64_t(sqlite3_column_int64(st, 0));
        // Clamped while still 64 bits wide: a stored 4294967297 becomes 10000, where narrowing
        // first would turn it into 1.
        read.progress = int32_t(std::clamp<int64_t>(sqlite3_column_int64(st, 1), 0, 10000));
        return true;
    });
    if (!info_ok) return false;
    if (info) *info = read;
    RowReader reader{store, loaded, progress, {}, {}, 0};
    try {
        // The result is ignored on purpose: damage or a cancel ends the rows early, and those
        // already in the store are kept. The lambda refers to the one reader, so its caches and
        // row count carry over from row to row.
        db.Query(kSelectDgrp, [&](sqlite3_stmt* st) { return reader(st); });
    } catch (const std::bad_alloc&) {
        // A file too large for memory: keep the rows read so far.
    }
    // A record whose index_ a later row took again is no longer in the store: it is not announced.
    if (loaded)
        loaded->erase(std::remove_if(loaded->begin(), loaded->end(),
                                     [&](CFileItemData* r) { return store->Find(r->index_) != r; }),
                      loaded->end());
    return true;
}

bool IsResultFile(const std::string& path) {
    if (path.empty() || !FileExists(path)) return false;
    CSQLiteHelp db;
    if (!OpenForReading(db, path, {}) || !db.TableExists("info") || !db.TableExists("dgrp")) return false;
    // No column is looked at; it only matters that the query runs.
    return db.Query(kSelectInfo, [](sqlite3_stmt*) { return true; });
}

void PrepareForAnnounce(const std::vector<CFileItemData*>& loaded) {
    for (CFileItemData* r : loaded) {
        // Only the child side is emptied; parent_index and parent_list stay as read.
        r->child_list.clear();
        r->child_count = 0;
        r->child_del_count = 0;
    }
}

void DropRepeatedChildren(const std::vector<CFileItemData*>& loaded) {
    // Declared outside the loop so that its memory is reused from one record to the next.
    std::vector<int64_t> sorted;
    for (CFileItemData* r : loaded) {
        std::vector<int64_t>& list = r->child_list;
        if (list.size() < 2) continue;
        sorted = list;
        std::sort(sorted.begin(), sorted.end());
        // Sorting puts equal entries side by side, so a list without repeats is left alone before
        // the hash map is built. For 7,3,7,5 the sorted copy 3,5,7,7 shows a repeat, and the loop
        // below keeps 7,3,5 in the original order.
        if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) continue;
        std::vector<int64_t> kept;
        kept.reserve(list.size());
        std::unordered_map<int64_t, bool> seen;
        for (int64_t i : list)
            if (seen.emplace(i, true).second) kept.push_back(i);
        list.swap(kept);
    }
}

}  // namespace kestrel
