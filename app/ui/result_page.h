#pragma once
// The results page's trees and file view: the type, path and deleted trees with lazy folder expansion,
// the list of the view list's records with its column sort, the thumbnail grid, the context menu of
// both, and ticking with its summary. The window-free rules (admission, order, ticking) come from
// app/result_view.h; this class only shows them.
#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTreeWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/result_view.h"
#include "app/ui/result_grid.h"

namespace kestrel::ui {

// The object behind one tree node.
struct TreeItemNode {
    QTreeWidget* tree = nullptr;
    std::vector<std::string> children;  // string identifiers of the child nodes (type tree)
    int64_t id = 0;                     // index_, or the category number in the type tree
    int64_t parent = 0;
    std::string str_id;
    QString base_text;
    int32_t count = 0;
    QTreeWidgetItem* item = nullptr;
    bool expanded_once = false;
    QString Text() const { return count > 0 ? QString("%1 (%2)").arg(base_text).arg(count) : base_text; }
};

class CResultPage : public QObject {
public:
    static constexpr int kRowPool = 100;
    // Builds the tree panel into `tree_panel` and the list into `list_panel`.
    CResultPage(QWidget* tree_panel, QWidget* list_panel, QLabel* summary, QAbstractButton* check_all);
    ~CResultPage() override;

    // A new scan or leaving the results: empties the view list and the three trees.
    void Clear();
    void SetLocation(const QString& text) { m_location = text; }
    void SetScanMode(int mode);
    // The filter bar's choice; every record entering the view passes it.
    void SetScreenFilter(const ScreenFilter& filter) { m_filter = filter; }
    ScreenFilter& Filter() { return m_filter; }
    // After a filter change: the search's matches again through the filter in search mode, else the
    // current type, folder or deleted folder anew.
    void RebuildView();

    // Search mode: the view shows a name search's matches and the folders opened from them; the tree
    // panel is hidden and the list keeps the matches' order. Entering it forgets the tree's position.
    bool SearchMode() const { return m_searchMode; }
    void EnterSearchMode();
    // Shows the tree panel again; the list keeps what it shows until a node or a view button is used.
    void LeaveSearchMode();
    // Leaves search mode back to the type, folder or deleted folder shown before the search began.
    void BackFromSearch();
    // The matches become the view list (all of them: the filter was reset for the search).
    void SetSearchResults(std::vector<CFileItemData*> matches);
    const std::vector<CFileItemData*>& SearchResults() const { return m_searchResults; }
    // "搜索结果": the matches again, through the filter.
    void ShowSearchResults();
    // Told when a node click or a view button ended search mode, and when a folder was opened from the
    // search view (before it is shown).
    std::function<void()> OnSearchLeft;
    std::function<void(int64_t index)> OnSearchFolderOpened;
    // Told when the page is cleared for other results: the bars reset their choices.
    std::function<void()> OnCleared;
    // A recycle-bin scan shows every record in whichever view is chosen.
    void SetRecycleScan(bool on) { m_recycleScan = on; }

    // After a quick scan: deleted tree, type tree and first level of the path tree.
    void PlaceAfterScan(CFileItemData* r);
    // Live-results scans: every found record.
    void AddLive(CFileItemData* r);
    // The deep scan merged a find into an earlier record: the type and deleted views show it again
    // from the top. The record itself is not read (the message was posted and may be stale).
    void RecordUpdated() {
        if (m_viewMode != 1) RefreshViews();
    }
    // Collapses every node and selects the "all" category, unticked.
    void FinishPlacement();

    void SetViewMode(int mode);
    int ViewMode() const { return m_viewMode; }
    void ShowTypeView(const std::string& identifier);
    // In search mode the folder's entries are listed whatever the current folder is, which stays.
    void ShowFolder(int64_t index);
    void ShowDeletedFolder(int64_t index);
    void ExpandNode(TreeItemNode* node);
    void SortByColumn(int column);
    void UpdateSummary();
    void ShowSummary(uint64_t files, uint64_t bytes);

    // Lookups for the window and its tests.
    TreeItemNode* TypeNode(const std::string& identifier) const;
    TreeItemNode* PathNode(int64_t index) const;
    TreeItemNode* DeletedNode(int64_t index) const;
    const ViewList& Views() const { return m_views; }
    QTreeWidget* List() const { return m_list; }

    // The file view: page 0 the list, 1 the grid, 2 nothing found. The mode buttons switch 0 <-> 1.
    QStackedWidget* ViewTab() const { return m_viewTab; }
    void ShowGrid();
    void ShowList();
    // The grid from a scroll position (pixels, a cell height per row) and from a first row.
    void SetGridRange(int position);
    void FillGrid(size_t first_row);
    // Recomputes columns and rows from the window and the grid's size; refills a shown grid when
    // they changed.
    void UpdateGridGeometry(bool refill = true);
    int GridColumnCount() const { return m_gridColumns; }
    int GridRowCount() const { return m_gridRows; }
    CGridCell* Cell(int row, int column) const { return m_cells[size_t(row * kGridMaxColumns + column)]; }
    CThumbnailWorker& Thumbnails() { return *m_worker; }
    // Replaces how thumbnails read records (tests); the scan controller otherwise.
    void SetThumbnailReader(ThumbReader reader) { m_worker->SetReader(std::move(reader)); }

