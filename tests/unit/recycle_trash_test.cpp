// The recycle bin on the freedesktop.org Trash: info files, trash folders, listing and restoring.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/format_utils.h"
#include "base/message_sink.h"
#include "base/messages.h"
#include "records/scan_state.h"
#include "recovery/elsewhere_copy.h"
#include "recovery/recovery_state.h"
#include "recovery/recovery_writer.h"
#include "scan/recycle/folder_walk.h"
#include "scan/recycle/fs_recyclebin.h"
#include "scan/recycle/trash_dirs.h"
#include "scan/recycle/trash_info.h"
#include "scan/recycle/volume_paths.h"
#include "scan/scan_man.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces a file that already exists, which one test uses to
// swap a trashed item for another.
void WriteFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so tests that care about the difference also ask
// fs::exists.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below root (links not followed): type, mode, size, modification time, and the content
// (or link text) hashed. Two equal snapshots mean nothing below root was added, removed or changed.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A root that does not exist gives an empty map; the iterator below would throw on it.
    if (!fs::exists(fs::symlink_status(root))) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // lstat describes a link itself. With stat, a link would show the type, size and time of
        // its target, and a link replaced by a copy of that target could go unnoticed.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string content;
        if (S_ISREG(st.st_mode)) content = ReadFile(it->path());
        if (S_ISLNK(st.st_mode)) content = fs::read_symlink(it->path()).string();
        out[it->path().lexically_relative(root).string()] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtime) + " " +
            std::to_string(std::hash<std::string>()(content));
    }
    return out;
}

// Regular files and links below root as relative path -> content or "link:" + target.
std::map<std::string, std::string> Contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator does not descend into linked folders, so nothing outside root gets into the
    // result.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        // Links have to be tested first, because is_regular_file and is_directory look through a
        // link at its target. Folders get a trailing slash, which keeps them apart from an empty
        // file of the same name.
        if (it->is_symlink())
            out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[rel] = ReadFile(it->path());
        else if (it->is_directory())
            out[rel + "/"] = "";
    }
    return out;
}

std::string Info(const std::string& path, const std::string& date) {
    return "[Trash Info]\nPath=" + path + "\nDeletionDate=" + date + "\n";
}

// ---------------------------------------------------------------------------------------------------

TEST(TrashInfo, Table) {
    struct Case {
        const char* text;
        bool has_path;
        std::string path;
        bool has_date;
    };
    // Carriage returns and blanks around the equals sign are dropped, and the first Path in the
    // group wins. Escapes are decoded byte by byte into UTF-8, but a path with broken escapes or
    // %00 comes back unchanged, so no zero byte can get into a name. An empty Path counts as none,
    // and month 13 makes the date invalid without losing the path.
    const Case cases[] = {
        {"[Trash Info]\nPath=/home/u/a.txt\nDeletionDate=2023-05-17T09:41:30\n", true, "/home/u/a.txt", true},
        {"[Trash Info]\r\nPath = /a%20b.txt \r\nDeletionDate=2023-05-17T09:41:30\r\n", true, "/a b.txt", true},
        {"Path=rel/x\nDeletionDate=2023-05-17T09:41:30", true, "rel/x", true},  // no group header
        {"[Trash Info]\nDeletionDate=2023-05-17T09:41:30\n", false, "", true},
        {"[Trash Info]\nPath=/a\n", true, "/a", false},
        {"[Trash Info]\nPath=/a\nDeletionDate=2023-13-17T09:41:30\n", true, "/a", false},
        {"[Trash Info]\nPath=/a\nDeletionDate=yesterday\n", true, "/a", false},
        {"[Trash Info]\nPath=/%E7%85%A7%E7%89%87.jpg\n", true, "/照片.jpg", false},
        {"[Trash Info]\nPath=/a%zz%4%00b%\n", true, "/a%zz%4%00b%", false},
        {"[Trash Info]\nPath=/first\nPath=/second\n", true, "/first", false},
        {"[Other]\nPath=/not-this\n[Trash Info]\nPath=/this\n", true, "/this", false},
        {"[Trash Info]\nPath=\n", false, "", false},
        {"", false, "", false},
        {"\x01\x02garbage\xff=\n", false, "", false},
    };
    for (const Case& c : cases) {
        TrashInfo ti = ParseTrashInfo(c.text);
        EXPECT_EQ(ti.has_path, c.has_path) << c.text;
        EXPECT_EQ(ti.path, c.path) << c.text;
        EXPECT_EQ(ti.has_date, c.has_date) << c.text;
    }
    TrashInfo ti = ParseTrashInfo(Info("/a", "2023-05-17T09:41:30"));
    EXPECT_EQ(ti.date.year, 2023);
    EXPECT_EQ(ti.date.month, 5);
    EXPECT_EQ(ti.date.day, 17);
    EXPECT_EQ(ti.date.hour, 9);
    EXPECT_EQ(ti.date.minute, 41);
    EXPECT_EQ(ti.date.second, 30);
}

