// The pages a user sees, checked for text that does not fit its control, and saved as pictures when
// KESTREL_GUI_SHOTS names a folder (scripts/screenshots.sh runs this under Xvfb at 100 % and 200 %).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "app/data_man.h"
#include "app/ui/main_wnd.h"
#include "app/ui/type_icons.h"
#include "filetypes/file_type_man.h"
#include "filetypes/type_table.h"
#include "gui_helpers.h"
#include "records/scan_state.h"
#include "recovery/ui/recovery_wnd.h"
#include "storage/disk_man.h"

namespace kestrel::ui {
namespace {

using test::ClickInModal;
using test::RunTool;
using test::TileOf;
using test::WaitUntil;

// Every shown label and button whose text needs more room than it has, as "name: text".
QStringList ClippedTexts(QWidget* root) {
    QStringList out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        // Hidden controls, such as those on the other pages of a QStackedWidget, are left out:
        // nobody sees them and their layout may not have run yet.
        if (!w->isVisible() || w->width() <= 0) continue;
        QString text;
        QSize need;
        if (auto* l = qobject_cast<QLabel*>(w)) {
            text = l->text();
            if (text.isEmpty() || !l->pixmap().isNull()) continue;
            // A wrapping label can grow only downwards, so its height is compared with what the
            // text takes at the present width; its size hint assumes another width and would
            // mislead here.
            if (l->wordWrap()) {
                int h = l->heightForWidth(l->width());
                // One pixel of slack is allowed: a label 32 px high passes with a need of 33 and
                // is reported from 34.
                if (h > l->height() + 1)
                    out << l->objectName() + ": " + text +
                               QString(" (needs %1 px height, has %2)").arg(h).arg(l->height());
                continue;
            }
            need = l->minimumSizeHint();
            // The width is the larger of the two hints while the height stays the minimum one, so
            // labels are held to their preferred width but only to their least height.
            need.setWidth(std::max(need.width(), l->sizeHint().width()));
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            text = b->text();
            if (text.isEmpty()) continue;
            need = b->sizeHint();
        } else {
            continue;
        }
        if (need.width() > w->width() + 1 || need.height() > w->height() + 1)
            out << w->objectName() + ": " + text +
                       QString(" (needs %1x%2, has %3x%4)")
                           .arg(need.width())
                           .arg(need.height())
                           .arg(w->width())
                           .arg(w->height());
    }
    return out;
}

void Shot(QWidget* w, const QString& name) {
    QString folder = qEnvironmentVariable("KESTREL_GUI_SHOTS");
    if (folder.isEmpty()) return;
    QApplication::processEvents();
    QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
    w->grab().save(folder + "/" + name + "@" + scale + "x.png");
}

// The window with what floats above it (an open drop-down), as the screen shows them.
void ScreenShot(QWidget* w, const QString& name) {
    QString folder = qEnvironmentVariable("KESTREL_GUI_SHOTS");
    if (folder.isEmpty() || !w->screen()) return;
    QApplication::processEvents();
    const QRect at = w->frameGeometry();
    QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
    // Window id 0 stands for the whole screen, from which the window's frame rectangle is cut. A
    // separate top-level window lying over it is therefore in the picture, which grab() in Shot
    // would leave out.
    w->screen()->grabWindow(0, at.x(), at.y(), at.width(), at.height()).save(folder + "/" + name + "@" + scale + "x.png");
}

// Pending layout events run first, so the sizes measured are the ones shown. The check is an
// EXPECT, not an ASSERT: a clipped text on one page fails the test yet lets the later pages be
// checked and pictured.
void ExpectNothingClipped(QWidget* w, const char* page) {
    QApplication::processEvents();
    QStringList clipped = ClippedTexts(w);
    EXPECT_TRUE(clipped.isEmpty()) << page << ":\n  " << clipped.join("\n  ").toStdString();
}

// A FAT32 volume with pictures, documents and a deleted folder: what a user's card could hold.
bool MakeCard(const QTemporaryDir& dir, const QString& image) {
    // -C creates the image file, with 60000 blocks of 1024 bytes, about 61 MB; it must not exist
    // beforehand. Each later step needs the ones before it, so the first failing tool ends the
    // function with false.
    if (!RunTool("/usr/sbin/mkfs.fat", {"-F", "32", "-n", "CARD", "-C", image, "60000"})) return false;
    for (const char* folder : {"::/DCIM", "::/DCIM/100CANON", "::/文档", "::/旧照片"})
        if (!RunTool("/usr/bin/mmd", {"-i", image, folder})) return false;
    const char* colours[] = {"plasma:red-blue",       "plasma:green-yellow", "plasma:orange-purple",
                             "gradient:skyblue-navy", "plasma:teal-white",   "gradient:gold-firebrick"};
    for (int i = 0; i < 6; ++i) {
        QString src = dir.filePath(QString("IMG_%1.JPG").arg(2400 + i));
        if (!RunTool("/usr/bin/convert", {"-size", "320x240", "-seed", QString::number(i), colours[i], src}))
            return false;
        // IMG_2400 to IMG_2403 go to the camera folder, IMG_2404 and IMG_2405 to the folder that
        // is deleted below.
        QString target = i < 4 ? "::/DCIM/100CANON/" : "::/旧照片/";
        if (!RunTool("/usr/bin/mcopy", {"-i", image, src, target + QFileInfo(src).fileName()})) return false;
    }
    struct Doc {
        const char* name;
        const char* text;
    };
    for (Doc d : {Doc{"会议纪要.txt", "第三季度会议纪要：预算、进度与人员安排。\n"},
                  Doc{"readme.txt", "Notes for the trip: tickets, hotel, maps.\n"},
                  Doc{"报价单.txt", "报价单 2026 年 12 月\n"}}) {
        QString src = dir.filePath("doc.txt");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // doc.txt before mcopy reads it.
        std::ofstream(src.toStdString(), std::ios::binary) << d.text;
        if (!RunTool("/usr/bin/mcopy", {"-i", image, src, QString("::/文档/") + QString::fromUtf8(d.name)}))
            return false;
    }
    // Deleting comes last, when the entries and data are already in the image: 100CANON keeps
    // three live pictures and the traces of IMG_2401, and 旧照片 goes with both its pictures.
    return RunTool("/usr/bin/mdel", {"-i", image, "::/DCIM/100CANON/IMG_2401.JPG"}) &&
           RunTool("/usr/bin/mdeltree", {"-i", image, "::/旧照片"});
}

// One window is led through its pages in turn, and each stage starts from the state the one before
// left, so a missing control or a wait that times out ends the test.
TEST(ScreenshotTest, PagesShowTheirTextsWhole) {
    for (const char* tool : {"/usr/sbin/mkfs.fat", "/usr/bin/mcopy", "/usr/sbin/mkntfs", "/usr/bin/convert"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/install-deps.sh installs it)";
    QTemporaryDir dir;
    const QString card = dir.filePath("card.img"), big = dir.filePath("ntfs.img");
    ASSERT_TRUE(MakeCard(dir, card));
    { std::ofstream(big.toStdString()); }
    std::filesystem::resize_file(big.toStdString(), 4ull << 30);  // a search of several seconds
    ASSERT_TRUE(RunTool("/usr/sbin/mkntfs", {"-F", "-f", "-q", "-L", "Backup", big}));
    // The registry as the program starts it: the real type table, icons drawn into a folder.
    CTypeDataMan::Instance().Load(KESTREL_TYPE_TABLE);
    InstallTypeIconMaker();
    CFileTypeMan::Instance().Initialise(dir.filePath("icons").toStdString());
    CFileTypeMan::Instance().WaitUntilBuilt();
    CFileTypeMan::Instance().ClearFoundFiles();
    MakeCategoryIcons();

    MainWndOptions options;
    options.images << card << big;
    options.startup_tips = false;
    CMainWnd w(options);
    w.resize(1040, 700);
    w.show();
    ASSERT_TRUE(WaitUntil([&] { return w.isVisible(); }));
    ExpectNothingClipped(&w, "scene page");
    Shot(&w, "1-scenes");

    // The scanning page: a format scan of the large volume, paused while the picture is taken.
    w.FindControl<QAbstractButton>("FormSceneModeBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return w.FindControl<QStackedWidget>("diskTable")->currentIndex() == 0; }));
    ExpectNothingClipped(&w, "location page");
    Shot(&w, "2-location");
    const CDriveTile* tile = TileOf(w, big);
    ASSERT_NE(tile, nullptr);
    tile->option->click();
    bool finished = false;
    QObject::connect(&w, &CMainWnd::scanFinished, [&] { finished = true; });
    // The answer is set up before the click that opens the options dialog, because a modal dialog
    // can hold click() until it is closed. The callback picks NTFS, then btnok is pressed.
    ClickInModal("btnok", [](QWidget* m) { m->findChild<QAbstractButton*>("opNTFS")->click(); });
    w.FindControl<QAbstractButton>("MainBtn")->click();
    // The first tick of the one-second timer fills the times and counters.
    ASSERT_TRUE(
        WaitUntil([&] { return !DuiText(w.FindControl<QLabel>("ScanUsedTimeLabel")).isEmpty() || finished; }, 30000));
    ASSERT_FALSE(finished) << "the scan ended before its page could be shown";
    w.FindControl<QAbstractButton>("PauseBtn")->click();
    ExpectNothingClipped(&w, "scanning page");
    Shot(&w, "3-scanning");
    bool tip = false;
    ClickInModal("closebtn", [&](QWidget*) { tip = true; });
    w.FindControl<QAbstractButton>("StopBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return finished && tip; }, 30000));

    // The results of the card: the list, then the thumbnails.
    CDataMan::Instance().ScanMan().SetScanMode(SCAN_QUICK);
    w.ResetToStart();
    w.FindControl<QAbstractButton>("DelSceneModeBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return w.FindControl<QStackedWidget>("diskTable")->currentIndex() == 0; }));
    tile = TileOf(w, card);
    ASSERT_NE(tile, nullptr);
    tile->option->click();
    // Both flags still hold true from the first scan; unless they are cleared, the wait below
    // would succeed at once and the results would be read too early.
    finished = false;
    tip = false;
    ClickInModal("closebtn", [&](QWidget*) { tip = true; });
    w.FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return finished && tip; }, 60000));
    w.FindControl<QAbstractButton>("TreeViewBtn")->click();
    auto* path_tree = w.FindControl<QTreeWidget>("PathTreeView");
    ASSERT_EQ(path_tree->topLevelItemCount(), 1);
    QTreeWidgetItem* dcim = nullptr;
    for (int i = 0; i < path_tree->topLevelItem(0)->childCount(); ++i)
        if (path_tree->topLevelItem(0)->child(i)->text(0).startsWith("DCIM"))
            dcim = path_tree->topLevelItem(0)->child(i);
    ASSERT_NE(dcim, nullptr);
    dcim->setExpanded(true);
    ASSERT_GT(dcim->childCount(), 0);
    path_tree->setCurrentItem(dcim->child(0));
    // Setting the current item does not emit itemClicked, which Qt sends for mouse clicks, so the
    // signal is sent by hand to make the page list the folder.
    path_tree->itemClicked(dcim->child(0), 0);
    auto* list = w.FindControl<QTreeWidget>("FileList");
    // Three live pictures and the deleted IMG_2401 make four rows, and row 2 is ticked below.
    ASSERT_GE(list->topLevelItemCount(), 4);
    list->topLevelItem(0)->setCheckState(0, Qt::Checked);
    list->topLevelItem(2)->setCheckState(0, Qt::Checked);
    ExpectNothingClipped(&w, "results page (list)");
    Shot(&w, "4-results-list");
    if (auto* grid_button = w.FindControl<QAbstractButton>("PreViewModeBtn")) {
        grid_button->click();
        // The thumbnails come from a worker: give it a moment to fill the shown cells.
        WaitUntil([] { return false; }, 1500);
        ExpectNothingClipped(&w, "results page (grid)");
        Shot(&w, "5-results-grid");
    }

    // The recovery dialog of the two ticked pictures: choosing the folder, then the finished run.
    QTemporaryDir out;
    int step = 0;
    QTimer drive;
    // Clicking MainBtn may not return while the dialog is open, so this timer drives it from
    // inside the event loop. step goes from 0 (choose the folder) to 1 (export started) to 2
    // (close requested), so each action happens once although the timer keeps ticking.
    QObject::connect(&drive, &QTimer::timeout, [&] {
        auto* r = qobject_cast<CRecoveryWnd*>(QApplication::activeModalWidget());
        if (!r) return;
        if (step == 0) {
            r->FindControl<QLineEdit>("PathEdit")->setText(out.path());
            ExpectNothingClipped(r, "recovery dialog (choose)");
            Shot(r, "6-recovery-choose");
            step = 1;
            // The click is queued, so this timer callback returns before the export starts; step
            // is already 1 by then, and a tick during the run cannot start a second one.
            QTimer::singleShot(0, r->FindControl<QAbstractButton>("ExportBtn"), &QAbstractButton::click);
        } else if (step == 1 && !r->Running() && r->Page() == CRecoveryWnd::kPageExport) {
            ExpectNothingClipped(r, "recovery dialog (done)");
            Shot(r, "7-recovery-done");
            step = 2;
            QTimer::singleShot(0, r->FindControl<QAbstractButton>("closebtn"), &QAbstractButton::click);
        }
    });
    drive.start(20);
    w.FindControl<QAbstractButton>("MainBtn")->click();
    // step turns 2 before the queued click on closebtn is handled, so the wait also asks that no
    // modal window is left.
    ASSERT_TRUE(WaitUntil([&] { return step == 2 && !QApplication::activeModalWidget(); }, 30000));

    // The filter bar with the type drop-down open over the pictures' list.
    w.FindControl<QAbstractButton>("screenBtn")->click();
    w.FindControl<QAbstractButton>("typeScreen")->click();
    CDownWnd* down = w.SearchBar()->DropDown();
    ASSERT_NE(down, nullptr);
    down->FindControl<QAbstractButton>("picTypeOpt")->click();
    QApplication::processEvents();
    ExpectNothingClipped(&w, "results page (filter bar)");
    ExpectNothingClipped(down, "type drop-down");
    ScreenShot(&w, "10-results-filter");
    down->close();
    w.FindControl<QAbstractButton>("notScreenBtn")->click();

    // A name search, and two folders opened from its matches: the breadcrumbs.
    auto* edit = w.FindControl<QLineEdit>("searchEdit");
    edit->setText("dcim");
    emit edit->returnPressed();
    for (const char* folder : {"DCIM", "100CANON"}) {
        // The list shows other rows after a folder is opened, so the row is looked up anew in each
        // round: DCIM among the matches, then 100CANON inside DCIM.
        QTreeWidgetItem* row = test::Row(list, folder);
        ASSERT_NE(row, nullptr) << folder;
        emit list->itemDoubleClicked(row, 0);
    }
    ASSERT_EQ(w.SearchBar()->Crumbs().size(), size_t(2));
    ExpectNothingClipped(&w, "results page (search)");
    Shot(&w, "11-results-search");
}

}  // namespace
}  // namespace kestrel::ui