    // The record the last activation or context menu chose (-1: none).
    int64_t SelectedIndex() const { return m_selectedIndex; }
    void SetSelectedIndex(int64_t index) { m_selectedIndex = index; }
    // The open context menu ("listmenu"), while it is open.
    QMenu* ContextMenu() const { return m_menu; }
    // Carried out by the main window: recovery of one file, and its preview (also on activation).
    std::function<void(int64_t index)> OnRecoverRequest;
    std::function<void(int64_t index)> OnPreviewRequest;

private:
    CFileItemData* OpenFolderRecord(int64_t index);
    void BuildWidgets(QWidget* tree_panel, QWidget* list_panel);
    TreeItemNode* NewNode(QTreeWidget* tree, int64_t id, int64_t parent, const std::string& str_id, const QString& base,
                          bool folder);
    TreeItemNode* PathRoot(std::map<int64_t, std::unique_ptr<TreeItemNode>>& map, QTreeWidget* tree, bool deleted);
    void PlacePathLive(CFileItemData* r);
    void PlaceFirstLevel(CFileItemData* r);
    void PlaceDeleted(CFileItemData* r);
    void PlaceType(CFileItemData* r);
    QString DisplayName(const CFileItemData& r) const;
    void AddToCurrentView(CFileItemData* r, const std::string& identifier);
    void FillList(size_t first);
    void SetListRange(int position = 0);
    // Grid and list from the top (the grid only fills while it is shown).
    void RefreshViews();
    void BuildGrid(QWidget* page);
    void FillCell(CGridCell* cell, size_t at, std::vector<ThumbJob>& jobs);
    void ApplyThumb(const ThumbResult& r);
    void ShowThumb(CGridCell* cell, const ThumbResult& r);
    void TickEntry(size_t at, bool flag);
    void ActivateEntry(size_t at);
    void OpenMenu(size_t at, const QPoint& global);
    void SelectCell(CGridCell* cell);
    bool eventFilter(QObject* watched, QEvent* e) override;
    void ClearViewList();
    // A node click or a view button: back from search mode, and from the nothing-found page.
    void EndSearchFromTree();
    void TickType(const std::string& identifier, bool flag);
    // Every view shows the records' ticks: path and deleted nodes, type nodes (ticked when all their
    // files are), rows, cells and 全选 (ticked when all the list holds is).
    void SyncTicks();
    bool SyncTypeNode(TreeItemNode* node);
    void SyncCheckAll();
    void OnTreeItemChanged(QTreeWidget* tree, QTreeWidgetItem* item);
    void OnTreeClicked(QTreeWidget* tree, QTreeWidgetItem* item);
    void OnRowChanged(QTreeWidgetItem* item);
    void OnRowActivated(QTreeWidgetItem* item);
    void OnRowMenu(const QPoint& pos);
    void OnCheckAll(bool on);
    TreeItemNode* NodeOf(QTreeWidgetItem* item) const;

    QStackedWidget* m_treeTab = nullptr;
    QTreeWidget *m_typeTree = nullptr, *m_pathTree = nullptr, *m_deletedTree = nullptr;
    QAbstractButton *m_typeBtn = nullptr, *m_pathBtn = nullptr, *m_deletedBtn = nullptr;
    QTreeWidget* m_list = nullptr;
    QScrollBar* m_listBar = nullptr;
    QWidget* m_treePanel = nullptr;
    QStackedWidget* m_viewTab = nullptr;
    QAbstractButton *m_gridBtn = nullptr, *m_listBtn = nullptr;
    QWidget* m_gridArea = nullptr;
    std::array<QWidget*, kGridMaxColumns> m_columns{};
    std::array<CGridCell*, kGridMaxColumns * kGridMaxRows> m_cells{};
    CGridCell* m_selectedCell = nullptr;
    QScrollBar* m_viewBar = nullptr;
    int m_gridColumns = kGridMinColumns, m_gridRows = 1;
    uint64_t m_gridGeneration = 0;     // every fill and clear of the grid
    uint64_t m_resultsGeneration = 0;  // the fill generation at the last Clear: older thumbnails are dropped
    // Thumbnails made for the current results, by record index: fills and scrolling show them at once
    // instead of reading again (a live scan refills the grid with every record it finds).
    std::unordered_map<int64_t, ThumbResult> m_thumbCache;
    static constexpr size_t kThumbCacheSize = 400;
    std::unique_ptr<CThumbnailWorker> m_worker;
    int64_t m_selectedIndex = -1;
    QPointer<QMenu> m_menu;
    QLabel* m_summary = nullptr;
    QAbstractButton* m_checkAll = nullptr;
    std::map<int64_t, std::unique_ptr<TreeItemNode>> m_pathMap, m_deletedMap;
    std::map<std::string, std::unique_ptr<TreeItemNode>> m_typeMap;
    ViewList m_views;
    QString m_location;
    int m_scanMode = 0, m_viewMode = 0;
    std::string m_currentType = "id_all";
    int64_t m_currentFolder = ROOT_INDEX, m_currentDeleted = ROOT_INDEX;
    bool m_sortAscending[7] = {};
    bool m_arrange = true;
    bool m_recycleScan = false;
    ScreenFilter m_filter;
    bool m_searchMode = false;
    struct Position {
        std::string type;
        int64_t folder = ROOT_INDEX, deleted = ROOT_INDEX;
    } m_beforeSearch;  // where the view was when the search began
    std::vector<CFileItemData*> m_searchResults;  // points into the store
    int m_busy = 0;  // programmatic changes in progress: item signals are not user ticks
};

}  // namespace kestrel::ui
