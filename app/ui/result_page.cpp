/*
 * Runs the result screen of a scan: three trees (types, paths, deleted) choose what is shown, and
 * a row list and a thumbnail grid draw it. Records live in the scan store; the Place methods and
 * ExpandNode turn them into tree nodes, while the Show methods empty the view list m_views, append
 * the records that pass the filter and let RefreshViews draw them. A tick goes the other way: its
 * handler writes to the store, then SyncTicks brings the widgets in line. m_busy is raised around
 * widget changes made by code, so that their signals are not taken for the user's, and m_arrange
 * is lowered around fills that must keep the present order.
 */
#include "app/ui/result_page.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <ctime>

#include "app/data_man.h"
#include "app/ui/xml_wnd.h"
#include "base/format_utils.h"
#include "filetypes/file_type_man.h"
#include "filetypes/text/doc_text.h"
#include "filetypes/type_table.h"
#include "scan/scan_man.h"

namespace kestrel::ui {
namespace {

constexpr int kNodeRole = Qt::UserRole + 1;  // TreeItemNode address on tree items
constexpr int kRowRole = Qt::UserRole + 2;   // view-list position on list rows
// Sort keys handed to the view list, indexed by the header column that was clicked, so their order
// must match the header labels set in BuildWidgets.
const char* const kColumns[7] = {"ListName", "ListSize", "ListType", "ListTime", "ListPath", "ListAttr", "ListPos"};

FileItemMap& Store() { return CDataMan::Instance().ScanMan().Store(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }
QString Q(const SharedText& s) { return QString::fromStdString(std::string(s)); }
Qt::CheckState Tick(bool on) { return on ? Qt::Checked : Qt::Unchecked; }

// The registry's icon file, when it has made one (icons are drawn by the program at run time).
QIcon IconFile(const std::string& path) { return path.empty() ? QIcon() : QIcon(QString::fromStdString(path)); }
QIcon FolderIcon() { return IconFile(CFileTypeMan::Instance().FolderIcon()); }
// A type's icon, or the plain file icon for a type without one.
QIcon TypeIcon(const std::string& ext) {
    CFileTypeMan& types = CFileTypeMan::Instance();
    std::string path = types.IconForType(ext);
    // Without an icon folder the path stays empty and the result is a null icon, which FillCell
    // tests for before asking for a pixmap.
    if (path.empty() && !types.IconFolder().empty()) path = types.IconFolder() + "/file.png";
    return IconFile(path);
}
// The display extension of records the grid leaves unfilled.
constexpr const char* kTreeviewFileType = "TreeviewFileType";

// Marks a stretch in which the code itself changes widgets; the change handlers return while the
// count is above zero. It is a count and not a flag because such stretches nest: SetListRange
// holds one while FillList opens another. Being scoped, it is also undone by an early return.
struct Busy {
    explicit Busy(int& depth) : n(depth) { ++n; }
    ~Busy() { --n; }
    int& n;
};

}  // namespace

// The tree panel is the QObject parent, so the page is deleted with it. The summary label and the
// check-all box may be null and are tested wherever they are used.
CResultPage::CResultPage(QWidget* tree_panel, QWidget* list_panel, QLabel* summary, QAbstractButton* check_all)
    : QObject(tree_panel), m_treePanel(tree_panel), m_summary(summary), m_checkAll(check_all) {
    // Thumbnails come from the worker thread: queued to this object's thread, where ApplyThumb checks
    // that the cell still shows the record. After Stop nothing more is posted.
    m_worker = std::make_unique<CThumbnailWorker>([this](ThumbResult r) {
        // With this object as the context, Qt drops a call that is still queued when the page is
        // destroyed.
        QMetaObject::invokeMethod(
            this, [this, r = std::move(r)] { ApplyThumb(r); }, Qt::QueuedConnection);
    });
    m_worker->SetReader(ScanManThumbReader());
    BuildWidgets(tree_panel, list_panel);
    // Qt emits clicked for the user's clicks but not for setChecked, so SyncCheckAll can set this
    // box without starting OnCheckAll.
    if (m_checkAll) connect(m_checkAll, &QAbstractButton::clicked, this, [this](bool on) { OnCheckAll(on); });
}

// The worker is stopped first because its callback captures this object; only then may the view
// list go.
CResultPage::~CResultPage() {
    m_worker->Stop();
    m_views.Clear();
}

// Page numbers made here are used as bare numbers elsewhere. In the tree stack 0 is types, 1 paths
// and 2 deleted, the same values as m_viewMode; in the view stack 0 is the list, 1 the grid and 2
// the page for a search without matches. Changing the order of the addWidget calls breaks both.
void CResultPage::BuildWidgets(QWidget* tree_panel, QWidget* list_panel) {
    auto* tl = qobject_cast<QVBoxLayout*>(tree_panel->layout());
    if (!tl) tl = new QVBoxLayout(tree_panel);
    auto* buttons = new QHBoxLayout;
    // Radio buttons with one parent exclude each other, so checking one here or in SetViewMode
    // unchecks the other two.
    auto make_btn = [&](const char* name, const char* text) {
        auto* b = new QRadioButton(QString::fromUtf8(text), tree_panel);
        b->setObjectName(name);
        buttons->addWidget(b);
        return b;
    };
    m_typeBtn = make_btn("FileTypeBtn", "文件类型");
    m_pathBtn = make_btn("TreeViewBtn", "文件路径");
    m_deletedBtn = make_btn("DeletedViewBtn", "已删除");
    m_typeBtn->setChecked(true);
    tl->addLayout(buttons);
    m_treeTab = new QStackedWidget(tree_panel);
    m_treeTab->setObjectName("TreeTabLayout");
    tl->addWidget(m_treeTab);
    auto make_tree = [&](const char* name) {
        auto* t = new QTreeWidget(m_treeTab);
        t->setObjectName(name);
        t->setHeaderHidden(true);
        t->setColumnCount(1);
        m_treeTab->addWidget(t);
        // itemChanged also comes for texts, icons and ticks set by code, which is why tree changes
        // are made under Busy.
        connect(t, &QTreeWidget::itemChanged, this, [this, t](QTreeWidgetItem* i) { OnTreeItemChanged(t, i); });
        connect(t, &QTreeWidget::itemClicked, this, [this, t](QTreeWidgetItem* i) { OnTreeClicked(t, i); });
        t->installEventFilter(this);  // moving with the keys shows the node reached, as a click does
        // An expansion made under Busy does not place subfolders; ActivateEntry, which expands
        // that way, calls ExpandNode itself.
        connect(t, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* i) {
            if (TreeItemNode* n = NodeOf(i); n && !m_busy) ExpandNode(n);
        });
        return t;
    };
    m_typeTree = make_tree("TypeTreeView");
    m_pathTree = make_tree("PathTreeView");
    m_deletedTree = make_tree("DeletedTreeView");
    connect(m_typeBtn, &QAbstractButton::clicked, this, [this] { SetViewMode(0); });
    connect(m_pathBtn, &QAbstractButton::clicked, this, [this] { SetViewMode(1); });
    connect(m_deletedBtn, &QAbstractButton::clicked, this, [this] { SetViewMode(2); });

