#pragma once
// Lets a second copy of a program bring the running copy's window forward: the first copy listens on
// a local socket named after its single-instance guard; a later copy connects and says "raise".
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

namespace kestrel::ui {

class CInstanceLink : public QObject {
    Q_OBJECT
public:
    // The socket's name: the guard's name made safe for a file name, with the user's id.
    static QString SocketName(const QString& guard);
    // First copy: listen and call on_raise for every request.
    bool Listen(const QString& guard, std::function<void()> on_raise);
    // Later copy: ask the running copy to raise its window; true when it answered.
    static bool AskRaise(const QString& guard, int timeout_ms = 1000);

private:
    QLocalServer m_server;
    std::function<void()> m_onRaise;
};

// Restores, raises and activates a top-level window.
void BringToFront(QWidget* window);

}  // namespace kestrel::ui
