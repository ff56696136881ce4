// The scan result file: what a save stores, what reading gives back, what a stock SQLite3 Multiple
// Ciphers build makes of the file, hostile and foreign files, crash safety, and resuming a scan.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

#include "base/bytes.h"
#include "base/message_sink.h"
#include "base/messages.h"
#include "base/progress_channel.h"
#include "ntfs_record_builder.h"
#include "records/scan_state.h"
#include "recovery/result_file.h"
#include "recovery/result_file_controller.h"
#include "recovery/sqlite_help.h"
#include "scan/fs_base.h"
#include "scan/scan_man.h"
#include "storage/disk_man.h"

using namespace kestrel;
namespace fs = std::filesystem;

namespace {

// A scan controller wired to its result files, as the application wires them.
struct Scanner {
    // The loader keeps the address of this Scanner and is called later, from inside a scan. A
    // Scanner must therefore stay where it was built: a copied or moved one would still load into
    // the first object's results.
    explicit Scanner(MessageSink* sink = nullptr) : scan(sink) {
        scan.SetResumeLoader(
            [this](const std::function<bool(CFileItemData*)>& announce) { results.LoadScanResults(announce); });
    }
    // Declared before results because results is built from it. Members are destroyed in reverse
    // order, so results also goes first.
    CScanMan scan;
    ResultFiles results{scan};
};

// A temporary folder that is also made the result-file folder for its lifetime. That setting goes
// through a free function and not through a Scanner, so scanners created while this object lives
// all save to and load from here, which is how one scanner finds what another saved.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/kestrel-dgrp-XXXXXX";
        path = mkdtemp(name) ? name : "";
        SetResultFileFolder(path);
    }
    ~TempDir() {
        SetResultFileFolder("");
        // With an error_code, remove_all reports file-system errors there instead of throwing out
        // of a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    // Directory iteration has no defined order, so the names are sorted to let tests compare the
    // whole vector.
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The fields are filled by position from braced lists, so their order here is part of each call to
// Add.
struct RecordSpec {
    int32_t index;
    int32_t parent;
    std::string name;
    std::string path;
    bool dir;
    int64_t size;
};

// Files a new record under its own index, so index_ has to be set before Put. The store holds the
// record by pointer, and callers use the returned pointer to fill in the remaining fields
// afterwards.
CFileItemData* Add(FileItemMap& store, const RecordSpec& s) {
    auto* r = new CFileItemData();
    r->index_ = s.index;
    r->parent_index = s.parent;
    r->file_name = s.name;
    r->file_path = s.path;
    r->is_dir = s.dir;
    r->file_size = s.size;
    store.Put(r->index_, r);
    return r;
}

// One record of each kind a scan files, with the awkward texts and the extreme numbers.
void FillEveryKind(FileItemMap& store) {
    // The unknown directory hangs under the root and gets its own record, because the deep-scan
    // find further down names it as its parent.
    CFileItemData* unknown = Add(store, {UNKNOWN_DIR_INDEX, ROOT_INDEX, kUnknownDirName, "E:\\", true, 0});
    unknown->parent_list = IndexPath{ROOT_INDEX};
    CFileItemData* root = Add(store, {ROOT_INDEX, ROOT_INDEX, ".", "", true, 0});
    root->child_list = {0, 6, 9};
    root->attrib = 0x10000006;
    // NTFS directory with its lists.
    CFileItemData* docs = Add(store, {6, ROOT_INDEX, "docs", "E:\\", true, 0});
    docs->child_list = {7, 9, 12};
    docs->parent_list = IndexPath{ROOT_INDEX};
    // The counts agree with the list: three children, 7, 9 and 12, of which 7 is marked deleted
    // below.
    docs->child_count = 3;
    docs->child_del_count = 1;
    docs->attrib = 0x10000000;
    // Record n lies n * 1024 bytes into a table at 0x4000, so record 6 is at 16384 + 6144 = 22528.
    docs->mft_pos = 0x4000 + 6 * 1024;
    // NTFS file past 4 GiB, deleted, with its three times.
    CFileItemData* big = Add(store, {7, 6, "it's.txt", "E:\\docs\\", false, 5000000000LL});
    // The size rounded up to whole 4096-byte clusters: 5000000000 / 4096 is 1220703.125, and
    // 1220704 * 4096 = 5000003584. Both numbers need more than 32 bits.
    big->file_alloc_ize = 5000003584LL;
    big->file_pos = 0x7FFFFFFF000LL;
    big->mft_pos = 0x4000 + 7 * 1024;
    big->is_delete = 1;
    big->attrib = 0x20;
    big->create_time = "2020-01-02 03:04:05";
    big->modify_time = "2021-12-31 23:59:59";
    big->access_time = "2022-02-28 00:00:00";
    big->parent_list = IndexPath{ROOT_INDEX, 6};
    big->extension = "txt";
    // Chinese and emoji, quotes of both kinds, SQL-looking text.
    CFileItemData* cjk = Add(store, {9, 6, "照片 😀 \"q\" ''x'';--.jpg", "E:\\docs\\中文目录 's\\", false, 1});
    cjk->is_sys_hide = 1;
    cjk->is_esident = 1;
    cjk->attrib = 0x6;
    cjk->extension = "jpg";
    cjk->parent_list = IndexPath{ROOT_INDEX, 6};
    // FAT32 short-entry style record: a comma in the name must not disturb the list columns.
    CFileItemData* fat = Add(store, {12, 6, "report, final.doc", "E:\\docs\\", false, 1234});
    fat->attrib = 0x21;
    fat->create_time = "2019-07-01 12:00:00";
    fat->file_pos = 4096 * 77;
    // A deep-scan find under the unknown directory.
    CFileItemData* carved = Add(store, {0x1000001, UNKNOWN_DIR_INDEX, "F0000001.jpg", "E:\\未知目录\\", false, 65536});
    // The LL suffix makes this a 64-bit product. The result, 63209875968, would not fit in an int.
    carved->file_pos = 123456789 * 512LL;
    carved->parent_list = IndexPath{ROOT_INDEX, UNKNOWN_DIR_INDEX};
    // Extremes of every numeric column.
    CFileItemData* ext = Add(store, {-7, INT32_MAX, "\\/:*?<>|\t", "X:\\", false, INT64_MAX});
    // Comes back unchanged here, while a plain SQL query on the same row shows -1, because the
    // column holds the 32 bits as a signed number.
    ext->attrib = 0xFFFFFFFFu;
    ext->file_alloc_ize = INT64_MIN;
    ext->file_pos = -1;
    ext->mft_pos = INT64_MIN;
    // SQLite integers are signed 64-bit, so this value and the 1 << 63 below can only be kept by
    // their bit pattern, as negative numbers that turn back into the same unsigned values on
    // reading.
    ext->child_count = UINT64_MAX;
    ext->child_del_count = uint64_t(1) << 63;
    ext->child_list = {INT64_MIN, INT64_MAX, -1, 0};
    ext->parent_list = IndexPath{INT64_MAX, -5};
}

using Row = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, int, int, int, int,
                       int32_t, int32_t, uint32_t, int64_t, int64_t, int64_t, int64_t, uint64_t, uint64_t,
                       std::vector<int64_t>, std::vector<int64_t>>;

// Every stored column of a record.
Row Stored(const CFileItemData& r) {
    // Wrapper types are turned into plain strings and vectors so that two tuples compare by value.
    // The order has to match Row, and a newly stored column must be added to both, or the
    // round-trip test will not notice when it is lost.
    return Row(r.file_name, r.file_path.str(), r.extension, r.create_time.str(), r.modify_time.str(),
               r.access_time.str(), r.is_sys_hide, r.is_delete, r.is_dir, r.is_esident, r.index_, r.parent_index,
               r.attrib, r.file_size, r.file_alloc_ize, r.file_pos, r.mft_pos, r.child_count, r.child_del_count,
               r.child_list, r.parent_list.list());
}

// Copies the store into a sorted map of values, so stores compare equal regardless of iteration
// order or record addresses. The key comes from the store and index_ is also in the row, so a
// record filed under the wrong key shows up as well.
std::map<int64_t, Row> Rows(const FileItemMap& store) {
    std::map<int64_t, Row> out;
    for (const auto& [k, r] : store) out.emplace(k, Stored(*r));
    return out;
}

// A stock connection keyed the way any SQLite3 Multiple Ciphers user would: by PRAGMAs.
sqlite3* OpenStock(const std::string& path, const char* pragmas) {
    sqlite3* db = nullptr;
    // Read-only, so a check can neither create a missing file nor change an existing one. SQLite
    // usually hands out a handle even when opening fails, which is why that path closes it too.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    // Success here does not prove the key is right. The key is first put to use when a query reads
    // a page, so a wrong password still returns a usable handle, which the caller must close.
    if (pragmas && sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// The cipher and its legacy mode come before the key, because the key is applied with the settings
// in force at that moment. The password is pasted between single quotes as it is, so it must not
// contain one.
std::string StockKeyPragmas(const std::string& password) {
    return "PRAGMA cipher = 'aes128cbc'; PRAGMA legacy = 1; PRAGMA key = '" + password + "';";
}

// Gives the first column of the first row as text. "<error>" covers a statement that does not
// compile, a failed step and an empty result, while "<null>" is a real SQL NULL, so a failed check
// says which it was.
std::string ScalarText(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        out = t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    // The text belongs to the statement, so it is copied into out before this call frees it.
    // Finalizing a null statement does nothing, which covers a failed prepare.
    sqlite3_finalize(st);
    return out;
}

TEST(ResultFile, EveryRecordKindRoundTripsFieldForField) {
    TempDir dir;
    FileItemMap store;
    FillEveryKind(store);
    const std::string path = dir.File("every.dgrp");
    std::vector<int32_t> progress;
    ASSERT_TRUE(WriteResultFile(path, store, {123456789012ULL, 4321}, [&](int32_t v) { progress.push_back(v); }));
    // The writer reports once for each record, in ten-thousandths, never going backwards and
    // ending at exactly 10000.
    ASSERT_EQ(progress.size(), store.size());
    EXPECT_EQ(progress.back(), 10000);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    FileItemMap back;
    ResultFileInfo info;
    std::vector<CFileItemData*> loaded;
    ASSERT_TRUE(ReadResultFile(path, &back, &info, &loaded, nullptr, nullptr));
    // The sector is larger than 4294967295, so a 32-bit column or variable anywhere on the way
    // would change it.
    EXPECT_EQ(info.sector, 123456789012ULL);
    EXPECT_EQ(info.progress, 4321);
    EXPECT_EQ(loaded.size(), store.size());
    EXPECT_EQ(Rows(back), Rows(store));
    for (const auto& [k, r] : back) {
        EXPECT_TRUE(r->data_runs.empty());  // not stored: recovery reads from file_pos
        EXPECT_EQ(r->modify_time_value, 0);
    }
}

TEST(ResultFile, StockLibraryReadsTheFileWithTheCipherSettingsAndPasswordOnly) {
    TempDir dir;
    FileItemMap store;
    FillEveryKind(store);
    const std::string path = dir.File("interop.dgrp");
    ASSERT_TRUE(WriteResultFile(path, store, {77, 10000}, nullptr));

    char head[16] = {};
    std::ifstream(path, std::ios::binary).read(head, sizeof head);
    // A plain database starts with these 15 characters and a NUL, which is why 16 bytes are
    // compared, the literal's terminator included.
    EXPECT_NE(std::memcmp(head, "SQLite format 3", 16), 0) << "page 1 must be encrypted too";

    sqlite3* db = OpenStock(path, StockKeyPragmas(kResultFilePassword).c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(ScalarText(db, "SELECT count(*) FROM dgrp"), std::to_string(store.size()));
    EXPECT_EQ(ScalarText(db, "SELECT sector_num || '/' || progress FROM info"), "77/10000");
    // The stored form: flags as the texts "1"/"0", numbers as integers, lists joined by ",".
    EXPECT_EQ(
        ScalarText(db, "SELECT typeof(is_dir) || ':' || is_dir || ',' || typeof(index_) FROM dgrp WHERE index_=6"),
        "text:1,integer");
    EXPECT_EQ(ScalarText(db, "SELECT child_list FROM dgrp WHERE index_=6"), "7,9,12");
    // The brackets tell an empty text from NULL: joining NULL to a string gives NULL, and
    // ScalarText would then return "<null>" instead of "[]".
    EXPECT_EQ(ScalarText(db, "SELECT '[' || child_list || ']' FROM dgrp WHERE index_=7"), "[]");
    // Record 7 is deleted but not hidden, so the two flag texts join to "10".
    EXPECT_EQ(ScalarText(db, "SELECT is_delete || is_sys_hide FROM dgrp WHERE index_=7"), "10");
    EXPECT_EQ(ScalarText(db, "SELECT file_size FROM dgrp WHERE file_name='it''s.txt'"), "5000000000");
    // Record -7 was given attrib 0xFFFFFFFF, which is stored as a signed number.
    EXPECT_EQ(ScalarText(db, "SELECT attrib FROM dgrp WHERE index_=-7"), "-1");
    sqlite3_close(db);

    // Each case leaves out or changes one part of the right setup, which shows that both the
    // password and the cipher settings are needed.
    struct {
        const char* what;
        std::string pragmas;
    } refused[] = {
        {"no key", ""},
        {"wrong password", StockKeyPragmas("xx")},
        {"right password, default cipher", "PRAGMA key = '" + std::string(kResultFilePassword) + "';"},
    };
    for (const auto& c : refused) {
        sqlite3* other = OpenStock(path, c.pragmas.empty() ? nullptr : c.pragmas.c_str());
        ASSERT_NE(other, nullptr) << c.what;
        // Opening succeeds in each of these cases. The refusal only comes with the first query,
        // when page 1 has to make sense.
        EXPECT_NE(sqlite3_exec(other, "SELECT count(*) FROM dgrp", nullptr, nullptr, nullptr), SQLITE_OK) << c.what;
        sqlite3_close(other);
    }
}

TEST(ResultFile, ReadsAFileWrittenWithAnotherPageSize) {
    // Page 1's header is encrypted as well, so a reader has to find the page size by trying.
    TempDir dir;
    const std::string path = dir.File("small-pages.dgrp");
    {
        // The inner block ends the writer's connection before the file is read below.
        CSQLiteHelp db;
        ASSERT_TRUE(db.Open(path, ResultFilePassword()));
        // The page size has to be set before the first table exists, since it is fixed once the
        // database has content. The quoted numbers become integers through the column types, and
        // the columns the insert leaves out stay NULL, which the reader has to accept.
        ASSERT_TRUE(
            db.Exec("PRAGMA page_size = 1024; begin;"
                    "create table info(id integer primary key autoincrement, 'sector_num' BIGINT,'progress' INTEGER);"
                    "insert into info('sector_num','progress') values('9','100');"
                    "create table dgrp(id integer primary key autoincrement, 'file_name' TEXT,'file_path' TEXT,"
                    "'extension' VARCHAR(64),'create_time' VARCHAR(64),'modify_time' VARCHAR(64),"
                    "'access_time' VARCHAR(64),'is_sys_hide' BLOB,'is_delete' BLOB,'is_dir' BLOB,'is_esident' BLOB,"
                    "'index_' BIGINT,'parent_index' BIGINT,'attrib' INTEGER,'file_size' BIGINT,"
                    "'file_alloc_ize' BIGINT,'file_pos' BIGINT,'mft_pos' BIGINT,'child_count' BIGINT,"
                    "'child_del_count' BIGINT,'child_list' TEXT,'parent_list' TEXT);"
                    "insert into dgrp(file_name,file_path,is_dir,index_,parent_index,file_size,child_list) "
                    "values('old.txt','C:\\','0','42','5','10','');"
                    "commit;"));
    }
    FileItemMap back;
    ResultFileInfo info;
    ASSERT_TRUE(ReadResultFile(path, &back, &info, nullptr, nullptr, nullptr));
    EXPECT_EQ(info.sector, 9u);
    ASSERT_NE(back.Find(42), nullptr);
    EXPECT_EQ(back.Find(42)->file_name, "old.txt");
}

TEST(ResultFile, FileNamesBuildAndParse) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(ResultFileName(1, "E", 2, md5), "_Id1_PrE_Md2_" + md5 + ".dgrp");
    // The disk number is printed unsigned, so uint32_t(-1) appears as 4294967295. An empty drive
    // and an empty digest leave their tags in place with nothing after them.
    EXPECT_EQ(ResultFileName(uint32_t(-1), "", 1, ""), "_Id4294967295_Pr_Md1_.dgrp");

    // Both '/' and '\\' end the folder part. A piece that is absent or unreadable comes back as 0
    // or empty without spoiling the others: "_Idx_PrD_Md7_" loses only its disk number.
    struct {
        std::string path;
        uint32_t disk;
        const char* drive;
        int32_t mode;
    } cases[] = {
        {"/opt/kestrel/dgrp/_Id3_PrF_Md4_" + md5 + ".dgrp", 3, "F", 4},
        {"C:\\Kestrel\\dgrp\\_Id0_Pr_Md2_" + md5 + ".dgrp", 0, "", 2},
        {"_Id4294967295_Pr_Md1_.dgrp", 4294967295u, "", 1},
        {"_Id12_PrC.dgrp", 12, "", 0},  // no "_" after the drive: drive and mode stay empty
        {"notes.txt", 0, "", 0},
        {"_Idx_PrD_Md7_.dgrp", 0, "D", 7},          // a number that is not one reads as 0
        {"/a_Id9_/_Id5_PrG_Md3_.dgrp", 5, "G", 3},  // only the file-name part counts
    };
    for (const auto& c : cases) {
        ResultFileNameParts p = ParseResultFileName(c.path);
        EXPECT_EQ(p.disk_number, c.disk) << c.path;
        EXPECT_EQ(p.drive, c.drive) << c.path;
        EXPECT_EQ(p.scan_mode, c.mode) << c.path;
    }
}

// Computes the expected fingerprint directly with OpenSSL, so the test does not depend on the
// digest code it checks. Each byte becomes two digits, with a leading zero where needed, and hex
// has room for those two and the terminator.
std::string Md5Hex(const uint8_t* data, size_t n) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data, n, md, &len, EVP_md5(), nullptr);
    char hex[3];
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

// The word at offset 0 of a progress block, as the `wait` helper reads it.
int32_t BlockValue(const std::string& name) {
    // POSIX wants a leading slash that the block names used here do not carry. A block that cannot
    // be opened and one shorter than four bytes both give -1, which lies outside the bar's range
    // of 0 to 10000.
    int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return -1;
    int32_t value = -1;
    if (pread(fd, &value, 4, 0) != 4) value = -1;
    close(fd);
    return value;
}

// A temporary disk image that is deleted with the object. ftruncate sets the length without
// writing data, so untouched ranges read as zeros, and on file systems with sparse files even a
// 512 MiB image takes little space.
struct ImageFile {
    std::string path;
    explicit ImageFile(size_t size) {
        char name[] = "/tmp/kestrel-dgrp-img-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        // EXPECT and not ASSERT, because a fatal assertion returns from the enclosing function and
        // cannot be used in a constructor.
        EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
        close(fd);
    }
    ~ImageFile() { unlink(path.c_str()); }
    // Opens without truncating and writes at the given offset, so repeated calls build up one
    // image and leave the rest of it alone.
    void Write(uint64_t offset, const void* data, size_t n) const {
        int fd = open(path.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, data, n, off_t(offset)), ssize_t(n));
        close(fd);
    }
};

TEST(ResultFile, ControllerNamesTheFileAfterDiskModeAndDeviceHead) {
    TempDir dir;
    ImageFile image(1 << 20);
    // Exactly these 2048 bytes go into the expected digest. The rest of the 1 MiB image is zero,
    // so a controller that hashed a longer or shorter head would build a different name.
    std::vector<uint8_t> head(2048);
    for (size_t i = 0; i < head.size(); ++i) head[i] = uint8_t(i * 7 + 3);
    image.Write(0, head.data(), head.size());

    Scanner sm_c;
    CScanMan& sm = sm_c.scan;
    sm.SetScanMode(SCAN_DAMAGED);
    sm.SetTarget(NamedScanTarget("", 3));
    EXPECT_EQ(sm_c.results.BuildResultFileName(), dir.path + "/_Id3_Pr_Md1_.dgrp") << "no device: empty fingerprint";
    ASSERT_TRUE(sm.OpenScanDevice(image.path));
    EXPECT_EQ(sm_c.results.BuildResultFileName(),
              dir.path + "/_Id3_Pr_Md1_" + Md5Hex(head.data(), head.size()) + ".dgrp");
    EXPECT_FALSE(sm_c.results.ResultFileExists());
    sm.SetScanMode(SCAN_QUICK);
}

TEST(ResultFile, SavingTwiceKeepsOnlyTheSecondAndAnEmptyStoreWritesNothing) {
    TempDir dir;
    RecordingSink sink;
    Scanner sm_c(&sink);
    CScanMan& sm = sm_c.scan;
    sm.SetScanMode(SCAN_DEEP);
    sm.SetTarget(NamedScanTarget("", 2));
    // The process id keeps two runs of the tests at the same time from sharing one block.
    const std::string block = "{kestrel-test-save-" + std::to_string(getpid()) + "}";
    ASSERT_TRUE(sm_c.results.OpenProgressChannel(block));

    sm_c.results.SaveScanResults({});  // empty store
    EXPECT_TRUE(dir.Names().empty());
    // An empty store writes no file and leaves an outcome that is not ok, yet the save still
    // announces itself, as the message list at the end shows.
    EXPECT_FALSE(sm_c.results.LastSaveOutcome().ok);

    Add(sm.Store(), {100, ROOT_INDEX, "first.txt", "C:\\", false, 1});
    Add(sm.Store(), {101, ROOT_INDEX, "first-2.txt", "C:\\", false, 1});
    sm_c.results.SaveScanResults({.tell_user = true});
    const std::string name = "_Id2_Pr_Md2_.dgrp";
    ASSERT_EQ(dir.Names(), std::vector<std::string>{name});

    // Emptying the store must not empty the file: the next save has nothing to write and leaves
    // the earlier result alone.
    sm.ClearFileItems();
    sm_c.results.SaveScanResults({});  // empty again: the earlier file stays
    ASSERT_EQ(dir.Names(), std::vector<std::string>{name});

    Add(sm.Store(), {200, ROOT_INDEX, "second.txt", "C:\\", false, 2});
    sm_c.results.SaveScanResults({.go_home = true});
    EXPECT_EQ(dir.Names(), std::vector<std::string>{name}) << "no temporary file left behind";
    EXPECT_TRUE(sm_c.results.LastSaveOutcome().ok);
    EXPECT_EQ(sm_c.results.LastSaveOutcome().records, 1u);

    FileItemMap back;
    ASSERT_TRUE(ReadResultFile(dir.File(name), &back, nullptr, nullptr, nullptr, nullptr));
    // Records 100 and 101 from the first save are gone, so a save replaces the file and does not
    // add to it.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.Find(200)->file_name, "second.txt");

    std::vector<std::pair<intptr_t, intptr_t>> saved;
    for (const Message& m : sink.Messages())
        if (m.id == WM_RESULTS_SAVED) saved.push_back({m.wparam, m.lparam});
    // One message for each of the four saves, in order. wparam carries tell_user and lparam
    // carries go_home, so the second save gives {1, 0} and the last {0, 1}; the two saves of an
    // empty store give {0, 0}.
    std::vector<std::pair<intptr_t, intptr_t>> want = {{0, 0}, {1, 0}, {0, 0}, {0, 1}};
    EXPECT_EQ(saved, want);
    EXPECT_FALSE(sm_c.results.IsSaving());

    // Read while the channel is still open; it is released right after.
    EXPECT_EQ(BlockValue(block), 10000);
    sm_c.results.ReleaseProgressChannel();
    sm.SetScanMode(SCAN_QUICK);
}

TEST(ResultFile, KilledSaveLeavesThePreviousFileIntact) {
    TempDir dir;
    const std::string path = dir.File("_Id1_PrE_Md2_.dgrp");
    FileItemMap before;
    FillEveryKind(before);
    ASSERT_TRUE(WriteResultFile(path, before, {5, 50}, nullptr));

    FileItemMap big;
    // Enough records for the save to be well under way when it is killed, with keys and names
    // unlike those in the first file, so a mixed result would show in the comparison.
    for (int32_t i = 0; i < 20000; ++i) Add(big, {1000 + i, ROOT_INDEX, "f" + std::to_string(i), "E:\\", false, i + 1});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The save dies half way, as a process killed from outside would.
        WriteResultFile(path, big, {6, 60}, [](int32_t v) {
            // SIGKILL cannot be caught, so no destructor, rollback or cleanup runs in the child.
            if (v >= 5000) raise(SIGKILL);
        });
        // Reached only if the save finishes without being killed, and then the signal check in the
        // parent fails. _exit ends the child without running the exit handlers it copied from the
        // test program.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    FileItemMap back;
    ResultFileInfo info;
    ASSERT_TRUE(ReadResultFile(path, &back, &info, nullptr, nullptr, nullptr));
    // The killed save carried sector 6, so 5 shows that the old file is the one being read.
    EXPECT_EQ(info.sector, 5u);
    EXPECT_EQ(Rows(back), Rows(before));
    // The dead save's temporary file is cleared away by the next save.
    EXPECT_EQ(dir.Names().size(), 2u);
    // Just before this save the folder holds two names, the finished file and the one the dead
    // save was writing. Afterwards only the finished file may remain.
    ASSERT_TRUE(WriteResultFile(path, before, {7, 70}, nullptr));
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"_Id1_PrE_Md2_.dgrp"});
}

