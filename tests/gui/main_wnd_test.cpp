// The main window end to end: FAT32 and NTFS images made by the real tools, listed from the command
// line, scanned from the location page until the scan has finished.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/data_man.h"
#include "app/ui/main_wnd.h"
#include "app/ui/message_wnd.h"
#include "app/ui/result_grid.h"
#include "base/format_utils.h"
#include "filetypes/file_type_man.h"
#include "filetypes/type_table.h"
#include "gui_helpers.h"
#include "ntfs_image.h"
#include "records/scan_state.h"
#include "recovery/result_file.h"
#include "storage/disk_man.h"

namespace kestrel::ui {
namespace {

using test::ChildNamed;
using test::Children;
using test::ClickInModal;
using test::LoadTypes;
using test::Row;
using test::Rows;
using test::RunTool;
using test::ScanWindow;
using test::Shot;
using test::TileOf;
using test::WaitUntil;

// Files of two registered types (txt, jpg) and one the registry does not know (bin) in folders, one
// nested; one file deleted, one folder deleted with its file, and one empty folder that the results
// drop. Sets the bytes of all files.
constexpr size_t kFixtureFiles = 6;
bool MakeFixture(const QTemporaryDir& dir, const QString& image, uint64_t* total) {
    if (!RunTool("/usr/sbin/mkfs.fat", {"-F", "32", "-C", image, "40000"})) return false;
    struct File {
        const char* target;
        std::string bytes;
    };
    const File files[kFixtureFiles] = {{"::/docs/alpha.txt", "hello\n"},
                                       {"::/beta.bin", std::string(70000, 'b')},
                                       {"::/docs/gamma.txt", "world, deleted\n"},
                                       {"::/pics/photo.jpg", std::string(3000, 'j')},
                                       {"::/old/delta.txt", "gone with its folder\n"},
                                       {"::/docs/sub/note.txt", "deeper\n"}};
    for (const char* folder : {"::/docs", "::/docs/sub", "::/pics", "::/old", "::/empty"})
        if (!RunTool("/usr/bin/mmd", {"-i", image, folder})) return false;
    *total = 0;
    for (const File& f : files) {
        QString src = dir.filePath("src");
        std::ofstream(src.toStdString(), std::ios::binary) << f.bytes;
        if (!RunTool("/usr/bin/mcopy", {"-i", image, src, f.target})) return false;
        *total += f.bytes.size();
    }
    return RunTool("/usr/bin/mdel", {"-i", image, "::/docs/gamma.txt"}) &&
           RunTool("/usr/bin/mdeltree", {"-i", image, "::/old"});
}

bool FatToolsMissing() {
    for (const char* tool :
         {"/usr/sbin/mkfs.fat", "/usr/bin/mcopy", "/usr/bin/mdel", "/usr/bin/mmd", "/usr/bin/mdeltree"})
        if (!std::filesystem::exists(tool)) return true;
    return false;
}

QString Summary(uint64_t files, uint64_t bytes) {
    return QString("您选择了<c #FFffff> <f 4>%1</f> </c>份文件（<c #FFffff> <f 4>%2</f> </c>）")
        .arg(files)
        .arg(QString::fromStdString(FormatFileSize(bytes)));
}

// The results page after the scan of the fixture below (FAT keeps a deleted entry's name without its
// first letter: "_amma.txt", "_elta.txt", the deleted folder "_ld").
void CheckResultPage(CMainWnd& w, const QString& image) {
    (void)image;
    CResultPage* page = w.ResultPage();
    ASSERT_NE(page, nullptr);
    const FileItemMap& store = CDataMan::Instance().ScanMan().Store();
    auto* type_tree = w.FindControl<QTreeWidget>("TypeTreeView");
    auto* path_tree = w.FindControl<QTreeWidget>("PathTreeView");
    auto* deleted_tree = w.FindControl<QTreeWidget>("DeletedTreeView");
    auto* list = w.FindControl<QTreeWidget>("FileList");
    auto* summary = w.FindControl<QLabel>("BottomInfoLabel");
    ASSERT_TRUE(type_tree && path_tree && deleted_tree && list && summary);
    EXPECT_EQ(DuiText(summary), Summary(0, 0));  // nothing ticked after a scan

    // The empty folder went in the rebuild; the folders with something in them stayed.
    for (const auto& [index, r] : store) EXPECT_NE(r->file_name, "empty") << index;
    int folders = 0;
    for (const auto& [index, r] : store)
        folders += r->is_dir && (r->file_name == "docs" || r->file_name == "pics" || r->file_name == "_ld");
    EXPECT_EQ(folders, 3);

    // Type tree: categories in their order, each extension with its count (the registry files bin,
    // which it did not know, under "other").
    ASSERT_EQ(type_tree->topLevelItemCount(), 1);
    QTreeWidgetItem* all = type_tree->topLevelItem(0);
    EXPECT_EQ(all->text(0), "文件类型 (6)");
    EXPECT_EQ(Children(all), QStringList({"文档 (4)", "图片 (1)", "其他 (1)"}));
    EXPECT_EQ(Children(all->child(0)), QStringList({"txt (4)"}));
    EXPECT_EQ(Children(all->child(1)), QStringList({"jpg (1)"}));
    EXPECT_EQ(Children(all->child(2)), QStringList({"bin (1)"}));
    // The "all" view lists one folder per category.
    EXPECT_EQ(Rows(list), QStringList({"文档", "图片", "其他"}));
    type_tree->itemClicked(all->child(0)->child(0), 0);
    EXPECT_EQ(Rows(list).size(), 4);

    // Path tree: the first level lists the root's folders (the recycle-bin folder is one of them).
    w.FindControl<QAbstractButton>("TreeViewBtn")->click();
    ASSERT_EQ(path_tree->topLevelItemCount(), 1);
    QStringList first = Children(path_tree->topLevelItem(0));
    first.sort();
    QStringList want = {"docs(3)", "pics(1)", "_ld(1)", "回收站(0)"};
    want.sort();
    EXPECT_EQ(first, want);
    // The root folder's rows; a double click on a folder row opens it.
    EXPECT_TRUE(Row(list, "beta.bin"));
    ASSERT_TRUE(Row(list, "docs"));
    list->itemDoubleClicked(Row(list, "docs"), 0);
    QStringList docs = Rows(list);
    docs.sort();
    EXPECT_EQ(docs, QStringList({"_amma.txt", "alpha.txt", "sub"}));
    // A node click fills the list with that folder's children.
    QTreeWidgetItem* pics = nullptr;
    QTreeWidgetItem* docs_node = nullptr;
    for (int i = 0; i < path_tree->topLevelItem(0)->childCount(); ++i) {
        QTreeWidgetItem* c = path_tree->topLevelItem(0)->child(i);
        if (c->text(0).startsWith("pics")) pics = c;
        if (c->text(0).startsWith("docs")) docs_node = c;
    }
    ASSERT_TRUE(pics && docs_node);
    // The double click opened the folder's node too, placing its subfolder.
    EXPECT_TRUE(docs_node->isExpanded());
    EXPECT_EQ(Children(docs_node), QStringList({"sub(1)"}));
    EXPECT_TRUE(Children(pics).isEmpty());
    path_tree->itemClicked(pics, 0);
    EXPECT_EQ(Rows(list), QStringList({"photo.jpg"}));
    EXPECT_EQ(Rows(list, 1), QStringList({QString::fromStdString(FormatFileSize(3000))}));
    // Expanding a folder node places its subfolders once; a click on it shows their files.
    pics->setExpanded(true);
    EXPECT_TRUE(Children(pics).isEmpty());
    path_tree->itemClicked(docs_node->child(0), 0);
    EXPECT_EQ(Rows(list), QStringList({"note.txt"}));
    path_tree->itemClicked(docs_node, 0);
    // Deleted files first, then the newest first; the size column sorts ascending, then descending.
    EXPECT_EQ(Rows(list).first(), "_amma.txt");
    list->header()->sectionClicked(1);
    EXPECT_EQ(Rows(list), QStringList({"sub", "alpha.txt", "_amma.txt"}));
    list->header()->sectionClicked(1);
    EXPECT_EQ(Rows(list), QStringList({"_amma.txt", "alpha.txt", "sub"}));

    // Ticking the folder ticks everything below it: the rows and the subfolder's node follow and the
    // summary counts the files.
    docs_node->setCheckState(0, Qt::Checked);
    for (const char* name : {"_amma.txt", "alpha.txt", "sub"})
        EXPECT_EQ(Row(list, name)->checkState(0), Qt::Checked) << name;
    EXPECT_EQ(docs_node->child(0)->checkState(0), Qt::Checked);
    EXPECT_EQ(DuiText(summary), Summary(3, 6 + 15 + 7));
    // Ticking an extension in the type tree ticks its files wherever they are.
    all->child(1)->child(0)->setCheckState(0, Qt::Checked);
    EXPECT_EQ(DuiText(summary), Summary(4, 6 + 15 + 7 + 3000));
    // A row's tick box unticks one file.
    Row(list, "alpha.txt")->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(DuiText(summary), Summary(3, 15 + 7 + 3000));
    EXPECT_EQ(docs_node->checkState(0), Qt::Checked);  // the folder record itself stays ticked
    // The check-all box shows whether every row of the list is ticked (one is not); a click ticks them
    // all, a second unticks every row with all below it.
    auto* check_all = w.FindControl<QAbstractButton>("CheckAllFileBtn");
    ASSERT_FALSE(check_all->isChecked());
    check_all->click();
    for (const char* name : {"_amma.txt", "alpha.txt", "sub"})
        EXPECT_EQ(Row(list, name)->checkState(0), Qt::Checked) << name;
    EXPECT_TRUE(check_all->isChecked());
    check_all->click();
    for (const char* name : {"_amma.txt", "alpha.txt", "sub"})
        EXPECT_EQ(Row(list, name)->checkState(0), Qt::Unchecked) << name;
    EXPECT_EQ(DuiText(summary), Summary(1, 3000));
    EXPECT_EQ(docs_node->checkState(0), Qt::Unchecked);

    // Deleted tree: the folders holding deleted files.
    w.FindControl<QAbstractButton>("DeletedViewBtn")->click();
    ASSERT_EQ(deleted_tree->topLevelItemCount(), 1);
    QStringList del = Children(deleted_tree->topLevelItem(0));
    del.sort();
    EXPECT_EQ(del, QStringList({"_ld(1)", "docs(1)"}));
    QStringList del_rows = Rows(list);
    del_rows.sort();
    EXPECT_EQ(del_rows, QStringList({"_ld", "docs"}));
}

// A disk image whose partition table holds no entry: `head` bytes with the table's signature, then
// what `rest` (a file) holds. Listed as a whole disk.
void WriteEmptyPartitionTable(const QString& path, size_t head, const std::string& rest = {}) {
    std::string table(head, '\0');
    table[510] = '\x55';
    table[511] = '\xAA';
    std::ofstream out(path.toStdString(), std::ios::binary);
    out << table;
    if (!rest.empty()) out << std::ifstream(rest, std::ios::binary).rdbuf();
}

// WCAG contrast ratio of two colours (1 to 21).
double Contrast(QColor a, QColor b) {
    auto lum = [](QColor c) {
        auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    double x = lum(a), y = lum(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The colours a label's rich text sets that cannot be read on what lies behind the label (sampled
// from the window at the label's corner): contrast below 3:1.
QStringList UnreadableColours(QWidget* window, QLabel* label) {
    const QImage shot = window->grab().toImage();
    const QPoint corner = label->mapTo(window, QPoint(1, 1)) * window->devicePixelRatioF();
    const QColor behind = shot.pixelColor(corner);
    QStringList out;
    static const QRegularExpression colour("color:\\s*(#[0-9A-Fa-f]{6})");
    for (auto m = colour.globalMatch(label->text()); m.hasNext();) {
        const QColor c(m.next().captured(1));
        if (Contrast(c, behind) < 3.0) out << c.name() + " on " + behind.name();
    }
    return out;
}

// The FAT32 fixture in a window on the location page of `scene`.
struct FixtureWindow : ScanWindow {
    QTemporaryDir dir;
    QString image;
    uint64_t bytes = 0;

    bool Open(const char* scene) {
        image = dir.filePath("fat32.img");
        if (!MakeFixture(dir, image, &bytes)) return false;
        LoadTypes();
        return ScanWindow::Open({image}, scene);
    }
    // Opened on `scene` and scanned to the end: the fixture's results page.
    bool OpenScanned(const char* scene) { return Open(scene) && ScanToTheEnd(); }
};

// A node of the type tree: a category ("文档"), or an extension below it ("txt").
QTreeWidgetItem* TypeTreeNode(CMainWnd& w, const QString& category, const QString& extension = {}) {
    auto* types = w.FindControl<QTreeWidget>("TypeTreeView");
    QTreeWidgetItem* node = types->topLevelItemCount() ? ChildNamed(types->topLevelItem(0), category) : nullptr;
    return node && !extension.isEmpty() ? ChildNamed(node, extension) : node;
}

// Sectors a scan could not read are named in the tip at its end: files recorded there may be missing.
TEST(MainWndTest, TheFinishTipNamesUnreadableSectors) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    FixtureWindow sw;
    ASSERT_TRUE(sw.Open("DelSceneModeBtn"));
    // Three sectors the scan met unreadable (noted as it ends: a scan starts with none).
    QObject::connect(sw.w.get(), &CMainWnd::scanFinished, [] { ReadFaults::Instance().Add({{1234, 3}}); });
    // Read as a screen reader does (the label's accessible name) and answered by keyboard alone (Tab to
    // the button, Space).
    QString tip, spoken;
    bool fits = false, closed_by_keys = false;
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [&, poll] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* label = modal ? modal->findChild<QLabel*>("labtips") : nullptr;
        if (!label) return;
        poll->stop();
        poll->deleteLater();
        tip = DuiText(label);
        if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(label)) spoken = a->text(QAccessible::Name);
        const int need = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        fits = need <= label->height() + 1 && (label->wordWrap() || label->sizeHint().width() <= label->width() + 1);
        auto key = [](QWidget* w, int k) {
            QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier), release(QEvent::KeyRelease, k, Qt::NoModifier);
            QApplication::sendEvent(w, &press);
            QApplication::sendEvent(w, &release);
        };
        // The keys go where the modal window's own focus is (it is the active window for its user;
        // offscreen, another test's window may still count as the application's active one).
        modal->activateWindow();
        key(modal->focusWidget() ? modal->focusWidget() : modal, Qt::Key_Tab);
        QWidget* focused = modal->focusWidget();
        key(focused ? focused : modal, Qt::Key_Space);
        closed_by_keys = !modal->isVisible();
        if (!closed_by_keys) modal->findChild<QAbstractButton*>("closebtn")->click();
    });
    poll->start(10);
    sw.w->FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return sw.finished && !tip.isEmpty(); }, 60000));
    EXPECT_TRUE(tip.startsWith("有 3 个扇区无法读取")) << tip.toStdString();
    EXPECT_TRUE(spoken.startsWith("有 3 个扇区无法读取")) << spoken.toStdString();
    EXPECT_TRUE(fits) << "the tip's text does not fit its label";
    EXPECT_TRUE(closed_by_keys) << "Tab to the button and Space did not answer the tip";
    ReadFaults::Instance().Reset();
}

