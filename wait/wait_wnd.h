#pragma once
// The `wait` helper's window: a title, the step's text and a bar fed by the progress block that the
// main program writes; read every 80 ms.
#include <QBasicTimer>
#include <QLabel>
#include <QProgressBar>
#include <string>

#include "app/ui/xml_wnd.h"
#include "base/progress_channel.h"

namespace kestrel::ui {

inline constexpr const char* kWaitGuardName = "wait//{{F53D0643-5CC8-4F51-BE5C-5EF89A057B87}}//";
inline constexpr const char* kWaitDefaultMessage = "正在重建目录，请稍候...";

// Title and message from the command line (arguments after the program path): the first is the
// title, the last (when there are two or more) the message.
struct WaitTexts {
    QString title;
    QString message = kWaitDefaultMessage;
};
WaitTexts ParseWaitArguments(const QStringList& args_after_program);

class CWaitWnd : public QWidget {
    Q_OBJECT
public:
    CWaitWnd(const QString& message, const QString& title, const std::string& block = kProgressBlockName);
    ~CWaitWnd() override;
    QProgressBar* Bar() const { return m_bar; }
    QLabel* Tip() const { return m_tip; }
    // One read of the block (the timer's work): false when the block is not there yet.
    bool ReadBlock();

protected:
    void timerEvent(QTimerEvent* e) override;

private:
    CSkinHost m_host;
    QLabel* m_tip = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_text = nullptr;
    QBasicTimer m_timer;
    std::string m_block;
    int m_fd = -1;
};

}  // namespace kestrel::ui
