#pragma once
// The results page's trees and list: the type, path and deleted trees with lazy folder expansion, the
// list of the view list's records with its column sort, and ticking with its summary. The window-free
// rules (admission, order, ticking) come from app/result_view.h; this class only shows them.
#include <QAbstractButton>
#include <QLabel>
#include <QObject>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTreeWidget>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/result_view.h"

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

    // After a quick scan: deleted tree, type tree and first level of the path tree.
    void PlaceAfterScan(CFileItemData* r);
    // Live-results scans: every found record.
    void AddLive(CFileItemData* r);
    // The deep scan merged a find into an earlier record: the type and deleted views show it again
    // from the top. The record itself is not read (the message was posted and may be stale).
    void RecordUpdated() {
        if (m_viewMode != 1) SetListRange();
    }
    // Collapses every node and selects the "all" category, unticked.
    void FinishPlacement();

    void SetViewMode(int mode);
    int ViewMode() const { return m_viewMode; }
    void ShowTypeView(const std::string& identifier);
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
    void SetListRange();
    void ClearViewList();
    void TickType(const std::string& identifier, bool flag);
    void SyncTicks();
    void OnTreeItemChanged(QTreeWidget* tree, QTreeWidgetItem* item);
    void OnTreeClicked(QTreeWidget* tree, QTreeWidgetItem* item);
    void OnRowChanged(QTreeWidgetItem* item);
    void OnRowActivated(QTreeWidgetItem* item);
    void OnCheckAll(bool on);
    TreeItemNode* NodeOf(QTreeWidgetItem* item) const;

    QStackedWidget* m_treeTab = nullptr;
    QTreeWidget *m_typeTree = nullptr, *m_pathTree = nullptr, *m_deletedTree = nullptr;
    QAbstractButton *m_typeBtn = nullptr, *m_pathBtn = nullptr, *m_deletedBtn = nullptr;
    QTreeWidget* m_list = nullptr;
    QScrollBar* m_listBar = nullptr;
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
    int m_busy = 0;  // programmatic changes in progress: item signals are not user ticks
};

}  // namespace kestrel::ui
