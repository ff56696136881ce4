#pragma once
// Shared by the window tests: waiting on the event loop and answering modal windows.
#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace kestrel::ui::test {

// Runs the event loop until cond holds or the deadline passes; returns cond().
inline bool WaitUntil(const std::function<bool()>& cond, int timeout_ms = 10000) {
    QDeadlineTimer deadline(timeout_ms);
    while (!cond()) {
        if (deadline.hasExpired()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Once a modal window is up, clicks its control `button` (by name); `inspect` sees the window first.
inline void ClickInModal(const QString& button, std::function<void(QWidget*)> inspect = {}) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, button, inspect] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        auto* b = modal->findChild<QAbstractButton*>(button);
        if (!b) return;
        poll->stop();
        poll->deleteLater();
        if (inspect) inspect(modal);
        b->click();
    });
    poll->start(10);
}

}  // namespace kestrel::ui::test
