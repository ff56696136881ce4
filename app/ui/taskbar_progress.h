#pragma once
// The taskbar button's progress and attention flash. Linux docks and task managers (KDE Plasma,
// Ubuntu Dock, Dash to Dock, Plank) read them from the launcher-entry signal on the session bus,
// keyed by the program's desktop file; without a session bus nothing is sent.
#include <QDBusConnection>
#include <QString>
#include <QVariantMap>

namespace kestrel::ui {

class CTaskbarProgress {
public:
    // The desktop file the dock knows the program by.
    static constexpr const char* kAppUri = "application://kestrel.desktop";
    static constexpr const char* kObjectPath = "/com/kestrel/Recovery";
    explicit CTaskbarProgress(QDBusConnection bus = QDBusConnection::sessionBus());

    // value out of 10000: shown from 1, no progress at 0. Repeated values are not sent again.
    void SetProgress(int value);
    // Asks for attention (the button flashes or bounces) until the window is next activated.
    void Flash();
    void Clear() { SetProgress(0); }

private:
    void Send(const QVariantMap& properties);
    QDBusConnection m_bus;
    int m_last = -1;
};

}  // namespace kestrel::ui
