// Every skin loads, and every control the window code looks up by name is in it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <memory>

#include "app/ui/controls.h"
#include "app/ui/xml_wnd.h"
#include "gui_helpers.h"

namespace kestrel::ui {
namespace {

struct SkinCase {
    const char* file;
    std::vector<const char*> names;
};

const std::vector<SkinCase> kSkins = {
    {"msg.xml", {"MsgTitle", "RichEdit", "MsgBodyIcon", "BtnRetry", "BtnConfirm", "BtnCancel", "CheckBtn", "closebtn"}},
    {"msg3.xml", {"MsgText", "RichEdit", "MsgBodyIcon", "BtnLeft", "BtnRight", "closebtn"}},
    {"DeepTipWnd.xml", {"MsgTitle", "labtips", "labtheme", "closebtn"}},
    {"ChooseBeforeFileSystemWnd.xml", {"MainTitleLabel", "opNTFS", "opFAT32", "opEXFAT", "unknown", "btnok", "closebtn"}},
    {"WaitWnd.xml", {"MainTitleLabel", "RebuildDirProgress", "tipcontext", "progressTextLabel"}},
    {"drivesitem.xml", {"DrivesOpt", "DrivesIconLabel", "NameLabel", "DrivesSysLabel", "Progress", "SizeLabel", "BtnDiskInfo"}},
    {"SceneModeWnd.xml", {"DelSceneModeBtn", "FormSceneModeBtn", "RecySceneModeBtn", "DiskSceneModeBtn",
                          "UDiskSceneModeBtn", "ChkSceneModeBtn", "DeepSceneModeBtn"}},
    // main.xml with its included pages.
    {"main.xml", {"MainTitleLabel", "Version", "tab_switch", "subLayTab", "bottomTab", "BackBtn", "MainBtn",
                  "tutorialsBtn", "GuideToDeepBtn", "BottomInfoLabel",
                  "SelectLab", "diskRefreshBtn", "normalPathVerL", "DesktopBtn", "DocumentsBtn", "RecycleBtn",
                  "ChooseBtn", "FolderLabel", "diskTable", "DriveTitl", "DrivesLabel", "DrivesTileLayout",
                  "HardDiskTitl", "HardDiskLabel", "HardDiskTileLayout",
                  "DelSceneModeBtn", "DeepSceneModeBtn", "DeleteScanOpt", "DeepScanOpt", "FormatScanOpt",
                  "InfoRing", "ScanProgress", "ScanProgressLabel", "ScanTypeLabel", "ScanSiteLabel", "ScanStateLabel",
                  "ScanUsedTimeLabel", "ScanLastTimeLabel", "ScanSearhIngFileLabel", "PauseBtn", "PlayBtn", "StopBtn",
                  "backHomeBtn", "CheckAllFileBtn", "deepTipHor", "DeepModeBtn", "SaveDataBtn", "DeepToopVer",
                  "DeepfileLab", "DeepUseTimeLab", "DeepSurTimeLab", "resultScanProgress", "proTip", "proEndtip",
                  "resultPauseBtn", "resultPlayBtn", "bottomTips", "deepScanTips", "treeLayout", "ListView"}},
};

TEST(SkinTest, EverySkinHasItsNamedControls) {
    for (const SkinCase& c : kSkins) {
        std::unique_ptr<QWidget> root(LoadSkin(c.file));
        ASSERT_TRUE(root) << c.file;
        for (const char* name : c.names)
            EXPECT_NE(root->findChild<QWidget*>(name), nullptr) << c.file << ": " << name;
    }
}

TEST(SkinTest, OwnControlsComeFromTheirClassNames) {
    std::unique_ptr<QWidget> main(LoadSkin("main.xml"));
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->findChild<CMyProgressUI*>("resultScanProgress"));
    EXPECT_TRUE(main->findChild<CMyProgressUI*>("ScanProgress"));
    EXPECT_TRUE(main->findChild<CRingUI*>("InfoRing"));
    EXPECT_TRUE(main->findChild<CTileLayoutUI*>("DrivesTileLayout"));
    auto* bar = main->findChild<CMyProgressUI*>("ScanProgress");
    EXPECT_EQ(bar->maximum(), 10000);
    EXPECT_EQ(LoadSkin("no-such-skin.xml"), nullptr);
}

TEST(SkinTest, DuiMarkupBecomesRichTextAndKeepsTheGivenText) {
    QLabel label;
    const QString text = "发现：<c #ffffff><f 1>12</f></c>份文件";
    SetDuiText(&label, text);
    EXPECT_EQ(DuiText(&label), text);
    EXPECT_EQ(label.textFormat(), Qt::RichText);
    EXPECT_TRUE(label.text().contains("color:#ffffff"));
    EXPECT_FALSE(label.text().contains("<c "));
    SetDuiText(&label, "a < b");  // not markup: shown as it stands
    EXPECT_EQ(label.textFormat(), Qt::RichText);
    SetDuiText(&label, "目录：");
    EXPECT_EQ(label.text(), "目录：");
}

// Records what Notify receives.
class RecordingWnd : public CBaseWnd {
public:
    explicit RecordingWnd(const QString& skin) : CBaseWnd(skin, nullptr) {}
    void Notify(TNotifyUI& msg) override { seen.push_back({msg.sType, msg.Name(), msg.wParam}); }
    struct Seen {
        QString type, name;
        intptr_t w;
        bool operator==(const Seen& o) const { return type == o.type && name == o.name && w == o.w; }
    };
    std::vector<Seen> seen;
};

TEST(NotifyTest, ClicksAndSelectionsArriveWithTheToolkitsNames) {
    RecordingWnd w("ChooseBeforeFileSystemWnd.xml");
    ASSERT_TRUE(w.SkinLoaded());
    w.FindControl<QAbstractButton>("btnok")->click();
    w.FindControl<QAbstractButton>("opFAT32")->click();
    using S = RecordingWnd::Seen;
    std::vector<S> want = {
        {"click", "btnok", 0},
        {"selectchanged", "unknown", 0},  // the option that was selected lets go
        {"selectchanged", "opFAT32", 1},
        {"click", "opFAT32", 0},
    };
    EXPECT_EQ(w.seen, want);

    RecordingWnd m("msg.xml");
    m.FindControl<QCheckBox>("CheckBtn")->click();
    ASSERT_EQ(m.seen.size(), 2u);
    EXPECT_EQ(m.seen[0], (S{"selectchanged", "CheckBtn", 1}));
    EXPECT_EQ(m.seen[1], (S{"click", "CheckBtn", 0}));
}

TEST(NotifyTest, OptionGroupsSpanContainersAndOwnOptionsReportDoubleClicks) {
    // Tiles and the common places share one group although they live in different containers.
    CXMLWnd main("main.xml");
    auto* desktop = main.FindControl<QAbstractButton>("DesktopBtn");
    auto* tile = LoadSkin("drivesitem.xml", main.FindControl("DrivesTileLayout"));
    main.Skin().Attach(tile);
    auto* opt = tile->findChild<QAbstractButton*>("DrivesOpt");
    desktop->click();
    opt->click();
    EXPECT_TRUE(opt->isChecked());
    EXPECT_FALSE(desktop->isChecked());
    main.Skin().ClearGroup("DriveItemGroup");
    EXPECT_FALSE(opt->isChecked());

    std::vector<QString> seen;
    CSkinHost host([&](TNotifyUI& m) { seen.push_back(m.sType); });
    QWidget holder;
    auto* db = new CDBOptionUI(&holder);
    db->setObjectName("tick");
    host.Attach(&holder);
    emit db->doubleClicked();
    emit db->menuRequested();
    EXPECT_EQ(seen, (std::vector<QString>{"dbclick", "menu"}));
}

}  // namespace
}  // namespace kestrel::ui