// Writes an encrypted database from statements, as a hostile or foreign writer might.
void WriteEncrypted(const std::string& path, const char* sql) {
    // Uses the application's own password, so the file gets past decryption and it is the content
    // that is put to the test. A failed ASSERT returns only from this helper; the calling test
    // goes on.
    CSQLiteHelp db;
    ASSERT_TRUE(db.Open(path, ResultFilePassword()));
    ASSERT_TRUE(db.Exec(sql)) << db.LastError();
}

// The table layout the reader expects. SQLite column types are only preferences and no column here
// is NOT NULL, so tests can insert NULLs, blobs and texts where numbers belong, or leave columns
// out.
constexpr const char* kTables =
    "create table info(id integer primary key autoincrement, 'sector_num' BIGINT,'progress' INTEGER);"
    "create table dgrp(id integer primary key autoincrement, 'file_name' TEXT,'file_path' TEXT,"
    "'extension' VARCHAR(64),'create_time' VARCHAR(64),'modify_time' VARCHAR(64),'access_time' VARCHAR(64),"
    "'is_sys_hide' BLOB,'is_delete' BLOB,'is_dir' BLOB,'is_esident' BLOB,'index_' BIGINT,'parent_index' BIGINT,"
    "'attrib' INTEGER,'file_size' BIGINT,'file_alloc_ize' BIGINT,'file_pos' BIGINT,'mft_pos' BIGINT,"
    "'child_count' BIGINT,'child_del_count' BIGINT,'child_list' TEXT,'parent_list' TEXT);";