TEST(MainWndTest, ScansAnImageFromTheLocationPageToTheEnd) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    QTemporaryDir dir;
    const QString image = dir.filePath("fat32.img");
    uint64_t bytes = 0;
    ASSERT_TRUE(MakeFixture(dir, image, &bytes));
    LoadTypes();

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

    const CDriveTile* tile = TileOf(w, image);
    ASSERT_NE(tile, nullptr) << "no volume tile for the image";
    EXPECT_TRUE(tile->name.endsWith("（" + QString::fromStdString(tile->letter) + ":）"));
    // An image is not mounted: its free space is unknown, so the tile gives its size alone.
    EXPECT_TRUE(DuiText(tile->container->findChild<QLabel*>("SizeLabel")).startsWith("总大小 "));
    EXPECT_FALSE(tile->container->findChild<QWidget*>("Progress")->isVisible());

    // Start without a choice: the window asks for one.
    ClickInModal("BtnConfirm",
                 [](QWidget* m) { EXPECT_EQ(DuiText(m->findChild<QLabel*>("RichEdit")), "请先选择一个扫描设备。"); });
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
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("ScanTypeLabel")),
              "扫描类型：" + QString::fromStdString(CDataMan::Instance().ScanMan().ModeName()));
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("ScanSiteLabel")), "扫描位置：" + tile->name);
    ASSERT_TRUE(WaitUntil([&] { return finished; }, 60000));

    EXPECT_TRUE(w.ScanDone());
    EXPECT_EQ(tab->currentIndex(), 3);
    const QString state = QString("扫描状态：已查找到%1份文件 （共%2）")
                              .arg(kFixtureFiles)
                              .arg(QString::fromStdString(FormatFileSize(bytes)));
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("ScanStateLabel")), state);
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("ScanProgressLabel")), "100.00%");
    EXPECT_EQ(GetScanState().found_count.load(), kFixtureFiles);
    ASSERT_TRUE(WaitUntil([&] { return !tip.isEmpty(); }));
    EXPECT_EQ(tip, "扫描完成，请尽快恢复您的文件！");
    EXPECT_TRUE(w.isEnabled());
    Shot(&w, "gui-results.png");
    CheckResultPage(w, image);
}

