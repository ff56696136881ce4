// The results page's filter bar and name search on a scanned FAT32 volume made by mtools, driven by
// mouse, keyboard and the accessibility interface.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <fstream>

#include "gui_helpers.h"
#include "scan/scan_man.h"

namespace kestrel::ui {
namespace {

using test::RunTool;
using test::WaitUntil;

bool ToolsMissing() {
    for (const char* tool : {"/usr/sbin/mkfs.fat", "/usr/bin/mcopy", "/usr/bin/mmd", "/usr/bin/mdel"})
        if (!std::filesystem::exists(tool)) return true;
    return false;
}

// Names that differ only in case live in different folders (FAT folds them); one picture is over
// 512 KB for the size options; one file is deleted ("_ld_a.txt" once scanned).
bool MakeVolume(const QTemporaryDir& dir, const QString& image) {
    if (!RunTool("/usr/sbin/mkfs.fat", {"-F", "32", "-C", image, "40000"})) return false;
    for (const char* folder : {"::/one", "::/two", "::/pics", "::/docs"})
        if (!RunTool("/usr/bin/mmd", {"-i", image, folder})) return false;
    const std::pair<const char*, std::string> files[] = {
        {"::/one/A.TXT", "upper\n"},         {"::/two/a.txt", "lower\n"},
        {"::/two/a.txt.bak", "backup\n"},    {"::/docs/data.txt", "data\n"},
        {"::/docs/old_a.txt", "old one\n"},  {"::/pics/holiday.jpg", std::string(600000, 'h')},
        {"::/pics/tiny.jpg", "tiny jpeg\n"},
    };
    for (const auto& [target, bytes] : files) {
        const QString src = dir.filePath("src");
        std::ofstream(src.toStdString(), std::ios::binary) << bytes;
        if (!RunTool("/usr/bin/mcopy", {"-i", image, src, target})) return false;
    }
    return RunTool("/usr/bin/mdel", {"-i", image, "::/docs/old_a.txt"});
}

struct SearchWindow : test::ScanWindow {
    QTemporaryDir dir;
    bool Open() {
        const QString image = dir.filePath("fat32.img");
        if (!MakeVolume(dir, image)) return false;
        test::LoadTypes();
        return ScanWindow::Open({image}, "DelSceneModeBtn", {1100, 700}) && ScanToTheEnd();
    }
    template <typename T = QWidget>
    T* Control(const char* name) const {
        return w->FindControl<T>(name);
    }
    CResultPage* Page() const { return w->ResultPage(); }
    CSearchBar* Bar() const { return w->SearchBar(); }
    QSet<QString> Listed() const {
        const QStringList rows = test::Rows(Page()->List());
        return QSet<QString>(rows.begin(), rows.end());
    }
    void Click(const char* name) const {
        auto* b = Control<QAbstractButton>(name);
        ASSERT_NE(b, nullptr) << name;
        ASSERT_TRUE(b->isVisible()) << name;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Types the text into the search box and presses Enter: the search runs behind its window.
    void Search(const QString& text) const {
        auto* edit = Control<QLineEdit>("searchEdit");
        edit->clear();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }
    // Opens the drop-down of `option`, ticks or unticks `choice` in it, and closes it with Esc.
    void Choose(const char* option, const char* choice) const {
        Click(option);
        CDownWnd* down = Bar()->DropDown();
        ASSERT_NE(down, nullptr) << option;
        ASSERT_TRUE(WaitUntil([&] { return down->isVisible(); }));
        auto* box = down->FindControl<QAbstractButton>(choice);
        ASSERT_NE(box, nullptr) << choice;
        QTest::mouseClick(box, Qt::LeftButton);
        QTest::keyClick(down, Qt::Key_Escape);
        ASSERT_TRUE(WaitUntil([&] { return !Bar()->DropDown(); }));
        EXPECT_FALSE(Control<QAbstractButton>(option)->isChecked()) << "closing deselects the option";
        QApplication::processEvents();  // the change is posted to the window
    }
};

TEST(SearchBarTest, WholeNameAndCaseDecideWhatMatches) {
    if (ToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    SearchWindow s;
    ASSERT_TRUE(s.Open());
    s.Search("a.txt");
    ASSERT_TRUE(s.Bar()->SearchMode());
    EXPECT_EQ(s.Listed(), (QSet<QString>{"A.TXT", "a.txt", "a.txt.bak", "data.txt", "_ld_a.txt"}));
    EXPECT_TRUE(s.Control("treeLayout")->isHidden()) << "the tree panel gives way to the matches";
    EXPECT_TRUE(s.Control("fileNameSearchCloseBtn")->isVisible());

    s.Click("highSearchBtn");
    s.Choose("SearchOption", "WholeWordOpt");
    EXPECT_TRUE(s.Control("notSearchOption")->isVisible());
    EXPECT_TRUE(s.Control("nothighSearchBtn")->isVisible());
    s.Search("a.txt");
    EXPECT_EQ(s.Listed(), (QSet<QString>{"A.TXT", "a.txt"}));
    s.Choose("SearchOption", "MatchCaseOpt");
    s.Search("a.txt");
    EXPECT_EQ(s.Listed(), (QSet<QString>{"a.txt"}));

    // Nothing found: the list keeps the last matches behind the nothing-found page; closing the
    // search brings the list back.
    s.Search("nothing-like-this");
    EXPECT_EQ(s.Page()->ViewTab()->currentIndex(), 2);
    EXPECT_EQ(s.Listed(), (QSet<QString>{"a.txt"}));
    s.Click("fileNameSearchCloseBtn");
    EXPECT_EQ(s.Page()->ViewTab()->currentIndex(), 0);
    EXPECT_FALSE(s.Bar()->SearchMode());
    EXPECT_FALSE(s.Control("nothighSearchBtn")->isVisible()) << "closing resets the options";
}

TEST(SearchBarTest, TheWholeResultUnsortedAndTheListAfterClosing) {
    if (ToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    SearchWindow s;
    ASSERT_TRUE(s.Open());
    s.Click("highSearchBtn");
    s.Choose("SearchRange", "AllOpt");
    EXPECT_EQ(s.Bar()->Options().range, 2);
    // Ctrl+F with an empty box: every record matches and keeps the store's order.
    QApplication::setActiveWindow(s.w.get());
    QTest::keySequence(s.w.get(), QKeySequence::Find);
    ASSERT_TRUE(s.Bar()->SearchMode());
    std::vector<CFileItemData*> store_order;
    for (const auto& entry : CDataMan::Instance().ScanMan().Store()) store_order.push_back(entry.second);
    ASSERT_EQ(s.Page()->Views().size(), store_order.size());
    EXPECT_TRUE(std::equal(store_order.begin(), store_order.end(), s.Page()->Views().Items().begin()));

    // Closing keeps the matches listed until a node or a view button is used.
    const QStringList before = test::Rows(s.Page()->List());
    s.Click("fileNameSearchCloseBtn");
    EXPECT_FALSE(s.Bar()->SearchMode());
    EXPECT_FALSE(s.Control("treeLayout")->isHidden());
    EXPECT_EQ(test::Rows(s.Page()->List()), before);
    s.Click("TreeViewBtn");
    EXPECT_NE(test::Rows(s.Page()->List()), before);
}

TEST(SearchBarTest, TheSearchResetsTheFilterThatThenActsOnTheMatches) {
    if (ToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    SearchWindow s;
    ASSERT_TRUE(s.Open());
    s.Click("screenBtn");
    ASSERT_TRUE(s.Control("screenLayout")->isVisible());
    s.Choose("stateScreen", "deleFile");
    EXPECT_TRUE(s.Control("notState")->isVisible());
    EXPECT_EQ(s.Page()->Filter().state_flags, 1);

    s.Search("");
    EXPECT_EQ(s.Page()->Filter().state_flags, 0) << "the search resets the filter";
    EXPECT_FALSE(s.Control("screenLayout")->isVisible());
    EXPECT_FALSE(s.Control("notState")->isVisible());
    const QSet<QString> all = s.Listed();
    EXPECT_TRUE(all.contains("holiday.jpg") && all.contains("data.txt") && all.contains("pics")) << all.size();

    s.Click("screenBtn");
    s.Choose("typeScreen", "picTypeOpt");
    QSet<QString> pictures_and_folders = {"holiday.jpg", "tiny.jpg"};
    for (const QString& n : all)
        if (const QTreeWidgetItem* row = test::Row(s.Page()->List(), n); row && row->text(1).isEmpty())
            pictures_and_folders << n;  // folders show no size
    EXPECT_EQ(s.Listed(), pictures_and_folders);
    EXPECT_TRUE(s.Control("nottype")->isVisible());
    EXPECT_TRUE(s.Control("notScreenBtn")->isVisible());
    s.Choose("sizeScreen", "sizeOpt2");  // 512KB~1MB: the holiday picture alone among the files
    pictures_and_folders.remove("tiny.jpg");
    EXPECT_EQ(s.Listed(), pictures_and_folders);

    // By keyboard: Space on the option opens its window, Space ticks the focused option, Esc closes.
    // "自定义" shows the custom range, from 1970 to the moment of the reset: every file was made before.
    const QSet<QString> sized = s.Listed();
    auto* time = s.Control<QAbstractButton>("timeScreen");
    time->setFocus();
    QTest::keyClick(time, Qt::Key_Space);
    CDownWnd* down = s.Bar()->DropDown();
    ASSERT_NE(down, nullptr);
    auto* custom = down->FindControl<QAbstractButton>("userOpt");
    QWidget* range = down->FindControl("userTime");
    ASSERT_TRUE(custom && range);
    EXPECT_TRUE(range->isHidden());
    const int height = down->height();
    custom->setFocus();
    QTest::keyClick(custom, Qt::Key_Space);
    EXPECT_EQ(s.Page()->Filter().time_flags, 16);
    EXPECT_FALSE(range->isHidden());
    EXPECT_GT(down->height(), height) << "the window grows by the row";
    QTest::keyClick(down, Qt::Key_Escape);
    ASSERT_TRUE(WaitUntil([&] { return !s.Bar()->DropDown(); }));
    EXPECT_TRUE(s.Control("nottime")->isVisible());
    EXPECT_EQ(s.Listed(), sized);

    s.Click("notScreenBtn");
    EXPECT_EQ(s.Listed(), all);
    for (const char* clear : {"notState", "nottype", "nottime", "notsize", "notScreenBtn"})
        EXPECT_FALSE(s.Control(clear)->isVisible()) << clear;
}

TEST(SearchBarTest, TheCurrentListRangeLooksAtOneTypesView) {
    if (ToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    SearchWindow s;
    ASSERT_TRUE(s.Open());
    auto* types = s.Control<QTreeWidget>("TypeTreeView");
    QTreeWidgetItem* jpg = test::ChildNamed(test::ChildNamed(types->topLevelItem(0), "图片"), "jpg");
    ASSERT_NE(jpg, nullptr);
    emit types->itemClicked(jpg, 0);
    ASSERT_EQ(s.Listed(), (QSet<QString>{"holiday.jpg", "tiny.jpg"}));
    s.Click("highSearchBtn");
    s.Choose("SearchRange", "curListOpt");
    s.Search("a");  // "data.txt", "a.txt" and the others hold an "a" too, but are not in the list
    EXPECT_EQ(s.Listed(), (QSet<QString>{"holiday.jpg"}));
    // A node click leaves the search.
    emit types->itemClicked(jpg, 0);
    EXPECT_FALSE(s.Bar()->SearchMode());
    EXPECT_EQ(s.Listed(), (QSet<QString>{"holiday.jpg", "tiny.jpg"}));
}

TEST(SearchBarTest, BreadcrumbsFollowFoldersOpenedFromTheMatches) {
    if (ToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    SearchWindow s;
    ASSERT_TRUE(s.Open());
    s.Click("TreeViewBtn");
    const QStringList home = test::Rows(s.Page()->List());
    s.Search("o");  // the folders one, two and docs among others
    const QSet<QString> matches = s.Listed();
    ASSERT_TRUE(matches.contains("two") && matches.contains("one")) << matches.size();
    auto open = [&](const QString& name) {
        QTreeWidget* list = s.Page()->List();
        QTreeWidgetItem* row = test::Row(list, name);
        ASSERT_NE(row, nullptr) << name.toStdString();
        list->setCurrentItem(row);
        QTest::keyClick(list, Qt::Key_Return);  // opens it as a double click does
    };
    open("two");
    ASSERT_EQ(s.Bar()->Crumbs().size(), size_t(1));
    EXPECT_EQ(s.Bar()->Crumbs()[0]->text(), "two");
    EXPECT_EQ(s.Bar()->Crumbs()[0]->property("tag").toInt(), CSearchBar::kCrumbTag);
    EXPECT_EQ(s.Listed(), (QSet<QString>{"a.txt", "a.txt.bak"}));

    // Back: the matches again, then out of the search to the folder shown before it.
    s.Click("backHomeBtn");
    EXPECT_TRUE(s.Bar()->Crumbs().empty());
    EXPECT_EQ(s.Listed(), matches);
    EXPECT_TRUE(s.Bar()->SearchMode());
    open("one");
    EXPECT_EQ(s.Bar()->Crumbs().size(), size_t(1));
    EXPECT_EQ(s.Listed(), (QSet<QString>{"A.TXT"}));
    // The accessibility interface's press on "搜索结果" acts as a click.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(s.Control("SearchResultBtn"));
    ASSERT_TRUE(a && a->actionInterface());
    a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(WaitUntil([&] { return s.Bar()->Crumbs().empty(); }));
    EXPECT_EQ(s.Listed(), matches);
    s.Click("backHomeBtn");
    EXPECT_FALSE(s.Bar()->SearchMode());
    EXPECT_EQ(test::Rows(s.Page()->List()), home);
    EXPECT_FALSE(s.Control("treeLayout")->isHidden());
}

}  // namespace
}  // namespace kestrel::ui
