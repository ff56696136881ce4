// The recovery dialog driven through the main window: files ticked in each view come out byte for
// byte, one record from the context menu, the refusals, stop in the middle of a large file, and one
// worker at a time when a scan is left and another started.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "app/data_man.h"
#include "app/ui/message_wnd.h"
#include "app/ui/result_grid.h"
#include "gui_helpers.h"
#include "ntfs_image.h"
#include "records/scan_state.h"
#include "recovery/recovery_state.h"
#include "recovery/result_file.h"
#include "recovery/ui/recovery_wnd.h"
#include "scan/scan_man.h"

namespace kestrel::ui {
namespace {

using test::ChildNamed;
using test::ClickInModal;
using test::LoadTypes;
using test::Row;
using test::RunTool;
using test::ScanWindow;
using test::Shot;
using test::WaitUntil;

namespace fs = std::filesystem;

// Every file has a size of its own, so no two share their bytes and a swap of two records shows up
// as a wrong hash. The entries flagged true are the deleted ones. No test selects other.bin; it is
// there to show that an unselected file stays out of the output.
kestrel_fixture::NtfsImage RecoveryFixture() {
    kestrel_fixture::NtfsImageRecipe recipe;
    recipe.name = "gui-recover";
    recipe.size_mb = 32;
    recipe.files = {{"docs/2024/kept.txt", kestrel_fixture::TestBytes(5000, 11)},
                    {"docs/2024/lost.txt", kestrel_fixture::TestBytes(12345, 12), true},
                    {"pics/a.jpg", kestrel_fixture::TestBytes(9000, 13)},
                    {"pics/old/b.jpg", kestrel_fixture::TestBytes(70000, 14), true},
                    {"notes.bin", kestrel_fixture::TestBytes(3000, 15)},
                    {"other.bin", kestrel_fixture::TestBytes(4000, 16)}};
    return kestrel_fixture::BuildNtfsImage(recipe);
}

// Reads the whole file into memory before hashing. A file that cannot be opened gives the hash of
// zero bytes, which equals none of the fixture's hashes because no fixture file is empty, so the
// comparison fails instead of the helper.
std::string FileSha(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    return kestrel_fixture::Sha256Hex(bytes.data(), bytes.size());
}

// What the dialog showed and where it wrote.
struct RunResult {
    // Set only when the run reached the export page and stopped running; a refused run leaves it
    // false.
    bool finished = false;
    std::string folder;
    // The text of the message window that was met, or the marker "invalidrecoverypathwnd" for the
    // window that has a type of its own. Empty means no refusal was seen.
    QString file_path, file_num, refusal;
    // Stays -1 until DriveRecovery has seen an end, so a caller can wait for page >= 0 where
    // finished will not be set.
    int page = -1;
};

// Clicks outside the polling timer's slot: a click that opens a modal window would otherwise keep the
// timer from firing again inside that window's loop.
void Press(QAbstractButton* b) { QTimer::singleShot(0, b, &QAbstractButton::click); }

// Drives the recovery dialog once it is up: the path, the keep-folders box, start, wait for the end,
// close. A message window met on the way (a refusal) is read and confirmed, and the dialog closed.
void DriveRecovery(RunResult* out, const QString& path, bool keep_dir) {
    // The timer lives on the heap because this function returns before the dialog exists. It stops
    // and deletes itself in each of the three branches that end a run, and until then it writes
    // through out, so the RunResult must outlive the run.
    auto* poll = new QTimer;
    // Shared because the lambda captures by value: a plain bool would be a constant copy that the
    // lambda could not change from one tick to the next.
    auto started = std::make_shared<bool>(false);
    QObject::connect(poll, &QTimer::timeout, poll, [=] {
        // With windows stacked, this is the topmost modal one, so a message over the recovery
        // dialog is answered before the dialog itself is touched.
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* msg = qobject_cast<CMessageWnd*>(modal)) {
            out->refusal = DuiText(msg->FindControl<QLabel>("RichEdit"));
            Press(msg->FindControl<QAbstractButton>("BtnConfirm"));
            return;
        }
        if (auto* bad = qobject_cast<CInvalidRecoveryPathWnd*>(modal)) {
            out->refusal = "invalidrecoverypathwnd";
            Press(bad->FindControl<QAbstractButton>("BtnOk"));
            return;
        }
        auto* w = qobject_cast<CRecoveryWnd*>(modal);
        if (!w) return;
        if (!*started) {
            // A message met before the export button was pressed ends the run here, without
            // entering the path.
            if (!out->refusal.isEmpty()) {
                out->page = w->Page();
                // The timer stops before the press is queued, so no later tick acts on a dialog
                // that is closing.
                poll->stop();
                poll->deleteLater();
                Press(w->FindControl<QAbstractButton>("CancelBtn"));
                return;
            }
            w->FindControl<QLineEdit>("PathEdit")->setText(path);
            auto* keep = w->FindControl<QCheckBox>("KeepDirCheckBox");
            // click() toggles, so it is used only when the box differs from the wanted state.
            // Unlike setChecked() it also emits clicked, as a user's press does.
            if (keep->isChecked() != keep_dir) keep->click();
            *started = true;
            // The flag is already set at this point: the press can open a message window with its
            // own event loop, in which this timer goes on firing, and a second tick must not start
            // the run again.
            Press(w->FindControl<QAbstractButton>("ExportBtn"));
            return;
        }
        // After the press, a recorded refusal together with an idle dialog on the select page
        // means the start was turned down. The page test keeps a message shown during a real
        // export from ending the run here.
        if (!out->refusal.isEmpty() && !w->Running() && w->Page() == CRecoveryWnd::kPageSelect) {
            out->page = w->Page();
            poll->stop();
            poll->deleteLater();
            Press(w->FindControl<QAbstractButton>("CancelBtn"));
            return;
        }
        // Just after the press the page can still be the select page with nothing running, so
        // being idle alone does not count as the end; the export page is needed too.
        if (w->Running() || w->Page() != CRecoveryWnd::kPageExport) return;
        poll->stop();
        poll->deleteLater();
        out->finished = true;
        out->page = w->Page();
        // Folder and captions are copied out before the close button is pressed, while the dialog
        // surely still exists.
        out->folder = w->RunFolder();
        out->file_path = DuiText(w->FindControl<QLabel>("FilePath"));
        out->file_num = DuiText(w->FindControl<QLabel>("RecFileNum"));
        Shot(w, keep_dir ? "gui-recovery-done.png" : "gui-recovery-done-flat.png");
        Press(w->FindControl<QAbstractButton>("closebtn"));
    });
    poll->start(10);
}

// A quick scan of the fixture, on its results page.
struct ResultsWindow : ScanWindow {
    // Kept for the window's whole life: its image is what gets scanned and its manifest supplies
    // the expected hashes.
    kestrel_fixture::NtfsImage fixture;
    bool Open() {
        fixture = RecoveryFixture();
        if (!fixture.error.empty()) {
            // ADD_FAILURE with a return value, because the ASSERT macros work only in functions
            // that return void.
            ADD_FAILURE() << fixture.error;
            return false;
        }
        LoadTypes();
        // The configuration is shared by the whole process and keeps the folder of the last run,
        // so without clearing it an earlier test's output path would still stand here.
        CDataMan::Instance().Config().m_outPut.clear();
        // The steps are chained so that a failed opening skips the scan. Page 3 is the results
        // page, which the list and tree helpers below rely on.
        return ScanWindow::Open({QString::fromStdString(fixture.image)}, "DelSceneModeBtn", {1100, 720}) &&
               ScanToTheEnd() && w->CurrentPage() == 3;
    }
    // A path missing from the manifest gives an empty string, which no file's hash equals, so a
    // mistyped path fails the comparison.
    std::string Sha(const std::string& path) const {
        for (const auto& m : fixture.manifest)
            if (m.path == path) return m.sha256;
        return "";
    }
    QTreeWidget* List() const { return w->FindControl<QTreeWidget>("FileList"); }
    // Shows a folder of the path or deleted tree ("docs/2024") in the list.
    void ShowFolder(const char* view_button, const char* tree_name, const QStringList& chain) {
        // The view is switched first, so the tree that is clicked belongs to the view on screen.
        // An empty chain clicks the top node, which lists the files of the root folder.
        w->FindControl<QAbstractButton>(view_button)->click();
        auto* tree = w->FindControl<QTreeWidget>(tree_name);
        QTreeWidgetItem* node = tree->topLevelItem(0);
        for (const QString& name : chain) {
            // Each level is opened before its child is looked up, so the search also works where a
            // tree adds children only on expansion.
            node->setExpanded(true);
            node = ChildNamed(node, name);
            // A failure here leaves only ShowFolder; the calling test goes on with the list as it
            // was.
            ASSERT_NE(node, nullptr) << name.toStdString();
        }
        // Qt emits itemClicked only for mouse input, so the signal is sent by hand.
        emit tree->itemClicked(node, 0);
    }
};

bool RunningAsRoot() { return geteuid() == 0; }

// A key pressed and released on a control, as the keyboard delivers it.
void KeyClick(QWidget* w, Qt::Key key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? " " : "");
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, key == Qt::Key_Space ? " " : "");
    // sendEvent returns after the control has handled the event, so callers can check the result
    // at once. Both halves are needed: a line edit reacts to Return on the press, a check box
    // toggles on the release of Space.
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
}

