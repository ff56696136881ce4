// Other applications' backup folders: filters, document names, the search, the copy back out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/message_sink.h"
#include "base/messages.h"
#include "records/scan_state.h"
#include "recovery/elsewhere_copy.h"
#include "recovery/recovery_state.h"
#include "recovery/recovery_writer.h"
#include "scan/backup/fs_third_recovery.h"
#include "scan/scan_man.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first, so a test can name a deep path in one call. The temporary
// stream closes at the end of its statement, so the bytes are written out before a scan looks at
// the file. An empty string still leaves a zero-length file.
void WriteFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BackupNames, Filters) {
    // The suffix must be the last part of the name, include its dot and match in case: "wps" and
    // "a.wps.bak" fail, while an earlier ".docx" in the name does no harm.
    const std::pair<const char*, bool> wps[] = {
        {"a.wps", true},      {"a.et", true},   {"a.ppt", true}, {"a.pptx", true},     {"report.docx_2023.wps", true},
        {"NOTES.WPS", false}, {"a.doc", false}, {"wps", false},  {"a.wps.bak", false}, {"a.", false},
    };
    for (const auto& [name, keep] : wps) EXPECT_EQ(IsWpsBackupName(name), keep) << name;
    EXPECT_TRUE(IsQmBackupPath("E:\\qqpcmgr_docpro\\budget.xlsx.qmqm"));
    // This plain .txt passes because of the folder "qmsub". The parent "qqpcmgr_docpro" has no
    // "qm" in it, which is why plain.doc directly below it is refused.
    EXPECT_TRUE(IsQmBackupPath("E:\\qqpcmgr_docpro\\qmsub\\plain.txt"));
    EXPECT_FALSE(IsQmBackupPath("E:\\qqpcmgr_docpro\\plain.doc"));
}

TEST(BackupNames, DocumentNames) {
    struct Case {
        const char* name;
        bool wps;
        const char* document;
    };
    // A wps name is cut right after the document extension, and the longer extension has to win:
    // "report.docx_2023..." gives "report.docx", not "report.doc". A qm name loses just its
    // trailing marker, so "a.qmqm.b.qmqm" keeps the first one. When there is nothing to cut, the
    // name comes back whole.
    const Case cases[] = {
        {"report.docx_20230517_101500.wps", true, "report.docx"},
        {"report.doc_20230517.wps", true, "report.doc"},
        {"sheet.xlsx_1.et", true, "sheet.xlsx"},
        {"sheet.xls_1.et", true, "sheet.xls"},
        {"deck.pptx_1.ppt", true, "deck.pptx"},
        {"deck.ppt_1.ppt", true, "deck.ppt"},
        {"plain.wps", true, "plain.wps"},                // no document extension in it
        {"report.docx_2.et", true, "report.docx_2.et"},  // the wanted text depends on the suffix
        {"budget.xlsx.qmqm", false, "budget.xlsx"},
        {"a.qmqm.b.qmqm", false, "a.qmqm.b"},
        {"letter.docqm", false, "letter.doc"},
        {".qmqm", false, ".qmqm"},  // the cut would leave nothing
        {"qm", false, "qm"},
    };
    for (const Case& c : cases) {
        CFileItemData r;
        r.file_name = c.name;
        r.is_backup_item = 1;
        r.is_wps_backup = c.wps;
        r.is_qm_backup = !c.wps;
        EXPECT_EQ(BackupDocumentName(r), c.document) << c.name;
    }
    // With no backup flag set, no naming rule applies and the output name is empty, even though
    // the suffix would fit.
    CFileItemData other;
    other.file_name = "x.wps";
    EXPECT_EQ(BackupOutputName("/out/", other), "");
}