// A damaged-partition scan shows its results while it runs: the trees grow with every record found.
TEST(MainWndTest, LiveScanGrowsTheTreesAsRecordsArrive) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    FixtureWindow sw;
    ASSERT_TRUE(sw.Open("DiskSceneModeBtn"));
    CMainWnd& w = *sw.w;

    // Count the item-found messages the window gets while its type view is shown.
    int found = 0, shown_with_rows = 0;
    auto* list = w.FindControl<QTreeWidget>("FileList");
    auto* type_tree = w.FindControl<QTreeWidget>("TypeTreeView");
    QObject::connect(type_tree->model(), &QAbstractItemModel::rowsInserted, [&] {
        ++found;
        shown_with_rows += list->topLevelItemCount() > 0;
    });
    // The results page comes at once: the scan's finish finds it shown.
    QObject::connect(&w, &CMainWnd::scanFinished, [&] { EXPECT_EQ(w.CurrentPage(), 3); });
    ASSERT_TRUE(sw.ScanToTheEnd());
    EXPECT_GT(found, 0);
    EXPECT_GT(shown_with_rows, 0);  // the "all" view listed its category folders while the scan ran
    // The live line "发现：N份文件（size）" can be read on its page.
    auto* found_line = w.FindControl<QLabel>("DeepfileLab");
    ASSERT_TRUE(found_line->isVisible());
    EXPECT_TRUE(DuiText(found_line).contains(QString::number(GetScanState().found_count.load())));
    EXPECT_EQ(UnreadableColours(&w, found_line), QStringList());

    // The type tree was placed record by record; the path tree by each file's folder chain, so the
    // nested folder has its node below docs without any expansion.
    ASSERT_EQ(type_tree->topLevelItemCount(), 1);
    QTreeWidgetItem* all = type_tree->topLevelItem(0);
    QStringList cats = Children(all);
    ASSERT_GE(cats.size(), 2);
    EXPECT_TRUE(cats[0].startsWith("文档 (")) << cats[0].toStdString();
    EXPECT_TRUE(cats[1].startsWith("图片 (")) << cats[1].toStdString();
    w.FindControl<QAbstractButton>("TreeViewBtn")->click();
    auto* path_tree = w.FindControl<QTreeWidget>("PathTreeView");
    ASSERT_EQ(path_tree->topLevelItemCount(), 1);
    QTreeWidgetItem* docs = nullptr;
    for (int i = 0; i < path_tree->topLevelItem(0)->childCount(); ++i)
        if (path_tree->topLevelItem(0)->child(i)->text(0) == "docs") docs = path_tree->topLevelItem(0)->child(i);
    ASSERT_NE(docs, nullptr) << Children(path_tree->topLevelItem(0)).join(",").toStdString();
    EXPECT_EQ(Children(docs), QStringList({"sub"}));
}

// An NTFS volume written by ntfs-3g: a deleted file two folders down is reached through the path
// tree, ticked, and counted in the selection summary.
TEST(MainWndTest, NtfsQuickScanLeadsToADeletedFileInThePathTree) {
    if (std::string why = kestrel_fixture::NtfsToolsMissing(); !why.empty()) GTEST_SKIP() << why;
    kestrel_fixture::NtfsImageRecipe recipe;
    recipe.name = "gui-quick";
    recipe.size_mb = 32;
    recipe.files = {{"docs/2024/kept.txt", kestrel_fixture::TestBytes(5000, 1)},
                    {"docs/2024/lost.txt", kestrel_fixture::TestBytes(12345, 2), true},
                    {"docs/readme.txt", "readme\n"},
                    {"pics/a.jpg", kestrel_fixture::TestBytes(9000, 3)}};
    kestrel_fixture::NtfsImage fixture = kestrel_fixture::BuildNtfsImage(recipe);
    ASSERT_TRUE(fixture.error.empty()) << fixture.error;
    const QString image = QString::fromStdString(fixture.image);
    LoadTypes();
    ScanWindow sw;
    ASSERT_TRUE(sw.Open({image}, "DelSceneModeBtn"));
    CMainWnd& w = *sw.w;
    ASSERT_TRUE(sw.ScanToTheEnd());
    EXPECT_EQ(w.CurrentPage(), 3);

    w.FindControl<QAbstractButton>("TreeViewBtn")->click();
    auto* path_tree = w.FindControl<QTreeWidget>("PathTreeView");
    auto* list = w.FindControl<QTreeWidget>("FileList");
    ASSERT_EQ(path_tree->topLevelItemCount(), 1);
    QTreeWidgetItem* docs = ChildNamed(path_tree->topLevelItem(0), "docs");
    ASSERT_NE(docs, nullptr) << Children(path_tree->topLevelItem(0)).join(",").toStdString();
    docs->setExpanded(true);
    QTreeWidgetItem* year = ChildNamed(docs, "2024");
    ASSERT_NE(year, nullptr) << Children(docs).join(",").toStdString();
    path_tree->itemClicked(year, 0);
    QStringList rows = Rows(list);
    rows.sort();
    EXPECT_EQ(rows, QStringList({"kept.txt", "lost.txt"}));
    QTreeWidgetItem* lost = Row(list, "lost.txt");
    ASSERT_NE(lost, nullptr);
    lost->setCheckState(0, Qt::Checked);
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("BottomInfoLabel")), Summary(1, 12345));
    Shot(&w, "gui-ntfs-results.png");
}