    auto* ll = qobject_cast<QVBoxLayout*>(list_panel->layout());
    if (!ll) ll = new QVBoxLayout(list_panel);
    // The view mode buttons come with the skin; a bare panel (tests) gets its own.
    m_gridBtn = list_panel->findChild<QAbstractButton*>("PreViewModeBtn");
    m_listBtn = list_panel->findChild<QAbstractButton*>("ListViewModeBtn");
    // Both buttons are needed, so if either is missing a new pair is made.
    if (!m_gridBtn || !m_listBtn) {
        auto* modes = new QHBoxLayout;
        modes->addStretch(1);
        m_gridBtn = new QPushButton("缩略图", list_panel);
        m_gridBtn->setObjectName("PreViewModeBtn");
        m_listBtn = new QPushButton("列表", list_panel);
        m_listBtn->setObjectName("ListViewModeBtn");
        modes->addWidget(m_gridBtn);
        modes->addWidget(m_listBtn);
        ll->addLayout(modes);
    }
    // The page starts on the list, so only the button leading to the grid is visible; ShowGrid and
    // ShowList swap the two.
    m_listBtn->hide();
    connect(m_gridBtn, &QAbstractButton::clicked, this, [this] { ShowGrid(); });
    connect(m_listBtn, &QAbstractButton::clicked, this, [this] { ShowList(); });
    m_viewTab = new QStackedWidget(list_panel);
    m_viewTab->setObjectName("ViewTabLayout");
    auto* list_page = new QWidget(m_viewTab);
    auto* row = new QHBoxLayout(list_page);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_list = new QTreeWidget(list_page);
    m_list->setObjectName("FileList");
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setColumnCount(7);
    m_list->setHeaderLabels({"名称", "大小", "类型", "修改时间", "路径", "属性", "位置"});
    // Room for a name, a date and time, and a path; the position takes what is left.
    for (auto [column, width] : {std::pair{0, 210}, {1, 80}, {2, 56}, {3, 140}, {4, 170}, {5, 64}})
        m_list->header()->resizeSection(column, width);
    // The tree widget holds at most kRowPool rows at a time, so its own scroll bar would measure
    // only those. m_listBar stands for the whole view list, and its value is the position of the
    // first entry drawn.
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->header()->setSectionsClickable(true);
    m_list->header()->setSortIndicatorShown(true);
    m_list->header()->setSortIndicator(-1, Qt::AscendingOrder);  // no column decides the first order
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { OnRowMenu(p); });
    connect(m_list->header(), &QHeaderView::sectionClicked, this, [this](int c) { SortByColumn(c); });
    connect(m_list, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* i) { OnRowChanged(i); });
    connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* i) { OnRowActivated(i); });
    m_list->installEventFilter(this);  // Enter opens a row as a double click does
    m_listBar = new QScrollBar(Qt::Vertical, list_page);
    m_listBar->setObjectName("ListScrollBar");
    m_listBar->hide();
    // SetListRange and SortByColumn move this bar under Busy and then fill once themselves;
    // without the test each would fill twice.
    connect(m_listBar, &QScrollBar::valueChanged, this, [this](int v) {
        if (m_busy) return;
        m_arrange = false;  // scrolling keeps the order
        FillList(size_t(v));
        m_arrange = true;
    });
    row->addWidget(m_list);
    row->addWidget(m_listBar);
    m_viewTab->addWidget(list_page);

    auto* grid_page = new QWidget(m_viewTab);
    BuildGrid(grid_page);
    m_viewTab->addWidget(grid_page);

    // Shown when a name search finds nothing; the tag keeps the page to go back to.
    auto* none_page = new QWidget(m_viewTab);
    auto* nl = new QVBoxLayout(none_page);
    auto* none = new QLabel(
        "很抱歉，根据文件名未找到匹配的文件，建议您修改文件名关键词重新查找\n"
        "同时部分文件删除后存在文件名丢失的情况，您也可以通过左侧按照文件类型依次查看",
        none_page);
    none->setObjectName("SearchResultNull");
    none->setAlignment(Qt::AlignCenter);
    none->setWordWrap(true);
    none->setProperty("tag", 0);
    nl->addWidget(none, 1, Qt::AlignCenter);
    // While this page is current, ShowGrid and ShowList do nothing, and EndSearchFromTree goes
    // back to the page kept in the tag.
    m_viewTab->addWidget(none_page);
    m_viewTab->setCurrentIndex(0);
    ll->addWidget(m_viewTab, 1);
    // The number of grid columns depends on the width of the whole window, so the window's resizes
    // have to be watched as well as the grid's own.
    list_panel->window()->installEventFilter(this);
}

// Makes the cells of the largest grid once; later fills only relabel, show and hide them. Each
// cell is built into a column widget, so narrowing the grid means hiding whole columns.
void CResultPage::BuildGrid(QWidget* page) {
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_gridArea = new QWidget(page);
    m_gridArea->setObjectName("GridArea");
    m_gridArea->setMinimumSize(0, 0);
    m_gridArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* cols = new QHBoxLayout(m_gridArea);
    cols->setContentsMargins(0, 0, 0, 0);
    cols->setSpacing(0);
    for (int k = 0; k < kGridMaxColumns; ++k) {
        auto* column = new QWidget(m_gridArea);
        column->setObjectName(QString("ListView%1").arg(k + 1));
        auto* v = new QVBoxLayout(column);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(0);
        for (int j = 0; j < kGridMaxRows; ++j) {
            // The loops run column by column but slots count row by row: slot 0 is the top left
            // cell and slot kGridMaxColumns the first cell of the second row. m_cells uses the
            // same number, so a slot finds its cell directly.
            auto* cell = new CGridCell(j * kGridMaxColumns + k, column);
            cell->hide();
            v->addWidget(cell);
            // The callbacks read the cell's entry position when they run, because a cell is reused
            // for other entries at each fill.
            cell->onPress = [this](CGridCell* c) { SelectCell(c); };
            cell->onActivate = [this](CGridCell* c) {
                SelectCell(c);
                ActivateEntry(c->at);
            };
            cell->onMenu = [this](CGridCell* c, QPoint at) {
                SelectCell(c);
                OpenMenu(c->at, at);
            };
            connect(cell->Check(), &QAbstractButton::clicked, this, [this, cell](bool on) {
                if (!m_busy) TickEntry(cell->at, on);
            });
            m_cells[size_t(j * kGridMaxColumns + k)] = cell;
        }
        // The stretch keeps a short column's cells at the top; the one after the columns keeps
        // them to the left.
        v->addStretch(1);
        cols->addWidget(column);
        m_columns[size_t(k)] = column;
    }
    cols->addStretch(1);
    m_gridArea->installEventFilter(this);
    m_viewBar = new QScrollBar(Qt::Vertical, page);
    m_viewBar->setObjectName("ViewScrollBar");
    // The bar counts kGridCellHeight for each row of cells, so one step is one row.
    m_viewBar->setSingleStep(kGridCellHeight);
    m_viewBar->hide();
    connect(m_viewBar, &QScrollBar::valueChanged, this, [this](int v) {
        if (m_busy) return;
        m_arrange = false;  // scrolling keeps the order
        // The division rounds down to a whole row: a value of one cell height plus 5 still starts
        // at row 1.
        FillGrid(size_t(v / kGridCellHeight));
        m_arrange = true;
    });
    row->addWidget(m_gridArea, 1);
    row->addWidget(m_viewBar);
    // The view list is still empty, so this only sets the row and column counts and hides the
    // surplus columns.
    UpdateGridGeometry();
}

// Returning true ends the handling of an event here; Enter on a current item and wheel turns over
// a scrollable grid are used up this way. Other keys go on to the widget.
bool CResultPage::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
        if (watched == m_list && enter && m_list->currentItem()) {
            OnRowActivated(m_list->currentItem());
            return true;
        }
        auto* tree = qobject_cast<QTreeWidget*>(watched);
        if (tree && (tree == m_typeTree || tree == m_pathTree || tree == m_deletedTree)) {
            if (enter && tree->currentItem()) {
                OnTreeClicked(tree, tree->currentItem());
                return true;
            }
            // After the tree has moved its current node: show the node reached.
            QPointer<QTreeWidget> guard(tree);
            // The filter sees the key before the tree does, so the comparison waits for the next
            // turn of the event loop. The old item is compared by address only and not read, since
            // it may have been deleted by then; the guard does the same service for the tree.
            QTreeWidgetItem* before = tree->currentItem();
            QTimer::singleShot(0, this, [this, guard, before] {
                if (guard && guard->currentItem() && guard->currentItem() != before)
                    OnTreeClicked(guard, guard->currentItem());
            });
        }
    }
    if (e->type() == QEvent::Resize && (watched == m_gridArea || (m_gridArea && watched == m_gridArea->window()))) {
        // ShowGrid resizes the grid page under Busy and fills afterwards, so a resize arriving
        // then must not fill as well.
        UpdateGridGeometry(!m_busy);
    } else if (e->type() == QEvent::Wheel && watched == m_gridArea && m_viewBar->isVisible()) {
        // One row per notch.
        int notches = static_cast<QWheelEvent*>(e)->angleDelta().y() / 120;
        // Qt reports 120 for one notch of a common wheel: 240 gives 2 notches and lowers the value
        // by two cell heights, which scrolls two rows up. setValue keeps the result inside the
        // range.
        if (notches != 0) m_viewBar->setValue(m_viewBar->value() - notches * kGridCellHeight);
        return true;
    }
    return QObject::eventFilter(watched, e);
}

// Works out how many columns and rows fit and shows that many columns. With refill the grid is
// redrawn at its present scroll position; callers that fill right afterwards pass false.
void CResultPage::UpdateGridGeometry(bool refill) {
    int columns = GridColumns(m_gridArea->window()->width(), m_treePanel ? m_treePanel->width() : 0, m_searchMode);
    int rows = GridRows(m_gridArea->height());
    for (int k = 0; k < kGridMaxColumns; ++k) m_columns[size_t(k)]->setVisible(k < columns);
    // Most small resizes change neither count, and stopping here spares them a refill and a new
    // batch of thumbnail jobs.
    if (columns == m_gridColumns && rows == m_gridRows) return;
    m_gridColumns = columns;
    m_gridRows = rows;
    if (refill && m_viewTab && m_viewTab->currentIndex() == 1 && !m_views.empty()) {
        // A resize must not undo an order the user chose by sorting.
        m_arrange = false;
        // The scroll range depends on both counts, so it is set anew and not just the cells.
        SetGridRange(m_viewBar->value());
        m_arrange = true;
    }
}

