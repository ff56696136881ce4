// The message windows: which buttons each type shows, and what each button returns.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>

#include "app/ui/message_wnd.h"
#include "gui_helpers.h"

namespace kestrel::ui {
namespace {

using test::ClickInModal;

bool Shown(QWidget* w, const char* name) {
    QWidget* c = w->findChild<QWidget*>(name);
    return c && !c->isHidden();
}

TEST(MessageWndTest, TypeChoosesTheButtons) {
    struct Case {
        int type;
        bool retry, confirm, cancel;
    };
    const Case cases[] = {{0, false, true, true}, {1, false, true, false}, {2, false, false, true},
                          {3, true, false, true}, {4, false, false, false}, {5, false, true, false}};
    for (const Case& c : cases) {
        CMessageWnd w(nullptr, "标题", "正文", c.type);
        EXPECT_EQ(Shown(&w, "BtnRetry"), c.retry) << c.type;
        EXPECT_EQ(Shown(&w, "BtnConfirm"), c.confirm) << c.type;
        EXPECT_EQ(Shown(&w, "BtnCancel"), c.cancel) << c.type;
        EXPECT_FALSE(Shown(&w, "CheckBtn"));
        EXPECT_EQ(DuiText(w.FindControl<QLabel>("MsgTitle")), "标题");
        EXPECT_EQ(DuiText(w.FindControl<QLabel>("RichEdit")), "正文");
        EXPECT_EQ(w.FindControl<QLabel>("MsgBodyIcon")->property("image").toString(),
                  c.type == 5 ? "title/enterico.png" : "");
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
    const Case cases[] = {{0, "BtnConfirm", 1}, {0, "BtnCancel", 0}, {3, "BtnRetry", 2},
                          {4, "closebtn", 255}, {1, "closebtn", 255}, {2, "BtnCancel", 0}};
    for (const Case& c : cases) {
        ClickInModal(c.button);
        EXPECT_EQ(ShowMessage(nullptr, "", "请先选择一个扫描设备。", c.type), c.result) << c.type << " " << c.button;
    }
}

TEST(MessageWndTest, CloseConfirmHandsOverTheTickOnlyOnConfirm) {
    bool flag = false;
    ClickInModal("BtnConfirm", [](QWidget* w) {
        EXPECT_EQ(DuiText(w->findChild<QLabel*>("MsgTitle")), "关闭提示");
        EXPECT_TRUE(Shown(w, "CheckBtn"));
        w->findChild<QCheckBox*>("CheckBtn")->setChecked(true);
    });
    EXPECT_EQ(CloseConfirm(nullptr, "确定退出？", &flag), 1);
    EXPECT_TRUE(flag);

    bool untouched = false;
    ClickInModal("closebtn", [](QWidget* w) { w->findChild<QCheckBox*>("CheckBtn")->setChecked(true); });
    EXPECT_EQ(CloseConfirm(nullptr, "确定退出？", &untouched), 255);
    EXPECT_FALSE(untouched);
}

TEST(MessageWndTest, ResumeQuestionAsksWithYesAndNo) {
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
    const Case cases[] = {{"opNTFS", 7}, {"opFAT32", 11}, {"opEXFAT", 16}, {"unknown", 0}};
    for (const Case& c : cases) {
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

}  // namespace
}  // namespace kestrel::ui