// Pause holds the scan thread, play lets it go on, stop ends it early; the buttons swap as they go.
// A format scan searches the whole volume, long enough on a 1 GiB image to act on while it runs.
TEST(MainWndTest, PauseResumeAndStopActOnARunningScan) {
    if (!std::filesystem::exists("/usr/sbin/mkntfs")) GTEST_SKIP() << "mkntfs is missing (ntfs-3g)";
    QTemporaryDir dir;
    // Large enough that the format scan outlasts the pauses and the elapsed-time ticks below.
    const QString image = dir.filePath("ntfs4g.img");
    ASSERT_TRUE(test::EmptyNtfsImage(image, 4ull << 30));
    ScanWindow sw;
    ASSERT_TRUE(sw.Open({image}, "FormSceneModeBtn"));
    CMainWnd& w = *sw.w;
    bool& finished = sw.finished;
    // The format scan asks for the former file system first.
    ClickInModal("btnok", [](QWidget* m) { m->findChild<QAbstractButton*>("opNTFS")->click(); });
    w.FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_EQ(w.CurrentPage(), 4);
    ScanState& s = GetScanState();
    ASSERT_TRUE(WaitUntil([&] { return s.progress.load() > 0 || finished; }, 30000));
    ASSERT_FALSE(finished) << "the scan ended before it could be paused";
    // The elapsed time runs while the scan does (its first tick comes a second in).
    ASSERT_TRUE(
        WaitUntil([&] { return DuiText(w.FindControl<QLabel>("ScanUsedTimeLabel")).startsWith("已用时间："); }, 5000));
    ASSERT_FALSE(finished) << "the scan ended before it could be paused";
    auto visible = [&](const char* n) { return w.FindControl(n)->isVisible(); };

    w.FindControl<QAbstractButton>("PauseBtn")->click();
    EXPECT_TRUE(visible("PlayBtn"));
    EXPECT_FALSE(visible("PauseBtn"));
    const int held = s.progress.load();
    WaitUntil([] { return false; }, 600);  // the scan thread sleeps while paused
    EXPECT_FALSE(finished);
    EXPECT_EQ(s.progress.load(), held);

    w.FindControl<QAbstractButton>("PlayBtn")->click();
    EXPECT_TRUE(visible("PauseBtn"));
    EXPECT_FALSE(visible("PlayBtn"));
    ASSERT_TRUE(WaitUntil([&] { return s.progress.load() > held || finished; }, 30000));
    ASSERT_FALSE(finished) << "the scan ended before it could be stopped";

    // Stop while paused: only the stop can end a scan that is held, so its end proves the stop. The
    // tip after it does not call the scan complete.
    w.FindControl<QAbstractButton>("PauseBtn")->click();
    bool tip = false;
    QString theme;
    ClickInModal("closebtn", [&](QWidget* m) {
        tip = true;
        theme = DuiText(m->findChild<QLabel*>("labtheme"));
    });
    w.FindControl<QAbstractButton>("StopBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return finished && tip; }, 30000));
    EXPECT_TRUE(s.stop.load());
    EXPECT_EQ(w.CurrentPage(), 3);
    EXPECT_EQ(theme, "扫描已停止，请尽快恢复已找到的文件！");

    // Paused at once, before the first second: the page still shows where the scan stands.
    ClickInModal("retHomeBtn");  // the deep-scan suggestion: back to the start
    w.FindControl<QAbstractButton>("backHomeBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return w.CurrentPage() == 1; }));
    ASSERT_TRUE(sw.ToLocation("FormSceneModeBtn", image));
    finished = false;
    ClickInModal("btnok", [](QWidget* m) { m->findChild<QAbstractButton*>("opNTFS")->click(); });
    w.FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_EQ(w.CurrentPage(), 4);
    w.FindControl<QAbstractButton>("PauseBtn")->click();
    EXPECT_TRUE(DuiText(w.FindControl<QLabel>("ScanProgressLabel")).endsWith("%"));
    EXPECT_TRUE(DuiText(w.FindControl<QLabel>("ScanStateLabel")).startsWith("扫描状态："));
    EXPECT_TRUE(DuiText(w.FindControl<QLabel>("ScanUsedTimeLabel")).startsWith("已用时间："));
    // Stopped once the scanner holds in its pause (a scanner made after the stop would clear it).
    ASSERT_TRUE(WaitUntil([&] { return s.Parked(); }, 30000));
    tip = false;
    ClickInModal("closebtn", [&](QWidget*) { tip = true; });
    w.FindControl<QAbstractButton>("StopBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return finished && tip; }, 30000));
}

// A damaged-partition scan saves its results at the end; the file loads back into the results page
// after the window went back to the start, with the import's own texts.
TEST(MainWndTest, SavedResultsImportBackIntoTheResultsPage) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    std::filesystem::remove_all(ResultFileFolder());  // other tests' saved scans
    FixtureWindow f;
    ASSERT_TRUE(f.OpenScanned("DiskSceneModeBtn"));
    auto Files = [] {
        size_t n = 0;
        for (const auto& [index, r] : CDataMan::Instance().ScanMan().Store()) n += !r->is_dir;
        return n;
    };
    const size_t scanned_files = Files();
    ASSERT_EQ(scanned_files, kFixtureFiles);
    std::vector<std::filesystem::path> saved;
    for (const auto& e : std::filesystem::directory_iterator(ResultFileFolder()))
        if (e.path().extension() == ".dgrp") saved.push_back(e.path());
    ASSERT_EQ(saved.size(), 1u) << "the finished scan saves one result file";
    CMainWnd& w = *f.w;
    w.ResetToStart();
    EXPECT_EQ(CDataMan::Instance().ScanMan().Store().size(), 0u);

    // A result file of a volume that is not listed is refused by name.
    std::filesystem::path other = saved[0].parent_path() / "_Id0_PrQ_Md1_0.dgrp";
    std::filesystem::copy_file(saved[0], other);
    QString refusal;
    ClickInModal("BtnConfirm", [&](QWidget* m) { refusal = DuiText(m->findChild<QLabel*>("RichEdit")); });
    w.ImportResult(QString::fromStdString(other.string()));
    EXPECT_EQ(refusal, "设备或者分区已改变，请确认！");

    f.finished = false;
    QString theme;
    ClickInModal("closebtn", [&](QWidget* m) { theme = DuiText(m->findChild<QLabel*>("labtheme")); });
    w.ImportResult(QString::fromStdString(saved[0].string()));
    EXPECT_EQ(w.CurrentPage(), 4);
    EXPECT_TRUE(DuiText(w.FindControl<QLabel>("ScanTypeLabel")).endsWith(" 导入"));
    ASSERT_TRUE(WaitUntil([&] { return f.finished && !theme.isEmpty(); }, 60000));
    EXPECT_EQ(theme, "导入完成");
    EXPECT_EQ(w.CurrentPage(), 3);
    EXPECT_EQ(w.ImportedMode(), SCAN_DAMAGED);
    EXPECT_EQ(Files(), scanned_files);
    auto* type_tree = w.FindControl<QTreeWidget>("TypeTreeView");
    ASSERT_EQ(type_tree->topLevelItemCount(), 1);
    EXPECT_EQ(type_tree->topLevelItem(0)->text(0), "文件类型 (6)");
    std::filesystem::remove_all(ResultFileFolder());
}

// Leaving the results of a quick scan offers the deep scan: "return home" empties the results,
// "deep scan" starts a deep scan of the same volume.
TEST(MainWndTest, LeavingQuickResultsOffersTheDeepScan) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    FixtureWindow f;
    ASSERT_TRUE(f.OpenScanned("DelSceneModeBtn"));
    CMainWnd& w = *f.w;
    ASSERT_EQ(w.CurrentPage(), 3);

    ClickInModal("retHomeBtn");
    w.FindControl<QAbstractButton>("backHomeBtn")->click();
    EXPECT_EQ(w.CurrentPage(), 1);
    EXPECT_EQ(CDataMan::Instance().ScanMan().Store().size(), 0u);

    // Again, and this time on to the deep scan: the live results page of the same volume.
    ASSERT_TRUE(f.ToLocation("DelSceneModeBtn", f.image));
    ASSERT_TRUE(f.ScanToTheEnd());
    f.finished = false;
    ClickInModal("deepScanBtn");
    bool tip = false;
    w.FindControl<QAbstractButton>("backHomeBtn")->click();
    ClickInModal("closebtn", [&](QWidget*) { tip = true; });
    EXPECT_EQ(CDataMan::Instance().ScanMan().GetScanMode(), SCAN_DEEP);
    EXPECT_EQ(w.CurrentPage(), 3);
    ASSERT_TRUE(WaitUntil([&] { return f.finished && tip; }, 60000));
    // The sweep lists the FAT32 entries it meets: every file of the volume, under its name.
    EXPECT_EQ(GetScanState().found_count.load(), kFixtureFiles);
    std::filesystem::remove_all(ResultFileFolder());
}

// The recycle-bin scene asks where the files were: a volume chosen starts a scan of that volume.
TEST(MainWndTest, RecyclePositionStartsAScanOfTheChosenVolume) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    FixtureWindow f;
    ASSERT_TRUE(f.Open("RecySceneModeBtn"));
    CMainWnd& w = *f.w;
    size_t position = 0;
    for (size_t i = 0; i < w.VolumeTiles().size(); ++i)
        if (&w.VolumeTiles()[i] == f.tile) position = i + 1;
    ASSERT_GT(position, 0u);
    ASSERT_LE(position, 13u) << "the window lists the first 13 volumes";
    QString option_text;
    ClickInModal("btnok", [&](QWidget* m) {
        auto* option = m->findChild<QAbstractButton*>(QString("optpos%1").arg(position + 1));
        option_text = option->text();
        option->click();
    });
    bool tip = false;
    w.FindControl<QAbstractButton>("RecycleBtn")->click();
    EXPECT_EQ(option_text, QString::fromStdString(f.tile->letter) + "盘");
    ClickInModal("closebtn", [&](QWidget*) { tip = true; });
    ASSERT_TRUE(WaitUntil([&] { return f.finished && tip; }, 60000));
    EXPECT_EQ(CDataMan::Instance().ScanMan().GetScanMode(), SCAN_QUICK);
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("ScanSiteLabel")), "扫描位置：" + f.tile->name);
    EXPECT_EQ(GetScanState().found_count.load(), kFixtureFiles);

    // Closed without a choice: the bin as a whole.
    w.ResetToStart();
    w.FindControl<QAbstractButton>("RecySceneModeBtn")->click();
    ClickInModal("closebtn");
    w.FindControl<QAbstractButton>("RecycleBtn")->click();
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("FolderLabel")), "目录：$RECYCLE.BIN");
}