// Switches to the grid and fills it from the grid bar's own position; the list has a separate bar,
// so each view returns to its own place.
void CResultPage::ShowGrid() {
    if (m_viewTab->currentIndex() == 2) return;
    m_gridBtn->hide();
    m_listBtn->show();
    {
        // The stack lays out only its current page: size the grid now, so the first fill has its
        // rows, and fill once.
        Busy b(m_busy);
        m_viewTab->setCurrentIndex(1);
        QWidget* page = m_viewTab->currentWidget();
        page->setGeometry(m_viewTab->contentsRect());
        if (page->layout()) page->layout()->activate();
    }
    // No refill here, because SetGridRange below does the one fill.
    UpdateGridGeometry(false);
    SetGridRange(m_viewBar->value());
}

void CResultPage::ShowList() {
    if (m_viewTab->currentIndex() == 2) return;
    m_worker->Stop();  // the grid's cells are no longer seen
    m_listBtn->hide();
    m_gridBtn->show();
    m_viewTab->setCurrentIndex(0);
    SetListRange(m_listBar->value());
}

// Takes both views back to the start. The list is filled even while hidden, but FillGrid returns
// unless the grid is current, and ShowGrid makes up for that. With an empty view list neither is
// touched, so the caller must have cleared them first, as ClearViewList does.
void CResultPage::RefreshViews() {
    SetGridRange(0);
    SetListRange(0);
}

// Sets the grid's bar for the present number of entries and fills from the position asked for.
// m_gridColumns must be at least 1, since it divides the count.
void CResultPage::SetGridRange(int position) {
    if (m_views.empty()) return;
    // The cap of 2^30 keeps the count within an int.
    int count = int(std::min<size_t>(m_views.size(), size_t(1) << 30));
    int rows = m_gridRows, cols = m_gridColumns;
    // The range ends where the last row is still in view: 50 entries in 6 columns and 3 rows give
    // 50 / 6 = 8 and 8 - 3 + 1 = 6, so the last position shows rows 6, 7 and 8, and row 8 holds
    // entries 48 and 49.
    int range = std::max(0, (count / cols - rows + 1)) * kGridCellHeight;
    {
        // Setting the range can move the value and emit valueChanged before the rest is set; Busy
        // holds that fill back.
        Busy b(m_busy);
        m_viewBar->setRange(0, range);
        m_viewBar->setPageStep(rows * kGridCellHeight);
        m_viewBar->setValue(position);
        m_viewBar->setVisible(rows * cols < count);
    }
    // The value is read back from the bar because it may have been limited to the range.
    FillGrid(size_t(m_viewBar->value() / kGridCellHeight));
}

// Draws the entries from first_row on into the cells and hands the worker one batch of thumbnail
// jobs for them. The selection is dropped, because the selected cell may now show another entry.
void CResultPage::FillGrid(size_t first_row) {
    if (m_viewTab->currentIndex() != 1) return;
    // Search matches keep the order they were given; other views take the scan mode's order unless
    // the caller lowered m_arrange.
    if (m_arrange && !m_searchMode) m_views.Arrange(m_scanMode);
    const size_t count = m_views.size();
    const size_t cols = size_t(m_gridColumns), rows = size_t(m_gridRows), shown = rows * cols;
    if (count < first_row * cols) return;
    // Each fill has its own number, which goes to the worker with the jobs and comes back in the
    // results for ApplyThumb to check.
    ++m_gridGeneration;
    m_selectedCell = nullptr;
    // When everything fits, the drawing starts at entry 0 whatever row was asked for.
    const size_t start = shown < count ? first_row * cols : 0;
    std::vector<ThumbJob> jobs;
    Busy b(m_busy);
    // The loop covers the largest grid and not just the visible part, so that cells left over from
    // a bigger size are hidden.
    for (size_t j = 0; j < size_t(kGridMaxRows); ++j) {
        for (size_t k = 0; k < size_t(kGridMaxColumns); ++k) {
            CGridCell* cell = m_cells[j * kGridMaxColumns + k];
            cell->SetSelected(false);
            // Entries count by the visible columns, cells by the maximum. With 4 visible columns
            // and start 8, row 1, column 2 shows entry 8 + 4 + 2 = 14 in slot kGridMaxColumns + 2.
            const size_t entry = start + j * cols + k;
            // The test for an empty list comes first, since count - 1 would wrap around at zero.
            if (j < rows && k < cols && count > 0 && entry <= std::min(count - 1, start + shown - 1))
                FillCell(cell, entry, jobs);
            else
                cell->hide();
        }
    }
    m_worker->Start(std::move(jobs), m_gridGeneration);
}

// Puts one entry into a cell and adds a job if its thumbnail has yet to be made. Cells are reused,
// so everything an earlier entry may have changed is set again. The position must be inside the
// view list.
void CResultPage::FillCell(CGridCell* cell, size_t at, std::vector<ThumbJob>& jobs) {
    CFileItemData* r = m_views[at];
    // This attribute marks a folder made by ShowTypeView to stand for a type. Its extra_text holds
    // the type's identifier, and its tick is that of the type's tree node.
    const bool made = r->attrib == kTypeFolderAttrib;
    const std::string ext = made || r->is_dir ? std::string() : CFileTypeMan::DisplayExtension(*r);
    // The hidden cell keeps its old entry position, so ApplyThumb and SyncTicks skip hidden cells.
    if (ext == kTreeviewFileType) {
        cell->hide();
        return;
    }
    cell->at = at;
    const QString name = made ? Q(r->file_name) : DisplayName(*r);
    // Cutting in the middle keeps the end of the name, and with it the extension, in sight.
    cell->Name()->setText(cell->Name()->fontMetrics().elidedText(name, Qt::ElideMiddle, kGridCellWidth - 8));
    cell->Name()->setToolTip(name);  // the whole name (the label may show it shortened)
    cell->setToolTip(r->file_path.empty() ? name : Q(r->file_path));
    // What a screen reader says of the cell and of its tick box: the file's whole name.
    cell->setAccessibleName(name);
    cell->Check()->setAccessibleName("勾选 " + name);
    QIcon icon = made || r->is_dir ? FolderIcon() : TypeIcon(ext);
    cell->Icon()->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(48, 48));
    cell->Icon()->setProperty("thumbnail", false);
    // ShowThumb hides the icon when it shows a text preview, so a reused cell has to bring it
    // back.
    cell->Icon()->show();
    cell->Text()->clear();
    cell->Text()->hide();
    TreeItemNode* type_node = made ? TypeNode(std::string(r->extra_text)) : nullptr;
    cell->Check()->setChecked(made ? (type_node && type_node->item->checkState(0) == Qt::Checked) : r->is_checked != 0);
    cell->setProperty("DefListItemStrID", Q(r->extra_text));
    cell->setProperty("DefListItemDir", made || r->is_dir ? "1" : "0");
    // ApplyThumb compares this with the index in a result to tell whether the cell still shows
    // that record.
    cell->setProperty("DefListItemIndex", QString::number(r->index_));
    cell->show();

    // The thumbnail of a shown file, made from a copy of its record: the worker never reads the store.
    if (made || r->is_dir || r->parent_index == RECYCLE_ROOT_INDEX || r->is_backup_item || r->file_size <= 0) return;
    // The cache is keyed by record and not by cell, so scrolling back to a file needs no new job.
    if (auto hit = m_thumbCache.find(r->index_); hit != m_thumbCache.end()) {
        ShowThumb(cell, hit->second);
        return;
    }
    std::optional<int32_t> category = CFileTypeMan::Instance().CategoryOf(ext);
    // From here on, leaving without a job means that the type's icon set above stays.
    if (!category) return;
    ThumbJob job;
    if (*category == kCategoryPicture) {
        // Reading a picture of this size for a small preview is not attempted.
        if (r->file_size > kThumbPictureLimit) return;
        job.kind = ThumbKind::Picture;
    } else if (*category == kCategoryDocument) {
        if (CFileTypeMan::IsPlainText(ext)) {
            job.kind = ThumbKind::PlainText;
        } else {
            job.doc_kind = DocumentKind(ext);
            if (job.doc_kind == kDocMindMap || job.doc_kind == kDocOther) return;
            job.kind = ThumbKind::Document;
        }
    } else {
        return;
    }
    // The slot travels with the job and returns in the result, which leads ApplyThumb to the cell.
    job.slot = cell->Slot();
    job.index = r->index_;
    job.record = r->Copy();
    job.record->data_runs = r->data_runs;  // the copy rule leaves them out; fragmented files need them
    jobs.push_back(std::move(job));
}

