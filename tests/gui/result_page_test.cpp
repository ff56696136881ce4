// The results page's list on its own: a folder with more records than the row pool.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "app/data_man.h"
#include "app/ui/result_page.h"
#include "filetypes/file_type_man.h"
#include "scan/scan_man.h"

namespace kestrel::ui {
namespace {

TEST(ResultPageTest, ListShowsAtMostThePoolAndScrollsThroughTheRest) {
    FileItemMap& store = CDataMan::Instance().ScanMan().Store();
    store.Clear();
    constexpr int kFiles = CResultPage::kRowPool + 50;
    auto* root = new CFileItemData;
    root->is_dir = 1;
    root->file_name = ".";
    root->index_ = root->parent_index = ROOT_INDEX;
    root->child_count = kFiles;
    for (int i = 0; i < kFiles; ++i) {
        auto* r = new CFileItemData;
        r->index_ = 100 + i;
        r->parent_index = ROOT_INDEX;
        r->parent_list = {ROOT_INDEX};
        r->file_name = "f" + std::to_string(1000 + i) + ".dat";
        r->file_size = i;
        r->modify_time_value = i;  // newest first: the last file leads
        root->child_list.push_back(r->index_);
        store.Put(r->index_, r);
    }
    store.Put(ROOT_INDEX, root);

    QWidget window;
    auto* trees = new QWidget(&window);
    auto* lists = new QWidget(&window);
    new QVBoxLayout(trees);
    new QVBoxLayout(lists);
    auto* summary = new QLabel(&window);
    CResultPage page(trees, lists, summary, nullptr);
    page.SetScanMode(0);
    page.SetLocation("image");
    page.SetViewMode(1);  // the path view shows the root folder
    QTreeWidget* list = page.List();
    auto* bar = lists->findChild<QScrollBar*>("ListScrollBar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(page.Views().size(), size_t(kFiles));
    ASSERT_EQ(list->topLevelItemCount(), CResultPage::kRowPool);
    EXPECT_EQ(list->topLevelItem(0)->text(0), QString("f%1.dat").arg(1000 + kFiles - 1));
    EXPECT_FALSE(bar->isHidden());
    EXPECT_EQ(bar->maximum(), kFiles - CResultPage::kRowPool);
    // Scrolling to the end shows the oldest file last, in the arranged order.
    bar->setValue(bar->maximum());
    ASSERT_EQ(list->topLevelItemCount(), CResultPage::kRowPool);
    EXPECT_EQ(list->topLevelItem(CResultPage::kRowPool - 1)->text(0), "f1000.dat");
    // A sort by size starts from the top again: smallest first.
    list->header()->sectionClicked(1);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "f1000.dat");

    page.Clear();
    store.Clear();
    CFileTypeMan::Instance().ClearFoundFiles();  // the store offered the records to the registry
}

}  // namespace
}  // namespace kestrel::ui
