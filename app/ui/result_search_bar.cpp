/*
 * Connects the search and filter controls to the results page. Widgets are looked up by name under
 * a root widget, and their clicks change either the page's filter or this object's search options.
 * A filter change rebuilds the page's view, while an option change only updates the clear buttons
 * and counts at the next search. A name search runs on a worker thread while a modal window holds
 * the caller, then its matches go to the page. Folders opened from the matches form a breadcrumb
 * trail, which SearchBack shortens step by step before it leaves search mode.
 */
#include "app/ui/result_search_bar.h"

#include <QDateTimeEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <atomic>
#include <ctime>
#include <thread>

#include "app/data_man.h"
#include "scan/scan_man.h"

namespace kestrel::ui {

namespace {

FileItemMap& Store() { return CDataMan::Instance().ScanMan().Store(); }

// The searching window: Esc or the window manager's close ask the search to end rather than leave
// it running behind a closed window.
class CSearchingWnd : public CBaseWnd {
public:
    // The flag is kept by reference and belongs to the caller, so it must outlive the window.
    CSearchingWnd(QWidget* owner, std::atomic<bool>& cancel) : CBaseWnd("searchingWnd.xml", owner), m_cancel(cancel) {
        setObjectName("searchingWnd");
        setFixedSize(300, 180);
        if (auto* ring = FindControl<CRingUI>("searchRing")) ring->Start();
    }
    // Only raises the flag and does not call the base class, so the window stays open. It ends
    // with the done(1) that Search's worker posts, by which time the search has returned.
    void reject() override { m_cancel = true; }

private:
    std::atomic<bool>& m_cancel;
};

}  // namespace

// The page's callbacks are set before the closing calls, which already reach into the page through
// RebuildView.
CSearchBar::CSearchBar(QWidget* root, CResultPage* page) : QObject(root), m_root(root), m_page(page) {
    m_options.Reset(std::time(nullptr));
    m_page->OnCleared = [this] {
        // Other results: no search, no filter, no options.
        RemoveCrumbs(0);
        ShowSearching(false);
        ResetOptions();
        Show("screenLayout", false);
        Show("highSearchLayout", false);
        ShowFilterIndicators();  // the page has reset the filter; the old results are about to go
        // The tag holds the view page that the nothing-found page covers; 0 is the list.
        if (auto* none = m_root->findChild<QLabel*>("SearchResultNull")) none->setProperty("tag", 0);
    };
    // The page has already ended search mode itself here, so only the bar's own widgets are put
    // back.
    m_page->OnSearchLeft = [this] {
        RemoveCrumbs(0);
        ShowSearching(false);
    };
    m_page->OnSearchFolderOpened = [this](int64_t index) { AddCrumb(index); };

    // The filter panel and the search option panel exclude each other: toggling one hides the
    // other and resets the other's choices.
    Connect("screenBtn", [this] {
        Show("screenLayout", !Find("screenLayout")->isVisible());
        Show("highSearchLayout", false);
        ResetOptions();
    });
    Connect("notScreenBtn", [this] {
        ResetFilter();
        OnFilterChanged();
    });
    // Each pair ties a clear button to the flag member it zeroes: "nottype" clears type_flags and
    // leaves the other three groups as they are.
    for (auto [name, flags] : {std::pair{"notState", &ScreenFilter::state_flags},
                               {"nottype", &ScreenFilter::type_flags},
                               {"nottime", &ScreenFilter::time_flags},
                               {"notsize", &ScreenFilter::size_flags}})
        Connect(name, [this, flags] {
            m_page->Filter().*flags = 0;
            OnFilterChanged();
        });
    Connect("highSearchBtn", [this] {
        Show("highSearchLayout", !Find("highSearchLayout")->isVisible());
        Show("screenLayout", false);
        ResetFilter();  // the view is rebuilt by the next search or filter
    });
    Connect("nothighSearchBtn", [this] { ResetOptions(); });
    Connect("normalSearchSetBtn", [this] { ResetOptions(); });
    // The four option clear buttons leave the shown matches alone, since RunSearch is what reads
    // the options.
    Connect("notSearchRange", [this] {
        m_options.range = 0;
        OnOptionsChanged();
    });
    Connect("notSearchOption", [this] {
        m_options.match_case = m_options.whole_name = false;
        OnOptionsChanged();
    });
    Connect("notSearchSize", [this] {
        m_options.size_flags = 0;
        OnOptionsChanged();
    });
    Connect("notSearchTime", [this] {
        m_options.time_flags = 0;
        OnOptionsChanged();
    });
    Connect("fileNameSearchBtn", [this] { RunSearch(); });
    Connect("fileNameSearchCloseBtn", [this] { CloseSearch(); });
    Connect("SearchResultBtn", [this] {
        // The matches are the start of the trail, so no folder crumb may remain when they are
        // shown again.
        RemoveCrumbs(0);
        m_page->ShowSearchResults();
    });
    if (auto* edit = Find<QLineEdit>("searchEdit")) connect(edit, &QLineEdit::returnPressed, this, [this] { RunSearch(); });
    for (const char* name : {"stateScreen", "typeScreen", "timeScreen", "sizeScreen", "SearchRange", "SearchOption",
                             "SearchSize", "SearchTime"})
        if (auto* option = Find<QAbstractButton>(name))
            connect(option, &QAbstractButton::toggled, this, [this, option](bool on) { OpenDropDown(option, on); });
    for (auto [name, field] : {std::pair{"SearchStartDateTime", &SearchOptions::start}, {"SearchEndDateTime", &SearchOptions::end}})
        if (auto* edit = Find<QDateTimeEdit>(name))
            connect(edit, &QDateTimeEdit::dateTimeChanged, this,
                    [this, field](const QDateTime& t) { m_options.*field = FromDateTime(t); });
    // Fills the date fields from the options and sets the clear buttons to match.
    ResetOptions();
    OnFilterChanged();
}

void CSearchBar::Show(const char* name, bool on) {
    if (QWidget* w = Find(name)) w->setVisible(on);
}

void CSearchBar::Connect(const char* name, const std::function<void()>& act) {
    if (auto* b = Find<QAbstractButton>(name)) connect(b, &QAbstractButton::clicked, this, act);
}

// Picks the window by the option's object name; an unknown name opens nothing. The windows get
// pointers to the page's filter or to m_options, not copies.
void CSearchBar::OpenDropDown(QAbstractButton* option, bool on) {
    if (!on) return;  // the window deselects its option as it closes
    if (m_down) m_down->close();
    const QString name = option->objectName();
    ScreenFilter* filter = &m_page->Filter();
    // Queued, so the view is rebuilt from the event loop after the drop-down's own handler has
    // returned, not in the middle of it.
    auto filter_changed = [this](int) { QMetaObject::invokeMethod(this, [this] { OnFilterChanged(); }, Qt::QueuedConnection); };
    auto options_changed = [this] { QMetaObject::invokeMethod(this, [this] { OnOptionsChanged(); }, Qt::QueuedConnection); };
    QWidget* owner = m_root->window();
    CDownWnd* w = nullptr;
    if (name == "stateScreen")
        w = new CStateScreenWnd(option, owner, filter, filter_changed);
    else if (name == "typeScreen")
        w = new CTypeScreenWnd(option, owner, filter, filter_changed);
    else if (name == "timeScreen")
        w = new CTimeScreenWnd(option, owner, filter, filter_changed);
    else if (name == "sizeScreen")
        w = new CSizeScreenWnd(option, owner, filter, filter_changed);
    else if (name == "SearchRange")
        w = new CRangDownWnd(option, owner, &m_options, options_changed);
    else if (name == "SearchOption")
        w = new COptionDownWnd(option, owner, &m_options, options_changed);
    else if (name == "SearchSize")
        w = new CSearchSizeDownWnd(option, owner, &m_options, options_changed);
    else if (name == "SearchTime")
        w = new CSearchTimeDownWnd(option, owner, &m_options, options_changed);
    if (!w) return;
    m_down = w;
    w->Popup();
}

void CSearchBar::OnFilterChanged() {
    ShowFilterIndicators();
    m_page->RebuildView();
}

void CSearchBar::ShowFilterIndicators() {
    // Every clear button follows its flags (a reset clears them all at once).
    const ScreenFilter& f = m_page->Filter();
    Show("notState", f.state_flags != 0);
    Show("nottype", f.type_flags != 0);
    Show("nottime", f.time_flags != 0);
    Show("notsize", f.size_flags != 0);
    Show("notScreenBtn", f.state_flags || f.type_flags || f.time_flags || f.size_flags);
}

// The date fields show only while a time flag is set. With match_case alone set, just
// notSearchOption and the clear-all button appear.
void CSearchBar::OnOptionsChanged() {
    const bool range = m_options.range != 0, how = m_options.match_case || m_options.whole_name,
               size = m_options.size_flags != 0, time = m_options.time_flags != 0;
    Show("notSearchRange", range);
    Show("notSearchOption", how);
    Show("notSearchSize", size);
    Show("notSearchTime", time);
    Show("searchTimeLayout", time);
    Show("nothighSearchBtn", range || how || size || time);
}

// Changes the filter only; callers that want the buttons or the list to follow must update them
// afterwards.
void CSearchBar::ResetFilter() { m_page->Filter().Reset(std::time(nullptr)); }

void CSearchBar::ResetOptions() {
    m_options.Reset(std::time(nullptr));
    for (auto [name, t] : {std::pair{"SearchStartDateTime", m_options.start}, {"SearchEndDateTime", m_options.end}})
        if (auto* edit = Find<QDateTimeEdit>(name)) {
            // Without the blocker, setDateTime would emit dateTimeChanged and the constructor's
            // handler would write the converted value back into m_options.
            QSignalBlocker quiet(edit);
            edit->setDateTime(ToDateTime(t));
        }
    OnOptionsChanged();
}

void CSearchBar::ShowSearching(bool searching) {
    Show("fileNameSearchBtn", !searching);
    Show("fileNameSearchCloseBtn", searching);
    Show("searchHistoryLayout", searching);
    Show("Placeholder", !searching);
}

void CSearchBar::RunSearch() {
    auto* edit = Find<QLineEdit>("searchEdit");
    const std::string text = edit ? edit->text().toStdString() : std::string();
    // The closure holds the text by reference, so Guard may call it only before it returns.
    auto run = [&] {
        m_savedSelected = m_page->SelectedIndex();
        ShowSearching(true);
        Show("screenLayout", false);
        ResetFilter();
        ShowFilterIndicators();
        // Search mode must be on before Search runs: a cancelled search ends in CloseSearch, which
        // does nothing outside search mode.
        m_page->EnterSearchMode();
        Search(NameSearch(text, m_options), m_options.range);
    };
    if (Guard)
        Guard(run);
    else
        run();
}

// The worker uses this function's locals by reference, so no path may return before the join.
void CSearchBar::Search(const NameSearch& search, int32_t range) {
    std::atomic<bool> cancel{false};
    SearchOutcome outcome;
    CSearchingWnd wait(m_root->window(), cancel);
    // The window's thread waits in the searching window's loop meanwhile: nothing changes the view
    // list or the store until the thread has ended it.
    const ViewList& views = m_page->Views();
    const FileItemMap& store = Store();
    std::thread worker([&] {
        outcome = RunNameSearch(search, range, views, store, &cancel);
        // Queued, so that done runs on the window's thread. If the search finishes before the
        // modal loop starts, the call waits in the queue and still closes the window.
        QMetaObject::invokeMethod(&wait, [&wait] { wait.done(1); }, Qt::QueuedConnection);
    });
    wait.ShowModal();
    // The outcome may be read only after the join.
    worker.join();
    if (outcome.cancelled) {
        CloseSearch();
        return;
    }
    auto* none = m_root->findChild<QLabel*>("SearchResultNull");
    QStackedWidget* tab = m_page->ViewTab();
    if (outcome.matches.empty()) {
        // Nothing found: the list keeps what it showed, behind the nothing-found page.
        if (tab->currentIndex() != 2) {
            // The tag is written only when coming from another page. From the grid, a first
            // failure stores 1; a second leaves it at 1, so the next success returns to the grid
            // instead of page 2.
            if (none) none->setProperty("tag", tab->currentIndex());
            tab->setCurrentIndex(2);
        }
        return;
    }
    // Back from the nothing-found page to the list or the grid it covered; a shown list or grid stays.
    if (tab->currentIndex() == 2) tab->setCurrentIndex(none ? none->property("tag").toInt() : 0);
    m_page->SetSearchResults(std::move(outcome.matches));
    m_page->ShowSearchResults();
}

// Ends the search but leaves the list's contents, unlike SearchBack, which returns to the earlier
// position.
void CSearchBar::CloseSearch() {
    if (!m_page->SearchMode()) return;
    ResetOptions();
    QStackedWidget* tab = m_page->ViewTab();
    if (tab->currentIndex() == 2) {
        auto* none = m_root->findChild<QLabel*>("SearchResultNull");
        tab->setCurrentIndex(none ? none->property("tag").toInt() : 0);
    }
    RemoveCrumbs(0);
    ShowSearching(false);
    m_page->LeaveSearchMode();
}

// Goes back one level. With crumbs A and B it drops B and shows A; with A alone it shows the
// matches; with none it leaves search mode and restores the selection RunSearch saved.
void CSearchBar::SearchBack() {
    if (!m_page->SearchMode()) return;
    if (m_crumbs.empty()) {
        RemoveCrumbs(0);
        ShowSearching(false);
        m_page->SetSelectedIndex(m_savedSelected);
        m_page->BackFromSearch();
        return;
    }
    RemoveCrumbs(m_crumbs.size() - 1);
    if (!m_crumbs.empty()) {
        OpenCrumb(m_crumbs.back()->findChild<QPushButton*>());
    } else {
        m_page->ShowSearchResults();
    }
}

// Holders that are already gone are skipped, so the result can be shorter than m_crumbs.
std::vector<QPushButton*> CSearchBar::Crumbs() const {
    std::vector<QPushButton*> out;
    for (const auto& c : m_crumbs)
        if (c)
            if (auto* b = c->findChild<QPushButton*>()) out.push_back(b);
    return out;
}

// Adds nothing if the record or the bar is not found. The button stores the record's index as
// text, which OpenCrumb parses back.
void CSearchBar::AddCrumb(int64_t index) {
    const CFileItemData* r = Store().Find(index);
    QWidget* bar = Find("selnodeHor");
    if (!r || !bar) return;
    auto* holder = new QWidget(bar);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    auto* arrow = new QLabel("›", holder);
    arrow->setAccessibleName(QString());
    auto* crumb = new QPushButton(QString::fromStdString(r->file_name), holder);
    crumb->setObjectName("searchCrumb");
    crumb->setProperty("class", "crumb");
    crumb->setProperty("tag", kCrumbTag);
    crumb->setProperty("userdata", QString::number(index));
    crumb->setFixedHeight(26);
    // Text width plus 25 pixels: a name 60 pixels wide allows 85.
    crumb->setMaximumWidth(crumb->fontMetrics().horizontalAdvance(crumb->text()) + 17 + 8);
    row->addWidget(arrow);
    row->addWidget(crumb);
    if (auto* l = bar->layout()) l->addWidget(holder);
    connect(crumb, &QPushButton::clicked, this, [this, crumb] {
        // Everything after the breadcrumb goes; the breadcrumb's folder is shown again.
        for (size_t i = 0; i < m_crumbs.size(); ++i)
            if (m_crumbs[i] && m_crumbs[i]->isAncestorOf(crumb)) {
                // In a trail of three, clicking the second gives i = 1 and keeps two. The clicked
                // button is always among those kept, as deleting it inside its own signal would be
                // invalid.
                RemoveCrumbs(i + 1);
                break;
            }
        OpenCrumb(crumb);
    });
    m_crumbs.emplace_back(holder);
}

// Null is accepted because SearchBack passes on whatever findChild returns.
void CSearchBar::OpenCrumb(QPushButton* crumb) {
    if (!crumb) return;
    const int64_t index = crumb->property("userdata").toString().toLongLong();
    m_page->SetSelectedIndex(index);
    m_page->ShowFolder(index);
}

// Removes from the end until `keep` remain; a larger `keep` changes nothing. Deleting a holder
// also deletes its arrow and button.
void CSearchBar::RemoveCrumbs(size_t keep) {
    while (m_crumbs.size() > keep) {
        if (m_crumbs.back()) delete m_crumbs.back().data();
        m_crumbs.pop_back();
    }
}

}  // namespace kestrel::ui