// Runs on the page's own thread, so the cache and the cells need no lock. A result is cached even
// if its cell has moved on, because the record may be scrolled back into view.
void CResultPage::ApplyThumb(const ThumbResult& r) {
    // Made before the results were cleared: another scan's record.
    if (r.generation <= m_resultsGeneration) return;
    // The cache is bounded by emptying it whole when it is full; pictures already in cells stay
    // there.
    if (m_thumbCache.size() >= kThumbCacheSize) m_thumbCache.clear();
    m_thumbCache[r.index] = r;
    if (r.slot < 0 || size_t(r.slot) >= m_cells.size()) return;
    CGridCell* cell = m_cells[size_t(r.slot)];
    // The cell may show another record by now (a fill or a scroll since the job was made).
    if (cell->isHidden() || cell->at >= m_views.size() || m_views[cell->at]->index_ != r.index ||
        cell->property("DefListItemIndex").toString() != QString::number(r.index))
        return;
    ShowThumb(cell, r);
}

// An image replaces the icon, a text hides the icon and takes its place, and a result with neither
// leaves the type's icon standing.
void CResultPage::ShowThumb(CGridCell* cell, const ThumbResult& r) {
    CFileItemData* rec = cell->at < m_views.size() ? m_views[cell->at] : nullptr;
    if (!rec) return;
    if (!r.image.isNull()) {
        cell->Icon()->setPixmap(QPixmap::fromImage(r.image));
        cell->Icon()->setProperty("thumbnail", true);
        return;
    }
    if (r.text.isEmpty()) return;
    cell->Icon()->hide();
    cell->Text()->setText(r.text);
    cell->Text()->setToolTip(rec->file_path.empty() ? r.text : Q(rec->file_path));
    cell->Text()->show();
}

// Keeps at most one cell selected; null only clears the selection.
void CResultPage::SelectCell(CGridCell* cell) {
    if (m_selectedCell && m_selectedCell != cell) m_selectedCell->SetSelected(false);
    m_selectedCell = cell;
    if (cell) cell->SetSelected(true);
}

// Sets what the mode allows to be seen: a deep scan also loses the path and attribute columns.
// Nothing is redrawn, so the mode should be set before the views are filled, which read it for
// their order and columns.
void CResultPage::SetScanMode(int mode) {
    m_scanMode = mode;
    m_pathBtn->setVisible(mode != SCAN_DEEP);  // a deep scan has no directory tree
    m_list->setColumnHidden(4, mode == SCAN_DEEP);
    m_list->setColumnHidden(5, mode == SCAN_DEEP);
}

// Returns the page to its state before a scan. The search is left through LeaveSearchMode and not
// EndSearchFromTree, so OnSearchLeft is not called.
void CResultPage::Clear() {
    Busy b(m_busy);
    ClearViewList();
    // These are plain pointers to records, so they are dropped here, before OnCleared runs.
    m_searchResults.clear();
    LeaveSearchMode();
    m_filter.Reset(std::time(nullptr));
    if (OnCleared) OnCleared();
    // ClearViewList has just raised the number, so thumbnails of all earlier fills count as old.
    // If the last fill was 7, the number is now 8: a late result marked 7 is refused by
    // ApplyThumb, and the next fill gets at least 9.
    m_resultsGeneration = m_gridGeneration;
    m_thumbCache.clear();
    m_viewTab->setCurrentIndex(0);
    m_gridBtn->show();
    m_listBtn->hide();
    m_selectedIndex = -1;
    // Items go before nodes: an item keeps its node's bare address, and clearing the maps first
    // would leave it pointing at freed memory.
    m_typeTree->clear();
    m_pathTree->clear();
    m_deletedTree->clear();
    m_typeMap.clear();
    m_pathMap.clear();
    m_deletedMap.clear();
    m_currentFolder = m_currentDeleted = ROOT_INDEX;
    m_viewMode = 0;
    m_typeBtn->setChecked(true);
    m_treeTab->setCurrentIndex(0);
    // SortByColumn flips the flag before it sorts, so false makes the first click on a column
    // ascending.
    std::fill(std::begin(m_sortAscending), std::end(m_sortAscending), false);
}

// Empties the view list and both views but leaves the trees alone. Pointers taken from m_views
// must not be used afterwards, since folders made for the view are released with it.
void CResultPage::ClearViewList() {
    // The worker works on copies, but what it makes now belongs to cells about to show other records.
    m_worker->Stop();
    ++m_gridGeneration;
    // An open menu belongs to an entry that is about to go.
    if (m_menu) m_menu->close();
    m_views.Clear();
    Busy b(m_busy);
    m_list->clear();
    m_listBar->hide();
    for (CGridCell* cell : m_cells) {
        cell->hide();
        cell->SetSelected(false);
    }
    m_selectedCell = nullptr;
    m_viewBar->hide();
}

// The map owns the nodes. Null is an ordinary answer, for a type of which no file has been placed.
TreeItemNode* CResultPage::TypeNode(const std::string& identifier) const {
    auto it = m_typeMap.find(identifier);
    return it == m_typeMap.end() ? nullptr : it->second.get();
}
// Folders get nodes only once they are placed or their parent is expanded, so a folder in the
// store may well have none yet.
TreeItemNode* CResultPage::PathNode(int64_t index) const {
    auto it = m_pathMap.find(index);
    return it == m_pathMap.end() ? nullptr : it->second.get();
}
TreeItemNode* CResultPage::DeletedNode(int64_t index) const {
    auto it = m_deletedMap.find(index);
    return it == m_deletedMap.end() ? nullptr : it->second.get();
}

// Reads back the address stored by NewNode; an item without one gives null, as a null item does.
TreeItemNode* CResultPage::NodeOf(QTreeWidgetItem* item) const {
    return item ? reinterpret_cast<TreeItemNode*>(item->data(0, kNodeRole).value<quintptr>()) : nullptr;
}