// Ticks in the type view (every jpg), the path view (kept.txt), the deleted view (lost.txt) and the
// grid (notes.bin); the run writes exactly those files, byte for byte, with and without the folders.
TEST(RecoveryWndTest, FilesTickedInEveryViewComeOutByteForByte) {
    if (std::string why = kestrel_fixture::NtfsToolsMissing(); !why.empty()) GTEST_SKIP() << why;
    for (const bool keep_dir : {true, false}) {
        SCOPED_TRACE(keep_dir ? "keeping folders" : "flat");
        // A new window and scan for each mode, so the ticks of the first round cannot reach the
        // second.
        ResultsWindow rw;
        ASSERT_TRUE(rw.Open());
        CMainWnd& w = *rw.w;
        QTemporaryDir out;

        auto* types = w.FindControl<QTreeWidget>("TypeTreeView");
        QTreeWidgetItem* pictures = ChildNamed(types->topLevelItem(0), "图片");
        ASSERT_NE(pictures, nullptr);
        pictures->setExpanded(true);
        QTreeWidgetItem* jpg = ChildNamed(pictures, "jpg");
        ASSERT_NE(jpg, nullptr);
        // One tick on the type node selects two files, pics/a.jpg and the deleted pics/old/b.jpg,
        // though neither is shown in a list here.
        jpg->setCheckState(0, Qt::Checked);

        rw.ShowFolder("TreeViewBtn", "PathTreeView", {"docs", "2024"});
        ASSERT_NE(Row(rw.List(), "kept.txt"), nullptr);
        Row(rw.List(), "kept.txt")->setCheckState(0, Qt::Checked);

        rw.ShowFolder("DeletedViewBtn", "DeletedTreeView", {"docs", "2024"});
        ASSERT_NE(Row(rw.List(), "lost.txt"), nullptr);
        Row(rw.List(), "lost.txt")->setCheckState(0, Qt::Checked);

        // The empty chain goes back to the root folder, where notes.bin lies, before the grid view
        // is switched on.
        rw.ShowFolder("TreeViewBtn", "PathTreeView", {});
        w.FindControl<QAbstractButton>("PreViewModeBtn")->click();
        CGridCell* notes = nullptr;
        CResultPage* page = w.ResultPage();
        // Cells are matched by tooltip. Hidden ones are passed over, since a user could not tick
        // them.
        for (int r = 0; r < page->GridRowCount(); ++r)
            for (int c = 0; c < page->GridColumnCount(); ++c)
                if (!page->Cell(r, c)->isHidden() && page->Cell(r, c)->Name()->toolTip() == "notes.bin")
                    notes = page->Cell(r, c);
        ASSERT_NE(notes, nullptr);
        notes->Check()->click();

        RunResult run;
        // Set up before the click, because the click can stay inside the dialog's own event loop
        // until the dialog is closed, and only the polling timer can work it from there.
        DriveRecovery(&run, out.path(), keep_dir);
        w.FindControl<QAbstractButton>("MainBtn")->click();
        // finished is set before the close button's press has run, so the wait also asks for the
        // last modal window to be gone.
        ASSERT_TRUE(WaitUntil([&] { return run.finished && !QApplication::activeModalWidget(); }, 30000));
        EXPECT_EQ(run.file_path, "导出完成 !");
        // Two jpg files, kept.txt, lost.txt and notes.bin make five.
        EXPECT_EQ(run.file_num, "已恢复文件数量：5个文件");
        // rfind with position 0 is a prefix test: the run folder must lie below KestrelRecovery in
        // the chosen path. The configuration keeps only the chosen path, with a slash added.
        ASSERT_TRUE(run.folder.rfind(out.path().toStdString() + "/KestrelRecovery/", 0) == 0) << run.folder;
        EXPECT_EQ(CDataMan::Instance().Config().m_outPut, out.path().toStdString() + "/");
        EXPECT_EQ(CDataMan::Instance().Config().m_keepDir, keep_dir);

        std::map<std::string, std::string> written;
        for (const auto& e : fs::recursive_directory_iterator(run.folder))
            if (e.is_regular_file()) written[fs::relative(e.path(), run.folder).string()] = FileSha(e.path());
        // The maps are compared whole, so a missing, extra, misplaced or damaged file fails alike.
        // In flat mode the keys are bare names, which do not collide because the five names
        // differ.
        const std::map<std::string, std::string> want =
            keep_dir ? std::map<std::string, std::string>{{"docs/2024/kept.txt", rw.Sha("docs/2024/kept.txt")},
                                                          {"docs/2024/lost.txt", rw.Sha("docs/2024/lost.txt")},
                                                          {"pics/a.jpg", rw.Sha("pics/a.jpg")},
                                                          {"pics/old/b.jpg", rw.Sha("pics/old/b.jpg")},
                                                          {"notes.bin", rw.Sha("notes.bin")}}
                     : std::map<std::string, std::string>{{"kept.txt", rw.Sha("docs/2024/kept.txt")},
                                                          {"lost.txt", rw.Sha("docs/2024/lost.txt")},
                                                          {"a.jpg", rw.Sha("pics/a.jpg")},
                                                          {"b.jpg", rw.Sha("pics/old/b.jpg")},
                                                          {"notes.bin", rw.Sha("notes.bin")}};
        EXPECT_EQ(written, want);
    }
}

