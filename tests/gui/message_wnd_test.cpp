// The message windows: which buttons each type shows, and what each button returns.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <functional>
#include <memory>

#include "app/ui/message_wnd.h"
#include "gui_helpers.h"

namespace kestrel::ui {
namespace {

using test::ClickInModal;

// A name that isn't found counts as not shown, so a false result doesn't tell a hidden control
// from an absent one. The check is isHidden() and not isVisible() because several tests never show
// the window: isVisible() would then be false for every child, while isHidden() is false for a
// child that merely waits for its parent.
bool Shown(QWidget* w, const char* name) {
    QWidget* c = w->findChild<QWidget*>(name);
    return c && !c->isHidden();
}

TEST(MessageWndTest, TypeChoosesTheButtons) {
    struct Case {
        int type;
        bool retry, confirm, cancel;
    };
    // Types 1 and 5 show the same single button, and type 4 shows none of the three, which leaves
    // only closebtn to answer it. A new type needs a row here.
    const Case cases[] = {{0, false, true, true}, {1, false, true, false},  {2, false, false, true},
                          {3, true, false, true}, {4, false, false, false}, {5, false, true, false}};
    for (const Case& c : cases) {
        CMessageWnd w(nullptr, "标题", "正文", c.type);
        EXPECT_EQ(Shown(&w, "BtnRetry"), c.retry) << c.type;
        EXPECT_EQ(Shown(&w, "BtnConfirm"), c.confirm) << c.type;
        EXPECT_EQ(Shown(&w, "BtnCancel"), c.cancel) << c.type;
        EXPECT_FALSE(Shown(&w, "CheckBtn"));
        EXPECT_EQ(DuiText(w.FindControl<QLabel>("MsgTitle")), "标题");
        EXPECT_EQ(DuiText(w.FindControl<QLabel>("RichEdit")), "正文");
        // The buttons can't tell type 5 from type 1, so the image property does. The picture
        // itself is checked apart from it, for every type.
        EXPECT_EQ(w.FindControl<QLabel>("MsgBodyIcon")->property("image").toString(),
                  c.type == 5 ? "title/enterico.png" : "");
        // The badge shows a sign, not an empty circle: blue with white in its middle.
        const QImage badge = w.FindControl<QLabel>("MsgBodyIcon")->pixmap().toImage();
        ASSERT_FALSE(badge.isNull()) << c.type;
        int blue = 0, white = 0;
        // Only the middle half in each direction is counted, so a 40 pixel badge is read from 10
        // to 29. A sign drawn near the rim would not count.
        for (int y = badge.height() / 4; y < badge.height() * 3 / 4; ++y)
            for (int x = badge.width() / 4; x < badge.width() * 3 / 4; ++x) {
                const QColor px = badge.pixelColor(x, y);
                // Each comparison adds 0 or 1. Blue needs red below 60 and white needs red above
                // 230, so no pixel counts as both, and the blended pixels at the edge of the sign
                // count as neither.
                blue += px.alpha() > 200 && px.blue() > 200 && px.red() < 60;
                white += px.alpha() > 200 && px.red() > 230 && px.green() > 230 && px.blue() > 230;
            }
        EXPECT_GT(blue, 0) << c.type;
        EXPECT_GT(white, 0) << c.type;
    }
    // An empty title keeps the skin's "提示".
    CMessageWnd w(nullptr, "", "x", 1);
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("MsgTitle")), "提示");
}

TEST(MessageWndTest, ShowMessageReturnsThePressedButtonsResult) {
    struct Case {
        int type;
        const char* button;
        int result;
    };
    // The result belongs to the button, not to the type: BtnCancel gives 0 for types 0 and 2, and
    // closebtn gives 255 for types 4 and 1. A caller can therefore tell closing the window from
    // cancelling.
    const Case cases[] = {{0, "BtnConfirm", 1}, {0, "BtnCancel", 0},  {3, "BtnRetry", 2},
                          {4, "closebtn", 255}, {1, "closebtn", 255}, {2, "BtnCancel", 0}};
    for (const Case& c : cases) {
        // The click has to be arranged first, because ShowMessage comes back only once its window
        // has been answered.
        ClickInModal(c.button);
        EXPECT_EQ(ShowMessage(nullptr, "", "请先选择一个扫描设备。", c.type), c.result) << c.type << " " << c.button;
    }
}

