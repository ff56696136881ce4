// player: plays one previewed audio or video file. Started by the preview with the parameter string
// and the name of the preview's local socket; announces itself there, plays on the preview's
// message, and reports how it ended (closed, or the recover button). Without a socket it plays at once.
#include <QApplication>
#include <QLocalSocket>

#include "player/player_wnd.h"
#include "preview/player_params.h"

using kestrel::player::CPlayerWnd;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName("player");
    const QStringList args = app.arguments();
    std::string params;
    QString link;
    bool audio = false;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--link" && i + 1 < args.size())
            link = args[++i];
        else if (args[i] == "--audio")
            audio = true;
        else if (params.empty())
            params = args[i].toStdString();
    }
    CPlayerWnd window(kestrel::ParsePlayerParams(params));
    window.show();
    if (link.isEmpty()) {
        window.Play(audio);
        QObject::connect(&window, &CPlayerWnd::ended, &app, &QApplication::quit);
        return app.exec();
    }
    QLocalSocket socket;
    QObject::connect(&socket, &QLocalSocket::connected, [&] { socket.write("hello\n"); });
    QObject::connect(&socket, &QLocalSocket::readyRead, [&] {
        while (socket.canReadLine()) {
            const QByteArray line = socket.readLine().trimmed();
            if (line == "play 1" || line == "play 0")
                window.Play(line == "play 1");
            else if (line == "quit")
                window.close();
        }
    });
    // The preview has gone: nothing is left to play for.
    QObject::connect(&socket, &QLocalSocket::disconnected, &window, &QWidget::close);
    QObject::connect(&window, &CPlayerWnd::ended, [&](int how) {
        if (socket.state() == QLocalSocket::ConnectedState) {
            socket.write(QByteArray("done ") + QByteArray::number(how) + "\n");
            socket.waitForBytesWritten(1000);
        }
        app.quit();
    });
    socket.connectToServer(link);
    if (!socket.waitForConnected(5000)) return 1;
    return app.exec();
}