// The context menu's 恢复 recovers the one record it was opened on, ticked or not; 恢复 with nothing
// ticked says how to choose.
TEST(RecoveryWndTest, OneRecordFromTheContextMenuAndNothingTicked) {
    if (std::string why = kestrel_fixture::NtfsToolsMissing(); !why.empty()) GTEST_SKIP() << why;
    ResultsWindow rw;
    ASSERT_TRUE(rw.Open());
    CMainWnd& w = *rw.w;

    QString said;
    // The answer is arranged before the click for the same reason as with DriveRecovery: the
    // message window can hold the click until it is confirmed.
    ClickInModal("BtnConfirm", [&](QWidget* m) { said = DuiText(m->findChild<QLabel*>("RichEdit")); });
    w.FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return !said.isEmpty() && !QApplication::activeModalWidget(); }));
    EXPECT_EQ(said, "请勾选您想要恢复的文件，或者右键菜单选择恢复指定文件！");

    rw.ShowFolder("TreeViewBtn", "PathTreeView", {"docs", "2024"});
    QTreeWidget* list = rw.List();
    QTreeWidgetItem* kept = Row(list, "kept.txt");
    ASSERT_NE(kept, nullptr);
    // visualItemRect gives viewport coordinates, which this signal carries for a scroll area.
    // Nothing is ticked, so the record can come only from the position.
    emit list->customContextMenuRequested(list->visualItemRect(kept).center());
    QMenu* menu = w.ResultPage()->ContextMenu();
    ASSERT_NE(menu, nullptr);
    QAction* recover = menu->findChild<QAction*>("MenuRecovery");
    ASSERT_NE(recover, nullptr);
    EXPECT_TRUE(recover->isEnabled());
    QTemporaryDir out;
    RunResult run;
    DriveRecovery(&run, out.path(), true);
    recover->trigger();
    menu->close();
    ASSERT_TRUE(WaitUntil([&] { return run.finished && !QApplication::activeModalWidget(); }, 30000));
    EXPECT_EQ(run.file_num, "已恢复文件数量：1个文件");
    EXPECT_EQ(FileSha(fs::path(run.folder) / "docs/2024/kept.txt"), rw.Sha("docs/2024/kept.txt"));
    size_t files = 0;
    // Each regular file adds 1 and each folder 0. With the hash matched above, a total of 1 shows
    // that nothing else was written.
    for (const auto& e : fs::recursive_directory_iterator(run.folder)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// Mounts a small tmpfs (as root) and undoes it at the end.
struct SmallMount {
    QTemporaryDir dir;
    bool mounted = false;
    bool Mount(const char* options) {
        mounted = ::mount("tmpfs", dir.path().toUtf8().constData(), "tmpfs", 0, options) == 0;
        return mounted;
    }
    // Mounted read-only, so trying to recover onto the image's own volume cannot change the
    // scanned image.
    bool MountNtfs(const std::string& image) {
        mounted = RunTool("ntfs-3g", {"-o", "ro", QString::fromStdString(image), dir.path()});
        return mounted;
    }
    ~SmallMount() {
        // The destructor body runs before the members are destroyed, so the mount is detached
        // before QTemporaryDir deletes its folder; otherwise the deletion would go into the
        // mounted file system. MNT_DETACH works even while something still has a file open there.
        if (mounted) ::umount2(dir.path().toUtf8().constData(), MNT_DETACH);
    }
};

// Each refusal leaves the dialog on its first page and writes nothing: no path, a folder on the
// scanned image's own volume, a full file system, a read-only one.
TEST(RecoveryWndTest, RefusalsKeepTheDialogOnItsFirstPage) {
    if (std::string why = kestrel_fixture::NtfsToolsMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!RunningAsRoot()) GTEST_SKIP() << "mounting the test file systems needs root";
    ResultsWindow rw;
    ASSERT_TRUE(rw.Open());
    CMainWnd& w = *rw.w;
    // Declared after rw and therefore destroyed first: the image is unmounted before the window
    // and its fixture go.
    SmallMount image_mount, full, read_only;
    ASSERT_TRUE(image_mount.MountNtfs(rw.fixture.image));
    ASSERT_TRUE(full.Mount("size=1m"));
    {
        // Filled to the last byte.
        std::ofstream fill(full.dir.filePath("fill").toStdString(), std::ios::binary);
        const std::string block(4096, 'x');
        // 1024 blocks of 4096 bytes ask for 4 MiB where the mount holds 1 MiB, so the loop ends on
        // a failed write and not on its count.
        for (int i = 0; i < 1024 && fill.write(block.data(), block.size()); ++i) {
        }
    }
    ASSERT_TRUE(read_only.Mount("size=1m"));
    // Root passes over permission bits, so a folder without write permission would not refuse it;
    // a read-only mount does. The remount changes the flag of the mount made just above.
    ASSERT_EQ(::mount("none", read_only.dir.path().toUtf8().constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    struct Case {
        QString path, refusal;
    };
    const Case cases[] = {
        {"", "请选择导出目录！"},
        {image_mount.dir.filePath("docs/out"), "invalidrecoverypathwnd"},
        {full.dir.filePath("out"), "导出的分区空间不足，请重新选择！"},
        {read_only.dir.path(), "目录无效请重新选择！"},
    };
    rw.ShowFolder("TreeViewBtn", "PathTreeView", {"docs", "2024"});
    // One tick serves all four cases, as a refused run leaves it in place. Without it the button
    // would answer with the request to tick files and no dialog would open.
    Row(rw.List(), "kept.txt")->setCheckState(0, Qt::Checked);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        RunResult run;
        DriveRecovery(&run, c.path, true);
        w.FindControl<QAbstractButton>("MainBtn")->click();
        // Waits on page and not on finished, which a refused run does not set.
        ASSERT_TRUE(WaitUntil([&] { return run.page >= 0 && !QApplication::activeModalWidget(); }, 20000));
        EXPECT_TRUE(run.refusal.startsWith(c.refusal)) << run.refusal.toStdString();
        EXPECT_EQ(run.page, CRecoveryWnd::kPageSelect);
        EXPECT_FALSE(run.finished);
    }
    // The refusal for lack of space has to come before the output folder is created.
    EXPECT_FALSE(fs::exists(full.dir.filePath("out/KestrelRecovery").toStdString()));
}

// Stop in the middle of a 1 GiB file: the question, then the dialog waits for the worker, which
// removes the unfinished file; the dialog closes only when no worker is left.
TEST(RecoveryWndTest, StopDuringALargeFileRemovesItAndWaitsForTheWorker) {
    QTemporaryDir dir, out;
    const std::string image = dir.filePath("big.img").toStdString();
    { std::ofstream(image) << "x"; }
    // Growing the file this way writes no data, so it takes hardly any disk space. The size is 1
    // GiB plus 1 MiB: the record below starts at 1 MiB and is 1 GiB long, so it ends exactly at
    // the end of the image.
    fs::resize_file(image, (1ull << 30) + (1 << 20));
    CScanMan& sm = CDataMan::Instance().ScanMan();
    // The store belongs to the process-wide CDataMan, so records of earlier tests are dropped
    // first.
    sm.Store().Clear();
    ASSERT_TRUE(sm.OpenScanDevice(image));
    ScanTarget target;
    target.device = image;
    sm.SetTarget(target);
    auto r = std::make_unique<CFileItemData>();
    r->index_ = 4242;
    r->file_name = "big.bin";
    r->file_pos = 1 << 20;
    r->file_size = int64_t(1) << 30;
    r->file_alloc_ize = int64_t(1) << 30;
    // Copied before the call below, because the order in which arguments are evaluated is not
    // fixed: after r.release() the pointer is null and r->index_ could not be read.
    const int64_t index = r->index_;
    sm.Store().Put(index, r.release());

    QWidget owner;
    CRecoveryWnd dlg(&owner);
    // Names the one record to recover, so nothing has to be ticked.
    dlg.SetRecordIndex(4242);
    dlg.show();
    dlg.FindControl<QLineEdit>("PathEdit")->setText(out.path());
    // The worker waits at its first read until the stop has been asked for and confirmed.
    std::unique_lock<std::mutex> hold(ItemReadLock());
    dlg.FindControl<QAbstractButton>("ExportBtn")->click();
    ASSERT_TRUE(dlg.Running());
    // The stop must meet a live worker. The lock held here keeps the worker from finishing the
    // file first, however fast the disk is.
    ASSERT_TRUE(WaitUntil([&] { return CDataMan::Instance().RecoveryBusy(); }));
    QString question;
    ClickInModal("BtnConfirm", [&](QWidget* m) { question = DuiText(m->findChild<QLabel*>("RichEdit")); });
    bool closed = false;
    QObject::connect(&dlg, &QDialog::finished, [&] { closed = true; });
    // The click returns only after the question has been confirmed, so its text and the stop flag
    // can be checked directly below.
    dlg.FindControl<QAbstractButton>("StopBtn")->click();
    EXPECT_EQ(question, "正在数据恢复过程中，您确定要关闭吗？");
    EXPECT_TRUE(GetRecoveryState().stop_requested.load());
    // The condition is never true: this only runs the event loop for 200 ms, time enough for a
    // dialog that does not wait for its worker to close by mistake.
    WaitUntil([] { return false; }, 200);
    EXPECT_FALSE(closed) << "closed while the worker still runs";
    // Only now can the worker get past its first read and notice the stop.
    hold.unlock();
    ASSERT_TRUE(WaitUntil([&] { return closed; }, 30000));
    EXPECT_FALSE(dlg.Running());
    EXPECT_TRUE(WaitUntil([] { return !CDataMan::Instance().RecoveryBusy(); }));
    size_t files = 0;
    // Only regular files are counted, so folders already made for the run may remain.
    for (const auto& e : fs::recursive_directory_iterator(dlg.RunFolder())) files += e.is_regular_file();
    EXPECT_EQ(files, 0u) << "the file cut short by the stop is left looking whole";
    sm.Store().Clear();
}

// The names a screen reader reads and the Tab order a keyboard walks: every control of both pages is
// reachable and named; Space ticks the box, Enter in the path field starts (and is refused when empty).
TEST(RecoveryWndTest, EveryControlIsNamedAndReachableByKeyboard) {
    CDataMan::Instance().ScanMan().Store().Clear();
    QWidget owner;
    CRecoveryWnd dlg(&owner);
    dlg.show();
    // Follows the focus chain, a ring, from the dialog until it comes round to the dialog again.
    // Controls on the page not shown are invisible and drop out, so the list has to be taken anew
    // after each page switch.
    auto reachable = [&] {
        QStringList names;
        QWidget* w = &dlg;
        do {
            w = w->nextInFocusChain();
            if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && !w->objectName().isEmpty())
                names << w->objectName();
        } while (w != &dlg);
        return names;
    };
    auto named = [&](const QString& control) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(dlg.FindControl(control));
        // A control without an accessibility interface gives an empty name, which fails the checks
        // below like a missing name.
        return a ? a->text(QAccessible::Name) : QString();
    };
    const QStringList page0 = reachable();
    for (const char* c : {"closebtn", "PathEdit", "SelectFolderBtn", "KeepDirCheckBox", "CancelBtn", "ExportBtn"}) {
        EXPECT_TRUE(page0.contains(c)) << c << " not reachable: " << page0.join(",").toStdString();
        EXPECT_FALSE(named(c).isEmpty()) << c;
    }
    // The page is switched directly, without a run, since only the controls on it matter here.
    dlg.FindControl<QStackedWidget>("tab_switch")->setCurrentIndex(CRecoveryWnd::kPageExport);
    const QStringList page1 = reachable();
    for (const char* c : {"closebtn", "StopBtn", "OpenBtn"}) {
        EXPECT_TRUE(page1.contains(c)) << c << " not reachable: " << page1.join(",").toStdString();
        EXPECT_FALSE(named(c).isEmpty()) << c;
    }
    // The progress display is checked for its name alone; it need not be a Tab stop.
    EXPECT_FALSE(named("RecoryProgress").isEmpty());
    dlg.FindControl<QStackedWidget>("tab_switch")->setCurrentIndex(CRecoveryWnd::kPageSelect);

    auto* keep = dlg.FindControl<QCheckBox>("KeepDirCheckBox");
    const bool before = keep->isChecked();
    KeyClick(keep, Qt::Key_Space);
    EXPECT_EQ(keep->isChecked(), !before);
    // The configuration follows the box at once, not only when a run starts. The second Space puts
    // both back for the tests that follow.
    EXPECT_EQ(CDataMan::Instance().Config().m_keepDir, !before);
    KeyClick(keep, Qt::Key_Space);

    auto* edit = dlg.FindControl<QLineEdit>("PathEdit");
    edit->clear();
    QString said;
    ClickInModal("BtnConfirm", [&](QWidget* m) { said = DuiText(m->findChild<QLabel*>("RichEdit")); });
    // Return opens the message window within the key event, so the text is already there when
    // KeyClick comes back.
    KeyClick(edit, Qt::Key_Return);
    EXPECT_EQ(said, "请选择导出目录！");
    EXPECT_EQ(dlg.Page(), CRecoveryWnd::kPageSelect);
}