TEST(MessageWndTest, CloseConfirmHandsOverTheTickOnlyOnConfirm) {
    bool flag = false;
    // The callback runs while the window is open and before the button is pressed, so the tick is
    // already set when BtnConfirm hands it over.
    ClickInModal("BtnConfirm", [](QWidget* w) {
        EXPECT_EQ(DuiText(w->findChild<QLabel*>("MsgTitle")), "关闭提示");
        EXPECT_TRUE(Shown(w, "CheckBtn"));
        w->findChild<QCheckBox*>("CheckBtn")->setChecked(true);
    });
    EXPECT_EQ(CloseConfirm(nullptr, "确定退出？", &flag), 1);
    EXPECT_TRUE(flag);

    bool untouched = false;
    // The box is ticked here too, so a flag that stays false shows that closing drops the tick,
    // not that there was none.
    ClickInModal("closebtn", [](QWidget* w) { w->findChild<QCheckBox*>("CheckBtn")->setChecked(true); });
    EXPECT_EQ(CloseConfirm(nullptr, "确定退出？", &untouched), 255);
    EXPECT_FALSE(untouched);
}

TEST(MessageWndTest, ResumeQuestionAsksWithYesAndNo) {
    // ResumeQuestion gives the test no window object, so the texts can only be read in the
    // callback, while the call is still running.
    ClickInModal("BtnConfirm", [](QWidget* w) {
        EXPECT_EQ(w->findChild<QAbstractButton*>("BtnConfirm")->text(), "是");
        EXPECT_EQ(w->findChild<QAbstractButton*>("BtnCancel")->text(), "否");
        EXPECT_FALSE(Shown(w, "BtnRetry"));
        EXPECT_EQ(DuiText(w->findChild<QLabel*>("RichEdit")), "检测到上次扫描的进度，是否加载？");
    });
    EXPECT_EQ(ResumeQuestion(nullptr), 1);
    ClickInModal("BtnCancel");
    EXPECT_EQ(ResumeQuestion(nullptr), 0);
}

TEST(MessageWndTest, TwoButtonBoxAnswersWithTheButtonsText) {
    ClickInModal("BtnRight");
    // The answer is the text of the pressed button, not a number, so a caller has to compare it
    // with the same strings it passed in.
    EXPECT_EQ(TwoButtonBox(nullptr, "提示", "正文", "返回首页", "深度扫描", ""), "深度扫描");
    ClickInModal("BtnLeft");
    EXPECT_EQ(TwoButtonBox(nullptr, "提示", "正文", "返回首页", "深度扫描", ""), "返回首页");
    ClickInModal("closebtn");
    EXPECT_EQ(TwoButtonBox(nullptr, "提示", "正文", "返回首页", "深度扫描", ""), "");
    // A button without a text is hidden.
    CMsgBoxWnd one(nullptr, "h", "t", "", "好", "");
    EXPECT_FALSE(Shown(&one, "BtnLeft"));
    EXPECT_TRUE(Shown(&one, "BtnRight"));
}

TEST(MessageWndTest, FileSystemChooserAnswersWithTheFileSystemCode) {
    struct Case {
        const char* option;
        int result;
    };
    // An option without a known code still confirms, with 0. Closing gives 1 in this window,
    // unlike the 255 of ShowMessage, so the two outcomes stay apart.
    const Case cases[] = {{"opNTFS", 7}, {"opFAT32", 11}, {"opEXFAT", 16}, {"unknown", 0}};
    for (const Case& c : cases) {
        // Each case gets a new window, so an option chosen in one case can't carry over into the
        // next.
        CChooseBeforeFileSystemWnd w(nullptr);
        ClickInModal("btnok", [&](QWidget* m) { m->findChild<QAbstractButton*>(c.option)->click(); });
        EXPECT_EQ(w.ShowModal(), c.result) << c.option;
    }
    CChooseBeforeFileSystemWnd w(nullptr);
    ClickInModal("closebtn");
    EXPECT_EQ(w.ShowModal(), 1);
}

TEST(MessageWndTest, DeepTipShowsItsTextsOrTheDefaultTheme) {
    CDeepTipWnd w(nullptr, "若未找到所需文件，请尝试其他恢复模式！", "");
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("labtheme")), "扫描完成，请尽快恢复您的文件！");
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("labtips")), "若未找到所需文件，请尝试其他恢复模式！");
    ClickInModal("closebtn");
    w.ShowModal();
    EXPECT_FALSE(w.isVisible());
}

