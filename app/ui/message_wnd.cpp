/*
 * Fills modal windows built from XML skins and turns their button clicks into results.
 * Constructors look up controls by name and set texts, visibility and the starting choice; Notify
 * then receives the clicks and ends the window with done(code). The free functions at the end
 * build a window on the stack, run ShowModal and return its code, or the stored button text for
 * the two-button box. Lookups go by name, so the names used here must match those in the skins.
 */
#include "app/ui/message_wnd.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <algorithm>

namespace kestrel::ui {
namespace {

void SetVisible(CBaseWnd* w, const QString& name, bool on) {
    // A control that the skin lacks is skipped, so one call can serve skins with different
    // buttons.
    if (QWidget* c = w->FindControl(name)) c->setVisible(on);
}

void SetLabel(CBaseWnd* w, const char* name, const QString& text) { SetDuiText(w->FindControl<QLabel>(name), text); }

// The badge's own sign: drawn, so a window needs no picture to show what kind of message it is.
QPixmap BadgeSign(const QString& sign, QSize size, qreal dpr) {
    // The pixmap is sized in device pixels, but once the ratio is set the painter works in logical
    // ones. A 40x40 badge at ratio 1.5 gets 60x60 pixels; its circle is 32 wide with the corner at
    // (4, 4), and the font size is 19 (19.84 cut to an int).
    QPixmap pm(size * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x00, 0x7A, 0xFF));
    const qreal d = std::min(size.width(), size.height()) * 0.8;
    const QRectF circle((size.width() - d) / 2, (size.height() - d) / 2, d, d);
    p.drawEllipse(circle);
    QFont f = p.font();
    f.setPixelSize(int(d * 0.62));
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(circle, Qt::AlignCenter, sign);
    return pm;
}

// The skins carry no pictures of their own yet: an icon path that does not resolve shows the drawn
// sign ("!" for a question, "i" otherwise) instead of an empty badge.
void SetIcon(CBaseWnd* w, const QString& path, const QString& sign = "i") {
    auto* icon = w->FindControl<QLabel>("MsgBodyIcon");
    if (!icon) return;
    // The path is stored even when the picture does not load, so the property tells what was asked
    // for, not what is shown.
    icon->setProperty("image", path);
    QPixmap pm(path.isEmpty() ? QString() : ":/skin/" + path);
    if (!pm.isNull())
        icon->setPixmap(pm.scaled(icon->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    else
        icon->setPixmap(BadgeSign(sign, icon->size(), w->devicePixelRatioF()));
}

}  // namespace

CMessageWnd::CMessageWnd(QWidget* owner, const QString& title, const QString& text, int type, bool* tick)
    : CBaseWnd("msg.xml", owner), m_tick(tick) {
    setWindowTitle("msgwnd");
    // An empty title or text leaves what the skin itself put there.
    if (!title.isEmpty()) SetLabel(this, "MsgTitle", title);
    if (!text.isEmpty()) SetLabel(this, "RichEdit", text);
    // Type 0 gives confirm and cancel, 1 and 5 confirm alone, 2 cancel alone, 3 retry and cancel;
    // other values hide all three. The types with a cancel button are also the ones that get the
    // "!" sign below.
    bool retry = type == 3, confirm = type == 0 || type == 1 || type == 5, cancel = type == 0 || type == 2 || type == 3;
    SetVisible(this, "BtnRetry", retry);
    SetVisible(this, "BtnConfirm", confirm);
    SetVisible(this, "BtnCancel", cancel);
    SetIcon(this, type == 5 ? "title/enterico.png" : "", cancel ? "!" : "i");
}

void CMessageWnd::Notify(TNotifyUI& msg) {
    if (msg.sType != "click") return;
    const QString name = msg.Name();
    if (name == "BtnConfirm") {
        // The tick is handed over on confirm only; after any other end the caller's variable keeps
        // its old value. The pointer must stay valid while the window runs, and null means the
        // caller does not want the tick.
        if (m_tick)
            if (auto* box = FindControl<QCheckBox>("CheckBtn")) *m_tick = box->isChecked();
        done(kMsgConfirm);
    } else if (name == "BtnCancel") {
        done(kMsgCancel);
    } else if (name == "BtnRetry") {
        done(kMsgRetry);
    } else {
        CBaseWnd::Notify(msg);
    }
}

CMsgBoxWnd::CMsgBoxWnd(QWidget* owner, const QString& heading, const QString& text, const QString& left,
                       const QString& right, const QString& icon)
    : CBaseWnd("msg3.xml", owner) {
    setWindowTitle("MsgBoxWnd");
    // Unlike in CMessageWnd, empty texts are passed on here too.
    SetLabel(this, "MsgText", heading);
    SetLabel(this, "RichEdit", text);
    SetIcon(this, icon);
    // A button without a text is hidden.
    for (auto [name, t] : {std::pair{"BtnLeft", left}, std::pair{"BtnRight", right}}) {
        if (auto* b = FindControl<QAbstractButton>(name)) {
            b->setText(t);
            b->setVisible(!t.isEmpty());
        }
    }
}

void CMsgBoxWnd::Notify(TNotifyUI& msg) {
    if (msg.sType != "click") return;
    if (msg.Name() == "BtnLeft" || msg.Name() == "BtnRight") {
        // The answer is the caption, not a position, so the caller must give the two buttons
        // different texts to tell them apart. The cast needs both names to belong to button
        // controls in the skin.
        m_answer = static_cast<QAbstractButton*>(msg.pSender)->text();
        done(1);
    } else if (msg.Name() == "closebtn") {
        // Empty cannot clash with a button's answer, since a button without a text is hidden.
        m_answer.clear();
        done(0);
    }
}

CDeepTipWnd::CDeepTipWnd(QWidget* owner, const QString& tips, const QString& theme)
    : CBaseWnd("DeepTipWnd.xml", owner) {
    if (!tips.isEmpty()) SetLabel(this, "labtips", tips);
    if (!theme.isEmpty()) SetLabel(this, "labtheme", theme);
}

CChooseBeforeFileSystemWnd::CChooseBeforeFileSystemWnd(QWidget* owner)
    : CBaseWnd("ChooseBeforeFileSystemWnd.xml", owner) {}

void CChooseBeforeFileSystemWnd::Notify(TNotifyUI& msg) {
    if (msg.sType == "click" && msg.Name() == "btnok") {
        // A missing option counts as unchecked. The first checked one in the order below wins, and
        // 0 means none was. The value 1 is taken by CloseResult, so no option may use it.
        auto on = [this](const char* n) {
            auto* b = FindControl<QAbstractButton>(n);
            return b && b->isChecked();
        };
        done(on("opNTFS") ? 7 : on("opFAT32") ? 11 : on("opEXFAT") ? 16 : 0);
        return;
    }
    CBaseWnd::Notify(msg);
}

CDeepRetTipWnd::CDeepRetTipWnd(QWidget* owner) : CBaseWnd("SaveTipWnd.xml", owner) {}

void CDeepRetTipWnd::Notify(TNotifyUI& msg) {
    if (msg.sType != "click") return;
    if (msg.Name() == "BtnOk") {
        auto* save = FindControl<QAbstractButton>("saveRetOpt");
        // If the skin lacks the option, "BtnOk" gives kStay and no save is asked for.
        done(save && save->isChecked() ? kSaveAndReturn : kStay);
    } else if (msg.Name() == "BtnRet") {
        done(kReturnHome);
    } else {
        CBaseWnd::Notify(msg);
    }
}

CTipDeepScanWnd::CTipDeepScanWnd(QWidget* owner) : CBaseWnd("tipdeepscanwnd.xml", owner) {}

void CTipDeepScanWnd::Notify(TNotifyUI& msg) {
    if (msg.sType != "click") return;
    if (msg.Name() == "deepScanBtn")
        done(kDeepScan);
    else if (msg.Name() == "retHomeBtn")
        done(kReturnHome);
    else
        CBaseWnd::Notify(msg);
}

namespace {
constexpr int kPosOptions = 15;  // "optpos1".."optpos15"; the last one is never used
constexpr int kPosRows = 5;      // "horzpos1".."horzpos5", three options each

QString PosName(int n) { return QString("optpos%1").arg(n); }
}  // namespace

CChooseRecyclePosWnd::CChooseRecyclePosWnd(QWidget* owner, const QStringList& letters)
    : CBaseWnd("RecycleBinPositionWnd.xml", owner), m_letters(letters.mid(0, kMaxVolumes)) {
    // Option n shows m_letters[n - 2]: with C, D and E, shown is 4, option 2 reads "C盘" and option
    // 4 "E盘". The cut to kMaxVolumes above keeps shown at 14 or less, so the index stays in range
    // and option 15 stays hidden.
    const int shown = 1 + static_cast<int>(m_letters.size());  // the desktop first
    for (int n = 1; n <= kPosOptions; ++n) {
        auto* opt = FindControl<QAbstractButton>(PosName(n));
        if (!opt) continue;
        if (n == 1)
            opt->setText("桌面");
        else if (n <= shown)
            opt->setText(m_letters[n - 2] + "盘");
        // Unused options keep their place so the columns line up in every row.
        QSizePolicy keep = opt->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        opt->setSizePolicy(keep);
        opt->setVisible(n <= shown && n < kPosOptions);
    }
    // The letters plus the desktop, divided by three and rounded up: 2 letters give 5 / 3 = 1 row,
    // 3 give 6 / 3 = 2 and 13 give 16 / 3 = 5. With no letters the desktop's row remains.
    const int rows = std::min((static_cast<int>(m_letters.size()) + 3) / 3, kPosRows);
    for (int r = 1; r <= kPosRows; ++r) SetVisible(this, QString("horzpos%1").arg(r), r <= rows);
    if (auto* desktop = FindControl<QAbstractButton>(PosName(1))) desktop->setChecked(true);
}

void CChooseRecyclePosWnd::Notify(TNotifyUI& msg) {
    if (msg.sType == "click" && msg.Name() == "btnok") {
        done(kConfirmed);
        return;
    }
    CBaseWnd::Notify(msg);
}

int CChooseRecyclePosWnd::SelectedPosition() const {
    const int shown = 1 + static_cast<int>(m_letters.size());
    // Hidden options are not asked. Option n is position n - 1, which makes the desktop 0.
    for (int n = 1; n <= shown; ++n) {
        auto* opt = FindControl<QAbstractButton>(PosName(n));
        if (opt && opt->isChecked()) return n - 1;
    }
    return kNoPosition;
}

QString CChooseRecyclePosWnd::SelectedLetter() const {
    const int pos = SelectedPosition();
    // Positions count volumes from 1, the list from 0: with C and D, option 3 is position 2 and
    // gives m_letters[1], "D". kNoPosition gives an empty string as well, so only SelectedPosition
    // tells it from the desktop.
    return pos >= 1 ? m_letters[pos - 1] : QString();
}

int ShowMessage(QWidget* owner, const QString& title, const QString& text, int type) {
    CMessageWnd w(owner, title, text, type);
    return w.ShowModal();
}

int CloseConfirm(QWidget* owner, const QString& text, bool* flag) {
    CMessageWnd w(owner, "关闭提示", text, 0, flag);
    SetVisible(&w, "CheckBtn", true);
    return w.ShowModal();
}

int ResumeQuestion(QWidget* owner) {
    CMessageWnd w(owner, "提示", "检测到上次扫描的进度，是否加载？", 0);
    // Only the captions change. The control names stay, so Notify still answers kMsgConfirm for
    // "是" and kMsgCancel for "否".
    if (auto* b = w.FindControl<QAbstractButton>("BtnConfirm")) b->setText("是");
    if (auto* b = w.FindControl<QAbstractButton>("BtnCancel")) b->setText("否");
    return w.ShowModal();
}

QString TwoButtonBox(QWidget* owner, const QString& heading, const QString& text, const QString& left,
                     const QString& right, const QString& icon) {
    CMsgBoxWnd w(owner, heading, text, left, right, icon);
    // The code is dropped because the answer says enough: it starts empty and is filled only by a
    // click on the left or right button.
    w.ShowModal();
    return w.Answer();
}

}  // namespace kestrel::ui