namespace {

// Folders of the path and deleted trees are listed by name, whatever order their records came in.
void InsertByName(QTreeWidgetItem* parent, QTreeWidgetItem* child) {
    // A binary search for the first child that sorts after the new one, which relies on the
    // siblings having been inserted by this function. Equal names go behind: with a, C, d and a
    // new c, the middle C compares equal, so lo becomes 2, d is greater, and c lands at 2 between
    // C and d.
    int lo = 0, hi = parent->childCount();
    const QString name = child->text(0);
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (parent->child(mid)->text(0).compare(name, Qt::CaseInsensitive) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    parent->insertChild(lo, child);
}

}  // namespace

// The caller must put the returned node into the map of its tree, which then owns it, and its item
// into the tree. The item's texts and ticks are set before it joins a tree, so they emit no change
// signal.
TreeItemNode* CResultPage::NewNode(QTreeWidget* tree, int64_t id, int64_t parent, const std::string& str_id,
                                   const QString& base, bool folder) {
    auto* node = new TreeItemNode;
    node->tree = tree;
    node->id = id;
    node->parent = parent;
    node->str_id = str_id;
    node->base_text = base;
    node->item = new QTreeWidgetItem;
    node->item->setText(0, base);
    node->item->setFlags(node->item->flags() | Qt::ItemIsUserCheckable);
    node->item->setCheckState(0, Qt::Unchecked);
    // The address stays good because the maps hold nodes through unique_ptr and do not move them.
    node->item->setData(0, kNodeRole, QVariant::fromValue(quintptr(node)));
    if (folder) {
        // The arrow is shown before it is known whether there are subfolders; ExpandNode takes it
        // away if none turn up.
        node->item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        node->item->setIcon(0, FolderIcon());
    }
    return node;
}

QString CResultPage::DisplayName(const CFileItemData& r) const {
    // The number is padded to three digits: record 7 named a.txt is shown as （007）a.txt, and
    // longer numbers are kept whole.
    if (CDataMan::Instance().Config().m_showIndex) return QString::asprintf("（%03d）", int(r.index_)) + Q(r.file_name);
    return Q(r.file_name);
}

// Returns the root node of a folder tree, making it on the first call, so it can be called freely
// before anything is placed. The count in its label is the one the root record has at that moment.
TreeItemNode* CResultPage::PathRoot(std::map<int64_t, std::unique_ptr<TreeItemNode>>& map, QTreeWidget* tree,
                                    bool deleted) {
    if (auto it = map.find(ROOT_INDEX); it != map.end()) return it->second.get();
    TreeItemNode* root = NewNode(tree, ROOT_INDEX, ROOT_INDEX, "", m_location, true);
    map[ROOT_INDEX].reset(root);
    root->expanded_once = true;  // its first level is placed as records arrive
    tree->addTopLevelItem(root->item);
    if (CFileItemData* rr = Store().Find(ROOT_INDEX)) {
        root->base_text = QString("%1(%2)").arg(m_location).arg(deleted ? rr->child_del_count : rr->child_count);
        root->item->setText(0, root->base_text);
    }
    return root;
}

// Places only named folders directly below the root; the entry "." stands for the folder itself.
// Deeper folders are left to ExpandNode, which keeps a large scan from building the whole tree at
// once.
void CResultPage::PlaceFirstLevel(CFileItemData* r) {
    if (!r->is_dir || r->file_name.empty() || r->file_name == "." || r->parent_index != ROOT_INDEX) return;
    TreeItemNode* root = PathRoot(m_pathMap, m_pathTree, false);
    if (m_pathMap.count(r->index_)) return;
    TreeItemNode* n = NewNode(m_pathTree, r->index_, r->parent_index, "",
                              QString("%1(%2)").arg(DisplayName(*r)).arg(r->child_count), true);
    n->item->setCheckState(0, Tick(r->is_checked));
    m_pathMap[r->index_].reset(n);
    InsertByName(root->item, n->item);
    r->in_tree = 1;
}

// Makes the missing nodes on the way from the root down to the record's folder. With parents root,
// 40 and 57 and a node for 40 already there, only 57 is made, below 40. If a folder has no record
// it gets no node, and those below it are skipped too because their parent is not found.
void CResultPage::PlacePathLive(CFileItemData* r) {
    // Called for its effect: the first folder in the chain needs the root node as its parent.
    TreeItemNode* root = PathRoot(m_pathMap, m_pathTree, false);
    (void)root;
    int64_t prev = ROOT_INDEX;
    for (int64_t index : r->parent_list.list()) {
        if (index != ROOT_INDEX && !m_pathMap.count(index)) {
            TreeItemNode* parent = PathNode(prev);
            CFileItemData* d = Store().Find(index);
            if (parent && d) {
                TreeItemNode* n = NewNode(m_pathTree, index, d->parent_index, "", DisplayName(*d), true);
                n->item->setCheckState(0, Tick(d->is_checked));
                m_pathMap[index].reset(n);
                // The unknown folder hangs directly below the root, whatever stood before it in
                // the chain.
                InsertByName(index == UNKNOWN_DIR_INDEX ? m_pathMap[ROOT_INDEX]->item : parent->item, n->item);
                d->in_tree = 1;
            }
        }
        prev = index;
    }
}

// Puts the top folder of a deleted file into the deleted tree; the folders below it come with
// ExpandNode.
void CResultPage::PlaceDeleted(CFileItemData* r) {
    if (!r->is_delete || r->is_dir) return;
    TreeItemNode* root = PathRoot(m_deletedMap, m_deletedTree, true);
    const auto& parents = r->parent_list.list();
    // A file with no folder between it and the root has nothing to place.
    if (parents.size() <= 1) return;
    // Entry 0 is the root, so parents root, 12, 30 give folder 12.
    int64_t top = parents[1];
    CFileItemData* d = Store().Find(top);
    if (!d || m_deletedMap.count(top)) return;
    TreeItemNode* n = NewNode(m_deletedTree, top, d->parent_index, "",
                              QString("%1(%2)").arg(DisplayName(*d)).arg(d->child_del_count), true);
    n->item->setCheckState(0, Tick(d->is_checked));
    m_deletedMap[top].reset(n);
    InsertByName(root->item, n->item);
    d->in_tree = 1;
}

// Files a record under its extension, its category and the node for all types, making what is
// missing. Each call adds one to the counts, so a record must be passed once only.
void CResultPage::PlaceType(CFileItemData* r) {
    if (r->is_dir) return;
    CFileTypeMan& types = CFileTypeMan::Instance();
    if (m_typeMap.empty()) {
        const CategoryRow* all = CategoryInfo(kCategoryAll);
        TreeItemNode* n =
            NewNode(m_typeTree, kCategoryAll, kCategoryAll, all->identifier, QString::fromUtf8(all->display), false);
        m_typeMap[all->identifier].reset(n);
        m_typeTree->addTopLevelItem(n->item);
    }
    std::string ext = CFileTypeMan::DisplayExtension(*r);
    if (ext.empty()) return;
    size_t found = 0;
    // found gives the number shown beside the extension; the counts of the category and of the
    // whole tree are kept in the nodes.
    std::optional<TypeInfo> info = types.LookupHeader(ext, &found);
    if (!info) return;
    const CategoryRow* cat = CategoryInfo(info->category);
    if (!cat) return;
    TreeItemNode* all = m_typeMap[CategoryInfo(kCategoryAll)->identifier].get();
    TreeItemNode* cnode = TypeNode(cat->identifier);
    if (!cnode) {
        cnode =
            NewNode(m_typeTree, info->category, kCategoryAll, cat->identifier, QString::fromUtf8(cat->display), false);
        cnode->item->setIcon(0, IconFile(types.IconForTreeNode(cat->display)));
        m_typeMap[cat->identifier].reset(cnode);
        int at = all->item->childCount();
        for (int i = 0; i < all->item->childCount(); ++i) {
            TreeItemNode* c = NodeOf(all->item->child(i));
            // Categories 1 to 6 stand in the order of their numbers: with 1 and 4 present, 3 goes
            // before 4. Children outside that range are passed over, and without a greater one the
            // new node goes last.
            if (c && c->id >= 1 && c->id <= 6 && c->id > cnode->id) {
                at = i;
                break;
            }
        }
        all->item->insertChild(at, cnode->item);
        // The list of child identifiers keeps the same order as the tree items; ShowTypeView makes
        // its folders from it.
        all->children.insert(all->children.begin() + at, cat->identifier);
    }
    ++all->count;
    ++cnode->count;
    all->item->setText(0, all->Text());
    cnode->item->setText(0, cnode->Text());
    QString text = QString("%1 (%2)").arg(Q(info->ext)).arg(int(found));
    // A known extension only gets its new count; its place in the tree stays.
    if (TreeItemNode* e = TypeNode(info->ext)) {
        e->base_text = text;
        e->item->setText(0, text);
        return;
    }
    // Extension nodes carry the id 0 and are told apart by their identifier, which TickType and
    // SyncTypeNode go by.
    TreeItemNode* e = NewNode(m_typeTree, 0, info->category, info->ext, text, false);
    e->item->setIcon(0, IconFile(info->icon_ready ? info->icon_path : std::string()));
    m_typeMap[info->ext].reset(e);
    int at = cnode->item->childCount();
    for (int i = 0; i < cnode->item->childCount(); ++i) {
        TreeItemNode* c = NodeOf(cnode->item->child(i));
        if (c && TypeNodeInsertBefore(c->str_id, info->ext)) {
            at = i;
            break;
        }
    }
    cnode->item->insertChild(at, e->item);
    cnode->children.insert(cnode->children.begin() + at, info->ext);
}

// Places a record of a finished scan without drawing; FinishPlacement opens the view when the
// records are in.
void CResultPage::PlaceAfterScan(CFileItemData* r) {
    Busy b(m_busy);
    PlaceDeleted(r);
    PlaceType(r);
    PlaceFirstLevel(r);
}

// Places a record while the scan runs and redraws only if the view open now is affected.
void CResultPage::AddLive(CFileItemData* r) {
    TreeItemNode* cur = TypeNode(m_currentType);
    // The number of types in the open category is noted before placing, to see afterwards whether
    // the record brought a new one.
    size_t before = cur ? cur->children.size() : 0;
    {
        Busy b(m_busy);
        if (m_scanMode != SCAN_DEEP) PlacePathLive(r);
        PlaceDeleted(r);
        PlaceType(r);
    }
    if (m_searchMode) return;  // the view shows the search's matches
    if (m_viewMode == 0) {
        std::string ext = r->is_dir ? std::string() : CFileTypeMan::DisplayExtension(*r);
        if (ext != m_currentType) {
            // The node is looked up again because placing the record may have made it. A category
            // view is rebuilt only when it gained a type, since a further file of a known type
            // adds no folder to it.
            cur = TypeNode(m_currentType);
            if (cur && cur->children.size() != before) ShowTypeView(m_currentType);
            return;
        }
        AddToCurrentView(r, "");
        RefreshViews();
    } else if (m_viewMode == 2) {
        AddToCurrentView(r, "");
        RefreshViews();
    }
}

// Busy matters here: without it, clearing the tick of the top node would be handled as the user
// unticking every type.
void CResultPage::FinishPlacement() {
    Busy b(m_busy);
    for (QTreeWidget* t : {m_typeTree, m_pathTree, m_deletedTree}) t->collapseAll();
    if (TreeItemNode* all = TypeNode(CategoryInfo(kCategoryAll)->identifier))
        all->item->setCheckState(0, Qt::Unchecked);
    if (m_viewMode == 0 && !m_searchMode) ShowTypeView(CategoryInfo(kCategoryAll)->identifier);
}

// Adds a folder's subfolders to its tree the first time it is opened. The flag is set before the
// record is looked up, so a folder without a record is not tried again.
void CResultPage::ExpandNode(TreeItemNode* node) {
    if (node->expanded_once) return;
    node->expanded_once = true;
    bool deleted = node->tree == m_deletedTree;
    auto& map = deleted ? m_deletedMap : m_pathMap;
    QTreeWidget* tree = deleted ? m_deletedTree : m_pathTree;
    FileItemMap& store = Store();
    CFileItemData* rec = store.Find(node->id);
    if (!rec) return;
    PathRoot(map, tree, deleted);
    std::vector<int64_t> children = rec->child_list;  // dispatching below may not change it, but be safe
    for (int64_t c : children) {
        CFileItemData* d = store.Find(c);
        if (!d || !d->is_dir || d->file_name.empty() || d->file_name == "." || map.count(c)) continue;
        // PlaceDeleted puts these first-level folders in when a deleted file turns up below them.
        if (deleted && d->parent_index == ROOT_INDEX) continue;
        // Folders without deleted files inside have no place in this tree.
        if (deleted && d->child_del_count == 0) continue;
        auto parent = map.find(d->parent_index);
        if (parent == map.end()) continue;
        Busy b(m_busy);
        TreeItemNode* n =
            NewNode(tree, c, d->parent_index, "",
                    QString("%1(%2)").arg(DisplayName(*d)).arg(deleted ? d->child_del_count : d->child_count), true);
        n->item->setCheckState(0, Tick(d->is_checked));
        map[c].reset(n);
        InsertByName(parent->second->item, n->item);
        d->in_tree = 1;
    }
    // No subfolder was found, so the arrow given by NewNode goes.
    if (node->item->childCount() == 0) node->item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
    if (deleted && m_viewMode == 2) ShowDeletedFolder(node->id);
}

// Switches tree and view together. The search has to end first, because ShowFolder does not record
// the folder it opens while a search is on.
void CResultPage::SetViewMode(int mode) {
    EndSearchFromTree();
    m_viewMode = mode;
    m_treeTab->setCurrentIndex(mode);
    QAbstractButton* b = mode == 0 ? m_typeBtn : mode == 1 ? m_pathBtn : m_deletedBtn;
    // Needed when the change comes from code, as in ActivateEntry; setChecked emits no clicked, so
    // this does not call back in here.
    if (!b->isChecked()) b->setChecked(true);
    if (mode == 0)
        ShowTypeView(m_currentType);
    else if (mode == 1)
        ShowFolder(m_currentFolder);
    else
        ShowDeletedFolder(m_currentDeleted);
}

// Appends a record if it belongs to what is open and passes the filter; the caller draws
// afterwards. A non-empty identifier marks a folder made for a type, which belongs to the type
// view without an extension to compare.
void CResultPage::AddToCurrentView(CFileItemData* r, const std::string& identifier) {
    bool qualifies = (m_viewMode == 1 && r->parent_index == m_currentFolder) ||
                     (m_viewMode == 0 &&
                      (!identifier.empty() || (!r->is_dir && CFileTypeMan::DisplayExtension(*r) == m_currentType))) ||
                     m_recycleScan || (m_viewMode == 2 && r->parent_index == m_currentDeleted);
    if (!qualifies || r->file_name == ".") return;
    // Written even when empty, so that a record does not keep an identifier from earlier use.
    r->extra_text = identifier;
    if (ScreenFilterAdmits(m_filter, *r, std::time(nullptr))) m_views.Append(r);
}

// The record of a folder the view opens (the unknown folder when it is gone; null when that is gone
// too); the check-all box shows its tick.
CFileItemData* CResultPage::OpenFolderRecord(int64_t index) {
    FileItemMap& store = Store();
    CFileItemData* rec = store.Find(index);
    if (!rec) rec = store.Find(UNKNOWN_DIR_INDEX);
    if (rec && m_checkAll) m_checkAll->setChecked(rec->is_checked);
    return rec;
}

// During a search this opens a folder found by it: m_currentFolder is left alone, so the parent
// test in AddToCurrentView would turn the children away and they are appended directly. If neither
// the folder nor the unknown folder exists, the views stay empty.
void CResultPage::ShowFolder(int64_t index) {
    if (!m_searchMode) m_currentFolder = index;
    ClearViewList();
    FileItemMap& store = Store();
    CFileItemData* rec = OpenFolderRecord(index);
    if (!rec) return;
    const std::time_t now = std::time(nullptr);
    for (int64_t c : rec->child_list) {
        CFileItemData* d = store.Find(c);
        if (!d) continue;
        if (!m_searchMode) {
            AddToCurrentView(d, "");
        } else if (d->file_name != ".") {
            d->extra_text = "";
            if (ScreenFilterAdmits(m_filter, *d, now)) m_views.Append(d);
        }
    }
    RefreshViews();
}

// Refills the view from the same source with the filter as it stands now. The search comes first
// because m_viewMode keeps its value during one.
void CResultPage::RebuildView() {
    if (m_searchMode) {
        ShowSearchResults();
    } else if (m_viewMode == 0) {
        ShowTypeView(m_currentType);
    } else if (m_viewMode == 1) {
        ShowFolder(m_currentFolder);
    } else {
        ShowDeletedFolder(m_currentDeleted);
    }
}

void CResultPage::EnterSearchMode() {
    // Only the first search notes the place to go back to; a second one would otherwise save the
    // values cleared below.
    if (!m_searchMode) m_beforeSearch = {m_currentType, m_currentFolder, m_currentDeleted};
    m_searchMode = true;
    if (m_treePanel) m_treePanel->hide();
    // The tree no longer says where the view is.
    QTreeWidget* tree = m_viewMode == 0 ? m_typeTree : m_viewMode == 1 ? m_pathTree : m_deletedTree;
    {
        Busy b(m_busy);
        tree->clearSelection();
        tree->setCurrentItem(nullptr);
    }
    if (m_viewMode == 0)
        m_currentType.clear();
    else if (m_viewMode == 1)
        m_currentFolder = UNKNOWN_DIR_INDEX;
    else
        m_currentDeleted = UNKNOWN_DIR_INDEX;
    // The column count depends on the search mode. Nothing is refilled, because the view still
    // holds what was shown before the search.
    UpdateGridGeometry(false);
}

// Changes only the mode and the layout. The view still holds the search's records until the caller
// fills it again.
void CResultPage::LeaveSearchMode() {
    if (!m_searchMode) return;
    m_searchMode = false;
    if (m_treePanel) m_treePanel->show();
    UpdateGridGeometry(false);
}

// Returns to the place noted by EnterSearchMode. The mode is left first, so EndSearchFromTree then
// only leaves the page without matches and does not call OnSearchLeft, and RebuildView takes the
// ordinary branch.
void CResultPage::BackFromSearch() {
    if (!m_searchMode) return;
    LeaveSearchMode();
    m_currentType = m_beforeSearch.type;
    m_currentFolder = m_beforeSearch.folder;
    m_currentDeleted = m_beforeSearch.deleted;
    if (m_viewTab->currentIndex() == 2) EndSearchFromTree();
    RebuildView();
    QTreeWidget* tree = m_viewMode == 0 ? m_typeTree : m_viewMode == 1 ? m_pathTree : m_deletedTree;
    TreeItemNode* node = m_viewMode == 0   ? TypeNode(m_currentType)
                         : m_viewMode == 1 ? PathNode(m_currentFolder)
                                           : DeletedNode(m_currentDeleted);
    Busy b(m_busy);
    // The folder may have no node yet, and then nothing is marked in the tree.
    if (node) tree->setCurrentItem(node->item);
}

// Keeps the matches and puts them all into the view list, without the filter and without drawing;
// ShowSearchResults does both.
void CResultPage::SetSearchResults(std::vector<CFileItemData*> matches) {
    m_searchResults = std::move(matches);
    ClearViewList();
    for (CFileItemData* r : m_searchResults) m_views.Append(r);
}

// The filter is applied to the complete kept matches each time, so a looser filter brings back
// entries a stricter one left out.
void CResultPage::ShowSearchResults() {
    ClearViewList();
    const std::time_t now = std::time(nullptr);
    for (CFileItemData* r : m_searchResults)
        if (ScreenFilterAdmits(m_filter, *r, now)) m_views.Append(r);
    RefreshViews();
}

void CResultPage::EndSearchFromTree() {
    // This page is left even when no search is on, which BackFromSearch relies on.
    if (m_viewTab->currentIndex() == 2) {
        auto* none = m_viewTab->findChild<QLabel*>("SearchResultNull");
        m_viewTab->setCurrentIndex(none ? none->property("tag").toInt() : 0);
    }
    if (!m_searchMode) return;
    LeaveSearchMode();
    // Called last, when the page is already out of search mode.
    if (OnSearchLeft) OnSearchLeft();
}

void CResultPage::ShowDeletedFolder(int64_t index) {
    if (m_viewMode != 2) return;
    m_currentDeleted = index;
    ClearViewList();
    FileItemMap& store = Store();
    CFileItemData* rec = OpenFolderRecord(index);
    if (!rec) return;
    for (int64_t c : rec->child_list) {
        CFileItemData* d = store.Find(c);
        // A folder that still exists is listed too if deleted files lie somewhere in it, so that
        // they can be reached.
        if (d && (d->is_delete || (d->is_dir && d->child_del_count > 0))) AddToCurrentView(d, "");
    }
    RefreshViews();
}

// Shows a category as one folder for each child type, or a single type as its files. The
// identifier must not refer to text inside a view record, because ClearViewList releases those
// before it is read; ActivateEntry passes a copy.
void CResultPage::ShowTypeView(const std::string& identifier) {
    if (m_viewMode != 0) return;
    ClearViewList();
    m_currentType = identifier;
    TreeItemNode* node = TypeNode(identifier);
    if (node) {
        Busy b(m_busy);
        node->item->setExpanded(true);
    }
    FileItemMap& store = Store();
    if (node && !node->children.empty()) {
        // A category: one view-made folder per child node.
        QString path = node->base_text;
        for (const std::string& child : node->children) {
            TreeItemNode* c = TypeNode(child);
            if (!c) continue;
            // The folder is named like the child's node, count included, and starts with that
            // node's tick.
            CFileItemData* f = m_views.MakeTypeFolder(c->Text().toStdString(), path.toStdString(), child,
                                                      c->item->checkState(0) == Qt::Checked);
            AddToCurrentView(f, child);
        }
    } else if (std::optional<TypeInfo> info = CFileTypeMan::Instance().Lookup(identifier)) {
        // The type registry keeps the record indexes of an extension's files; those no longer in
        // the store are left out. An unknown identifier shows nothing.
        for (int32_t index : info->indexes)
            if (CFileItemData* r = store.Find(index)) AddToCurrentView(r, "");
    }
    RefreshViews();
}

// Sets the list's bar in steps of one entry and fills once: with kRowPool + 10 entries it runs
// from 0 to 10, and at 10 the last full pool is drawn.
void CResultPage::SetListRange(int position) {
    if (m_views.empty()) return;
    Busy b(m_busy);
    int count = int(std::min<size_t>(m_views.size(), size_t(1) << 30));
    m_listBar->setRange(0, std::max(0, count - kRowPool));
    m_listBar->setValue(position);
    m_listBar->setVisible(count > kRowPool);
    FillList(size_t(m_listBar->value()));
}

// Builds at most kRowPool rows, starting at the given entry, in place of the old ones. If
// everything fits, it starts at 0.
void CResultPage::FillList(size_t first) {
    if (m_arrange && !m_searchMode) {
        m_views.Arrange(m_scanMode);
        m_list->header()->setSortIndicator(-1, Qt::AscendingOrder);  // the scan's order, not a column's
    }
    size_t count = m_views.size();
    Busy b(m_busy);
    m_list->clear();
    if (count < first) return;
    size_t start = count > size_t(kRowPool) ? first : 0;
    size_t last = std::min(count, start + kRowPool);
    bool deep = m_scanMode == SCAN_DEEP;
    for (size_t i = start; i < last; ++i) {
        CFileItemData* r = m_views[i];
        auto* row = new QTreeWidgetItem;
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        // The position in the whole view list, not in the pool: with the first entry at 100, the
        // third row holds 102.
        row->setData(0, kRowRole, qulonglong(i));
        bool made = r->attrib == kTypeFolderAttrib;
        row->setText(0, made ? Q(r->file_name) : DisplayName(*r));
        // A folder made for a type shows the tick of its tree node; other entries show their
        // record's own.
        row->setCheckState(0, Tick(made ? (TypeNode(std::string(r->extra_text)) &&
                                           TypeNode(std::string(r->extra_text))->item->checkState(0) == Qt::Checked)
                                        : r->is_checked));
        std::string ext = made || r->is_dir ? std::string() : CFileTypeMan::DisplayExtension(*r);
        row->setIcon(0, made || r->is_dir ? FolderIcon() : IconFile(CFileTypeMan::Instance().IconForType(ext)));
        row->setText(2, made ? Q(r->extension) : Q(r->is_dir ? std::string() : CFileTypeMan::DisplayExtension(*r)));
        row->setText(4, Q(r->file_path));
        row->setToolTip(4, Q(r->file_path));
        if (!made) {
            if (!r->is_dir) {
                // A negative size is shown as zero, since the unsigned conversion would make it
                // huge.
                row->setText(1, Q(FormatFileSize(uint64_t(std::max<int64_t>(0, r->file_size)))));
                row->setText(6, Q(r->GetPositionText()));
                row->setToolTip(0, "双击预览");
            }
            row->setText(3, Q(std::string(r->modify_time)));
            if (!deep) row->setText(5, Q(r->GetAttributeText()));
        }
        m_list->addTopLevelItem(row);
    }
}

// Sorts the view list itself and draws the list from the top; a second click on the same column
// reverses the order.
void CResultPage::SortByColumn(int column) {
    if (column < 0 || column >= 7) return;
    bool asc = m_sortAscending[column] = !m_sortAscending[column];
    if (!m_views.SortByColumn(kColumns[column], asc)) return;
    m_list->header()->setSortIndicator(column, asc ? Qt::AscendingOrder : Qt::DescendingOrder);
    m_arrange = false;  // the sort decides the order
    if (!m_views.empty()) {
        Busy b(m_busy);
        // Under Busy the bar moves without filling, so the call below is the only fill.
        m_listBar->setValue(0);
        FillList(0);
    }
    m_arrange = true;
}

// Ticks all files of a type: a category passes the order down to its children, and a type without
// children goes to the records. Parent nodes are not updated here, so callers follow with
// SyncTicks.
void CResultPage::TickType(const std::string& identifier, bool flag) {
    TreeItemNode* node = TypeNode(identifier);
    if (node && !node->children.empty()) {
        for (const std::string& c : node->children) TickType(c, flag);
    } else {
        TickExtension(Store(), identifier, flag);
    }
    if (node) {
        Busy b(m_busy);
        node->item->setCheckState(0, Tick(flag));
    }
}

// Ticks a node only if everything below it is ticked, from the leaves up: one unticked file clears
// its extension, that clears the category, and that the top node. The caller must hold Busy,
// because the ticks set here emit itemChanged.
bool CResultPage::SyncTypeNode(TreeItemNode* node) {
    bool all = true;
    if (!node->children.empty()) {
        for (const std::string& c : node->children)
            if (TreeItemNode* n = TypeNode(c)) all = SyncTypeNode(n) && all;  // every child is synced
    } else {
        std::optional<TypeInfo> info = CFileTypeMan::Instance().Lookup(node->str_id);
        // A type without files counts as unticked.
        all = info && !info->indexes.empty();
        for (size_t i = 0; all && i < info->indexes.size(); ++i) {
            const CFileItemData* r = Store().Find(info->indexes[i]);
            all = r && r->is_checked;
        }
    }
    node->item->setCheckState(0, Tick(all));
    return all;
}

void CResultPage::SyncCheckAll() {
    if (!m_checkAll) return;
    // 全选 shows whether everything the list holds is ticked.
    bool all = !m_views.empty();
    for (size_t i = 0; all && i < m_views.size(); ++i) {
        const CFileItemData* r = m_views[i];
        if (r->attrib == kTypeFolderAttrib) {
            const TreeItemNode* n = TypeNode(std::string(r->extra_text));
            all = n && n->item->checkState(0) == Qt::Checked;
        } else {
            all = r->is_checked != 0;
        }
    }
    m_checkAll->setChecked(all);
}

// Brings the widgets' ticks in line with the store. Type nodes come before rows, cells and the
// check-all box, because the entries that stand for types read their tick from those nodes.
void CResultPage::SyncTicks() {
    Busy b(m_busy);
    FileItemMap& store = Store();
    for (auto* map : {&m_pathMap, &m_deletedMap})
        for (auto& [index, node] : *map)
            if (CFileItemData* r = store.Find(index)) node->item->setCheckState(0, Tick(r->is_checked));
    // Type nodes follow their files, ticked wherever they were ticked.
    for (int i = 0; i < m_typeTree->topLevelItemCount(); ++i)
        if (TreeItemNode* n = NodeOf(m_typeTree->topLevelItem(i))) SyncTypeNode(n);
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_list->topLevelItem(i);
        size_t at = size_t(row->data(0, kRowRole).toULongLong());
        if (at >= m_views.size()) continue;
        CFileItemData* r = m_views[at];
        if (r->attrib == kTypeFolderAttrib) {
            TreeItemNode* n = TypeNode(std::string(r->extra_text));
            row->setCheckState(0, Tick(n && n->item->checkState(0) == Qt::Checked));
        } else {
            row->setCheckState(0, Tick(r->is_checked));
        }
    }
    for (CGridCell* cell : m_cells) {
        if (cell->isHidden() || cell->at >= m_views.size()) continue;
        CFileItemData* r = m_views[cell->at];
        if (r->attrib == kTypeFolderAttrib) {
            TreeItemNode* n = TypeNode(std::string(r->extra_text));
            cell->Check()->setChecked(n && n->item->checkState(0) == Qt::Checked);
        } else {
            cell->Check()->setChecked(r->is_checked != 0);
        }
    }
    SyncCheckAll();
}

