// The wait helper: its command line, its reading of the progress block, and the program's lifetime.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>

#include "app/single_instance.h"
#include "base/progress_channel.h"
#include "gui_helpers.h"
#include "wait/wait_wnd.h"

namespace kestrel::ui {
namespace {

using test::WaitUntil;

TEST(WaitTest, CommandLineGivesTitleAndMessage) {
    struct Case {
        QStringList args;
        QString title, message;
    };
    const Case cases[] = {
        {{}, "", "正在重建目录，请稍候..."},
        {{"KestrelRecovery"}, "KestrelRecovery", "正在重建目录，请稍候..."},
        {{"KestrelRecovery", "正在保存扫描数据，请稍后..."}, "KestrelRecovery", "正在保存扫描数据，请稍后..."},
        {{"KestrelRecovery", "a", "b", "最后"}, "KestrelRecovery", "最后"},
    };
    for (const Case& c : cases) {
        WaitTexts t = ParseWaitArguments(c.args);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.message, c.message);
    }
}

std::string TestBlockName() { return "kestrel-gui-test-" + std::to_string(::getpid()); }

TEST(WaitTest, WindowFollowsTheProgressBlock) {
    const std::string name = TestBlockName();
    CWaitWnd w("正在保存扫描数据，请稍后...", "KestrelRecovery", name);
    w.show();
    EXPECT_EQ(w.Tip()->text(), "正在保存扫描数据，请稍后...");
    EXPECT_EQ(w.findChild<QLabel*>("MainTitleLabel")->text(), "KestrelRecovery");
    EXPECT_EQ(w.Bar()->maximum(), 10000);
    // No block yet: the bar keeps its value and the next tick tries again.
    EXPECT_FALSE(w.ReadBlock());
    EXPECT_EQ(w.Bar()->value(), 0);

    ProgressChannel channel;
    ASSERT_TRUE(channel.Open(name));
    for (int32_t value : {4321, 10000, 17}) {
        channel.Write(value);
        EXPECT_TRUE(WaitUntil([&] { return w.Bar()->value() == value; })) << value;
    }
    // A full bar changes nothing else: the window stays until it is ended from outside.
    EXPECT_TRUE(w.isVisible());
    channel.Release();
}

// True when process pid holds a flock (a line "FLOCK ... WRITE <pid> ..." in /proc/locks).
bool HoldsFlock(qint64 pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access;
        qint64 owner = 0;
        if (fields >> number >> kind >> mode >> access >> owner && kind == "FLOCK" && owner == pid) return true;
    }
    return false;
}

TEST(WaitTest, ProgramRunsOnceAndEndsWhenTold) {
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(KESTREL_WAIT_PROGRAM, {"KestrelRecovery", "正在保存扫描数据，请稍后..."});
    ASSERT_TRUE(first.waitForStarted());
    // Running means holding the guard (a cold start of a sanitizer build on a busy machine is slow).
    // Looked up in the kernel's lock table: a probe that took the lock itself could make the program
    // believe another copy runs.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    const qint64 pid = first.processId();
    ASSERT_TRUE(WaitUntil([pid] { return HoldsFlock(pid); }, 60000));

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(KESTREL_WAIT_PROGRAM, {"KestrelRecovery"});
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(60000));
    SingleInstance after;
    EXPECT_EQ(after.Acquire(kWaitGuardName), InstanceGuard::kFirst);
}

}  // namespace
}  // namespace kestrel::ui
