/*
 * Turns progress out of 10000 into launcher-entry signals; Send drops them while the bus is not
 * connected.
 */
#include "app/ui/taskbar_progress.h"

#include <QDBusMessage>
#include <algorithm>

namespace kestrel::ui {

CTaskbarProgress::CTaskbarProgress(QDBusConnection bus) : m_bus(std::move(bus)) {}

void CTaskbarProgress::SetProgress(int value) {
    value = std::clamp(value, 0, 10000);
    if (value == m_last) return;
    // Starting from -1, a first 0 still goes out. 5000 is sent as 0.5 and shown, 0 as 0.0 and
    // hidden.
    m_last = value;
    Send({{"progress", value / 10000.0}, {"progress-visible", value >= 1}});
}

void CTaskbarProgress::Flash() { Send({{"urgent", true}}); }

void CTaskbarProgress::Send(const QVariantMap& properties) {
    if (!m_bus.isConnected()) return;
    QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, "com.canonical.Unity.LauncherEntry", "Update");
    signal << QString(kAppUri) << properties;
    m_bus.send(signal);
}

}  // namespace kestrel::ui
