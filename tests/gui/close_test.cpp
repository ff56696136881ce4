// Closing the main window: the close button asks by what the window is doing; the window manager's
// close (Alt+F4) saves the settings and quits without a question.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QWindow>
#include <filesystem>
#include <memory>

#include "app/config.h"
#include "app/data_man.h"
#include "app/ui/close_rules.h"
#include "app/ui/main_wnd.h"
#include "gui_helpers.h"
#include "records/scan_mode.h"
#include "records/scan_state.h"

namespace kestrel::ui {
namespace {

using test::ClickInModal;
using test::ScanWindow;
using test::StartWindow;
using test::WaitUntil;

TEST(CloseRulesTest, TheQuestionFollowsWhatTheWindowDoes) {
    using Q = CloseQuestion;
    struct Case {
        CloseSituation s;
        Q want;
    };
    const Case cases[] = {
        // A running deep scan comes first, whatever page shows it.
        {{.mode = SCAN_DEEP, .scanning = true, .results_shown = true}, Q::kLeaveLiveDeepScan},
        {{.mode = SCAN_DEEP, .scanning = true, .ask_before_quit = false}, Q::kLeaveLiveDeepScan},
        // Results of any other mode, running (a damaged-partition scan) or not.
        {{.mode = SCAN_DAMAGED, .scanning = true, .results_shown = true}, Q::kOfferDeepScan},
        {{.mode = SCAN_QUICK, .results_shown = true, .ask_before_quit = false}, Q::kOfferDeepScan},
        // Finished deep results are not offered a deep scan.
        {{.mode = SCAN_DEEP, .results_shown = true}, Q::kConfirmQuit},
        {{.mode = SCAN_DEEP, .results_shown = true, .ask_before_quit = false}, Q::kNone},
        {{.mode = SCAN_FORMAT, .scanning = true}, Q::kStopWorkFirst},
        {{.mode = SCAN_DEEP, .recovering = true}, Q::kStopWorkFirst},
        {{.mode = SCAN_QUICK, .recovering = true, .ask_before_quit = false}, Q::kStopWorkFirst},
        {{.mode = SCAN_QUICK}, Q::kConfirmQuit},
        {{.mode = SCAN_QUICK, .ask_before_quit = false}, Q::kNone},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ChooseCloseQuestion(cases[i].s), cases[i].want) << i;
}

// The settings file beside the program as the next start would read it.
CConfig SavedConfig() {
    CConfig c;
    c.SetPath(CDataMan::Instance().Config().Path());
    c.Load();
    return c;
}

// Settings that save to the test's program folder, with a mark that a save writes.
void PrepareConfig(bool show_close_box) {
    CConfig& config = CDataMan::Instance().Config();
    config.SetPath(CDataMan::Instance().ProgramFolder() + "config.json");
    std::filesystem::remove(config.Path());
    config.m_showCloseBox = show_close_box;
    config.m_outPut = "/saved/by/the/close";
}

// The heading of the two-button box that opens next, answered with the button whose text is `answer`.
struct BoxAnswer {
    QString heading, text;
    bool seen = false;
    explicit BoxAnswer(const QString& answer) {
        const char* button = answer == "closebtn" ? "closebtn" : nullptr;
        auto poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, poll, [this, poll, answer, button] {
            QWidget* m = QApplication::activeModalWidget();
            if (!m || !m->findChild<QLabel*>("MsgText")) return;
            poll->stop();
            poll->deleteLater();
            seen = true;
            heading = DuiText(m->findChild<QLabel*>("MsgText"));
            text = DuiText(m->findChild<QLabel*>("RichEdit"));
            for (auto* b : m->findChildren<QAbstractButton*>())
                if (button ? b->objectName() == button : (b->text() == answer && b->isVisibleTo(m))) {
                    b->click();
                    return;
                }
            ADD_FAILURE() << "no button " << answer.toStdString();
        });
        poll->start(10);
    }
};

void Close(CMainWnd& w) { w.FindControl<QAbstractButton>("closebtn")->click(); }

// A scan the test left running ends before the next test.
void StopScan() {
    GetScanState().pause = false;
    EXPECT_TRUE(WaitUntil(
        [] {
            GetScanState().stop = true;  // again and again: a scanner made meanwhile clears it
            return !CDataMan::Instance().StoreWorkerBusy();
        },
        60000));
}

TEST(MainWndCloseTest, OnTheStartPageTheCloseWindowAsksUnlessTold) {
    struct Case {
        bool show_close_box;
        const char* answer;  // "" when no question may come
        bool tick;           // "不再提示"
        bool quits;
        bool asks_after;  // ShowCloseBox as saved
    };
    const Case cases[] = {{true, "BtnConfirm", false, true, true},
                          {true, "BtnConfirm", true, true, false},
                          {true, "BtnCancel", false, false, true},
                          {false, "", false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + (c.tick ? " ticked" : ""));
        PrepareConfig(c.show_close_box);
        auto w = StartWindow();
        QString text;
        bool asked = false;
        if (*c.answer)
            ClickInModal(c.answer, [&](QWidget* m) {
                asked = true;
                text = DuiText(m->findChild<QLabel*>("RichEdit"));
                m->findChild<QCheckBox*>("CheckBtn")->setChecked(c.tick);
            });
        Close(*w);
        if (*c.answer) {
            ASSERT_TRUE(WaitUntil([&] { return asked; }));
            EXPECT_EQ(text, "您确定要退出KestrelRecovery吗？");
        } else {
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        }
        EXPECT_EQ(w->isVisible(), !c.quits);
        if (c.quits) {
            EXPECT_EQ(SavedConfig().m_outPut, "/saved/by/the/close");
            EXPECT_EQ(SavedConfig().m_showCloseBox, c.asks_after);
        } else {
            EXPECT_FALSE(std::filesystem::exists(CDataMan::Instance().Config().Path()));
        }
    }
    CDataMan::Instance().Config().m_showCloseBox = true;
}

// A sparse NTFS volume big enough that its scans outlast what the test does meanwhile.
struct BigVolume {
    QTemporaryDir dir;
    QString image;
    bool Make(uint64_t bytes) {
        image = dir.filePath("ntfs.img");
        return test::EmptyNtfsImage(image, bytes);
    }
};

// Alt+F4 (the window manager's close) quits at once during a scan, after saving the settings.
TEST(MainWndCloseTest, TheSystemCloseQuitsAtOnceEvenDuringAScan) {
    if (!std::filesystem::exists("/usr/sbin/mkntfs")) GTEST_SKIP() << "mkntfs is missing (ntfs-3g)";
    BigVolume v;
    ASSERT_TRUE(v.Make(32ull << 30));
    PrepareConfig(true);
    ScanWindow sw;
    ASSERT_TRUE(sw.Open({v.image}, "DeepSceneModeBtn"));
    sw.w->FindControl<QAbstractButton>("MainBtn")->click();
    // Under way: a stop given before the scanner is made would be lost.
    ASSERT_TRUE(WaitUntil([] { return GetScanState().progress.load() > 0; }, 30000));
    sw.w->windowHandle()->close();
    EXPECT_FALSE(sw.w->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(SavedConfig().m_outPut, "/saved/by/the/close");
    StopScan();
}

TEST(MainWndCloseTest, DuringADeepScanTheCloseButtonWarnsThatResultsAreLost) {
    if (!std::filesystem::exists("/usr/sbin/mkntfs")) GTEST_SKIP() << "mkntfs is missing (ntfs-3g)";
    BigVolume v;
    ASSERT_TRUE(v.Make(32ull << 30));
    PrepareConfig(true);
    ScanWindow sw;
    ASSERT_TRUE(sw.Open({v.image}, "DeepSceneModeBtn"));
    CMainWnd& w = *sw.w;
    w.FindControl<QAbstractButton>("MainBtn")->click();
    // Under way: a stop given before the scanner is made would be lost.
    ASSERT_TRUE(WaitUntil([] { return GetScanState().progress.load() > 0; }, 30000));
    {
        BoxAnswer stay("继续查看");
        Close(w);
        ASSERT_TRUE(WaitUntil([&] { return stay.seen; }));
        EXPECT_EQ(stay.heading, "检测到已扫描部分丢失数据，您可直接双击预览数据。");
        EXPECT_EQ(stay.text, "<c #FF2484FB>此时数据正在扫描中，退出软件将不保存扫描结果。</c>");
        EXPECT_TRUE(w.isVisible());
        EXPECT_TRUE(CDataMan::Instance().ScanMan().IsScanning());
        EXPECT_FALSE(GetScanState().stop.load());
    }
    BoxAnswer leave("关闭");
    Close(w);
    ASSERT_TRUE(WaitUntil([&] { return leave.seen; }));
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(SavedConfig().m_outPut, "/saved/by/the/close");
    StopScan();
}

// Confirming the question during a scan stops it; the program quits when the scan has ended, with
// the settings saved.
TEST(MainWndCloseTest, ConfirmedDuringAScanQuitsWhenTheScanHasStopped) {
    if (!std::filesystem::exists("/usr/sbin/mkntfs")) GTEST_SKIP() << "mkntfs is missing (ntfs-3g)";
    BigVolume v;
    ASSERT_TRUE(v.Make(4ull << 30));
    PrepareConfig(false);  // the busy question comes whatever the setting says
    ScanWindow sw;
    ASSERT_TRUE(sw.Open({v.image}, "FormSceneModeBtn"));
    CMainWnd& w = *sw.w;
    ClickInModal("btnok", [](QWidget* m) { m->findChild<QAbstractButton*>("opNTFS")->click(); });
    w.FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_EQ(w.CurrentPage(), 4);
    ASSERT_TRUE(WaitUntil([] { return GetScanState().progress.load() > 0; }, 30000));
    // Cancelled: nothing changes.
    {
        BoxAnswer cancel("取消");
        Close(w);
        ASSERT_TRUE(WaitUntil([&] { return cancel.seen; }));
        EXPECT_EQ(cancel.heading, "关闭提示");
        EXPECT_EQ(cancel.text, "正在扫描磁盘过程中，您确定要退出KestrelRecovery吗？");
        EXPECT_TRUE(w.isVisible());
        EXPECT_FALSE(GetScanState().stop.load());
    }
    ASSERT_TRUE(CDataMan::Instance().ScanMan().IsScanning()) << "the scan ended before the test could close";
    BoxAnswer confirm("确认");
    Close(w);
    ASSERT_TRUE(WaitUntil([&] { return confirm.seen; }));
    if (w.isVisible()) {
        EXPECT_TRUE(w.ExitRequested());
        EXPECT_TRUE(GetScanState().stop.load());
    }
    ASSERT_TRUE(WaitUntil([&] { return !w.isVisible(); }, 30000));
    EXPECT_EQ(SavedConfig().m_outPut, "/saved/by/the/close");
    StopScan();
}

// After a scan of another kind than deep, the close button suggests the deep scan.
TEST(MainWndCloseTest, OnResultsTheCloseButtonOffersTheDeepScan) {
    if (!std::filesystem::exists("/usr/sbin/mkntfs")) GTEST_SKIP() << "mkntfs is missing (ntfs-3g)";
    BigVolume v;
    ASSERT_TRUE(v.Make(64ull << 20));
    struct Case {
        const char* answer;
        bool quits, deep;
    };
    for (const Case& c :
         {Case{"closebtn", false, false}, Case{"关闭软件", true, false}, Case{"深度扫描", false, true}}) {
        SCOPED_TRACE(c.answer);
        PrepareConfig(false);
        ScanWindow sw;
        ASSERT_TRUE(sw.Open({v.image}, "DelSceneModeBtn"));
        ASSERT_TRUE(sw.ScanToTheEnd());
        CMainWnd& w = *sw.w;
        ASSERT_EQ(w.CurrentPage(), 3);
        BoxAnswer answer(c.answer);
        Close(w);
        ASSERT_TRUE(WaitUntil([&] { return answer.seen; }));
        EXPECT_EQ(answer.heading, "没有找到需要恢复的文件？");
        EXPECT_EQ(w.isVisible(), !c.quits);
        EXPECT_EQ(std::filesystem::exists(CDataMan::Instance().Config().Path()), c.quits);
        CScanMan& sm = CDataMan::Instance().ScanMan();
        EXPECT_EQ(sm.GetScanMode() == SCAN_DEEP && CDataMan::Instance().StoreWorkerBusy(), c.deep);
        StopScan();
    }
}

}  // namespace
}  // namespace kestrel::ui