// Leaving a running deep scan with 返回 stops it before the start page shows, and a new scan starts
// only when the old worker has returned; a scan that ends while the leaving question is open is
// handled after the answer, never stacked over the question. The deep scan of a 1 GiB volume runs
// long enough to act on while it runs.
TEST(MainWndTest, LeavingARunningScanStopsItBeforeAnotherStarts) {
    if (!std::filesystem::exists("/usr/sbin/mkntfs")) GTEST_SKIP() << "mkntfs is missing (ntfs-3g)";
    QTemporaryDir dir;
    const QString image = dir.filePath("ntfs1g.img");
    ASSERT_TRUE(test::EmptyNtfsImage(image, 1ull << 30));
    ScanWindow sw;
    ASSERT_TRUE(sw.Open({image}, "DeepSceneModeBtn"));
    CMainWnd& w = *sw.w;
    CDataMan& dm = CDataMan::Instance();
    CScanMan& sm = dm.ScanMan();
    ScanState& s = GetScanState();

    // One answerer for every window of the run. Each deep scan saves its progress and the next asks
    // whether to resume it: no, from the start. The leaving question gets `leave_with`, at once or
    // ("after-end") only once the scan has ended by itself. Tips are counted; a window that comes over
    // the leaving question is noted.
    QString leave_with = "BtnRet";
    int tips = 0;
    bool stacked = false;
    QTimer answer;
    auto press = [](QWidget* m, const char* name) {
        m->setProperty("answered", true);
        QTimer::singleShot(0, m, [m, name] { m->findChild<QAbstractButton*>(name)->click(); });
    };
    QObject::connect(&answer, &QTimer::timeout, [&] {
        QWidget* m = QApplication::activeModalWidget();
        if (!m || m->property("answered").toBool()) return;
        if (!qobject_cast<CDeepRetTipWnd*>(m))
            for (QWidget* t : QApplication::topLevelWidgets())
                if (t->isVisible() && qobject_cast<CDeepRetTipWnd*>(t)) stacked = true;
        if (auto* msg = qobject_cast<CMessageWnd*>(m)) {
            const bool resume = DuiText(msg->FindControl<QLabel>("RichEdit")) == "检测到上次扫描的进度，是否加载？";
            press(m, resume ? "BtnCancel" : "BtnConfirm");
        } else if (qobject_cast<CDeepTipWnd*>(m)) {
            ++tips;
            press(m, "closebtn");
        } else if (qobject_cast<CDeepRetTipWnd*>(m)) {
            if (leave_with == "BtnRet")
                press(m, "BtnRet");
            else if (!sm.IsScanning() && !dm.StoreWorkerBusy())
                press(m, "closebtn");  // 继续查看
        }
    });
    answer.start(10);
    auto scan_to_end = [&] {
        sw.finished = false;
        const int before = tips;
        w.FindControl<QAbstractButton>("MainBtn")->click();
        return WaitUntil([&] { return sw.finished && tips > before && !QApplication::activeModalWidget(); }, 120000);
    };
    auto start_running = [&] {
        sw.finished = false;
        w.FindControl<QAbstractButton>("MainBtn")->click();
        return WaitUntil([&] { return s.progress.load() > 0 || sw.finished; }, 30000) && !sw.finished;
    };
    auto home_and_back = [&] {
        w.FindControl<QAbstractButton>("backHomeBtn")->click();  // "若未扫描到所需文件…" is confirmed
        return WaitUntil([&] { return w.CurrentPage() == 1; }) && sw.ToLocation("DeepSceneModeBtn", image);
    };

    // 1. A whole scan, for the count a scan finds.
    ASSERT_TRUE(scan_to_end());
    const uint32_t whole = s.found_count.load();

    // 2. Started again and left with 返回 → 返回首页: the worker ends before the start page shows.
    ASSERT_TRUE(home_and_back());
    ASSERT_TRUE(start_running()) << "the scan ended before it could be left";
    bool scene_while_running = false;
    QObject::connect(w.FindControl<QStackedWidget>("tab_switch"), &QStackedWidget::currentChanged, [&](int page) {
        if (page == 1 && dm.StoreWorkerBusy()) scene_while_running = true;
    });
    const int tips_before = tips;
    w.FindControl<QAbstractButton>("BackBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return w.CurrentPage() == 1 && !sm.IsScanning(); }, 60000));
    EXPECT_FALSE(scene_while_running) << "the start page came while the left scan still ran";
    EXPECT_FALSE(sw.finished) << "a stopped live scan shows no results";
    EXPECT_EQ(tips, tips_before);

    // 3. A new scan runs alone to its end and finds what a whole scan finds.
    ASSERT_TRUE(sw.ToLocation("DeepSceneModeBtn", image));
    ASSERT_TRUE(scan_to_end());
    EXPECT_EQ(s.found_count.load(), whole);
    EXPECT_EQ(s.progress.load(), 10000);

    // 4. The leaving question stays open until the scan has ended by itself; the finish waits for the
    // answer (继续查看), then shows its tip once.
    ASSERT_TRUE(home_and_back());
    ASSERT_TRUE(start_running());
    leave_with = "after-end";
    const int tips_then = tips;
    w.FindControl<QAbstractButton>("BackBtn")->click();
    ASSERT_TRUE(
        WaitUntil([&] { return sw.finished && tips == tips_then + 1 && !QApplication::activeModalWidget(); }, 120000));
    EXPECT_FALSE(stacked);
    EXPECT_EQ(w.CurrentPage(), 3);
    EXPECT_EQ(s.found_count.load(), whole);
    std::filesystem::remove_all(ResultFileFolder());
}

// Every node text of a tree, depth first ("txt (2)" and the like).
QStringList NodeTexts(QTreeWidgetItem* item) {
    QStringList out;
    for (int i = 0; item && i < item->childCount(); ++i) out << item->child(i)->text(0) << NodeTexts(item->child(i));
    return out;
}

// The same volume scanned twice in one session lists each file once: the type tree's counts and what
// ticking a type selects equal the first scan's (quick and deep).
TEST(MainWndTest, TheSameVolumeScannedTwiceListsEachFileOnce) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    for (const char* scene : {"DelSceneModeBtn", "DeepSceneModeBtn"}) {
        SCOPED_TRACE(scene);
        FixtureWindow f;
        ASSERT_TRUE(f.Open(scene));
        CMainWnd& w = *f.w;
        auto* types = w.FindControl<QTreeWidget>("TypeTreeView");
        QStringList first;
        QString first_summary;
        for (int round = 0; round < 2; ++round) {
            if (round == 1) {
                ClickInModal(std::string(scene) == "DeepSceneModeBtn" ? "BtnConfirm" : "retHomeBtn");
                w.FindControl<QAbstractButton>("backHomeBtn")->click();
                ASSERT_TRUE(WaitUntil([&] { return w.CurrentPage() == 1; }));
                ASSERT_TRUE(f.ToLocation(scene, f.image));
                std::filesystem::remove_all(ResultFileFolder());  // no saved progress to offer: from the start
            }
            ASSERT_TRUE(f.ScanToTheEnd());
            QTreeWidgetItem* txt = TypeTreeNode(w, "文档", "txt");
            ASSERT_NE(txt, nullptr) << NodeTexts(types->topLevelItem(0)).join(",").toStdString();
            txt->setCheckState(0, Qt::Checked);
            const QString summary = DuiText(w.FindControl<QLabel>("BottomInfoLabel"));
            txt->setCheckState(0, Qt::Unchecked);
            if (round == 0) {
                first = NodeTexts(types->topLevelItem(0));
                first_summary = summary;
                continue;
            }
            EXPECT_EQ(NodeTexts(types->topLevelItem(0)), first);
            EXPECT_EQ(summary, first_summary);
        }
        std::filesystem::remove_all(ResultFileFolder());
    }
}

// A file that is not a result file is refused before anything on screen is given up: the results,
// their ticks and the summary stay as they were.
TEST(MainWndTest, ImportingAFileThatIsNoResultFileKeepsTheResults) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    FixtureWindow f;
    ASSERT_TRUE(f.OpenScanned("DelSceneModeBtn"));
    CMainWnd& w = *f.w;
    QTreeWidgetItem* txt = TypeTreeNode(w, "文档", "txt");
    ASSERT_NE(txt, nullptr);
    txt->setCheckState(0, Qt::Checked);
    const QString summary = DuiText(w.FindControl<QLabel>("BottomInfoLabel"));
    const size_t records = CDataMan::Instance().ScanMan().Store().size();
    // Named like a result file of a listed device, so only its contents can tell.
    const QString name = f.dir.filePath(
        QString::fromStdString(ResultFileName(f.tile->disk_number, f.tile->letter, SCAN_QUICK, std::string(32, '0'))));
    for (const std::string& bytes : {std::string(), std::string("SQLite format 3") + std::string(4000, 'x'),
                                     kestrel_fixture::TestBytes(8192, 7)}) {
        std::ofstream(name.toStdString(), std::ios::binary | std::ios::trunc) << bytes;
        QString said;
        ClickInModal("BtnConfirm", [&](QWidget* m) { said = DuiText(m->findChild<QLabel*>("RichEdit")); });
        w.ImportResult(name);
        ASSERT_TRUE(WaitUntil([&] { return !said.isEmpty() && !QApplication::activeModalWidget(); }));
        EXPECT_EQ(said, "所选文件不是可读取的扫描结果文件，无法导入！");
        EXPECT_EQ(w.CurrentPage(), 3);
        EXPECT_EQ(CDataMan::Instance().ScanMan().Store().size(), records);
        EXPECT_EQ(DuiText(w.FindControl<QLabel>("BottomInfoLabel")), summary);
    }
}

// Deep results imported back (the program's own save, and kestrel-cli's) open as deep results: the
// mode, the layout of the results page and the files are those of the scan that saved them.
TEST(MainWndTest, ImportedDeepResultsOpenAsDeepResults) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    std::filesystem::remove_all(ResultFileFolder());
    FixtureWindow f;
    ASSERT_TRUE(f.OpenScanned("DeepSceneModeBtn"));
    CMainWnd& w = *f.w;
    CScanMan& sm = CDataMan::Instance().ScanMan();
    const size_t files = sm.Store().size();
    QStringList shown;
    for (const char* n : {"FileTypeBtn", "TreeViewBtn", "DeletedViewBtn", "deepTipHor", "SaveDataBtn"})
        if (w.FindControl(n) && w.FindControl(n)->isVisible()) shown << n;
    std::vector<std::filesystem::path> saved;
    for (const auto& e : std::filesystem::directory_iterator(ResultFileFolder())) saved.push_back(e.path());
    ASSERT_EQ(saved.size(), 1u);
    w.ResetToStart();
    f.finished = false;
    bool tip = false;
    ClickInModal("closebtn", [&](QWidget*) { tip = true; });
    w.ImportResult(QString::fromStdString(saved[0].string()));
    ASSERT_TRUE(WaitUntil([&] { return f.finished && tip && !QApplication::activeModalWidget(); }, 60000));
    EXPECT_EQ(w.ImportedMode(), SCAN_DEEP);
    EXPECT_EQ(sm.GetScanMode(), SCAN_DEEP);
    EXPECT_EQ(sm.Store().size(), files);
    QStringList shown_after;
    for (const char* n : {"FileTypeBtn", "TreeViewBtn", "DeletedViewBtn", "deepTipHor", "SaveDataBtn"})
        if (w.FindControl(n) && w.FindControl(n)->isVisible()) shown_after << n;
    EXPECT_EQ(shown_after, shown);
    std::filesystem::remove_all(ResultFileFolder());
}