TEST(VolumePathMap, BothDirections) {
    // The USB mount is given twice, once with a trailing slash, and both spellings have to behave
    // as one entry. It also lies below "/", so the longer match must win.
    VolumePathMap map(std::vector<MountedLetter>{{"/", "C"}, {"/media/usb", "E"}, {"/media/usb/", "E"}});
    // A mount matches whole path components only: /media/usbstick is not below /media/usb and
    // therefore stays on C. Dots and doubled slashes are resolved first, so /media/usb/a/../b//c
    // becomes E:\b\c. A relative path has no volume and passes through unchanged.
    const std::pair<std::string, std::string> to_volume[] = {
        {"/home/u/Documents", "C:\\home\\u\\Documents"},
        {"/", "C:\\"},
        {"/media/usb", "E:\\"},
        {"/media/usb/a/../b//c", "E:\\b\\c"},
        {"/media/usbstick/x", "C:\\media\\usbstick\\x"},
        {"relative/x", "relative/x"},
    };
    for (const auto& [host, vol] : to_volume) EXPECT_EQ(map.ToVolumePath(host), vol) << host;
    // This direction is stricter: a path with a "." or ".." component gives an empty string
    // instead of being resolved, and so do an unknown letter and a path that starts with neither a
    // letter nor a slash. A trailing separator is kept, so a folder stays recognisable as one.
    const std::pair<std::string, std::string> to_host[] = {
        {"E:\\a\\b\\", "/media/usb/a/b/"},
        {"C:\\home\\u", "/home/u"},
        {"E:\\", "/media/usb/"},
        {"/srv/x/", "/srv/x/"},
        {"E:\\..\\etc\\", ""},
        {"E:\\a\\.\\b", ""},
        {"/srv/../etc/", ""},
        {"Z:\\a", ""},
        {"a\\b", ""},
    };
    for (const auto& [vol, host] : to_host) EXPECT_EQ(map.ToHostPath(vol), host) << vol;
    // With no mounts at all, a host path is handed back as it is.
    EXPECT_EQ(VolumePathMap(std::vector<MountedLetter>()).ToVolumePath("/tmp/x"), "/tmp/x");
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kestrel-recycle-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Gives the owner full access to the root folder again, so that it can be emptied. Errors
        // go into ec, since a throw here would hide the result of the test.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }
    fs::path root;
};

using TrashDirs = TempDir;