void CResultPage::UpdateSummary() {
    TickSummary s = UpdateTickSummary(Store());
    ShowSummary(s.files, uint64_t(std::max<int64_t>(0, s.bytes)));
}

void CResultPage::ShowSummary(uint64_t files, uint64_t bytes) {
    if (m_summary)
        SetDuiText(m_summary, QString("您选择了<c #FFffff> <f 4>%1</f> </c>份文件（<c #FFffff> <f 4>%2</f> </c>）")
                                  .arg(qulonglong(files))
                                  .arg(Q(FormatFileSize(bytes))));
}

// Handles a tick set by the user in a tree: it goes to the records first, and the other widgets
// and the summary follow from them.
void CResultPage::OnTreeItemChanged(QTreeWidget* tree, QTreeWidgetItem* item) {
    if (m_busy) return;
    TreeItemNode* node = NodeOf(item);
    if (!node) return;
    bool flag = item->checkState(0) == Qt::Checked;
    if (tree == m_typeTree) {
        TickType(node->str_id, flag);
    } else {
        // The mode passed is that of the tree ticked: 2 for the deleted tree, 1 for the path tree.
        SetTicked(Store(), node->id, flag, tree == m_deletedTree ? 2 : 1, m_scanMode);
    }
    SyncTicks();
    UpdateSummary();
}