class BackupFolders : public ::testing::Test {
protected:
    // Builds two volumes and a separate data folder. Real backups sit beside decoys: an upper-case
    // suffix, an empty file, a foreign suffix and a symbolic link. Changing a file here changes
    // the counts and sizes the tests expect.
    void SetUp() override {
        char tmpl[] = "/tmp/kestrel-backup-XXXXXX";
        // mkdtemp writes the final name into its argument, so the template must be a writable
        // array and root can be set only afterwards.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        vol = root / "vol";
        bare = root / "bare";
        data = root / "data";
        out = root / "out";
        // This volume exists but holds no backup folders. The out folder is deliberately absent,
        // so the first copy has to create it.
        fs::create_directories(bare);
        fs::path wps = vol / "kingsoft/office6/backup";
        WriteFile(wps / "report.docx_20230517_101500.wps", "report backup bytes");
        WriteFile(wps / "sub/deeper/deck.pptx_1.pptx", "deck bytes");
        WriteFile(wps / "NOTES.WPS", "case matters");
        WriteFile(wps / "empty.wps", "");
        WriteFile(wps / "other.txt", "not a backup");
        fs::create_symlink("/etc/hostname", wps / "link.wps");
        fs::path qm = vol / "qqpcmgr_docpro";
        WriteFile(qm / "budget.xlsx.qmqm", "budget bytes");
        WriteFile(qm / "qmsub/plain.txt", "below a qm folder");
        WriteFile(qm / "plain.doc", "no qm in its path");
        WriteFile(vol / "PSAutoRcover/x.psd", "not searched");
        WriteFile(data / "kingsoft/office6/backup/memo.doc_1.wps", "memo bytes");
        GetScanState().scan_mode = SCAN_QUICK;
    }
    // The error_code overload does not throw during cleanup, and remove_all deletes the symbolic
    // links themselves, not their targets.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    BackupLocations Where() const { return {{{vol.string(), "E"}, {bare.string(), "F"}}, data.string()}; }
    // Uses the same letters as Where(), so a recorded path such as "E:\\qqpcmgr_docpro\\" can be
    // turned back into a host path when copying.
    VolumePathMap Map() const {
        return VolumePathMap(std::vector<MountedLetter>{{vol.string(), "E"}, {bare.string(), "F"}});
    }
    // A linear search by file name, since the store is keyed by index. It returns null when no
    // record has the name.
    CFileItemData* Named(const std::string& name) {
        for (const auto& [k, r] : store)
            if (r->file_name == name) return r;
        return nullptr;
    }

    fs::path root, vol, bare, data, out;
    FileItemMap store;
};

TEST_F(BackupFolders, FindsTheBackupsOfEveryVolumeAndTheDataFolder) {
    FsThirdRecovery scanner(&store, nullptr, Where(), Map());
    scanner.ScanBackupFolders();

    // One folder comes from volume E and one from the data folder, in that order; F has none. The
    // data folder lies under no drive letter, so it is known by its host path.
    ASSERT_EQ(scanner.WpsFolders().size(), 2u);
    EXPECT_EQ(scanner.WpsFolders()[0].volume_path, "E:\\kingsoft\\office6\\backup");
    EXPECT_EQ(scanner.WpsFolders()[1].host_path, (data / "kingsoft/office6/backup").string());
    ASSERT_EQ(scanner.QmFolders().size(), 1u);
    EXPECT_EQ(scanner.QmFolders()[0].volume_path, "E:\\qqpcmgr_docpro");
    // One entry per volume is listed, including F, where the folder does not exist on disk.
    ASSERT_EQ(scanner.AutoRecoverFolders().size(), 2u);
    EXPECT_EQ(scanner.AutoRecoverFolders()[1].volume_path, "F:\\PSAutoRcover");

    struct Expect {
        const char* name;
        std::string folder;
        int64_t size;
        bool wps;
    };
    // Sizes are the lengths of the texts written in SetUp, for example 19 for "report backup
    // bytes". The memo folder stays in host form with a trailing slash, while the others use the
    // drive form.
    const Expect expected[] = {
        {"report.docx_20230517_101500.wps", "E:\\kingsoft\\office6\\backup\\", 19, true},
        {"deck.pptx_1.pptx", "E:\\kingsoft\\office6\\backup\\sub\\deeper\\", 10, true},
        {"memo.doc_1.wps", (data / "kingsoft/office6/backup").string() + "/", 10, true},
        {"budget.xlsx.qmqm", "E:\\qqpcmgr_docpro\\", 12, false},
        {"plain.txt", "E:\\qqpcmgr_docpro\\qmsub\\", 17, false},
    };
    size_t files = 0;
    // The store holds folder records too, so they are left out: three wps files and two qm files
    // make five.
    for (const auto& [k, r] : store) files += !r->is_dir;
    EXPECT_EQ(files, 5u);
    for (const Expect& e : expected) {
        const CFileItemData* r = Named(e.name);
        ASSERT_NE(r, nullptr) << e.name;
        EXPECT_EQ(r->file_path.str(), e.folder) << e.name;
        EXPECT_EQ(r->file_size, e.size) << e.name;
        // The allocated size equals the exact file size, with no rounding up to clusters.
        EXPECT_EQ(r->file_alloc_ize, e.size) << e.name;
        EXPECT_EQ(r->file_pos, 0);
        EXPECT_EQ(r->parent_index, ROOT_INDEX);
        EXPECT_EQ(r->is_delete, 1);
        EXPECT_EQ(r->is_dir, 0);
        EXPECT_EQ(r->is_backup_item, 1);
        EXPECT_EQ(r->is_wps_backup, e.wps ? 1 : 0) << e.name;
        EXPECT_EQ(r->is_qm_backup, e.wps ? 0 : 1) << e.name;
    }
    // The empty backup was found but refused on filing.
    ASSERT_EQ(scanner.WpsFiles().size(), 4u);
    // The four files found are report, deck, memo and this empty one; three of them reached the
    // store.
    EXPECT_EQ(Named("empty.wps"), nullptr);
}

