#pragma once
// The main program's side of the `wait` helper: the progress block, the helper process, and the
// window disabled meanwhile.
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QWidget>

namespace kestrel::ui {

class CWaitLauncher {
public:
    ~CWaitLauncher();
    // Opens the progress block, raises and disables `window`, starts program folder + "wait" with the
    // display name and `text` (no second argument when the text is empty). A missing helper fails
    // silently: the window stays disabled until Close.
    void Show(QWidget* window, const QString& text);
    // Ends the helper this program started, enables the window and releases the block.
    void Close(QWidget* window);
    bool Running() const { return m_process && m_process->state() != QProcess::NotRunning; }

private:
    QProcess* m_process = nullptr;
};

}  // namespace kestrel::ui