// Also called from the key handling in eventFilter. Each tree acts only in its own view mode, and
// the check-all box is set last, when the view holds its new entries.
void CResultPage::OnTreeClicked(QTreeWidget* tree, QTreeWidgetItem* item) {
    TreeItemNode* node = NodeOf(item);
    if (!node) return;
    EndSearchFromTree();
    if (tree == m_typeTree) {
        ShowTypeView(node->str_id);
    } else if (m_viewMode == 1 && tree == m_pathTree) {
        // The folder already open is not filled again, which keeps its scroll position and order.
        if (node->id != m_currentFolder) ShowFolder(node->id);
    } else if (m_viewMode == 2 && tree == m_deletedTree) {
        ShowDeletedFolder(node->id);
    }
    SyncCheckAll();
}

void CResultPage::OnRowChanged(QTreeWidgetItem* row) {
    if (m_busy) return;
    TickEntry(size_t(row->data(0, kRowRole).toULongLong()), row->checkState(0) == Qt::Checked);
}

// A row's or a cell's tick box: the record (and what it holds), or a view-made folder's type; then the
// other view's ticks and the summary follow.
void CResultPage::TickEntry(size_t at, bool flag) {
    if (at >= m_views.size()) return;
    CFileItemData* r = m_views[at];
    if (r->attrib == kTypeFolderAttrib) {
        TickType(std::string(r->extra_text), flag);
        // This folder is not in the store, so its own flag is set by hand.
        r->is_checked = flag;
    } else {
        SetTicked(Store(), r->index_, flag, m_viewMode, m_scanMode);
    }
    SyncTicks();
    UpdateSummary();
}

