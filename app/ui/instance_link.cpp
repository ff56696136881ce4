/*
 * Lets a later copy of the program ask the running one to come forward over a local socket. Both
 * sides derive the same socket name from the guard string, so nothing else has to be agreed
 * between them. The listener serves requests from the Qt event loop, so it needs a running one,
 * while the asking side blocks with a timeout.
 */
#include "app/ui/instance_link.h"

#include <unistd.h>

#include <QLocalSocket>
#include <QWidget>

namespace kestrel::ui {

QString CInstanceLink::SocketName(const QString& guard) {
    QString name;
    // A guard "Kestrel/One" for user id 1000 gives "Kestrel_One-1000"; the id keeps two users'
    // copies on separate sockets.
    for (QChar c : guard) name += (c.isLetterOrNumber() || c == '_' || c == '-') ? c : QChar('_');
    return name + "-" + QString::number(geteuid());
}

bool CInstanceLink::Listen(const QString& guard, std::function<void()> on_raise) {
    m_onRaise = std::move(on_raise);
    const QString name = SocketName(guard);
    // Only the holder of the guard listens, so a socket file left by a crashed copy is stale.
    QLocalServer::removeServer(name);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(name)) return false;
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = m_server.nextPendingConnection()) {
            connect(s, &QLocalSocket::readyRead, s, [this, s] {
                // One short request; anything else is ignored.
                if (s->readAll().startsWith("raise") && m_onRaise) m_onRaise();
                s->write("ok\n");
                s->flush();
                s->disconnectFromServer();
            });
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    return true;
}

bool CInstanceLink::AskRaise(const QString& guard, int timeout_ms) {
    QLocalSocket s;
    s.connectToServer(SocketName(guard));
    if (!s.waitForConnected(timeout_ms)) return false;
    s.write("raise\n");
    s.flush();
    // The reply's content is not read: bytes arriving in time count as an answer. Connecting and
    // replying each get timeout_ms, so the call can block for about twice that.
    return s.waitForReadyRead(timeout_ms);
}

void BringToFront(QWidget* window) {
    if (!window) return;
    // Clears just the minimized bit, so a maximized window comes back maximized.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace kestrel::ui