TEST(MessageWndTest, TipWindowsAnswerWithTheirButtonsResult) {
    using Make = std::function<std::unique_ptr<CBaseWnd>()>;
    const Make save = [] { return std::make_unique<CDeepRetTipWnd>(nullptr); };
    const Make deep = [] { return std::make_unique<CTipDeepScanWnd>(nullptr); };
    // Two volumes and the desktop make three options, which is why optpos2 and optpos3 can be
    // clicked below.
    const Make recycle = [] { return std::make_unique<CChooseRecyclePosWnd>(nullptr, QStringList{"C", "D"}); };
    struct Case {
        const char* window;
        Make make;
        std::vector<const char*> picks;  // options clicked before the button, in order
        const char* button;
        int result;
    };
    // In the save window BtnOk follows the chosen option: 2 for saveRetOpt, which is chosen at
    // start, and 0 for nextOpt. BtnRet gives 1 whatever is chosen. A result of 0 can thus mean
    // either nextOpt or closing. The recycle window gives 999 for any option.
    const Case cases[] = {
        {"save", save, {}, "BtnOk", 2},
        {"save", save, {"nextOpt"}, "BtnOk", 0},
        {"save", save, {"nextOpt", "saveRetOpt"}, "BtnOk", 2},
        {"save", save, {}, "BtnRet", 1},
        {"save", save, {"nextOpt"}, "BtnRet", 1},
        {"save", save, {}, "closebtn", 0},
        {"deep", deep, {}, "deepScanBtn", 2},
        {"deep", deep, {}, "retHomeBtn", 1},
        {"deep", deep, {}, "closebtn", 0},
        {"recycle", recycle, {}, "btnok", 999},
        {"recycle", recycle, {"optpos3"}, "btnok", 999},
        {"recycle", recycle, {"optpos2"}, "closebtn", 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CBaseWnd> w = c.make();
        // The callback below uses the result of findChild without a null check, so a window
        // without its skin has to stop the test here.
        ASSERT_TRUE(w->SkinLoaded()) << c.window;
        ClickInModal(c.button, [&](QWidget* m) {
            for (const char* pick : c.picks) m->findChild<QAbstractButton*>(pick)->click();
        });
        EXPECT_EQ(w->ShowModal(), c.result) << c.window << " " << c.button << " after " << c.picks.size() << " picks";
    }
}

TEST(MessageWndTest, TipWindowsShowTheirTexts) {
    CDeepRetTipWnd save(nullptr);
    EXPECT_EQ(DuiText(save.FindControl<QLabel>("saveQuestion")), "是否保持当前扫描进度以便稍后进行恢复");
    auto* keep = save.FindControl<QAbstractButton>("saveRetOpt");
    auto* next = save.FindControl<QAbstractButton>("nextOpt");
    ASSERT_TRUE(keep && next);
    EXPECT_EQ(keep->text(), "保存扫描进度并返回");
    EXPECT_EQ(next->text(), "继续查看扫描结果");
    EXPECT_TRUE(keep->isChecked());
    EXPECT_FALSE(next->isChecked());
    next->click();  // one choice excludes the other
    EXPECT_FALSE(keep->isChecked());
    EXPECT_EQ(save.FindControl<QAbstractButton>("BtnOk")->text(), "确定");
    EXPECT_EQ(save.FindControl<QAbstractButton>("BtnRet")->text(), "返回首页");
    EXPECT_EQ(save.size(), QSize(410, 262));

    CTipDeepScanWnd deep(nullptr);
    EXPECT_EQ(DuiText(deep.FindControl<QLabel>("tipTheme")), "没有找到需要恢复的文件？");
    EXPECT_EQ(DuiText(deep.FindControl<QLabel>("tipText")), "请立即深度扫描！");
    EXPECT_EQ(deep.FindControl<QAbstractButton>("retHomeBtn")->text(), "返回首页");
    EXPECT_EQ(deep.FindControl<QAbstractButton>("deepScanBtn")->text(), "深度扫描");
    EXPECT_EQ(deep.size(), QSize(442, 184));

    CChooseRecyclePosWnd pos(nullptr, {"C"});
    EXPECT_EQ(DuiText(pos.FindControl<QLabel>("MainTitleLabel")), "KestrelRecovery");
    EXPECT_EQ(DuiText(pos.FindControl<QLabel>("posQuestion")), "请选择放入回收站(数据删除)前的位置");
    EXPECT_EQ(pos.size(), QSize(460, 239));
}

// Consecutive drive letters from C: 3 gives C, D, E and 20 ends at V. Above 24 the result would
// run past Z.
QStringList Letters(int n) {
    QStringList out;
    for (int i = 0; i < n; ++i) out << QString(QChar('C' + i));
    return out;
}

TEST(MessageWndTest, RecyclePositionShowsTheDesktopAndTheFirst13Volumes) {
    struct Case {
        int volumes;
        int rows;  // visible rows
    };
    // Three options fit in a row and the desktop takes the first place. Two volumes make 3 options
    // in 1 row, three make 4 in 2 rows, and 13 make 14 in 5 rows. With 20 volumes the layout is
    // the same as with 13.
    const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {13, 5}, {20, 5}};
    for (const Case& c : cases) {
        const QStringList letters = Letters(c.volumes);
        CChooseRecyclePosWnd w(nullptr, letters);
        const int options = 1 + std::min(c.volumes, 13);
        // All 15 buttons exist whatever the number of volumes; the ones not needed are hidden. The
        // fifteenth stays hidden even with 20 volumes.
        for (int n = 1; n <= 15; ++n) {
            auto* opt = w.FindControl<QAbstractButton>(QString("optpos%1").arg(n));
            ASSERT_TRUE(opt) << n;
            const bool shown = n <= options;
            // The window is never shown, so visibility is asked relative to it. Unlike Shown, this
            // also turns false when the row around the button is hidden.
            EXPECT_EQ(opt->isVisibleTo(&w), shown) << c.volumes << " volumes, option " << n;
            if (!shown) continue;
            // Option 1 is the desktop, so option n takes letters[n - 2]: option 4 reads
            // letters[2], which is E. The continue above keeps the index inside the list.
            EXPECT_EQ(opt->text(), n == 1 ? QString("桌面") : letters[n - 2] + "盘") << c.volumes << " " << n;
            // Options 1 to 3 sit in row 1, option 4 in row 2, and option 14 in row 13 / 3 + 1 = 5.
            EXPECT_EQ(opt->parentWidget()->objectName(), QString("horzpos%1").arg((n - 1) / 3 + 1)) << n;
        }
        for (int r = 1; r <= 5; ++r)
            EXPECT_EQ(w.FindControl(QString("horzpos%1").arg(r))->isVisibleTo(&w), r <= c.rows)
                << c.volumes << " volumes, row " << r;
        EXPECT_EQ(w.SelectedPosition(), 0) << "the desktop is chosen at start";
        EXPECT_EQ(w.SelectedLetter(), "");
    }
}