void CResultPage::OnRowActivated(QTreeWidgetItem* row) { ActivateEntry(size_t(row->data(0, kRowRole).toULongLong())); }

void CResultPage::OnRowMenu(const QPoint& pos) {
    QTreeWidgetItem* row = m_list->itemAt(pos);
    if (!row) return;
    m_list->setCurrentItem(row);
    // The position given is relative to the viewport, while the menu needs screen coordinates.
    OpenMenu(size_t(row->data(0, kRowRole).toULongLong()), m_list->viewport()->mapToGlobal(pos));
}

// The context menu of a file's row or cell: recover it or preview it, which the window carries out.
void CResultPage::OpenMenu(size_t at, const QPoint& global) {
    if (at >= m_views.size()) return;
    CFileItemData* r = m_views[at];
    if (r->is_dir || r->attrib == kTypeFolderAttrib) return;
    // The actions may run after the view was refilled, so they keep the record's index and not its
    // pointer.
    const int64_t index = r->index_;
    m_selectedIndex = index;
    if (m_menu) m_menu->close();
    auto* menu = new QMenu(m_viewTab);
    menu->setObjectName("listmenu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* recover = menu->addAction("恢复");
    recover->setObjectName("MenuRecovery");
    QAction* preview = menu->addAction("预览");
    preview->setObjectName("MenuPreview");
    // An entry whose action the window does not offer yet stays greyed rather than doing nothing.
    recover->setEnabled(bool(OnRecoverRequest));
    preview->setEnabled(bool(OnPreviewRequest));
    connect(recover, &QAction::triggered, this, [this, index] {
        if (OnRecoverRequest) OnRecoverRequest(index);
    });
    connect(preview, &QAction::triggered, this, [this, index] {
        if (OnPreviewRequest) OnPreviewRequest(index);
    });
    m_menu = menu;
    menu->popup(global);
}

// Opens an entry by its kind: a type folder goes to the type view, a file to the preview, and a
// folder to its contents in the current mode.
void CResultPage::ActivateEntry(size_t at) {
    if (at >= m_views.size()) return;
    CFileItemData* r = m_views[at];
    if (r->attrib == kTypeFolderAttrib) {
        // Copied before SetViewMode, which may already refill the view and release the record.
        std::string id(r->extra_text);
        if (m_viewMode != 0) SetViewMode(0);
        ShowTypeView(id);  // releases r
        SyncCheckAll();
        return;
    }
    int64_t index = r->index_;
    m_selectedIndex = index;
    if (!r->is_dir) {
        if (OnPreviewRequest) OnPreviewRequest(index);  // the window owns the preview
        return;
    }
    if (m_searchMode) {
        if (OnSearchFolderOpened) OnSearchFolderOpened(index);
        // The search stays on, so BackFromSearch can still return to where it began.
        ShowFolder(index);
        SyncCheckAll();
        return;
    }
    if (m_viewMode == 1) {
        std::vector<int64_t> chain = r->parent_list.list();  // r is released by ShowFolder below
        chain.push_back(index);
        if (index != m_currentFolder) ShowFolder(index);
        // Open the folders from the root down, placing each one's subfolders, so the folder has a node.
        for (int64_t p : chain) {
            TreeItemNode* n = PathNode(p);
            if (!n) continue;
            // Called directly because the expansion below is made under Busy. The order matters:
            // with the chain root, 40, 57, node 57 exists only after 40 has been expanded.
            ExpandNode(n);
            Busy b(m_busy);
            n->item->setExpanded(true);
        }
        if (TreeItemNode* n = PathNode(index)) m_pathTree->setCurrentItem(n->item);
    } else if (m_viewMode == 2) {
        ShowDeletedFolder(index);
    }
    SyncCheckAll();
}

// Ticks every entry of the view list, including those not drawn, and syncs once at the end; going
// through TickEntry would sync after each one.
void CResultPage::OnCheckAll(bool on) {
    FileItemMap& store = Store();
    for (size_t i = 0; i < m_views.size(); ++i) {
        CFileItemData* r = m_views[i];
        if (r->attrib == kTypeFolderAttrib)
            TickType(std::string(r->extra_text), on);
        else
            SetTicked(store, r->index_, on, m_viewMode, m_scanMode);
    }
    // The current node's tick box follows: for the type view that is the type and all its files; the
    // folder nodes mirror their records' ticks (SyncTicks).
    if (m_viewMode == 0)
        TickType(m_currentType, on);
    else if (CFileItemData* f = store.Find(m_viewMode == 1 ? m_currentFolder : m_currentDeleted))
        f->is_checked = on;
    SyncTicks();
    UpdateSummary();
}

}  // namespace kestrel::ui
