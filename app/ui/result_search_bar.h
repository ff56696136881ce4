#pragma once
// The results page's filter bar and name search: the search box with its advanced options, the
// drop-down windows of both bars, the search on a thread of its own behind the searching window, and
// the breadcrumbs of folders opened from the search's matches. What matches and in which order comes
// from app/result_search.h; the view itself is CResultPage's.
#include <QAbstractButton>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <vector>

#include "app/result_search.h"
#include "app/ui/down_wnd.h"
#include "app/ui/result_page.h"

namespace kestrel::ui {

class CSearchBar : public QObject {
    Q_OBJECT
public:
    // The tag that marks the breadcrumbs of a search.
    static constexpr int kCrumbTag = 1314520;

    // Finds its controls by name below `root` (the results page's skin).
    CSearchBar(QWidget* root, CResultPage* page);

    // The search box's text over the chosen range, behind the searching window.
    void RunSearch();
    // Ends search mode; the list keeps the matches until a node or a view button is used.
    void CloseSearch();
    // "返回" in search mode: one breadcrumb back, then the matches, then out of the search.
    void SearchBack();
    bool SearchMode() const { return m_page->SearchMode(); }
    SearchOptions& Options() { return m_options; }
    // The breadcrumbs shown after "搜索结果", first to last.
    std::vector<QPushButton*> Crumbs() const;
    // The drop-down window open now, if any.
    CDownWnd* DropDown() const { return m_down; }
    // Runs the search's read of the results; the main window parks a live scan around it. False when
    // it could not (nothing was searched).
    std::function<bool(const std::function<void()>& work)> Guard;

private:
    template <typename T = QWidget>
    T* Find(const char* name) const {
        return m_root->findChild<T*>(name);
    }
    void Show(const char* name, bool on);
    void Connect(const char* name, const std::function<void()>& act);
    void OpenDropDown(QAbstractButton* option, bool on);
    void OnFilterChanged();
    void ShowFilterIndicators();
    void OnOptionsChanged();
    void ResetFilter();
    void ResetOptions();
    void ShowSearching(bool searching);
    void Search(const NameSearch& search, int32_t range);
    void AddCrumb(int64_t index);
    void OpenCrumb(QPushButton* crumb);
    void RemoveCrumbs(size_t keep);

    QWidget* m_root;
    CResultPage* m_page;
    SearchOptions m_options;
    int64_t m_savedSelected = -1;
    QPointer<CDownWnd> m_down;
    std::vector<QPointer<QWidget>> m_crumbs;  // each a breadcrumb with the arrow before it
};

}  // namespace kestrel::ui