// Deep-scans the fixture to its end (which saves its progress), lets `at_results` look at the results
// page, and goes back to the fixture's location tile in `next_scene`.
bool DeepScannedAndBack(FixtureWindow& f, const std::function<void()>& at_results = {},
                        const char* next_scene = "DeepSceneModeBtn") {
    std::filesystem::remove_all(ResultFileFolder());
    if (!f.OpenScanned("DeepSceneModeBtn")) return false;
    if (at_results) at_results();
    ClickInModal("BtnConfirm");  // "若未扫描到所需文件…"
    f.w->FindControl<QAbstractButton>("backHomeBtn")->click();
    return WaitUntil([&] { return f.w->CurrentPage() == 1; }) && f.ToLocation(next_scene, f.image);
}

// Starts the scan again; the question whether to resume the saved progress gets `answer` after
// `delay_ms`, the tip after the scan is closed. True when both came and the scan has finished.
bool RescanAnswering(FixtureWindow& f, const char* answer, int delay_ms) {
    bool asked = false, tip = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* m = qobject_cast<CBaseWnd*>(QApplication::activeModalWidget());
        if (!m || m->property("answered").toBool()) return;
        m->setProperty("answered", true);
        const bool question = qobject_cast<CMessageWnd*>(m) != nullptr;
        asked |= question;
        tip |= !question;
        const char* button = question ? answer : "closebtn";
        QTimer::singleShot(question ? delay_ms : 0, m,
                           [m, button] { m->FindControl<QAbstractButton>(button)->click(); });
    });
    poll.start(10);
    f.finished = false;
    f.w->FindControl<QAbstractButton>("MainBtn")->click();
    return WaitUntil([&] { return f.finished && tip; }, 60000) && asked;
}

// The question whether to resume a saved deep scan comes before the scan begins: the time it waits
// for an answer is not counted as scanning time.
TEST(MainWndTest, TheResumeQuestionIsNotScanningTime) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    FixtureWindow f;
    ASSERT_TRUE(DeepScannedAndBack(f));
    ASSERT_TRUE(RescanAnswering(f, "BtnCancel", 2500));
    const QString used = DuiText(f.w->FindControl<QLabel>("DeepUseTimeLab"));
    EXPECT_TRUE(used == "已用时间：00:00:00" || used == "已用时间：00:00:01") << used.toStdString();
    std::filesystem::remove_all(ResultFileFolder());
}

// A resumed deep scan lists what the saved progress holds and what the rest of the scan adds, each
// file once: the same type tree and list as the scan that saved it, not the rows of the scan shown
// before it (here a deleted-files scan of the same image).
TEST(MainWndTest, AResumedDeepScanListsEachFileOnce) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    FixtureWindow f;
    // The rows of the txt files: named by the deleted-files scan, by their contents by the deep one.
    auto list = [&] {
        auto* types = f.w->FindControl<QTreeWidget>("TypeTreeView");
        emit types->itemClicked(TypeTreeNode(*f.w, "文档", "txt"), 0);
        return f.w->FindControl<QTreeWidget>("FileList");
    };
    auto types = [&] { return NodeTexts(f.w->FindControl<QTreeWidget>("TypeTreeView")->topLevelItem(0)); };
    QStringList tree, rows;
    size_t records = 0;
    ASSERT_TRUE(DeepScannedAndBack(
        f,
        [&] {
            tree = types();
            rows = Rows(list());
            records = CDataMan::Instance().ScanMan().Store().size();
        },
        "DelSceneModeBtn"));
    ASSERT_FALSE(rows.isEmpty());
    ASSERT_TRUE(f.ScanToTheEnd());
    ASSERT_NE(Rows(list()), rows);
    ClickInModal("retHomeBtn");
    f.w->FindControl<QAbstractButton>("backHomeBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return f.w->CurrentPage() == 1; }));
    ASSERT_TRUE(f.ToLocation("DeepSceneModeBtn", f.image));
    ASSERT_TRUE(RescanAnswering(f, "BtnConfirm", 0));
    EXPECT_EQ(CDataMan::Instance().ScanMan().Store().size(), records);
    EXPECT_EQ(types(), tree);
    EXPECT_EQ(Rows(list()), rows);
    std::filesystem::remove_all(ResultFileFolder());
}

// The list's header shows a sort arrow only while a column decides the order, and the path tree lists
// folders by name.
TEST(MainWndTest, SortArrowsOnlyForASortedListAndFoldersByName) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    FixtureWindow f;
    ASSERT_TRUE(f.OpenScanned("DelSceneModeBtn"));
    CMainWnd& w = *f.w;
    auto* list = w.FindControl<QTreeWidget>("FileList");
    auto* types = w.FindControl<QTreeWidget>("TypeTreeView");
    EXPECT_EQ(list->header()->sortIndicatorSection(), -1) << "an arrow over rows in scan order";
    list->header()->sectionClicked(0);
    EXPECT_EQ(list->header()->sortIndicatorSection(), 0);
    QTreeWidgetItem* documents = TypeTreeNode(w, "文档");
    ASSERT_NE(documents, nullptr);
    emit types->itemClicked(documents, 0);  // a new view, in scan order again
    EXPECT_EQ(list->header()->sortIndicatorSection(), -1);

    w.FindControl<QAbstractButton>("TreeViewBtn")->click();
    auto* path_tree = w.FindControl<QTreeWidget>("PathTreeView");
    const QStringList folders = Children(path_tree->topLevelItem(0));
    QStringList sorted = folders;
    std::sort(sorted.begin(), sorted.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    EXPECT_GE(folders.size(), 2);
    EXPECT_EQ(folders, sorted);
}

