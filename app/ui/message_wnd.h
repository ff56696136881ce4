#pragma once
// The small modal windows through which the main window informs and asks.
#include <QString>
#include <QStringList>

#include "app/ui/xml_wnd.h"

namespace kestrel::ui {

// Results of the message window.
constexpr int kMsgClosed = 255;
constexpr int kMsgConfirm = 1;
constexpr int kMsgCancel = 0;
constexpr int kMsgRetry = 2;

// "msg.xml": title, text, up to three buttons and the "不再提示" box.
class CMessageWnd : public CBaseWnd {
    Q_OBJECT
public:
    // type 0..5 chooses the buttons; `tick` (optional) receives the box's state on "BtnConfirm".
    CMessageWnd(QWidget* owner, const QString& title, const QString& text, int type, bool* tick = nullptr);
    void Notify(TNotifyUI& msg) override;

protected:
    int CloseResult() const override { return kMsgClosed; }

private:
    bool* m_tick;
};

// "msg3.xml": a heading, a text, an icon and two buttons whose texts the caller gives; the result is
// the pressed button's text, or "" for the close button.
class CMsgBoxWnd : public CBaseWnd {
    Q_OBJECT
public:
    CMsgBoxWnd(QWidget* owner, const QString& heading, const QString& text, const QString& left, const QString& right,
               const QString& icon);
    void Notify(TNotifyUI& msg) override;
    QString Answer() const { return m_answer; }

private:
    QString m_answer;
};

// "DeepTipWnd.xml": the tip after a scan.
class CDeepTipWnd : public CBaseWnd {
    Q_OBJECT
public:
    CDeepTipWnd(QWidget* owner, const QString& tips, const QString& theme);
};

// "ChooseBeforeFileSystemWnd.xml": the file system before the format. 7, 11, 16 or 0; 1 = closed.
class CChooseBeforeFileSystemWnd : public CBaseWnd {
    Q_OBJECT
public:
    explicit CChooseBeforeFileSystemWnd(QWidget* owner);
    void Notify(TNotifyUI& msg) override;

protected:
    int CloseResult() const override { return 1; }
};

// "SaveTipWnd.xml": leaving a scan. "BtnOk" gives 2 with "保存扫描进度并返回" selected (the start), 0 with
// "继续查看扫描结果"; "BtnRet" 1; "closebtn" 0.
class CDeepRetTipWnd : public CBaseWnd {
    Q_OBJECT
public:
    static constexpr int kSaveAndReturn = 2;
    static constexpr int kReturnHome = 1;
    static constexpr int kStay = 0;
    explicit CDeepRetTipWnd(QWidget* owner);
    void Notify(TNotifyUI& msg) override;
};

// "tipdeepscanwnd.xml": nothing found, suggest the deep scan. "deepScanBtn" 2, "retHomeBtn" 1,
// "closebtn" 0.
class CTipDeepScanWnd : public CBaseWnd {
    Q_OBJECT
public:
    static constexpr int kDeepScan = 2;
    static constexpr int kReturnHome = 1;
    explicit CTipDeepScanWnd(QWidget* owner);
    void Notify(TNotifyUI& msg) override;
};

// "RecycleBinPositionWnd.xml": where the recycled files were before, the desktop or one of the
// volumes. "optpos1" is the desktop, "optpos2".."optpos14" the first 13 volumes given (letter + "盘").
// "btnok" ends it with 999, "closebtn" with 0.
class CChooseRecyclePosWnd : public CBaseWnd {
    Q_OBJECT
public:
    static constexpr int kConfirmed = 999;
    static constexpr int kMaxVolumes = 13;
    static constexpr int kNoPosition = -1;
    // letters: the volume letters in the order of the location page ("C", "D", ...).
    CChooseRecyclePosWnd(QWidget* owner, const QStringList& letters);
    void Notify(TNotifyUI& msg) override;
    // 0 = desktop, n = the n-th volume given (1-based). The desktop is selected at start, so this is
    // kNoPosition only if the skin lacks its options.
    int SelectedPosition() const;
    // The letter of the chosen volume; empty for the desktop.
    QString SelectedLetter() const;

private:
    QStringList m_letters;  // the shown ones, at most kMaxVolumes
};

int ShowMessage(QWidget* owner, const QString& title, const QString& text, int type);
// Type 0 with title "关闭提示" and the "不再提示" box; on "BtnConfirm" *flag takes the box's tick.
int CloseConfirm(QWidget* owner, const QString& text, bool* flag);
// "检测到上次扫描的进度，是否加载？" with "是" and "否".
int ResumeQuestion(QWidget* owner);
QString TwoButtonBox(QWidget* owner, const QString& heading, const QString& text, const QString& left,
                     const QString& right, const QString& icon);

}  // namespace kestrel::ui
