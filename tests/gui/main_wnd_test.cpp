// The main window end to end: a FAT32 image made by mkfs.fat and mtools, listed from the command
// line, scanned from the location page until the scan has finished.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QLabel>
#include <QProcess>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "app/data_man.h"
#include "app/format_utils.h"
#include "app/ui/main_wnd.h"
#include "gui_helpers.h"
#include "scan/scan_state.h"
#include "storage/disk_man.h"

namespace kestrel::ui {
namespace {

using test::ClickInModal;
using test::WaitUntil;

bool RunTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void Shot(QWidget* w, const char* name) {
    // Screenshots for a person to look at; not compared.
    if (qEnvironmentVariableIsSet("KESTREL_GUI_SHOTS")) w->grab().save(QString(KESTREL_GUI_SHOT_DIR) + "/" + name);
}

TEST(MainWndTest, ScansAnImageFromTheLocationPageToTheEnd) {
    for (const char* tool : {"/usr/sbin/mkfs.fat", "/usr/bin/mcopy", "/usr/bin/mdel", "/usr/bin/mmd"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is missing (dosfstools, mtools)";
    QTemporaryDir dir;
    const QString image = dir.filePath("fat32.img");
    ASSERT_TRUE(RunTool("/usr/sbin/mkfs.fat", {"-F", "32", "-C", image, "40000"}));
    // Three files, one of them deleted again: a deleted-files scan finds all three.
    struct File {
        const char* target;
        std::string bytes;
    };
    const File files[] = {{"::/docs/alpha.txt", "hello\n"},
                          {"::/beta.bin", std::string(70000, 'b')},
                          {"::/docs/gamma.txt", "world, deleted\n"}};
    ASSERT_TRUE(RunTool("/usr/bin/mmd", {"-i", image, "::/docs"}));
    uint64_t bytes = 0;
    for (const File& f : files) {
        QString src = dir.filePath("src");
        std::ofstream(src.toStdString(), std::ios::binary) << f.bytes;
        ASSERT_TRUE(RunTool("/usr/bin/mcopy", {"-i", image, src, f.target}));
        bytes += f.bytes.size();
    }
    ASSERT_TRUE(RunTool("/usr/bin/mdel", {"-i", image, "::/docs/gamma.txt"}));

    MainWndOptions options;
    options.images << image;
    options.startup_tips = false;
    CMainWnd w(options);
    w.resize(1000, 680);
    w.show();
    Shot(&w, "gui-scene.png");
    auto* tab = w.FindControl<QStackedWidget>("tab_switch");
    EXPECT_EQ(tab->currentIndex(), 1);

    w.FindControl<QAbstractButton>("DelSceneModeBtn")->click();
    EXPECT_EQ(tab->currentIndex(), 0);
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("SelectLab")), "选择误删除文件的位置");
    ASSERT_TRUE(WaitUntil([&] { return w.FindControl<QStackedWidget>("diskTable")->currentIndex() == 0; }));

    DiskMan::OpenedTarget target;
    std::string error;
    ASSERT_TRUE(DiskMan::Instance().OpenTarget(image.toStdString(), &target, &error)) << error;
    ASSERT_TRUE(target.is_volume);
    const CDriveTile* tile = nullptr;
    for (const CDriveTile& t : w.VolumeTiles())
        if (t.letter == target.letter) tile = &t;
    ASSERT_NE(tile, nullptr) << "no tile for the image's letter " << target.letter;
    EXPECT_TRUE(tile->name.endsWith("（" + QString::fromStdString(target.letter) + ":）"));

    // Start without a choice: the window asks for one.
    ClickInModal("BtnConfirm", [](QWidget* m) {
        EXPECT_EQ(DuiText(m->findChild<QLabel*>("RichEdit")), "请先选择一个扫描设备。");
    });
    w.FindControl<QAbstractButton>("MainBtn")->click();

    tile->option->click();
    EXPECT_TRUE(w.FindControl("MainBtn")->isEnabled());
    Shot(&w, "gui-location.png");
    bool finished = false;
    QObject::connect(&w, &CMainWnd::scanFinished, [&] { finished = true; });
    // The tip after the scan is a modal window: answer it when it comes.
    QString tip;
    ClickInModal("closebtn", [&](QWidget* m) { tip = DuiText(m->findChild<QLabel*>("labtheme")); });
    w.FindControl<QAbstractButton>("MainBtn")->click();
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("ScanTypeLabel")), "扫描类型：" + QString::fromStdString(CDataMan::Instance().ScanMan().ModeName()));
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("ScanSiteLabel")), "扫描位置：" + tile->name);
    ASSERT_TRUE(WaitUntil([&] { return finished; }, 60000));

    EXPECT_TRUE(w.ScanDone());
    EXPECT_EQ(tab->currentIndex(), 3);
    const QString state = QString("扫描状态：已查找到%1份文件 （共%2）")
                              .arg(std::size(files))
                              .arg(QString::fromStdString(FormatFileSize(bytes)));
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("ScanStateLabel")), state);
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("ScanProgressLabel")), "100.00%");
    EXPECT_EQ(GetScanState().found_count.load(), std::size(files));
    ASSERT_TRUE(WaitUntil([&] { return !tip.isEmpty(); }));
    EXPECT_EQ(tip, "扫描完成，请尽快恢复您的文件！");
    EXPECT_TRUE(w.isEnabled());
    Shot(&w, "gui-results.png");
}

}  // namespace
}  // namespace kestrel::ui