TEST_F(TrashDirs, HomeAndVolumeTrashesPassTheirChecks) {
    const std::string uid = std::to_string(::getuid());
    fs::create_directories(root / "data/Trash/files");
    // A volume with a shared .Trash (sticky) holding the user's folder, and a .Trash-UID.
    fs::path good = root / "good";
    fs::create_directories(good / ".Trash" / uid);
    // Modes are set explicitly because folders are created under the umask and without the sticky
    // bit.
    fs::permissions(good / ".Trash", fs::perms(01777));
    fs::create_directories(good / (".Trash-" + uid));
    // A shared .Trash without the sticky bit, and a .Trash-UID that is a link: neither is used.
    fs::path bad = root / "bad";
    fs::create_directories(bad / ".Trash" / uid);
    fs::permissions(bad / ".Trash", fs::perms(0777));
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", bad / (".Trash-" + uid));
    // A shared .Trash that is itself a link to a sticky folder is not used either.
    fs::path linked = root / "linked";
    // The target would pass both tests, being sticky and holding a folder for this user, so the
    // link is the sole reason to turn it down.
    fs::create_directories(root / "sticky" / uid);
    fs::permissions(root / "sticky", fs::perms(01777));
    fs::create_directories(linked);
    fs::create_directory_symlink(root / "sticky", linked / ".Trash");

    TrashLocations where;
    where.data_home = (root / "data").string();
    where.uid = ::getuid();
    where.volume_tops = {good.string(), bad.string(), linked.string(), (root / "missing").string(),
                         good.string() + "/"};
    // Of five tops only one counts: bad and linked fail their checks, missing does not exist, and
    // the last repeats good with a trailing slash and must not be listed twice. The home trash
    // comes first, followed by .Trash/UID and .Trash-UID of the volume. The top is the folder that
    // relative Path entries are resolved against.
    std::vector<TrashDir> dirs = FindTrashDirs(where);
    ASSERT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs[0].path, (root / "data/Trash").string());
    EXPECT_EQ(dirs[0].top, (root / "data").string());
    EXPECT_EQ(dirs[1].path, (good / ".Trash" / uid).string());
    EXPECT_EQ(dirs[1].top, good.string());
    EXPECT_EQ(dirs[2].path, (good / (".Trash-" + uid)).string());
}

