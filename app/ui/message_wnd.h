#pragma once
// The small modal windows through which the main window informs and asks.
#include <QString>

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
    CMsgBoxWnd(QWidget* owner, const QString& heading, const QString& text, const QString& left,
               const QString& right, const QString& icon);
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

int ShowMessage(QWidget* owner, const QString& title, const QString& text, int type);
// Type 0 with title "关闭提示" and the "不再提示" box; on "BtnConfirm" *flag takes the box's tick.
int CloseConfirm(QWidget* owner, const QString& text, bool* flag);
// "检测到上次扫描的进度，是否加载？" with "是" and "否".
int ResumeQuestion(QWidget* owner);
QString TwoButtonBox(QWidget* owner, const QString& heading, const QString& text, const QString& left,
                     const QString& right, const QString& icon);

}  // namespace kestrel::ui