TEST_F(BackupFolders, AVolumeWithoutTheFoldersAddsNothing) {
    FsThirdRecovery scanner(&store, nullptr, {{{bare.string(), "F"}}, ""}, Map());
    scanner.ScanBackupFolders();
    EXPECT_TRUE(scanner.WpsFolders().empty());
    EXPECT_TRUE(scanner.QmFolders().empty());
    // Folder records may still be present, so the check is that no file was filed, not that the
    // store is empty.
    for (const auto& [k, r] : store) EXPECT_TRUE(r->is_dir) << r->file_name;
}

TEST_F(BackupFolders, CopiesUnderTheDocumentNameAndNeverReplaces) {
    FsThirdRecovery scanner(&store, nullptr, Where(), Map());
    scanner.ScanBackupFolders();
    RecordingSink sink;
    // This object has not scanned anything. It shares just the store with the scanner, so copying
    // must work from the records and the path map alone.
    FsThirdRecovery copier(&store, &sink, Where(), Map());
    RecoveryState& st = GetRecoveryState();
    // The counters outlive a single test, so they must be zeroed before exact totals are checked.
    st.ResetRun();
    const int32_t report = Named("report.docx_20230517_101500.wps")->index_;
    EXPECT_EQ(BackupOutputName(out.string(), *Named("budget.xlsx.qmqm")), (out / "budget.xlsx").string());
    EXPECT_TRUE(CopyBackupItem(copier, out.string(), report, &sink));
    // The first copy has taken "report.docx", so the same record now gets a number before its
    // extension.
    EXPECT_EQ(BackupOutputName(out.string(), *store.Find(report)), (out / "report(1).docx").string());
    EXPECT_TRUE(CopyBackupItem(copier, out.string(), report, &sink));
    EXPECT_TRUE(CopyBackupItem(copier, out.string(), Named("budget.xlsx.qmqm")->index_, &sink));
    EXPECT_TRUE(CopyBackupItem(copier, out.string(), Named("memo.doc_1.wps")->index_, &sink));
    EXPECT_EQ(ReadFile(out / "report.docx"), "report backup bytes");
    EXPECT_EQ(ReadFile(out / "report(1).docx"), "report backup bytes");
    EXPECT_EQ(ReadFile(out / "budget.xlsx"), "budget bytes");
    EXPECT_EQ(ReadFile(out / "memo.doc"), "memo bytes");
    // Copies are counted, not records: the report counts twice, plus budget and memo.
    EXPECT_EQ(st.done_files.load(), 4u);
    EXPECT_EQ(st.failed_files.load(), 0u);
    EXPECT_EQ(sink.Count(WM_RECOVERY_PROGRESS), 4u);
    // The backups themselves are untouched.
    EXPECT_EQ(ReadFile(vol / "kingsoft/office6/backup/report.docx_20230517_101500.wps"), "report backup bytes");

    // A backup gone since the scan, or replaced by a link, fails visibly and the run goes on.
    fs::remove(vol / "qqpcmgr_docpro/budget.xlsx.qmqm");
    fs::path deck = vol / "kingsoft/office6/backup/sub/deeper/deck.pptx_1.pptx";
    fs::remove(deck);
    fs::create_symlink("/etc/hostname", deck);
    EXPECT_FALSE(CopyBackupItem(copier, out.string(), Named("budget.xlsx.qmqm")->index_, &sink));
    EXPECT_FALSE(CopyBackupItem(copier, out.string(), Named("deck.pptx_1.pptx")->index_, &sink));
    // Failed attempts count as done too: four copies and two failures give six, of which two are
    // failed.
    EXPECT_EQ(st.done_files.load(), 6u);
    EXPECT_EQ(st.failed_files.load(), 2u);
    EXPECT_FALSE(fs::exists(out / "deck.pptx"));
}

