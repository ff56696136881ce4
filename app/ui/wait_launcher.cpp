/*
 * Keeps a helper process running while a window is disabled; each Show needs a Close, which
 * enables the window and releases the progress channel.
 */
#include "app/ui/wait_launcher.h"

#include "app/data_man.h"

namespace kestrel::ui {

// Ends the helper at once, without asking it to finish first, and touches neither the window nor
// the channel.
CWaitLauncher::~CWaitLauncher() {
    if (m_process) {
        m_process->kill();
        m_process->waitForFinished(1000);
        delete m_process;
    }
}

void CWaitLauncher::Show(QWidget* window, const QString& text) {
    CDataMan& dm = CDataMan::Instance();
    dm.Results().OpenProgressChannel();
    if (window) {
        window->raise();
        window->setEnabled(false);
    }
    if (m_process) Close(nullptr);
    m_process = new QProcess;
    QStringList args{"KestrelRecovery"};
    if (!text.isEmpty()) args << text;
    m_process->start(QString::fromStdString(dm.ProgramFolder()) + "wait", args);
}

void CWaitLauncher::Close(QWidget* window) {
    // Only the helper this program started is ended: another user's "wait" is none of our business.
    if (m_process) {
        if (m_process->state() != QProcess::NotRunning) {
            // The helper gets one second to end by itself before it is killed; this call blocks
            // meanwhile.
            m_process->terminate();
            if (!m_process->waitForFinished(1000)) {
                m_process->kill();
                m_process->waitForFinished(1000);
            }
        }
        delete m_process;
        m_process = nullptr;
    }
    // Reached even when no helper was running, so the window is enabled in that case too.
    if (window) window->setEnabled(true);
    CDataMan::Instance().Results().ReleaseProgressChannel();
}

}  // namespace kestrel::ui
