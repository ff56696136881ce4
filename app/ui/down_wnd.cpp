/*
 * Runs the drop-down windows of the results page. The base class builds a window from its skin,
 * and each tick the skin reports goes to OnOption, where a subclass writes it into the caller's
 * settings record and then calls the changed callback. Constructors copy the record into the
 * options through SetOption, which mutes that path. The record is held by plain pointer, so it
 * must outlive the window.
 */
#include "app/ui/down_wnd.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>

namespace kestrel::ui {

namespace {

// The size options, shared by the filter bar and the search.
const CFlagDownWnd::Bits kSizeBits = {{"sizeOpt1", 1}, {"sizeOpt2", 2}, {"sizeOpt3", 4}, {"sizeOpt4", 8}, {"sizeOpt5", 16}};

// An option of a drop-down: the whole row ticks it, not only its box and text, as in a menu.
class CDownOptionUI : public QCheckBox {
public:
    explicit CDownOptionUI(QWidget* parent) : QCheckBox(parent) {}

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace

// The fields are taken as local time. A month or day of 0 gives an invalid QDateTime.
QDateTime ToDateTime(const LocalTime& t) {
    return QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second));
}

// Anything below a second is dropped.
LocalTime FromDateTime(const QDateTime& t) {
    const QDate d = t.date();
    const QTime h = t.time();
    return {d.year(), d.month(), d.day(), h.hour(), h.minute(), h.second()};
}

CDownWnd::CDownWnd(const QString& skin, QAbstractButton* anchor, QWidget* owner)
    : QWidget(owner, Qt::Popup), m_host([this](TNotifyUI& msg) {
          if (msg.sType == "selectchanged" && !m_quiet) OnOption(msg.Name(), msg.wParam != 0);
      }),
      m_anchor(anchor) {
    // The window must therefore be created with new, and a pointer to it is dead after closing.
    setAttribute(Qt::WA_DeleteOnClose);
    // Registered once per process, and before Build, which may meet the class name in the skin.
    static const bool registered = [] {
        RegisterSkinControl("CDownOptionUI", [](QWidget* parent) { return new CDownOptionUI(parent); });
        return true;
    }();
    (void)registered;
    m_host.Build(this, skin);
    if (anchor) setAccessibleName(anchor->accessibleName().isEmpty() ? anchor->text() : anchor->accessibleName());
}

void CDownWnd::Popup() {
    // Laid out before it is placed: its size decides where it fits, and it shows its final form at once.
    ensurePolished();
    if (layout()) layout()->activate();
    adjustSize();
    QPoint at = m_anchor ? m_anchor->mapToGlobal(QPoint(0, m_anchor->height() + 10)) : QCursor::pos();
    // Kept on the screen the option is on.
    if (QScreen* screen = m_anchor ? m_anchor->screen() : QGuiApplication::primaryScreen()) {
        const QRect room = screen->availableGeometry();
        // In a room from 0 to 1919 a 200 wide window starts at x 1719 at most. The left and top
        // bounds are applied last, so a window larger than the screen still shows its top-left
        // corner.
        at.setX(std::max(room.left(), std::min(at.x(), room.right() - width())));
        at.setY(std::max(room.top(), std::min(at.y(), room.bottom() - height())));
    }
    move(at);
    show();
    if (QWidget* first = findChild<QAbstractButton*>()) first->setFocus();  // keyboard users start inside
}

void CDownWnd::hideEvent(QHideEvent* e) {
    // Hiding is the common end of every way to close, so the option is released here. The pointer
    // is null if the option was destroyed first. setChecked emits toggled but not clicked.
    if (m_anchor) m_anchor->setChecked(false);
    QWidget::hideEvent(e);
}

void CDownWnd::SetOption(const char* name, bool on) {
    // A name the skin lacks is ignored. The flag is cleared at the end, not restored, so a caller
    // cannot rely on its own m_quiet staying set across this call.
    if (auto* b = FindControl<QAbstractButton>(name)) {
        m_quiet = true;
        b->setChecked(on);
        m_quiet = false;
    }
}

CFlagDownWnd::CFlagDownWnd(const QString& skin, QAbstractButton* anchor, QWidget* owner, int32_t* flags, Bits bits,
                           std::function<void()> changed)
    : CDownWnd(skin, anchor, owner), m_changed(std::move(changed)), m_flags(flags), m_bits(std::move(bits)) {
    // The flags are read once here; a later change of the record from elsewhere does not show in
    // an open window.
    for (const auto& [name, bit] : m_bits) SetOption(name, (*m_flags & bit) != 0);
}

// Changes just the named option's bit: from flags 5, ticking the option for 2 gives 7 and
// unticking the one for 4 gives 1. A name outside the table changes nothing and reports nothing.
void CFlagDownWnd::OnOption(const QString& name, bool on) {
    for (const auto& [option, bit] : m_bits) {
        if (name != option) continue;
        *m_flags = on ? (*m_flags | bit) : (*m_flags & ~bit);
        if (m_changed) m_changed();
        return;
    }
}

// The lambda keeps its own copy of changed, since the window outlives the constructor call.
// changed must hold a function: the test in OnOption sees the lambda around it. The same goes for
// the type, size and time windows.
CStateScreenWnd::CStateScreenWnd(QAbstractButton* anchor, QWidget* owner, ScreenFilter* filter,
                                 const FilterChanged& changed)
    : CFlagDownWnd("ScanResultWnd/stateScreenWnd.xml", anchor, owner, &filter->state_flags,
                   {{"deleFile", 1}, {"existFile", 2}}, [changed] { changed(0); }) {}

CTypeScreenWnd::CTypeScreenWnd(QAbstractButton* anchor, QWidget* owner, ScreenFilter* filter,
                               const FilterChanged& changed)
    : CFlagDownWnd("ScanResultWnd/typeScreenWnd.xml", anchor, owner, &filter->type_flags,
                   {{"picTypeOpt", 1},
                    {"documentTypeOpt", 2},
                    {"videoTypeOpt", 4},
                    {"audioTypeOpt", 8},
                    {"compTypeOpt", 16},
                    {"otherTypeOpt", 32}},
                   [changed] { changed(1); }) {}

CSizeScreenWnd::CSizeScreenWnd(QAbstractButton* anchor, QWidget* owner, ScreenFilter* filter,
                               const FilterChanged& changed)
    : CFlagDownWnd("ScanResultWnd/sizeScreenWnd.xml", anchor, owner, &filter->size_flags, kSizeBits,
                   [changed] { changed(3); }) {}

CTimeScreenWnd::CTimeScreenWnd(QAbstractButton* anchor, QWidget* owner, ScreenFilter* filter,
                               const FilterChanged& changed)
    : CFlagDownWnd("ScanResultWnd/timeScreenWnd.xml", anchor, owner, &filter->time_flags,
                   {{"todayOpt", 1}, {"yesterdayOpt", 2}, {"weeklyOpt", 4}, {"monthOpt", 8}, {"userOpt", 16}},
                   [changed] { changed(2); }),
      m_filter(filter) {
    auto* start = FindControl<QDateTimeEdit>("StartDateTime");
    auto* end = FindControl<QDateTimeEdit>("EndDateTime");
    // The pickers are filled before they are connected, so opening the window does not count as a
    // change. Either one may be absent from the skin.
    if (start) start->setDateTime(ToDateTime(filter->custom_start));
    if (end) end->setDateTime(ToDateTime(filter->custom_end));
    // Any change of a picker, down to the second, is the new custom range.
    for (auto [edit, field] : {std::pair{start, &filter->custom_start}, {end, &filter->custom_end}}) {
        if (!edit) continue;
        // field points into the caller's filter, so each picker writes its own end of the range.
        connect(edit, &QDateTimeEdit::dateTimeChanged, this, [this, field](const QDateTime& t) {
            *field = FromDateTime(t);
            if (m_changed) m_changed();
        });
    }
    ShowCustomRow();
}

void CTimeScreenWnd::OnOption(const QString& name, bool on) {
    // The base goes first, as it updates the flags that ShowCustomRow reads.
    CFlagDownWnd::OnOption(name, on);
    if (name == "userOpt") ShowCustomRow();
}

void CTimeScreenWnd::ShowCustomRow() {
    // 16 is the bit of userOpt in the constructor's table. The layout is activated next so that
    // adjustSize works with the row's new state.
    if (QWidget* row = FindControl("userTime")) row->setVisible((m_filter->time_flags & 16) != 0);
    if (layout()) layout()->activate();
    adjustSize();  // the window grows and shrinks by the row
}

CRangDownWnd::CRangDownWnd(QAbstractButton* anchor, QWidget* owner, SearchOptions* options,
                           std::function<void()> changed)
    : CDownWnd("ScanResultWnd/searchRangDownWnd.xml", anchor, owner), m_options(options), m_changed(std::move(changed)) {
    // range is 1 for curListOpt, 2 for AllOpt and 0 for neither.
    SetOption("curListOpt", options->range == 1);
    SetOption("AllOpt", options->range == 2);
}

void CRangDownWnd::OnOption(const QString& name, bool on) {
    // Either range excludes the other; unticking the chosen one leaves none chosen.
    if (name == "curListOpt" || name == "AllOpt") {
        const bool current = name == "curListOpt";
        m_options->range = on ? (current ? 1 : 2) : 0;
        // This has to be quiet: if reported, the other option's untick would come back here with
        // on false and reset the range just chosen to 0.
        if (on) SetOption(current ? "AllOpt" : "curListOpt", false);
        if (m_changed) m_changed();
    }
}

COptionDownWnd::COptionDownWnd(QAbstractButton* anchor, QWidget* owner, SearchOptions* options,
                               std::function<void()> changed)
    : CDownWnd("ScanResultWnd/searchOptDownWnd.xml", anchor, owner), m_options(options), m_changed(std::move(changed)) {
    SetOption("MatchCaseOpt", options->match_case);
    SetOption("WholeWordOpt", options->whole_name);
}

// Other names return before the callback, so it runs only after a field was written.
void COptionDownWnd::OnOption(const QString& name, bool on) {
    if (name == "MatchCaseOpt")
        m_options->match_case = on;
    else if (name == "WholeWordOpt")
        m_options->whole_name = on;
    else
        return;
    if (m_changed) m_changed();
}

// Shares the skin and bit table of the filter bar's size window but writes the search's own flags.
// changed is passed on unwrapped, so an empty one is simply skipped in OnOption.
CSearchSizeDownWnd::CSearchSizeDownWnd(QAbstractButton* anchor, QWidget* owner, SearchOptions* options,
                                       std::function<void()> changed)
    : CFlagDownWnd("ScanResultWnd/sizeScreenWnd.xml", anchor, owner, &options->size_flags, kSizeBits,
                   std::move(changed)) {}

// The two bits are independent: with both options ticked the flags are 3.
CSearchTimeDownWnd::CSearchTimeDownWnd(QAbstractButton* anchor, QWidget* owner, SearchOptions* options,
                                       std::function<void()> changed)
    : CFlagDownWnd("ScanResultWnd/searchTimeDownWnd.xml", anchor, owner, &options->time_flags,
                   {{"creatOpt", 1}, {"modifyOpt", 2}}, std::move(changed)) {}

}  // namespace kestrel::ui
