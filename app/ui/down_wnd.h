#pragma once
// The drop-down windows of the results page's filter bar and advanced search bar: small pop-up
// windows built from their skins below the option that opened them. Each edits the settings record
// it was given and reports every change; closing (a click elsewhere, Esc) deselects the option.
#include <QAbstractButton>
#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <utility>
#include <vector>

#include "app/result_search.h"
#include "app/result_view.h"
#include "app/ui/xml_wnd.h"

namespace kestrel::ui {

QDateTime ToDateTime(const LocalTime& t);
LocalTime FromDateTime(const QDateTime& t);

class CDownWnd : public QWidget {
    Q_OBJECT
public:
    // Built from `skin` for the option `anchor`; deletes itself when closed.
    CDownWnd(const QString& skin, QAbstractButton* anchor, QWidget* owner);
    // Shows the window with its top-left corner 10 pixels below the option's bottom-left corner.
    void Popup();
    template <typename T = QWidget>
    T* FindControl(const QString& name) const {
        return qobject_cast<T*>(m_host.Find(name));
    }

protected:
    // An option of the window was ticked or unticked by the user.
    virtual void OnOption(const QString& name, bool on) = 0;
    void hideEvent(QHideEvent* e) override;
    // Sets an option's tick without reporting it.
    void SetOption(const char* name, bool on);
    bool m_quiet = false;  // set while the window fills its options

private:
    CSkinHost m_host;
    QPointer<QAbstractButton> m_anchor;
};

// Options that each set one bit of a flags value; `changed` runs after each change.
class CFlagDownWnd : public CDownWnd {
    Q_OBJECT
public:
    using Bits = std::vector<std::pair<const char*, int32_t>>;
    CFlagDownWnd(const QString& skin, QAbstractButton* anchor, QWidget* owner, int32_t* flags, Bits bits,
                 std::function<void()> changed);

protected:
    void OnOption(const QString& name, bool on) override;
    std::function<void()> m_changed;

private:
    int32_t* m_flags;
    Bits m_bits;
};

// The filter bar's four windows; `changed` gets the filter's number (0 state, 1 type, 2 time, 3 size).
using FilterChanged = std::function<void(int filter)>;

class CStateScreenWnd : public CFlagDownWnd {
    Q_OBJECT
public:
    CStateScreenWnd(QAbstractButton* anchor, QWidget* owner, ScreenFilter* filter, const FilterChanged& changed);
};

class CTypeScreenWnd : public CFlagDownWnd {
    Q_OBJECT
public:
    CTypeScreenWnd(QAbstractButton* anchor, QWidget* owner, ScreenFilter* filter, const FilterChanged& changed);
};

class CSizeScreenWnd : public CFlagDownWnd {
    Q_OBJECT
public:
    CSizeScreenWnd(QAbstractButton* anchor, QWidget* owner, ScreenFilter* filter, const FilterChanged& changed);
};

// The time window also holds the custom range, shown while "自定义" is ticked.
class CTimeScreenWnd : public CFlagDownWnd {
    Q_OBJECT
public:
    CTimeScreenWnd(QAbstractButton* anchor, QWidget* owner, ScreenFilter* filter, const FilterChanged& changed);

protected:
    void OnOption(const QString& name, bool on) override;

private:
    void ShowCustomRow();
    ScreenFilter* m_filter;
};

// The search bar's windows; `changed` runs after every change of the options.
class CRangDownWnd : public CDownWnd {
    Q_OBJECT
public:
    CRangDownWnd(QAbstractButton* anchor, QWidget* owner, SearchOptions* options, std::function<void()> changed);

protected:
    void OnOption(const QString& name, bool on) override;

private:
    SearchOptions* m_options;
    std::function<void()> m_changed;
};

class COptionDownWnd : public CDownWnd {
    Q_OBJECT
public:
    COptionDownWnd(QAbstractButton* anchor, QWidget* owner, SearchOptions* options, std::function<void()> changed);

protected:
    void OnOption(const QString& name, bool on) override;

private:
    SearchOptions* m_options;
    std::function<void()> m_changed;
};

class CSearchSizeDownWnd : public CFlagDownWnd {
    Q_OBJECT
public:
    CSearchSizeDownWnd(QAbstractButton* anchor, QWidget* owner, SearchOptions* options, std::function<void()> changed);
};

class CSearchTimeDownWnd : public CFlagDownWnd {
    Q_OBJECT
public:
    CSearchTimeDownWnd(QAbstractButton* anchor, QWidget* owner, SearchOptions* options, std::function<void()> changed);
};

}  // namespace kestrel::ui