// 恢复 during a live deep scan: the scan is paused and parked before anything is counted or read, holds
// still while the window asks, and goes on to its end afterwards.
TEST(RecoveryWndTest, ALiveScanWaitsParkedWhileRecoveryIsChosen) {
    if (!fs::exists("/usr/sbin/mkntfs")) GTEST_SKIP() << "mkntfs is missing (ntfs-3g)";
    QTemporaryDir dir;
    const QString image = dir.filePath("ntfs1g.img");
    // A volume of 1 GiB gives the deep scan enough work to be interrupted; the test stops below if
    // the scan was over too soon.
    ASSERT_TRUE(test::EmptyNtfsImage(image, 1ull << 30));
    ScanWindow sw;
    ASSERT_TRUE(sw.Open({image}, "DeepSceneModeBtn"));
    CMainWnd& w = *sw.w;
    CScanMan& sm = CDataMan::Instance().ScanMan();
    ScanState& s = GetScanState();
    bool asked = false, parked = false, held = false, tip = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* m = qobject_cast<CBaseWnd*>(QApplication::activeModalWidget());
        // The timer goes on firing during the nested wait below and while the queued click is
        // pending. The mark on the window keeps it from being answered twice.
        if (!m || m->property("answered").toBool()) return;
        m->setProperty("answered", true);
        auto* text = m->FindControl<QLabel>("RichEdit");
        const QString said = text ? DuiText(text) : QString();
        const char* button = "closebtn";
        // Declines the saved progress, so the scan starts from the beginning.
        if (said == "检测到上次扫描的进度，是否加载？") {
            button = "BtnCancel";
        } else if (said.startsWith("请勾选")) {
            asked = true;
            // Sampled before any waiting: the scan still counts as running, the pause is set and
            // the scan has parked while the window is open.
            parked = sm.IsScanning() && s.pause.load() && s.Parked();
            const int32_t at = s.progress.load();
            WaitUntil([] { return false; }, 300);
            // After 300 ms of event loop the progress must be unchanged, which shows that the scan
            // really stands still and has not merely been asked to.
            held = s.progress.load() == at && sm.IsScanning();
            button = "BtnConfirm";
        } else if (qobject_cast<CDeepTipWnd*>(m)) {
            tip = true;
        }
        // Queued so that the click runs outside this slot. With m as the context object, Qt drops
        // the call if the window is destroyed first.
        QTimer::singleShot(0, m, [m, button] { m->FindControl<QAbstractButton>(button)->click(); });
    });
    answer.start(10);
    w.FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return s.progress.load() > 0 || sw.finished; }, 30000));
    ASSERT_FALSE(sw.finished) << "the scan ended before 恢复 could be pressed";
    w.FindControl<QAbstractButton>("MainBtn")->click();  // 恢复, with nothing ticked yet
    EXPECT_TRUE(asked);
    EXPECT_TRUE(parked) << "the window counted the store while the scan could still write it";
    EXPECT_TRUE(held);
    EXPECT_FALSE(s.pause.load()) << "the scan was left paused";
    ASSERT_TRUE(WaitUntil([&] { return sw.finished && tip; }, 120000));
    EXPECT_EQ(s.progress.load(), 10000);
    // Takes away the saved results, so a later scan is not asked about the progress of this one.
    fs::remove_all(ResultFileFolder());
}

}  // namespace
}  // namespace kestrel::ui