// 分区丢失或损坏 on a disk image whose partition table lost its entry (listed as a disk): the
// damaged-partition scan finds the lost volume and lists its folders, as kestrel-cli --mode damaged
// does, instead of a deep scan without folders. A volume picked afterwards in the same scene is
// scanned as a damaged partition too, not deep.
TEST(MainWndTest, DamagedSceneKeepsItsModeForDisksAndAfterThem) {
    if (std::string why = kestrel_fixture::NtfsToolsMissing(); !why.empty()) GTEST_SKIP() << why;
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    kestrel_fixture::NtfsImageRecipe recipe;
    recipe.name = "gui-lost-boot";
    recipe.size_mb = 32;
    recipe.files = {{"docs/report.txt", kestrel_fixture::TestBytes(7000, 21)},
                    {"pics/a.jpg", kestrel_fixture::TestBytes(9000, 22)}};
    kestrel_fixture::NtfsImage fixture = kestrel_fixture::BuildNtfsImage(recipe);
    ASSERT_TRUE(fixture.error.empty()) << fixture.error;
    QTemporaryDir dir;
    // A disk whose partition table lost its entry: an empty table, then the volume 1 MiB in.
    const QString lost = dir.filePath("lost-partition.img");
    WriteEmptyPartitionTable(lost, 1 << 20, fixture.image);
    const QString fat = dir.filePath("fat32.img");
    uint64_t bytes = 0;
    ASSERT_TRUE(MakeFixture(dir, fat, &bytes));
    LoadTypes();
    std::filesystem::remove_all(ResultFileFolder());
    ScanWindow sw;
    ASSERT_TRUE(sw.Open({lost, fat}, "DiskSceneModeBtn"));
    CMainWnd& w = *sw.w;
    CScanMan& sm = CDataMan::Instance().ScanMan();
    ASSERT_TRUE(sw.tile->physical) << "the image with a partition table is listed as a disk";
    ASSERT_TRUE(sw.ScanToTheEnd());
    EXPECT_EQ(sm.GetScanMode(), SCAN_DAMAGED);
    w.FindControl<QAbstractButton>("TreeViewBtn")->click();
    auto* path_tree = w.FindControl<QTreeWidget>("PathTreeView");
    QStringList folders;
    for (int i = 0; i < path_tree->topLevelItemCount(); ++i) folders << NodeTexts(path_tree->topLevelItem(i));
    EXPECT_TRUE(folders.filter(QRegularExpression("^docs")).size() == 1) << folders.join(",").toStdString();

    ClickInModal("retHomeBtn");
    w.FindControl<QAbstractButton>("backHomeBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return w.CurrentPage() == 1; }));
    ASSERT_TRUE(sw.ToLocation("DiskSceneModeBtn", fat));
    ASSERT_FALSE(sw.tile->physical);
    ASSERT_TRUE(sw.ScanToTheEnd());
    EXPECT_EQ(sm.GetScanMode(), SCAN_DAMAGED) << "the disk picked before turned the scene deep";
    std::filesystem::remove_all(ResultFileFolder());
}

// 桌面 on a mounted NTFS volume (a loop device, mounted by ntfs-3g, listed as a tile) scans the volume
// that holds the folder, whatever the first character of its path; a desktop folder that does not
// exist is named instead of scanned.
TEST(MainWndTest, AFolderIsScannedOnTheVolumeThatHoldsIt) {
    if (std::string why = kestrel_fixture::NtfsToolsMissing(); !why.empty()) GTEST_SKIP() << why;
    kestrel_fixture::NtfsImageRecipe recipe;
    recipe.name = "gui-desktop";
    recipe.size_mb = 32;
    recipe.files = {{"Desktop/plan.txt", kestrel_fixture::TestBytes(6000, 31)},
                    {"Desktop/old.txt", kestrel_fixture::TestBytes(5000, 32), true},
                    {"other/c.txt", kestrel_fixture::TestBytes(4000, 33)}};
    kestrel_fixture::NtfsImage fixture = kestrel_fixture::BuildNtfsImage(recipe);
    ASSERT_TRUE(fixture.error.empty()) << fixture.error;
    QTemporaryDir dir;
    const QString image = dir.filePath("desktop.img"), mount = dir.filePath("mnt");
    std::filesystem::copy_file(fixture.image, image.toStdString());
    std::filesystem::create_directory(mount.toStdString());
    QProcess losetup;
    losetup.start("losetup", {"-f", "--show", image});
    ASSERT_TRUE(losetup.waitForFinished() && losetup.exitCode() == 0) << losetup.readAllStandardError().toStdString();
    const QString loop = QString::fromUtf8(losetup.readAllStandardOutput()).trimmed();
    ASSERT_TRUE(RunTool("ntfs-3g", {loop, mount}));
    struct Undo {
        QString loop, mount;
        QByteArray home = qgetenv("HOME");
        ~Undo() {
            qputenv("HOME", home);
            QProcess::execute("umount", {mount});
            QProcess::execute("losetup", {"-d", loop});
        }
    } undo{loop, mount};
    LoadTypes();
    qputenv("HOME", mount.toUtf8());
    ScanWindow sw;
    MainWndOptions options;
    options.startup_tips = false;
    sw.w = std::make_unique<CMainWnd>(options);
    CMainWnd& w = *sw.w;
    w.resize(1000, 680);
    w.show();
    QObject::connect(&w, &CMainWnd::scanFinished, [&] { sw.finished = true; });
    w.FindControl<QAbstractButton>("DelSceneModeBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return w.FindControl<QStackedWidget>("diskTable")->currentIndex() == 0; }));
    w.FindControl<QAbstractButton>("DesktopBtn")->click();
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("FolderLabel")), mount + "/Desktop");
    QString tip;
    ClickInModal("closebtn", [&](QWidget* m) { tip = DuiText(m->findChild<QLabel*>("labtips")); });
    w.FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return sw.finished && !tip.isEmpty(); }, 60000));
    EXPECT_FALSE(tip.contains("磁盘打开失败")) << tip.toStdString();
    EXPECT_EQ(w.CurrentPage(), 3);
    QStringList names;
    for (const auto& [index, r] : CDataMan::Instance().ScanMan().Store()) names << QString::fromStdString(r->file_name);
    EXPECT_TRUE(names.contains("plan.txt") && names.contains("old.txt")) << names.join(",").toStdString();

    // A home without a desktop folder: the window says so and scans nothing.
    QTemporaryDir empty_home;
    qputenv("HOME", empty_home.path().toUtf8());
    ClickInModal("retHomeBtn");  // the deep-scan suggestion: back to the start
    w.FindControl<QAbstractButton>("backHomeBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return w.CurrentPage() == 1; }));
    w.FindControl<QAbstractButton>("DelSceneModeBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return w.FindControl<QStackedWidget>("diskTable")->currentIndex() == 0; }));
    QString said;
    ClickInModal("BtnConfirm", [&](QWidget* m) { said = DuiText(m->findChild<QLabel*>("RichEdit")); });
    w.FindControl<QAbstractButton>("DesktopBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return !said.isEmpty() && !QApplication::activeModalWidget(); }));
    EXPECT_EQ(said, "桌面文件夹不存在：" + empty_home.path() + "/Desktop");
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("FolderLabel")), "目录：");
}

// An image opened with 打开镜像文件… that the scene does not list is named with the reason, never
// silently dropped; started on an image, the window does not open with the hint about the machine's
// volumes.
TEST(MainWndTest, AnImageTheSceneCannotListIsExplained) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    QTemporaryDir dir;
    const QString volume = dir.filePath("fat32.img");
    uint64_t bytes = 0;
    ASSERT_TRUE(MakeFixture(dir, volume, &bytes));
    const QString disk = dir.filePath("disk.img");
    WriteEmptyPartitionTable(disk, 4 << 20);
    LoadTypes();
    // Started on an image: no start-up hint.
    MainWndOptions options;
    options.images << disk;
    CMainWnd w(options);
    w.resize(1000, 680);
    w.show();
    WaitUntil([] { return false; }, 300);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    struct Case {
        const char* scene;
        QString image;
        const char* reason;
    };
    const Case cases[] = {
        {"UDiskSceneModeBtn", volume, "只列出外接设备"},
        {"DelSceneModeBtn", disk, "作为整个磁盘列出"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        w.SwitchPage(1);
        w.FindControl<QAbstractButton>(c.scene)->click();
        ASSERT_TRUE(WaitUntil([&] { return w.FindControl<QStackedWidget>("diskTable")->currentIndex() != 1; }));
        QString said;
        ClickInModal("BtnConfirm", [&](QWidget* m) { said = DuiText(m->findChild<QLabel*>("RichEdit")); });
        EXPECT_TRUE(w.OpenImage(c.image, true));
        ASSERT_TRUE(WaitUntil([&] { return !said.isEmpty(); }));
        EXPECT_TRUE(said.contains(c.reason)) << said.toStdString();
    }
}

// The results page by keyboard: moving in the path tree with the arrow keys shows the folder reached,
// Enter on a folder's row opens it, as a click and a double click do.
TEST(MainWndTest, TheKeyboardMovesThroughTheResults) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    FixtureWindow f;
    ASSERT_TRUE(f.OpenScanned("DelSceneModeBtn"));
    CMainWnd& w = *f.w;
    auto key = [](QWidget* target, int k) {
        QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier), release(QEvent::KeyRelease, k, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QApplication::sendEvent(target, &release);
        QApplication::processEvents();
    };
    w.FindControl<QAbstractButton>("TreeViewBtn")->click();
    auto* path_tree = w.FindControl<QTreeWidget>("PathTreeView");
    auto* list = w.FindControl<QTreeWidget>("FileList");
    QTreeWidgetItem* root = path_tree->topLevelItem(0);
    root->setExpanded(true);
    path_tree->setCurrentItem(root);
    QTreeWidgetItem* docs = ChildNamed(root, "docs");
    ASSERT_NE(docs, nullptr);
    // Down from the root until docs is reached; the list follows each step.
    for (int i = 0; i < root->childCount() && path_tree->currentItem() != docs; ++i) key(path_tree, Qt::Key_Down);
    ASSERT_EQ(path_tree->currentItem(), docs);
    const QStringList by_keys = Rows(list);
    EXPECT_EQ(by_keys.size(), 3) << by_keys.join(",").toStdString();  // alpha.txt, the deleted gamma, sub
    EXPECT_TRUE(by_keys.contains("alpha.txt") && by_keys.contains("sub")) << by_keys.join(",").toStdString();
    // Enter on the sub folder's row opens it.
    QTreeWidgetItem* sub = Row(list, "sub");
    ASSERT_NE(sub, nullptr);
    list->setCurrentItem(sub);
    key(list, Qt::Key_Return);
    EXPECT_EQ(Rows(list), QStringList({"note.txt"}));
}

// A tile whose title is longer than its row ends in "…" and shows the whole title as its tooltip; a
// short one is shown whole.
TEST(MainWndTest, LongTileTitlesEndInAnEllipsis) {
    if (!std::filesystem::exists("/usr/sbin/mkntfs")) GTEST_SKIP() << "mkntfs is missing (ntfs-3g)";
    QTemporaryDir dir;
    const QString image = dir.filePath("long.img");
    const QString label = "家庭照片与工作文档备份二零二六年十二月";
    ASSERT_TRUE(test::EmptyNtfsImage(image, 64ull << 20, label));
    ScanWindow sw;
    ASSERT_TRUE(sw.Open({image}, "DelSceneModeBtn"));
    auto* title = sw.tile->container->findChild<QLabel*>("NameLabel");
    const QString shown = DuiText(title);
    EXPECT_TRUE(shown.endsWith("…")) << shown.toStdString();
    EXPECT_TRUE(sw.tile->name.startsWith(label)) << sw.tile->name.toStdString();
    EXPECT_EQ(title->toolTip(), sw.tile->name);
    EXPECT_LE(title->sizeHint().width(), title->width() + 1) << "the title is still clipped";
}

