// The taskbar stand-in on a private session bus: what a dock receives from the window during a scan.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/data_man.h"
#include "app/ui/main_wnd.h"
#include "gui_helpers.h"

namespace kestrel::ui {
namespace {

using test::WaitUntil;

// Keeps every launcher-entry update it hears.
class LauncherListener : public QObject {
    Q_OBJECT
public:
    struct Update {
        QString app;
        QVariantMap properties;
    };
    std::vector<Update> updates;

public slots:
    // The parameters must match the signal's D-Bus arguments, a string and a map of variants, and
    // the SLOT text used to connect.
    void OnUpdate(const QString& app, const QVariantMap& properties) { updates.push_back({app, properties}); }
};

// A dbus-daemon of the test's own: the host's session bus (if any) is left alone.
class PrivateBus {
public:
    bool Start() {
        // --nofork keeps the daemon as the direct child, so the destructor can kill it.
        // --print-address writes the bus address to standard output, where Start reads it.
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        if (!m_daemon.waitForStarted(5000) || !m_daemon.waitForReadyRead(5000)) return false;
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        return !m_address.isEmpty();
    }
    // Qt keeps connections by name, so two different names give two separate clients on the bus.
    QDBusConnection Connect(const QString& name) { return QDBusConnection::connectToBus(m_address, name); }
    ~PrivateBus() {
        m_daemon.kill();
        // Waiting after the kill lets the process end before its QProcess is destroyed.
        m_daemon.waitForFinished(2000);
    }

private:
    QProcess m_daemon;
    QString m_address;
};

TEST(TaskbarTest, ScanProgressAndTheFinishReachTheDock) {
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "dbus-daemon is missing";
    for (const char* tool : {"/usr/sbin/mkfs.fat", "/usr/bin/mcopy"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is missing (dosfstools, mtools)";
    PrivateBus bus;
    ASSERT_TRUE(bus.Start());
    QDBusConnection sender = bus.Connect("taskbar-sender"), listener_bus = bus.Connect("taskbar-listener");
    ASSERT_TRUE(sender.isConnected() && listener_bus.isConnected());
    LauncherListener listener;
    // The empty service name accepts the signal from any sender, since the window's connection has
    // no fixed name here.
    ASSERT_TRUE(listener_bus.connect(QString(), CTaskbarProgress::kObjectPath, "com.canonical.Unity.LauncherEntry",
                                     "Update", &listener, SLOT(OnUpdate(QString, QVariantMap))));

    QTemporaryDir dir;
    const QString image = dir.filePath("fat32.img"), file = dir.filePath("a.txt");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // mcopy reads it.
    std::ofstream(file.toStdString()) << "some text\n";
    // The size counts blocks of 1024 bytes: 40000 make 40,960,000 bytes. Neither tool needs the
    // image mounted.
    ASSERT_TRUE(test::RunTool("/usr/sbin/mkfs.fat", {"-F", "32", "-C", image, "40000"}));
    ASSERT_TRUE(test::RunTool("/usr/bin/mcopy", {"-i", image, file, "::/a.txt"}));

    test::ScanWindow sw;
    ASSERT_TRUE(sw.Open({image}, "DelSceneModeBtn"));
    // Set before the scan starts, so that its updates go to the private bus.
    sw.w->SetTaskbarBus(sender);
    ASSERT_TRUE(sw.ScanToTheEnd());

    // The finished scan shows a full bar and asks for attention.
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& u : listener.updates)
            if (u.properties.value("urgent").toBool()) return true;
        return false;
    }));
    bool full = false;
    for (const auto& u : listener.updates) {
        EXPECT_EQ(u.app, CTaskbarProgress::kAppUri);
        // Visibility and a progress of 1.0 must come in the same update; once found, later updates
        // cannot undo it.
        full |= u.properties.value("progress-visible").toBool() && u.properties.value("progress").toDouble() == 1.0;
    }
    EXPECT_TRUE(full);

    // Back at the start the bar goes away.
    listener.updates.clear();
    // The list was emptied just before, so the wait below ends on an update heard after the reset.
    sw.w->ResetToStart();
    ASSERT_TRUE(WaitUntil([&] { return !listener.updates.empty(); }));
    // The last update counts, because it is the state a dock would be left showing.
    EXPECT_FALSE(listener.updates.back().properties.value("progress-visible").toBool());
}

}  // namespace
}  // namespace kestrel::ui

#include "taskbar_test.moc"