TEST_F(BackupFolders, UntrustedRecordsCannotReachOutsideTheirFolderOrTheOutput) {
    RecoveryState& st = GetRecoveryState();
    st.ResetRun();
    FsThirdRecovery copier(&store, nullptr, Where(), Map());
    // The first entry resolves to a backup that really exists, so its refusal cannot be put down
    // to a missing file.
    const std::pair<std::string, std::string> bad[] = {
        {"E:\\..\\", "vol/kingsoft/office6/backup/report.docx_20230517_101500.wps"},  // ".." in the folder
        {"E:\\kingsoft\\office6\\backup\\", "../../../data/x.wps"},                   // a path as the name
        {"Z:\\", "a.wps"},                                                            // unknown letter
    };
    int32_t index = 100;
    for (const auto& [folder, name] : bad) {
        auto r = std::make_unique<CFileItemData>();
        r->file_name = name;
        r->file_path = folder;
        r->file_size = 1;
        r->is_backup_item = r->is_wps_backup = 1;
        r->index_ = index++;
        // The key is read before the call because argument order is unspecified: release() could
        // run first and leave r null.
        const int32_t key = r->index_;
        store.Put(key, r.release());
    }
    for (int32_t i = 100; i < index; ++i) EXPECT_FALSE(CopyBackupItem(copier, out.string(), i, nullptr));
    EXPECT_EQ(st.failed_files.load(), 3u);
    // is_empty throws on a missing path, so this also needs the refused copies to have created the
    // output folder.
    EXPECT_TRUE(fs::is_empty(out));
}

// Through the controller, as a file-system scan leaves them: beside device records, with a device open.
TEST_F(BackupFolders, RecoveredThroughTheController) {
    RecordingSink sink;
    CScanMan sm(&sink);
    fs::path image = root / "image.bin";
    WriteFile(image, std::string(4096, '\0'));
    ASSERT_TRUE(sm.OpenScanDevice(image.string()));
    // Only the data folder: its records keep the host form, which any drive table maps back.
    FsThirdRecovery scanner(&sm.Store(), nullptr, {{}, data.string()}, VolumePathMap(std::vector<MountedLetter>()));
    scanner.ScanBackupFolders();
    CFileItemData* memo = nullptr;
    // The records are in the controller's store here, so Named(), which searches the fixture's
    // store, cannot find them.
    for (const auto& [k, r] : sm.Store())
        if (r->file_name == "memo.doc_1.wps") memo = r;
    ASSERT_NE(memo, nullptr);
    memo->is_checked = 1;
    RecoveryWriter writer(sm, {.keep_dir = false});
    // Checked before the run, while "memo.doc" is still free; afterwards the name would get a
    // number.
    EXPECT_EQ(writer.BuildItemOutputPath(out.string(), memo), (out / "memo.doc").string());
    writer.RecoverCheckedItems(out.string(), &sink);
    RecoveryState& st = GetRecoveryState();
    EXPECT_EQ(sink.Count(WM_RECOVERY_DONE), 1u);
    // Nothing here resets the counters, so these exact totals rely on the run starting from zero
    // itself.
    EXPECT_EQ(st.done_files.load(), 1u);
    EXPECT_EQ(st.failed_files.load(), 0u);
    EXPECT_EQ(st.done_bytes.load(), 10);
    EXPECT_EQ(ReadFile(out / "memo.doc"), "memo bytes");
    // The head is a full 512 bytes although the backup has ten, and the rest is zero-filled. The
    // open device image is all zeros, so finding the text shows that the bytes came from the
    // backup file.
    std::vector<uint8_t> head = writer.ReadItemHead(memo->index_);
    ASSERT_EQ(head.size(), 512u);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 10), "memo bytes");
    EXPECT_EQ(head[10], 0);
    sm.CloseScanDevice();
}

}  // namespace
}  // namespace kestrel