// A test trash: files, a folder with a link pointing out of it, Chinese names, and odd info files.
class RecycleBin : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        data = root / "data";
        trash = data / "Trash";
        fs::create_directories(trash / "files");
        fs::create_directories(trash / "info");
        Add("report.docx", "report bytes", Info("/home/u/Documents/report.docx", "2023-05-17T09:41:30"));
        // The same name deleted twice from one folder: the second is stored under another name.
        Add("report.2.docx", "second report", Info("/home/u/Documents/report.docx", "2023-05-18T10:00:00"));
        // The length is given because the data contains a zero byte, at which a plain literal
        // would end. It is 16: fifteen written bytes and the literal's own closing zero.
        Add("照片 2023.jpg", std::string("\xFF\xD8\xFF\xE0 jpeg\0bytes", 16),
            Info("/home/u/%E5%9B%BE%E7%89%87/%E7%85%A7%E7%89%87%202023.jpg", "2023-01-02T03:04:05"));
        Add("no-path.txt", "no path", "[Trash Info]\nDeletionDate=2023-05-17T09:41:30\n");
        Add("no-date.txt", "no date", "[Trash Info]\nPath=/home/u/no-date.txt\n");
        // An empty info text makes Add write no info file, so this item has neither an original
        // path nor a deletion date.
        Add("no-info.bin", "no info file at all", "");
        Add("escape", "escaping name", Info("../../x", "2023-05-17T09:41:30"));
        Add("absolute", "absolute elsewhere", Info("/etc/passwd", "2023-05-17T09:41:30"));
        Add("dots", "dots only", Info("/home/u/..", "2023-05-17T09:41:30"));
        Add("empty.txt", "", Info("/home/u/empty.txt", "2023-05-17T09:41:30"));
        // A folder with a nested folder, a Chinese file name and a link to a file outside the trash.
        fs::path folder = trash / "files" / "项目";
        WriteFile(folder / "说明.txt", "说明内容");
        WriteFile(folder / "sub" / "data.bin", std::string(3 * 1024 * 1024 + 7, '\x5A'));
        WriteFile(root / "outside-secret", "must not be copied");
        fs::create_symlink(root / "outside-secret", folder / "sub" / "link-out");
        WriteFile(trash / "info" / "项目.trashinfo", Info("/home/u/%E9%A1%B9%E7%9B%AE", "2023-05-17T09:41:30"));
        // An info file without its item is a leftover, not an entry.
        WriteFile(trash / "info" / "gone.txt.trashinfo", Info("/home/u/gone.txt", "2023-05-17T09:41:30"));
        // A fixed modification time, distinct from the deletion date, that later tests look for in
        // the record's extra text and on the restored copy.
        SetTimes(trash / "files" / "report.docx", 1684300000);

        where.data_home = data.string();
        where.uid = ::getuid();
        // Several levels deep and not created, so a restore has to make the whole chain itself.
        out = root / "a" / "b" / "out";
        // The scan mode is shared state and may still hold what an earlier test left there.
        GetScanState().scan_mode = SCAN_QUICK;
    }
    void Add(const std::string& entry, const std::string& bytes, const std::string& info) {
        WriteFile(trash / "files" / entry, bytes);
        if (!info.empty()) WriteFile(trash / "info" / (entry + ".trashinfo"), info);
    }
    static void SetTimes(const fs::path& p, time_t t) {
        const timespec times[2] = {{t, 0}, {t, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    // Takes the scanner by value so that a test can pass the temporary from Scanner() straight in.
    static bool Restore(FsRecyclebin bin, const std::string& folder, int64_t index) {
        return RestoreTrashEntry(bin, folder, index, nullptr);
    }
    // Each call makes a new scanner over the same store, so a later one works with records listed
    // by an earlier one. Locations and mounts are passed in and not looked up, which keeps the
    // host's own trash folders and drives out of the results.
    FsRecyclebin Scanner(MessageSink* window = nullptr) {
        return FsRecyclebin(&store, window, where, VolumePathMap(std::vector<MountedLetter>{{"/", "C"}}));
    }
    // The name alone is not unique, as two entries are called report.docx, so the deletion date,
    // which the record keeps in modify_time, is part of the key. An entry without a date has a key
    // that ends in the bar.
    std::map<std::string, CFileItemData*> Entries() {
        std::map<std::string, CFileItemData*> byEntry;
        for (const auto& [k, r] : store)
            if (r->parent_index == RECYCLE_ROOT_INDEX) byEntry[r->file_name + "|" + r->modify_time.str()] = r;
        return byEntry;
    }
    size_t EntryCount() {
        size_t n = 0;
        for (const auto& [k, r] : store) n += r->parent_index == RECYCLE_ROOT_INDEX;
        return n;
    }
    // Returns the first match in store order, so it suits names that occur once; for report.docx
    // it could be either entry.
    CFileItemData* Named(const std::string& name) {
        for (const auto& [k, r] : store)
            if (r->parent_index == RECYCLE_ROOT_INDEX && r->file_name == name) return r;
        return nullptr;
    }

    fs::path data, trash, out;
    TrashLocations where;
    FileItemMap store;
};

TEST_F(RecycleBin, EmptyTrashGivesOnlyTheRootOnce) {
    fs::remove_all(trash);
    fs::create_directories(trash / "files");
    Scanner().ScanRecycleBin();
    // The second scan runs over a store that already holds the root record and must neither fail
    // on it nor turn it into an entry.
    Scanner().ScanRecycleBin();
    CFileItemData* root_record = store.Find(RECYCLE_ROOT_INDEX);
    ASSERT_NE(root_record, nullptr);
    EXPECT_EQ(root_record->file_name, "回收站");
    EXPECT_EQ(root_record->parent_index, ROOT_INDEX);
    EXPECT_EQ(root_record->is_dir, 1);
    EXPECT_EQ(root_record->is_delete, 0);
    EXPECT_EQ(root_record->file_size, 0);
    EXPECT_EQ(EntryCount(), 0u);
}

TEST_F(RecycleBin, ListsEveryItemWithItsFields) {
    Scanner().ScanRecycleBin();
    // Eleven items in files/; the empty file is refused like every empty file.
    EXPECT_EQ(EntryCount(), 10u);
    EXPECT_EQ(Named("empty.txt"), nullptr);
    EXPECT_EQ(Named("gone.txt"), nullptr);

    struct Expect {
        std::string name, date, folder;
        int64_t size;
    };
    // Names and folders come from the info file where it is usable. "../../x" is taken from the
    // data folder, so /tmp/<root>/data leads to /tmp/x and the folder C:\tmp\. "/home/u/.." comes
    // down to /home, which lies in C:\, and since ".." is no usable name the stored name dots
    // stays. Without a path the entry is shown in the bin itself. The folder's size is the sum of
    // its files, 3,145,735 + 12 bytes, and the link inside adds nothing.
    const Expect expected[] = {
        {"report.docx", "2023-05-17 09:41:30", "C:\\home\\u\\Documents\\", 12},
        {"report.docx", "2023-05-18 10:00:00", "C:\\home\\u\\Documents\\", 13},
        {"照片 2023.jpg", "2023-01-02 03:04:05", "C:\\home\\u\\图片\\", 16},
        {"no-path.txt", "2023-05-17 09:41:30", "回收站\\", 7},
        {"no-date.txt", "", "C:\\home\\u\\", 7},
        {"no-info.bin", "", "回收站\\", 19},
        {"x", "2023-05-17 09:41:30", "C:\\tmp\\", 13},
        {"passwd", "2023-05-17 09:41:30", "C:\\etc\\", 18},
        {"dots", "2023-05-17 09:41:30", "C:\\", 9},
        {"项目", "2023-05-17 09:41:30", "C:\\home\\u\\", 3 * 1024 * 1024 + 7 + 12},
    };
    auto entries = Entries();
    for (const Expect& e : expected) {
        auto it = entries.find(e.name + "|" + e.date);
        ASSERT_NE(it, entries.end()) << e.name << " " << e.date;
        const CFileItemData* r = it->second;
        EXPECT_EQ(r->file_path.str(), e.folder) << e.name;
        EXPECT_EQ(r->file_size, e.size) << e.name;
        EXPECT_EQ(r->is_delete, 1);
        EXPECT_NE(r->shell_item, nullptr);
        EXPECT_NE(r->index_, ROOT_INDEX);
        EXPECT_NE(r->index_, UNKNOWN_DIR_INDEX);
    }
    const CFileItemData* folder = Named("项目");
    EXPECT_EQ(folder->is_dir, 1);
    EXPECT_EQ(folder->extension, "folder");
    // Safe to index by key, because the loop above has already asserted that this entry exists; a
    // missing key would insert a null pointer.
    const CFileItemData* report = entries["report.docx|2023-05-17 09:41:30"];
    EXPECT_EQ(report->is_dir, 0);
    EXPECT_EQ(report->extension, "docx");
    // The deletion time counts to the minute; the item's own modification date is the extra text.
    EXPECT_EQ(report->create_time_value, ParseDateTime("2023-05-17 09:41:00"));
    EXPECT_EQ(report->extra_text.str(), FormatTime(1684300000, "%Y-%m-%d %H:%M:%S"));
    // No deletion date means a time value of 0.
    EXPECT_EQ(Named("no-date.txt")->create_time_value, 0);
    const CFileItemData* root_record = store.Find(RECYCLE_ROOT_INDEX);
    EXPECT_EQ(root_record->child_list.size(), 10u);
}

TEST_F(RecycleBin, RestoresByteIdenticalIntoTheOutputFolderOnlyAndLeavesTheTrashAlone) {
    Scanner().ScanRecycleBin();
    const auto trash_before = Snapshot(trash);
    // Taken before the output folder exists, so whatever the restores create shows up as a new
    // path.
    const auto root_before = Snapshot(root);
    RecoveryState& st = GetRecoveryState();
    st.ResetRun();
    RecordingSink sink;
    FsRecyclebin bin = Scanner(&sink);
    // Indexes are collected first, so no restore runs while the store is being walked.
    std::vector<int32_t> indexes;
    for (const auto& [k, r] : store)
        if (r->parent_index == RECYCLE_ROOT_INDEX) indexes.push_back(r->index_);
    for (int32_t i : indexes) EXPECT_TRUE(RestoreTrashEntry(bin, out.string(), i, &sink)) << store.Find(i)->file_name;
    EXPECT_EQ(st.done_files.load(), 10u);
    EXPECT_EQ(st.failed_files.load(), 0u);
    EXPECT_EQ(sink.Count(WM_RECOVERY_PROGRESS), 10u);

    EXPECT_EQ(Snapshot(trash), trash_before);
    // Nothing appeared anywhere but below the output folder ("../../x" lands inside it as "x").
    auto root_after = Snapshot(root);
    // Passes over the output folder and the two parents created for it. Any other path must have
    // existed before with the same description, which catches both stray files and changed ones.
    for (const auto& [rel, desc] : root_after) {
        if (rel.rfind("a/b/out", 0) == 0 || rel == "a" || rel == "a/b") continue;
        auto it = root_before.find(rel);
        EXPECT_TRUE(it != root_before.end() && it->second == desc) << rel;
    }
    // The link is expected back as a link with its old target. Had the copy followed it, the text
    // of outside-secret would appear here instead.
    const std::string secret = "link:" + (root / "outside-secret").string();
    const std::map<std::string, std::string> want = {
        {"report.docx", "report bytes"},
        {"report(1).docx", "second report"},
        {"照片 2023.jpg", std::string("\xFF\xD8\xFF\xE0 jpeg\0bytes", 16)},
        {"no-path.txt", "no path"},
        {"no-date.txt", "no date"},
        {"no-info.bin", "no info file at all"},
        {"x", "escaping name"},
        {"passwd", "absolute elsewhere"},
        {"dots", "dots only"},
        {"项目/", ""},
        {"项目/说明.txt", "说明内容"},
        {"项目/sub/", ""},
        {"项目/sub/data.bin", std::string(3 * 1024 * 1024 + 7, '\x5A')},
        {"项目/sub/link-out", secret},
    };
    auto got = Contents(out);
    // The two report.docx entries may come in either order; their contents decide which is which.
    const bool first_is_first = got["report.docx"] == "report bytes";
    if (!first_is_first) std::swap(got["report.docx"], got["report(1).docx"]);
    EXPECT_EQ(got, want);
    // Modification times come along.
    struct stat st_out {};
    ::stat((out / (first_is_first ? "report.docx" : "report(1).docx")).c_str(), &st_out);
    // Looks at whichever copy holds "report bytes", since that is the item whose time the fixture
    // set.
    EXPECT_EQ(st_out.st_mtime, 1684300000);
}

TEST_F(RecycleBin, RefusesAnOutputFolderInsideTheTrash) {
    Scanner().ScanRecycleBin();
    const auto before = Snapshot(trash);
    RecoveryState& st = GetRecoveryState();
    st.ResetRun();
    FsRecyclebin bin = Scanner();
    // The first folder lies inside the very item being restored, so the copy would run into its
    // own output. The third does not exist yet: the refusal has to come before anything is
    // created, which the snapshot comparison confirms. Each refusal counts as done and as failed.
    for (const fs::path& inside : {trash / "files" / "项目" / "sub", trash, trash / "restored"})
        EXPECT_FALSE(RestoreTrashEntry(bin, inside.string(), Named("项目")->index_, nullptr)) << inside;
    EXPECT_EQ(st.failed_files.load(), 3u);
    EXPECT_EQ(st.done_files.load(), 3u);
    EXPECT_EQ(Snapshot(trash), before);
}

TEST_F(RecycleBin, FindsAnEntryAgainAndCountsOneThatIsGone) {
    Scanner().ScanRecycleBin();
    CFileItemData* photo = Named("照片 2023.jpg");
    CFileItemData* gone = Named("no-date.txt");
    // A record without its handle (as read back from a result file) is found by its fields.
    photo->shell_item = nullptr;
    // Only the item goes; its info file stays behind, which is not enough for the entry to be
    // found.
    fs::remove(trash / "files" / "no-date.txt");
    RecoveryState& st = GetRecoveryState();
    st.ResetRun();
    FsRecyclebin bin = Scanner();
    EXPECT_TRUE(RestoreTrashEntry(bin, out.string(), photo->index_, nullptr));
    // The search by fields puts a fresh handle into the record, while for the vanished entry the
    // stale handle is cleared.
    EXPECT_NE(photo->shell_item, nullptr);
    EXPECT_FALSE(RestoreTrashEntry(bin, out.string(), gone->index_, nullptr));
    EXPECT_EQ(gone->shell_item, nullptr);
    EXPECT_EQ(st.done_files.load(), 2u);
    EXPECT_EQ(st.failed_files.load(), 1u);
    EXPECT_EQ(ReadFile(out / "照片 2023.jpg"), std::string("\xFF\xD8\xFF\xE0 jpeg\0bytes", 16));
    EXPECT_FALSE(fs::exists(out / "no-date.txt"));
}

TEST_F(RecycleBin, ANameReusedInTheTrashIsNotMistakenForTheListedItem) {
    Scanner().ScanRecycleBin();
    CFileItemData* r = Named("no-path.txt");
    // Emptied and a different item trashed under the same stored name.
    WriteFile(trash / "files" / "no-path.txt", "another item altogether");
    // The info file was not touched, so the stored name, path and deletion date still agree with
    // the record. The content has grown from 7 to 23 bytes, and restoring it under the old record
    // would hand out the wrong file.
    RecoveryState& st = GetRecoveryState();
    st.ResetRun();
    EXPECT_FALSE(Restore(Scanner(), out.string(), r->index_));
    EXPECT_EQ(st.failed_files.load(), 1u);
    EXPECT_FALSE(fs::exists(out / "no-path.txt"));
}

TEST_F(RecycleBin, FolderCopyStopsAtItsDepthLimit) {
    fs::path deep = trash / "files" / "deep";
    fs::path p = deep;
    // Two levels more than the copy may descend, so bottom.txt is out of reach while top.txt sits
    // directly in the folder.
    for (int i = 0; i < kMaxCopyDepth + 2; ++i) p /= "d";
    fs::create_directories(p);
    WriteFile(p / "bottom.txt", "bottom");
    WriteFile(deep / "top.txt", "top");
    Scanner().ScanRecycleBin();
    RecoveryState& st = GetRecoveryState();
    st.ResetRun();
    EXPECT_FALSE(Restore(Scanner(), out.string(), Named("deep")->index_));
    // One failure for the whole entry, however much of the tree was left out. What lies above the
    // limit is still copied and kept.
    EXPECT_EQ(st.failed_files.load(), 1u);
    EXPECT_EQ(ReadFile(out / "deep" / "top.txt"), "top");
}

// The controller with the trash found the way the program finds it: through XDG_DATA_HOME.
TEST_F(RecycleBin, RecycleScanAndRecoveryThroughTheController) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied into a string at once, because setenv may invalidate the pointer getenv returned.
    // Afterwards old only tells whether the variable was set at all.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const auto before = Snapshot(trash);

    RecordingSink sink;
    CScanMan sm(&sink);
    sm.SetScanMode(SCAN_QUICK);
    sm.SetListElsewhereItems(false);  // a scan of the recycle bin itself lists it all the same
    sm.ScanPath("Recycle");
    // A scan of the bin works through the file system and leaves no device open.
    EXPECT_EQ(sm.IdentifyHandle(), nullptr);
    size_t ours = 0;
    for (const auto& [k, r] : sm.Store()) {
        // Other trash folders of this host may hold entries too; only the test trash's are checked.
        if (r->parent_index != RECYCLE_ROOT_INDEX || r->file_name != "照片 2023.jpg") continue;
        r->is_checked = 1;
        ++ours;
    }
    ASSERT_EQ(ours, 1u);
    ASSERT_NE(sm.Store().Find(RECYCLE_ROOT_INDEX), nullptr);
    // After the recycle bin alone, a run over the checked records restores each checked entry from
    // the bin (the folder makes itself once it knows it lies in no trash folder).
    RecoveryState& st = GetRecoveryState();
    st.ResetRun();
    RecoveryWriter(sm).RecoverCheckedItems(out.string(), &sink);
    EXPECT_EQ(sink.Count(WM_RECOVERY_DONE), 1u);
    EXPECT_EQ(st.done_files.load(), 1u);
    EXPECT_EQ(st.failed_files.load(), 0u);
    // Bytes are counted for restored bin entries too: the photo's 16.
    EXPECT_EQ(st.done_bytes.load(), 16);
    EXPECT_EQ(ReadFile(out / "照片 2023.jpg"), std::string("\xFF\xD8\xFF\xE0 jpeg\0bytes", 16));

    // One record at a time: the folder, whole.
    int64_t folder = 0;
    for (const auto& [k, r] : sm.Store())
        if (r->parent_index == RECYCLE_ROOT_INDEX && r->file_name == "项目") folder = r->index_;
    // The 0 set above stands for "not found", so it must not reach RecoverItem as an index.
    ASSERT_NE(folder, 0);
    // RecoverItem works on the given record whether or not it is ticked; this one was never ticked
    // here. The second done message shows that each run posts its own.
    RecoveryWriter(sm).RecoverItem(folder, out.string(), &sink);
    EXPECT_EQ(sink.Count(WM_RECOVERY_DONE), 2u);
    EXPECT_EQ(ReadFile(out / "项目" / "说明.txt"), "说明内容");
    EXPECT_EQ(Snapshot(trash), before);

    // The variable belongs to the whole process, so later tests must find it as it was, including
    // not set at all.
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kestrel