TEST(ResultFile, ForeignFilesImportNothingAndStillEndTheImport) {
    TempDir dir;
    const std::string garbage = dir.File("garbage.dgrp");
    {
        std::ofstream out(garbage, std::ios::binary);
        // A fixed pattern rather than random bytes, so a failure can be repeated.
        for (int i = 0; i < 65536; ++i) out.put(char(i * 131 + (i >> 7)));
    }
    const std::string empty = dir.File("empty.dgrp");
    std::ofstream(empty).close();
    const std::string plain = dir.File("plain.dgrp");
    {
        // The right tables and a row, but no encryption.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(plain.c_str(), &db), SQLITE_OK);
        std::string sql = std::string(kTables) +
                          "insert into info(sector_num,progress) values(1,2);"
                          "insert into dgrp(file_name,index_,file_size,is_dir) values('plain.txt',50,10,'0');";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const std::string other_key = dir.File("other-key.dgrp");
    {
        CSQLiteHelp db;
        // The tables and the row are right but the password is not the application's, so this file
        // has to fail at decryption.
        ASSERT_TRUE(db.Open(other_key, "zz"));
        ASSERT_TRUE(db.Exec(
            (std::string(kTables) + "insert into dgrp(file_name,index_,file_size) values('k.txt',51,1);").c_str()));
    }
    const std::string no_info = dir.File("no-info.dgrp");
    // Decrypts correctly but has no info table, and its dgrp has none of the expected columns.
    WriteEncrypted(no_info, "create table dgrp(x); insert into dgrp values(1);");
    // Views of the right names that would never end.
    const std::string views = dir.File("views.dgrp");
    // The recursive query has no end condition, so a reader that only checked the names and then
    // stepped through all rows would never return. The import has to come back with a failed
    // outcome.
    WriteEncrypted(views,
                   "create view info as with recursive c(x) as (select 1 union all select x+1 from c) select x as "
                   "sector_num, x as progress from c;"
                   "create view dgrp as select * from info;");
    const std::string text_file = dir.File("notes.txt");
    std::ofstream(text_file) << "SQLite format 3 is what this text is not\n";

    for (const std::string& path :
         {garbage, empty, plain, other_key, no_info, views, text_file, dir.File("missing.dgrp")}) {
        // A fresh sink and scanner for each file, so the message count and the store start empty
        // each time.
        RecordingSink sink;
        Scanner sm_c(&sink);
        CScanMan& sm = sm_c.scan;
        sm_c.results.ImportScanResults(path);
        EXPECT_LE(sm.Store().size(), 1u) << path;  // at most the unknown directory the import itself makes
        for (const auto& [k, r] : sm.Store()) EXPECT_EQ(k, UNKNOWN_DIR_INDEX) << path;
        // The finished message and the status text arrive for a failed import as well, so whoever
        // waits for them is released. The failure itself is reported by LastImportOutcome().
        EXPECT_EQ(sink.Count(WM_RESULTS_IMPORTED), 1u) << path;
        EXPECT_EQ(sm.StatusText(), "导入扫描结果完成") << path;
        EXPECT_FALSE(sm_c.results.LastImportOutcome().ok) << path;
    }
    // Nothing was written next to or into the files that were read.
    EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST(ResultFile, HostileRowsImportWhatIsValid) {
    TempDir dir;
    const std::string path = dir.File("hostile.dgrp");
    std::string sql =
        std::string(kTables) +
        "insert into info(sector_num,progress) values(NULL,NULL);"
        "insert into info(sector_num,progress) values('abc', 99999999);"  // the last row wins
        // NULL everywhere.
        "insert into dgrp(id) values(1);"
        // Wrong types, invalid UTF-8, numbers too large, lists with junk.
        "insert into dgrp(file_name,file_path,create_time,is_dir,index_,parent_index,attrib,file_size,child_count,"
        "child_list,parent_list) values(x'41FF42C0AF43', x'E4B8AD', 'this time text is far longer than any time',"
        "'yes', 77, '5', 1e30, 'huge', -1, '1,x,99999999999999999999999,-5,,', '5,,6,7,8,9,10,11,12');"
        // A valid row.
        "insert into dgrp(file_name,file_path,is_dir,index_,parent_index,file_size,child_list,parent_list) "
        "values('ok.txt','C:\\','0',78,5,12,'','5');";
    // The file has the right password and tables, so each oddity reaches the row reader. A bad
    // field is replaced or cut, and its row is still imported.
    WriteEncrypted(path, sql.c_str());

    FileItemMap store;
    ResultFileInfo info;
    std::vector<CFileItemData*> loaded;
    ASSERT_TRUE(ReadResultFile(path, &store, &info, &loaded, nullptr, nullptr));
    // The last info row holds the text 'abc' as its sector, which reads as 0.
    EXPECT_EQ(info.sector, 0u);
    EXPECT_EQ(info.progress, 10000) << "clamped to the bar";
    ASSERT_EQ(store.size(), 3u);
    // The row of NULLs has no index, reads as 0 and is therefore filed under key 0.
    const CFileItemData* blank = store.Find(0);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(blank->file_name, "");
    const CFileItemData* odd = store.Find(77);
    ASSERT_NE(odd, nullptr);
    // The blob is A, FF, B, C0, AF, C. Each invalid byte becomes one U+FFFD, so FF gives one and
    // C0 AF gives two. The literal is split because B and C are hex digits and would otherwise be
    // taken into the \xBD escape before them.
    EXPECT_EQ(odd->file_name,
              "A\xEF\xBF\xBD"
              "B\xEF\xBF\xBD\xEF\xBF\xBD"
              "C");
    EXPECT_EQ(odd->file_path.str(), "中");
    // Time texts are cut to 23 characters.
    EXPECT_EQ(odd->create_time.str(), "this time text is far l");
    // 'yes' is not the stored text "1", so the flag reads as not set.
    EXPECT_EQ(odd->is_dir, 0);
    EXPECT_EQ(odd->file_size, 0);
    // A stored -1 is the bit pattern of the largest unsigned count, the same form the writer uses,
    // so it is not treated as an error.
    EXPECT_EQ(odd->child_count, UINT64_MAX);
    // Three rows in the file: a child list can name no more records than that.
    EXPECT_EQ(odd->child_list, (std::vector<int64_t>{1, 0, INT64_MAX}));
    // The empty piece between two commas reads as 0. All nine entries stay although the file has
    // only three rows, so the limit on child lists does not apply to parent lists.
    EXPECT_EQ(odd->parent_list.list(), (std::vector<int64_t>{5, 0, 6, 7, 8, 9, 10, 11, 12}));
    ASSERT_NE(store.Find(78), nullptr);
    EXPECT_EQ(store.Find(78)->file_name, "ok.txt");

    // The same file through the import: the valid file is announced, nothing fails.
    RecordingSink sink;
    Scanner sm_c(&sink);
    CScanMan& sm = sm_c.scan;
    sm_c.results.ImportScanResults(path);
    EXPECT_EQ(sink.Count(WM_RESULTS_IMPORTED), 1u);
    EXPECT_TRUE(sm_c.results.LastImportOutcome().ok);
    ASSERT_NE(sm.Store().Find(78), nullptr);
}

// Files a small tree through a scanner base, as a scan would.
void ScanLikeTree(FileItemMap* store) {
    // Works on a caller's store without a scan controller, so the records are linked and counted
    // by the scanner base alone and give the reference for the import.
    FsBase base(store, nullptr);
    base.SetVolumeRoot("E:\\");
    auto dir = [&](int32_t index, int32_t parent, const char* name) {
        auto r = std::make_unique<CFileItemData>();
        r->index_ = index;
        r->parent_index = parent;
        r->file_name = name;
        r->is_dir = 1;
        // The base takes ownership of the record through the unique_ptr, so r must not be used
        // after this call.
        base.AddOwnedItem(std::move(r));
    };
    auto file = [&](int32_t index, int32_t parent, const std::string& name, bool deleted) {
        auto r = std::make_unique<CFileItemData>();
        r->index_ = index;
        r->parent_index = parent;
        r->file_name = name;
        r->file_size = 100 + index;
        r->is_delete = deleted;
        base.AddOwnedItem(std::move(r));
    };
    dir(ROOT_INDEX, ROOT_INDEX, ".");
    dir(30, ROOT_INDEX, "a");
    dir(31, 30, "b");
    // Even numbers go to "a" (30) and odd ones to "b" (31): "a" gets x0, x2 and x4, "b" gets x1
    // and x3. Only x3 is deleted, so the two folders differ in their deleted files too. Both
    // folders are filed before their files.
    for (int i = 0; i < 5; ++i) file(40 + i, i % 2 ? 31 : 30, "x" + std::to_string(i) + ".txt", i == 3);
    file(50, 999, "orphan.txt", true);  // parent missing: filed under the unknown directory
}

TEST(ResultFile, ImportLinksAndCountsLikeTheScanDid) {
    TempDir dir;
    // ScanLikeTree has no controller to set a mode, so it is set directly in the shared state.
    GetScanState().scan_mode = SCAN_QUICK;
    FileItemMap original;
    ScanLikeTree(&original);
    // The import below counts in the same shared state, so the scan's number has to be kept now.
    const uint32_t found = GetScanState().found_count.load();
    const std::string path = dir.File("tree.dgrp");
    ASSERT_TRUE(WriteResultFile(path, original, {0, 10000}, nullptr));

    RecordingSink sink;
    Scanner sm_c(&sink);
    CScanMan& sm = sm_c.scan;
    sm_c.results.ImportScanResults(path);
    ASSERT_EQ(sink.Count(WM_RESULTS_IMPORTED), 1u);
    ASSERT_EQ(sm.Store().size(), original.size());
    EXPECT_EQ(GetScanState().found_count.load(), found);
    for (const auto& [k, r] : original) {
        const CFileItemData* again = sm.Store().Find(k);
        ASSERT_NE(again, nullptr) << k;
        // Only membership matters: the import may link children in another order than the scan
        // did, so sorted copies are compared.
        std::vector<int64_t> a = r->child_list, b = again->child_list;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(b, a) << "children of " << r->file_name;
        EXPECT_EQ(again->child_count, r->child_count) << r->file_name;
        EXPECT_EQ(again->child_del_count, r->child_del_count) << r->file_name;
        EXPECT_EQ(again->file_path.str(), r->file_path.str()) << r->file_name;
    }
    EXPECT_EQ(GetScanState().progress.load(), 10000);
}

// ---- resuming the damaged-partition scan over a disk image holding two small NTFS volumes ----

constexpr uint64_t kCluster = 4096;
constexpr uint64_t kVolumeBytes = 64 * kCluster;

// A 256 KiB NTFS volume: the table in clusters 4-7 (16 records), names tagged per volume.
std::vector<uint8_t> MiniNtfs(const std::string& tag) {
    using ntfs_test::RecordBuilder;
    std::vector<uint8_t> v(kVolumeBytes, 0);
    // 512-byte sectors, 8 to a cluster, make the 4096 of kCluster. The volume is 262144 / 512 =
    // 512 sectors long and its table starts at cluster 4, which has to agree with the offset used
    // in put.
    auto boot = ntfs_test::BootSector(512, 8, kVolumeBytes / 512, 4);
    std::copy(boot.begin(), boot.end(), v.begin());
    // Places record n at 4 * 4096 + n * 1024 bytes, so record 9 starts at 25600. n must stay below
    // 16, because the table covers only clusters 4 to 7.
    auto put = [&](uint32_t n, const RecordBuilder& b) {
        auto rec = b.Build();
        std::copy(rec.begin(), rec.end(), v.begin() + 4 * kCluster + n * 1024);
    };
    auto data = [](size_t n, uint8_t seed) {
        std::vector<uint8_t> d(n);
        for (size_t i = 0; i < n; ++i) d[i] = uint8_t(seed + i);
        return d;
    };
    // Record 0 describes the table itself. Its size of 4 * 4096 = 16384 bytes is 16 records of
    // 1024; adding records beyond that means changing this entry as well.
    put(0, RecordBuilder(0)
               .StandardInfo()
               .FileName({.name = "$MFT", .flags = 0x6})
               .NonResident(0x80, {0x11, 0x04, 0x04, 0x00}, 4 * kCluster, 4 * kCluster));
    put(5, RecordBuilder(5).StandardInfo().FileName({.name = ".", .flags = 0x10000006}));
    put(6, RecordBuilder(6).StandardInfo().FileName({.name = "docs-" + tag, .flags = 0x10000000}));
    put(8, RecordBuilder(8)
               .StandardInfo()
               .FileName({.name = "a-" + tag + ".txt", .parent = 6})
               .Resident(0x80, data(300, 1)));
    put(9, RecordBuilder(9).StandardInfo().FileName({.name = "it's 中文-" + tag + ".txt"}).Resident(0x80, data(40, 2)));
    put(10, RecordBuilder(10, false)
                .StandardInfo()
                .FileName({.name = "gone-" + tag + ".bin", .parent = 6})
                .Resident(0x80, data(90, 3)));
    return v;
}

using Summary = std::multiset<
    std::tuple<int32_t, std::string, std::string, int, int, int64_t, int32_t, std::vector<int64_t>, uint64_t>>;

// Reduces a store to what a user would see of it, leaving out store keys, times and positions. A
// multiset keeps duplicates, so a file found twice makes two entries and the comparison fails,
// which is how "once" is checked.
Summary Summarise(const FileItemMap& store) {
    Summary out;
    for (const auto& [k, r] : store) {
        std::vector<int64_t> children = r->child_list;
        // Sorted so that the order in which children were linked does not count as a difference.
        std::sort(children.begin(), children.end());
        out.insert({r->index_, r->file_path.str(), r->file_name, r->is_dir, r->is_delete, r->file_size, r->parent_index,
                    children, r->child_count});
    }
    return out;
}

// One image with a volume near each end is shared by all scanners of a test. Configure gives each
// of them the same mode, disk number and device, the parts from which the result file's name is
// built, so a resuming scanner finds the file that the stopped one saved.
class DamagedResume : public ::testing::Test {
protected:
    // The empty stretch gives the stopping thread time to act after the first volume and before
    // the second is reached.
    static constexpr uint64_t kFirst = 2048, kSecond = 409600;  // sectors; 200 MiB of nothing between
    void SetUp() override {
        image = std::make_unique<ImageFile>((kSecond + 4096) * 512);
        auto a = MiniNtfs("one"), b = MiniNtfs("two");
        image->Write(kFirst * 512, a.data(), a.size());
        image->Write(kSecond * 512, b.data(), b.size());
        DiskMan::OpenedTarget t;
        std::string error;
        ASSERT_TRUE(DiskMan::Instance().OpenTarget(image->path, &t, &error)) << error;
        // The image has to be taken as a whole disk, because the sweep looks for volumes inside
        // it.
        ASSERT_FALSE(t.is_volume);
        disk = t.disk_number;
        size = t.size;
    }
    // The scan state is shared by the whole process, so the mode is put back for the tests that
    // follow.
    void TearDown() override { GetScanState().scan_mode = SCAN_QUICK; }
    void Configure(CScanMan& sm) {
        sm.SetScanMode(SCAN_DAMAGED);
        ScanTarget t = NamedScanTarget("", disk);
        // NamedScanTarget is given only a drive and a number, so the image path and its size are
        // filled in by hand.
        t.device = image->path;
        t.area_size = size;
        sm.SetTarget(t);
    }
    TempDir dir;
    std::unique_ptr<ImageFile> image;
    uint32_t disk = 0;
    uint64_t size = 0;
};

TEST_F(DamagedResume, StoppedSavedAndResumedFindsTheSameRecordsOnce) {
    // The reference: one uninterrupted sweep.
    RecordingSink ref_sink;
    Scanner ref_c(&ref_sink);
    CScanMan& ref = ref_c.scan;
    Configure(ref);
    ref.Scan();
    const Summary want = Summarise(ref.Store());
    // Copied now, because the later scans use the same counter.
    const uint32_t want_found = GetScanState().found_count.load();
    ASSERT_GE(want.size(), 9u);
    ASSERT_EQ(ref_sink.Count(WM_RESULTS_LOAD_ASK), 0u) << "no result file yet";

    // Stopped once the first volume is done and the sweep is on its way to the second.
    RecordingSink stop_sink;
    Scanner stopped_c(&stop_sink);
    CScanMan& stopped = stopped_c.scan;
    Configure(stopped);
    ScanState& s = GetScanState();
    // The reference scan left its final position here. Without this reset the thread below would
    // see a position past kFirst and press stop at once.
    s.sector_position = 0;
    // Lets the thread leave its loop if the scan ends without passing kFirst; without it, join
    // would wait for ever.
    std::atomic<bool> done{false};
    // Plays the user pressing stop: it watches the shared sector position and sets the stop flag
    // once the sweep has passed the start of the first volume.
    std::thread presser([&] {
        while (!done && s.sector_position.load() <= kFirst) std::this_thread::yield();
        s.stop = true;
    });
    stopped.Scan();
    // Set before the join, so that a thread still waiting is released.
    done = true;
    presser.join();
    const uint64_t stopped_at = s.sector_position.load();
    ASSERT_GT(stopped_at, kFirst);
    ASSERT_LT(stopped_at, kSecond) << "the stop must land between the volumes";
    const size_t partial = stopped.Store().size();
    // Fewer records than the reference proves that there is work left for the resume to do.
    ASSERT_LT(partial, want.size());
    stopped_c.results.SaveScanResults({});
    ASSERT_TRUE(stopped_c.results.LastSaveOutcome().ok);
    ASSERT_TRUE(stopped_c.results.ResultFileExists());

    // Resumed: the window answers yes.
    RecordingSink sink;
    // Answers in place of the window. The answer travels through resume_answer in the shared
    // state; the handler itself returns 0 for each message.
    sink.on_send = [](const Message& m) -> intptr_t {
        if (m.id == WM_RESULTS_LOAD_ASK) GetScanState().resume_answer = 1;
        return 0;
    };
    Scanner resumed_c(&sink);
    CScanMan& resumed = resumed_c.scan;
    Configure(resumed);
    const std::string block = "{kestrel-test-resume-" + std::to_string(getpid()) + "}";
    ASSERT_TRUE(resumed_c.results.OpenProgressChannel(block));
    resumed.Scan();
    EXPECT_EQ(sink.Count(WM_RESULTS_LOAD_ASK), 1u);
    EXPECT_EQ(sink.Count(WM_RESULTS_LOAD_BEGIN), 1u);
    EXPECT_EQ(sink.Count(WM_RESULTS_LOAD_END), 1u);
    EXPECT_EQ(sink.Count(WM_SCAN_FINISHED), 1u);
    // Exactly the records of the stopped scan were loaded; the rest of the result has to come from
    // scanning on.
    EXPECT_EQ(resumed_c.results.LastImportOutcome().records, partial);
    EXPECT_EQ(Summarise(resumed.Store()), want);
    EXPECT_EQ(GetScanState().found_count.load(), want_found);
    // The sweep went on from the saved sector instead of starting over: the first volume was not
    // scanned again (it would have re-filed its files under new keys).
    EXPECT_EQ(resumed.Store().size(), ref.Store().size());
    EXPECT_EQ(BlockValue(block), 10000) << "the resume fills the bar: reading, then announcing";
    resumed_c.results.ReleaseProgressChannel();

    // Answered no: a fresh scan from the start, nothing loaded.
    RecordingSink no_sink;
    // This sink has no handler, so nobody sets resume_answer. The 1 from the previous run went
    // into the shared state, and the zero count of load messages below shows that it must not
    // carry over to the next question.
    Scanner fresh_c(&no_sink);
    CScanMan& fresh = fresh_c.scan;
    Configure(fresh);
    fresh.Scan();
    EXPECT_EQ(no_sink.Count(WM_RESULTS_LOAD_ASK), 1u);
    EXPECT_EQ(no_sink.Count(WM_RESULTS_LOAD_BEGIN), 0u);
    EXPECT_EQ(Summarise(fresh.Store()), want);
}

// A deep scan over a carving image: stopped half way, saved, and resumed from the saved sector, it
// ends with the files of one uninterrupted scan, each once.
TEST(DeepResume, StoppedSavedAndResumedFindsTheSameFilesOnce) {
    TempDir dir;
    constexpr uint64_t kSize = 512ull << 20;  // mostly holes: the sweep passes zeros quickly
    ImageFile image(kSize);
    // Bitmaps of varied sizes every 8 MiB, some on odd sectors.
    for (uint64_t at = 4ull << 20, n = 0; at + (1 << 20) < kSize; at += 8ull << 20, ++n) {
        // Each bitmap is 512 bytes longer than the one before, so its size tells it apart in the
        // summary. The body is filled with a non-zero byte, and the 54 header bytes are then
        // cleared and set field by field.
        std::vector<uint8_t> bmp(6000 + n * 512, 0x5A);
        std::memset(bmp.data(), 0, 54);
        bmp[0] = 'B';
        bmp[1] = 'M';
        // The total length stands in the header, which lets a carver know where the file ends. The
        // next field says that the pixels start after the 54 bytes, 14 of file header and 40 of
        // info header, and the byte at 14 is that 40.
        PutLe32(bmp.data() + 2, uint32_t(bmp.size()));
        PutLe32(bmp.data() + 10, 54);
        bmp[14] = 40;
        // Shifts the bitmap by 0, 1 or 2 sectors in turn, so every third one starts on an odd
        // sector.
        image.Write(at + (n % 3) * 512, bmp.data(), bmp.size());
    }
    DiskMan::OpenedTarget t;
    std::string error;
    ASSERT_TRUE(DiskMan::Instance().OpenTarget(image.path, &t, &error)) << error;
    // The target is opened once and reused, so the three scanners agree on it and the saved result
    // is found again.
    auto configure = [&](CScanMan& sm) {
        sm.SetScanMode(SCAN_DEEP);
        sm.SetTarget(OpenedScanTarget(image.path, t, false));
    };

    RecordingSink ref_sink;
    Scanner ref_c(&ref_sink);
    CScanMan& ref = ref_c.scan;
    configure(ref);
    ref.Scan();
    const Summary want = Summarise(ref.Store());
    const uint32_t want_found = GetScanState().found_count.load();
    // The loop plants 64 bitmaps, the last one at 508 MiB, so the reference has to find nearly all
    // of them.
    ASSERT_GE(want_found, 60u);

    RecordingSink stop_sink;
    Scanner stopped_c(&stop_sink);
    CScanMan& stopped = stopped_c.scan;
    configure(stopped);
    ScanState& s = GetScanState();
    // Cleared for the same reason as in the damaged-partition test: the reference scan left it at
    // the end of the image.
    s.sector_position = 0;
    // In sectors: 268435456 / 512 = 524288.
    const uint64_t half = kSize / 2 / 512;
    std::atomic<bool> done{false};
    std::thread presser([&] {
        while (!done && s.sector_position.load() <= half) std::this_thread::yield();
        s.stop = true;
    });
    stopped.Scan();
    done = true;
    presser.join();
    const uint64_t stopped_at = s.sector_position.load();
    ASSERT_GT(stopped_at, half);
    // The scan goes on for a little after the flag is set, so the position can only be checked
    // against a range. The upper limit is 1 MiB before the end of the image.
    ASSERT_LT(stopped_at, kSize / 512 - 2048) << "the stop came too late to leave work for the resume";
    const size_t partial = stopped.Store().size();
    ASSERT_LT(partial, want.size());
    // With the check above, this makes sure that there are records to load as well as files still
    // to find.
    ASSERT_GT(partial, 0u);
    stopped_c.results.SaveScanResults({});
    ASSERT_TRUE(stopped_c.results.LastSaveOutcome().ok);

    RecordingSink sink;
    sink.on_send = [](const Message& m) -> intptr_t {
        if (m.id == WM_RESULTS_LOAD_ASK) GetScanState().resume_answer = 1;
        return 0;
    };
    Scanner resumed_c(&sink);
    CScanMan& resumed = resumed_c.scan;
    configure(resumed);
    resumed.Scan();
    EXPECT_EQ(sink.Count(WM_RESULTS_LOAD_ASK), 1u);
    EXPECT_EQ(resumed_c.results.LastImportOutcome().records, partial);
    // Equal multisets mean that no bitmap around the stopping point was lost and none was filed a
    // second time.
    EXPECT_EQ(Summarise(resumed.Store()), want);
    EXPECT_EQ(GetScanState().found_count.load(), want_found);
    GetScanState().scan_mode = SCAN_QUICK;
}

}  // namespace