TEST(MessageWndTest, RecyclePositionReportsTheChosenOption) {
    const QStringList letters = Letters(20);
    struct Case {
        const char* option;
        int position;
        QString letter;
    };
    // The position is the option's number less one, so 0 is the desktop and position 13 is the
    // thirteenth letter, O.
    const Case cases[] = {{"optpos1", 0, ""}, {"optpos2", 1, "C"}, {"optpos4", 3, "E"}, {"optpos14", 13, "O"}};
    for (const Case& c : cases) {
        CChooseRecyclePosWnd w(nullptr, letters);
        ClickInModal("btnok", [&](QWidget* m) {
            m->findChild<QAbstractButton*>("optpos3")->click();  // a different choice first: the last one counts
            m->findChild<QAbstractButton*>(c.option)->click();
        });
        EXPECT_EQ(w.ShowModal(), 999) << c.option;
        // ShowModal only says that the choice was confirmed. The choice itself is read from the
        // window afterwards, so the window must outlive the call.
        EXPECT_EQ(w.SelectedPosition(), c.position) << c.option;
        EXPECT_EQ(w.SelectedLetter(), c.letter) << c.option;
        int checked = 0;
        // The buttons have different parents, one for each row, and Qt's automatic exclusion works
        // only among siblings. The count fails if each row keeps a choice of its own.
        for (int n = 1; n <= 15; ++n)
            checked += w.FindControl<QAbstractButton>(QString("optpos%1").arg(n))->isChecked() ? 1 : 0;
        EXPECT_EQ(checked, 1) << "one group across the rows";
    }
}

// Qt's own windows (file and folder pickers) speak Chinese, as the rest of the program does.
TEST(MessageWndTest, QtsOwnDialogTextsAreChinese) {
    // Without a loaded translation, translate() returns the English source text.
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), "查找范围：");
}

}  // namespace
}  // namespace kestrel::ui