// A file the system refuses even to root: the window says the system refused, not "run as root".
TEST(MainWndTest, ARefusalRootMeetsTooIsNamedAsTheSystems) {
    if (geteuid() != 0) GTEST_SKIP() << "the case is root's";
    const QString refused = "/proc/sys/vm/drop_caches";  // write-only, for root as well
    if (QFile(refused).open(QIODevice::ReadOnly)) GTEST_SKIP() << refused.toStdString() << " is readable here";
    MainWndOptions options;
    options.startup_tips = false;
    CMainWnd w(options);
    QString said;
    ClickInModal("BtnConfirm", [&](QWidget* m) { said = DuiText(m->findChild<QLabel*>("RichEdit")); });
    EXPECT_FALSE(w.OpenImage(refused, true));
    ASSERT_TRUE(WaitUntil([&] { return !said.isEmpty(); }));
    EXPECT_TRUE(said.contains("系统拒绝了读取")) << said.toStdString();
    EXPECT_FALSE(said.contains("请以 root 身份运行")) << said.toStdString();
}

// What a screen reader or an automation tool reads: the tiles' tick boxes, the grid's cells and their
// tick boxes, and the title bar's menu button each have a name.
TEST(MainWndTest, TilesCellsAndTheMenuHaveAccessibleNames) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    FixtureWindow f;
    ASSERT_TRUE(f.Open("DelSceneModeBtn"));
    CMainWnd& w = *f.w;
    auto name = [](QWidget* widget) {
        QAccessibleInterface* a = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
        return a ? a->text(QAccessible::Name) : QString();
    };
    EXPECT_EQ(name(f.tile->option), f.tile->name);
    EXPECT_EQ(name(f.tile->container->findChild<QAbstractButton*>("BtnDiskInfo")), "详细信息 " + f.tile->name);
    EXPECT_EQ(name(w.FindControl("menubtn")), "主菜单");
    ASSERT_TRUE(f.ScanToTheEnd());
    w.FindControl<QAbstractButton>("TreeViewBtn")->click();
    auto* path_tree = w.FindControl<QTreeWidget>("PathTreeView");
    emit path_tree->itemClicked(path_tree->topLevelItem(0), 0);
    w.FindControl<QAbstractButton>("PreViewModeBtn")->click();
    CResultPage* page = w.ResultPage();
    int named = 0;
    for (int r = 0; r < page->GridRowCount(); ++r)
        for (int c = 0; c < page->GridColumnCount(); ++c) {
            CGridCell* cell = page->Cell(r, c);
            if (cell->isHidden()) continue;
            const QString file = cell->Name()->toolTip();
            EXPECT_EQ(name(cell), file);
            EXPECT_EQ(name(cell->Check()), "勾选 " + file);
            ++named;
        }
    EXPECT_GT(named, 0);
}

// A tick given through the accessibility interface (a screen reader's activate, an automation tool's
// toggle) is a click: 全选 and a thumbnail's tick box change the selection and the summary as the mouse
// does.
TEST(MainWndTest, AccessibleActionsTickAsClicksDo) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    FixtureWindow f;
    ASSERT_TRUE(f.OpenScanned("DelSceneModeBtn"));
    CMainWnd& w = *f.w;
    auto summary = [&] { return DuiText(w.FindControl<QLabel>("BottomInfoLabel")); };
    auto act = [](QWidget* widget) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
        QAccessibleActionInterface* actions = a ? a->actionInterface() : nullptr;
        if (!actions || actions->actionNames().isEmpty()) return false;
        actions->doAction(actions->actionNames().first());
        return true;
    };
    auto* all = w.FindControl<QAbstractButton>("CheckAllFileBtn");
    const QString none = summary();
    all->click();
    const QString everything = summary();
    all->click();
    ASSERT_NE(everything, none);
    ASSERT_EQ(summary(), none);

    ASSERT_TRUE(act(all));
    EXPECT_TRUE(WaitUntil([&] { return summary() == everything; })) << summary().toStdString();
    ASSERT_TRUE(act(all));
    EXPECT_TRUE(WaitUntil([&] { return summary() == none; })) << summary().toStdString();

    w.FindControl<QAbstractButton>("TreeViewBtn")->click();
    auto* path_tree = w.FindControl<QTreeWidget>("PathTreeView");
    emit path_tree->itemClicked(path_tree->topLevelItem(0), 0);
    w.FindControl<QAbstractButton>("PreViewModeBtn")->click();
    CGridCell* file = nullptr;
    CResultPage* page = w.ResultPage();
    for (int r = 0; r < page->GridRowCount() && !file; ++r)
        for (int c = 0; c < page->GridColumnCount() && !file; ++c)
            if (CGridCell* cell = page->Cell(r, c); !cell->isHidden() && cell->Name()->text() == "beta.bin")
                file = cell;
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(act(file->Check()));
    EXPECT_TRUE(WaitUntil([&] { return summary() == Summary(1, 70000); })) << summary().toStdString();
}

// A tile the scene hides (the disks in 误删除文件) is no choice even when its box got ticked (the
// arrow keys move through the whole group): 开始扫描 asks for a device and the scene keeps its mode.
TEST(MainWndTest, AHiddenTileIsNoChoice) {
    QTemporaryDir dir;
    const QString disk = dir.filePath("disk.img");
    WriteEmptyPartitionTable(disk, 4 << 20);
    ScanWindow sw;
    MainWndOptions options;
    options.images << disk;
    options.startup_tips = false;
    sw.w = std::make_unique<CMainWnd>(options);
    CMainWnd& w = *sw.w;
    w.resize(1000, 680);
    w.show();
    w.FindControl<QAbstractButton>("DelSceneModeBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return w.FindControl<QStackedWidget>("diskTable")->currentIndex() == 0; }));
    const CDriveTile* hidden = TileOf(w, disk);
    ASSERT_NE(hidden, nullptr);
    ASSERT_FALSE(hidden->container->isVisibleTo(&w));
    hidden->option->setChecked(true);
    QString said;
    ClickInModal("BtnConfirm", [&](QWidget* m) { said = DuiText(m->findChild<QLabel*>("RichEdit")); });
    w.FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return !said.isEmpty(); }));
    EXPECT_EQ(said, "请先选择一个扫描设备。");
    EXPECT_EQ(CDataMan::Instance().ScanMan().GetScanMode(), SCAN_DELETED);
    EXPECT_EQ(w.CurrentPage(), 0);
}

// Ticks have one source, the records, and every view shows it: a type ticked in the type view and
// cleared in the path view shows unticked; 全选 shows whether the list shown is all ticked.
TEST(MainWndTest, TicksStayInStepAcrossTheViews) {
    if (FatToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    FixtureWindow f;
    ASSERT_TRUE(f.OpenScanned("DelSceneModeBtn"));
    CMainWnd& w = *f.w;
    auto* types = w.FindControl<QTreeWidget>("TypeTreeView");
    auto* all = w.FindControl<QAbstractButton>("CheckAllFileBtn");
    QTreeWidgetItem* documents = TypeTreeNode(w, "文档");
    QTreeWidgetItem* txt = TypeTreeNode(w, "文档", "txt");
    ASSERT_NE(txt, nullptr);
    emit types->itemClicked(txt, 0);
    EXPECT_FALSE(all->isChecked()) << "nothing is ticked yet";
    txt->setCheckState(0, Qt::Checked);
    EXPECT_TRUE(all->isChecked()) << "every txt file of the list is ticked";

    // Cleared in the path view: every folder of the volume unticked.
    w.FindControl<QAbstractButton>("TreeViewBtn")->click();
    auto* path_tree = w.FindControl<QTreeWidget>("PathTreeView");
    QTreeWidgetItem* root = path_tree->topLevelItem(0);
    emit path_tree->itemClicked(root, 0);
    for (int i = 0; i < root->childCount(); ++i) {
        root->child(i)->setCheckState(0, Qt::Checked);  // a folder shown unticked is ticked first, then cleared
        root->child(i)->setCheckState(0, Qt::Unchecked);
    }
    EXPECT_FALSE(all->isChecked());
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("BottomInfoLabel")), Summary(0, 0));

    w.FindControl<QAbstractButton>("FileTypeBtn")->click();
    EXPECT_EQ(txt->checkState(0), Qt::Unchecked) << "the type still shows ticked with none of its files ticked";
    EXPECT_EQ(documents->checkState(0), Qt::Unchecked);
    emit types->itemClicked(txt, 0);
    EXPECT_FALSE(all->isChecked());

    // Each txt file ticked one by one in the list: the type and 全选 follow.
    auto* list = w.FindControl<QTreeWidget>("FileList");
    for (int i = 0; i < list->topLevelItemCount(); ++i) list->topLevelItem(i)->setCheckState(0, Qt::Checked);
    EXPECT_EQ(txt->checkState(0), Qt::Checked);
    EXPECT_TRUE(all->isChecked());
}

}  // namespace
}  // namespace kestrel::ui
