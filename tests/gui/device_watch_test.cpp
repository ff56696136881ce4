// Devices plugged in and pulled out while the main window runs: the location page follows, and a
// scan whose device disappears stops with the disconnect message. Driven by events the test gives
// (no root needed) and by real loop devices (root only).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QProcess>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/data_man.h"
#include "app/ui/device_watch.h"
#include "app/ui/main_wnd.h"
#include "gui_helpers.h"
#include "platform/device_monitor.h"
#include "records/scan_state.h"
#include "storage/disk_man.h"

namespace kestrel::ui {
namespace {

using test::ClickInModal;
using test::ScanWindow;
using test::WaitUntil;

// Events the test hands to the window's monitor.
struct EventQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<DeviceEvent> events;
    void Push(DeviceChange change, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({change, name});
        cv.notify_all();
    }
};

class QueueSource : public DeviceEventSource {
public:
    explicit QueueSource(std::shared_ptr<EventQueue> q) : m_q(std::move(q)) {}
    std::vector<DeviceEvent> Wait(std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(m_q->mutex);
        m_q->cv.wait_for(lock, timeout, [&] { return !m_q->events.empty(); });
        std::vector<DeviceEvent> out(m_q->events.begin(), m_q->events.end());
        m_q->events.clear();
        return out;
    }
    const char* Kind() const override { return "test"; }

private:
    std::shared_ptr<EventQueue> m_q;
};

// Counts the removals the window has handled (connected after the window's own handler).
struct RemovalCount {
    int n = 0;
    explicit RemovalCount(CMainWnd& w) {
        QObject::connect(w.findChild<CDeviceWatch*>(), &CDeviceWatch::removed, [this] { ++n; });
    }
};

// Records every modal window that opens until it is destroyed.
struct ModalLog {
    QStringList seen;
    QTimer poll;
    ModalLog() {
        QObject::connect(&poll, &QTimer::timeout, [this] {
            if (QWidget* m = QApplication::activeModalWidget();
                m && (seen.isEmpty() || seen.last() != m->metaObject()->className()))
                seen << m->metaObject()->className();
        });
        poll.start(10);
    }
};

// The disconnect message: its heading and text, answered with "确定".
struct DisconnectMessage {
    QString heading, text;
    DisconnectMessage() {
        ClickInModal("BtnRight", [this](QWidget* m) {
            heading = DuiText(m->findChild<QLabel*>("MsgText"));
            text = DuiText(m->findChild<QLabel*>("RichEdit"));
        });
    }
};

void ExpectDisconnectSaid(const DisconnectMessage& said) {
    EXPECT_EQ(said.heading, "您的外接设备已断开");
    EXPECT_EQ(said.text, "设备意外断开，请检查USB线是否稳定，可更换数据线或更换USB插口");
}

// A deep scan of an image that is deleted meanwhile (the image file stands for a pulled stick): a
// removal of another device leaves the scan alone; the removal after the image went stops it, says
// so, and brings the start page back without the tip after a scan.
TEST(DeviceWatchTest, ARemovalStopsTheScanOnlyWhenItsDeviceIsGone) {
    if (!std::filesystem::exists("/usr/sbin/mkntfs")) GTEST_SKIP() << "mkntfs is missing (ntfs-3g)";
    QTemporaryDir dir;
    const QString image = dir.filePath("stick.img");
    ASSERT_TRUE(test::EmptyNtfsImage(image, 32ull << 30));
    auto queue = std::make_shared<EventQueue>();
    ScanWindow sw;
    sw.device_source = [queue] { return std::make_unique<QueueSource>(queue); };
    ASSERT_TRUE(sw.Open({image}, "DeepSceneModeBtn"));
    CMainWnd& w = *sw.w;
    RemovalCount removals(w);
    w.FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_TRUE(WaitUntil([] { return GetScanState().progress.load() > 0; }, 30000));

    queue->Push(DeviceChange::kRemoval, "sdz1");
    ASSERT_TRUE(WaitUntil([&] { return removals.n == 1; }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(GetScanState().stop.load());
    EXPECT_TRUE(CDataMan::Instance().ScanMan().IsScanning());

    ModalLog modals;
    DisconnectMessage said;
    std::filesystem::remove(image.toStdString());
    queue->Push(DeviceChange::kRemoval, "sdz");
    ASSERT_TRUE(WaitUntil([&] { return !said.heading.isEmpty(); }));
    ExpectDisconnectSaid(said);
    EXPECT_TRUE(GetScanState().stop.load());
    // A stopped deep scan goes straight back to the start page.
    ASSERT_TRUE(WaitUntil([&] { return !CDataMan::Instance().StoreWorkerBusy() && w.CurrentPage() == 1; }, 30000));
    WaitUntil([] { return false; }, 300);  // a tip after the scan would open meanwhile
    EXPECT_EQ(modals.seen, QStringList({"kestrel::ui::CMsgBoxWnd"}));
    // Gone from the location page too.
    EXPECT_EQ(test::TileOf(w, image), nullptr);
}

// On the location page an arrival lists what the catalogue gained, in the background; a removal takes
// a tile away at once, without a message when nothing was reading the device.
TEST(DeviceWatchTest, TheLocationPageFollowsArrivalsAndRemovals) {
    if (!std::filesystem::exists("/usr/sbin/mkfs.fat")) GTEST_SKIP() << "mkfs.fat is missing (dosfstools)";
    QTemporaryDir dir;
    const QString image = dir.filePath("card.img");
    ASSERT_TRUE(test::RunTool("/usr/sbin/mkfs.fat", {"-F", "32", "-C", image, "40000"}));
    auto queue = std::make_shared<EventQueue>();
    MainWndOptions options;
    options.startup_tips = false;
    options.device_source = [queue] { return std::make_unique<QueueSource>(queue); };
    CMainWnd w(options);
    w.show();
    RemovalCount removals(w);
    w.FindControl<QAbstractButton>("DelSceneModeBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return w.FindControl<QStackedWidget>("diskTable")->currentIndex() == 0; }));
    const size_t before = w.VolumeTiles().size();
    // The catalogue learns of the card (as a refresh would find a stick); the page shows it after the
    // arrival only.
    DiskMan::OpenedTarget opened;
    std::string error;
    ASSERT_TRUE(DiskMan::Instance().OpenTarget(image.toStdString(), &opened, &error)) << error;
    ASSERT_EQ(w.VolumeTiles().size(), before);
    queue->Push(DeviceChange::kArrival, "sdz1");
    ASSERT_TRUE(WaitUntil([&] { return w.VolumeTiles().size() == before + 1; }));
    EXPECT_NE(test::TileOf(w, image), nullptr);

    std::filesystem::remove(image.toStdString());
    queue->Push(DeviceChange::kRemoval, "sdz1");
    ASSERT_TRUE(WaitUntil([&] { return removals.n == 1; }));
    EXPECT_EQ(w.VolumeTiles().size(), before);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Loop devices need root; a run without them says why it skipped.
QString AttachLoop(const QString& image, QString* why) {
    QProcess p;
    p.start("losetup", {"-f", "--show", image});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        *why = "losetup cannot attach a loop device here (root and /dev/loop-control needed): " +
               QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        return {};
    }
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

bool Losetup(const QStringList& args) { return test::RunTool("/usr/sbin/losetup", args); }

// The location page's volume tile of a host device, or null.
const CDriveTile* TileOfDevice(CMainWnd& w, const QString& device) {
    for (const CDriveTile& t : w.VolumeTiles()) {
        std::optional<VolumeInfo> v = DiskMan::Instance().FindVolume(t.letter);
        if (v && v->device_path == device.toStdString()) return &t;
    }
    return nullptr;
}

// The host's own watch (udev, or the partitions poll where udev does not run).
TEST(DeviceWatchTest, ALoopDeviceAppearsAndGoesOnTheLocationPage) {
    if (!std::filesystem::exists("/usr/sbin/mkfs.fat")) GTEST_SKIP() << "mkfs.fat is missing (dosfstools)";
    QTemporaryDir dir;
    const QString image = dir.filePath("card.img");
    ASSERT_TRUE(test::RunTool("/usr/sbin/mkfs.fat", {"-F", "32", "-C", image, "40000"}));
    MainWndOptions options;
    options.startup_tips = false;
    CMainWnd w(options);
    w.show();
    w.FindControl<QAbstractButton>("DelSceneModeBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return w.FindControl<QStackedWidget>("diskTable")->currentIndex() == 0; }));
    QString why;
    const QString loop = AttachLoop(image, &why);
    if (loop.isEmpty()) GTEST_SKIP() << why.toStdString();
    const bool shown = WaitUntil([&] { return TileOfDevice(w, loop) != nullptr; }, 15000);
    Losetup({"-d", loop});
    ASSERT_TRUE(shown) << loop.toStdString() << " was not listed";
    EXPECT_TRUE(WaitUntil([&] { return TileOfDevice(w, loop) == nullptr; }, 15000))
        << loop.toStdString() << " stayed listed";
}

// A stick pulled during a deep scan. A loop device in use detaches only when its last user lets go,
// so the pull is the detach plus what a pulled medium does at once: the device has no sectors left.
TEST(DeviceWatchTest, PullingTheLoopDeviceUnderADeepScanStopsIt) {
    if (!std::filesystem::exists("/usr/sbin/mkntfs")) GTEST_SKIP() << "mkntfs is missing (ntfs-3g)";
    QTemporaryDir dir;
    const QString image = dir.filePath("stick.img");
    ASSERT_TRUE(test::EmptyNtfsImage(image, 32ull << 30));
    QString why;
    const QString loop = AttachLoop(image, &why);
    if (loop.isEmpty()) GTEST_SKIP() << why.toStdString();
    struct Detach {
        QString loop;
        bool done = false;
        ~Detach() {
            if (!done) QProcess::execute("losetup", {"-d", loop});
        }
    } detach{loop};
    MainWndOptions options;
    options.startup_tips = false;
    CMainWnd w(options);
    w.show();
    w.FindControl<QAbstractButton>("DeepSceneModeBtn")->click();
    // The page's own refresh ends before a tile is picked (a rebuild clears the choice).
    ASSERT_TRUE(WaitUntil([&] { return w.FindControl<QStackedWidget>("diskTable")->currentIndex() == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return TileOfDevice(w, loop) != nullptr; }, 15000));
    TileOfDevice(w, loop)->option->click();
    w.FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_TRUE(WaitUntil([] { return GetScanState().progress.load() > 0; }, 30000));
    ASSERT_TRUE(CDataMan::Instance().ScanMan().IsScanning());

    DisconnectMessage said;
    ASSERT_TRUE(Losetup({"-d", loop}));
    detach.done = true;
    std::filesystem::resize_file(image.toStdString(), 0);
    ASSERT_TRUE(Losetup({"-c", loop}));
    ASSERT_TRUE(WaitUntil([&] { return !said.heading.isEmpty(); }, 15000)) << "the pull was not noticed";
    ExpectDisconnectSaid(said);
    EXPECT_TRUE(GetScanState().stop.load());
    EXPECT_TRUE(WaitUntil([&] { return !CDataMan::Instance().StoreWorkerBusy() && w.CurrentPage() == 1; }, 30000));
    // The scan's handles stay open for recovery and preview; the detach completes once they close.
    CDataMan::Instance().ScanMan().CloseScanDevice();
    auto attached = [&] {
        QProcess p;
        p.start("losetup", {"-a"});
        p.waitForFinished(10000);
        return QString::fromLocal8Bit(p.readAllStandardOutput()).contains(loop + ":");
    };
    EXPECT_TRUE(WaitUntil([&] { return !attached(); }, 5000));
}

}  // namespace
}  // namespace kestrel::ui
