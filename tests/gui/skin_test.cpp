// Every skin loads, and every control the window code looks up by name is in it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "app/ui/controls.h"
#include "app/ui/message_wnd.h"
#include "app/ui/type_icons.h"
#include "app/ui/xml_wnd.h"
#include "filetypes/type_table.h"
#include "gui_helpers.h"
#include "recovery/ui/recovery_wnd.h"

namespace kestrel::ui {
namespace {

// Loads the XML skins and checks that the controls, pictures, texts and notifications the windows
// depend on come out as expected. A table of skin files and control names drives the lookup test,
// and small helpers measure painted rows and text sizes. The fitting test builds real message
// windows one after another, shows each and compares its texts with its controls; a second test
// runs that one again in a child process at double scale, and an environment variable tells the
// child which run it is. The notification tests click controls and compare the recorded messages
// in order.
struct SkinCase {
    const char* file;
    std::vector<const char*> names;
};

// Each name is searched as a Qt object name anywhere below the skin's root. A control that window
// code starts to look up needs its name added here, or a skin that lacks it still passes.
const std::vector<SkinCase> kSkins = {
    {"msg.xml", {"MsgTitle", "RichEdit", "MsgBodyIcon", "BtnRetry", "BtnConfirm", "BtnCancel", "CheckBtn", "closebtn"}},
    {"msg3.xml", {"MsgText", "RichEdit", "MsgBodyIcon", "BtnLeft", "BtnRight", "closebtn"}},
    {"setting.xml",
     {"TypeTreeView", "RetryBtn", "ReloadBtn", "ConfirmBtn", "CancelBtn", "CloseTipCheckbox", "ShowIndexCheckbox",
      "DeepTimingCheckbox", "LogoCombo", "OpenFileBtn", "SaveFileBtn", "FileTypeOpt", "EditOpt", "tab_switch",
      "closebtn"}},
    {"NewAboutWnd.xml", {"AboutName", "AboutVersion", "AboutLicence", "LibraryList", "closebtn"}},
    {"DeepTipWnd.xml", {"MsgTitle", "labtips", "labtheme", "closebtn"}},
    {"ChooseBeforeFileSystemWnd.xml",
     {"MainTitleLabel", "opNTFS", "opFAT32", "opEXFAT", "unknown", "btnok", "closebtn"}},
    {"SaveTipWnd.xml", {"MsgTitle", "saveQuestion", "saveRetOpt", "nextOpt", "BtnOk", "BtnRet", "closebtn"}},
    {"tipdeepscanwnd.xml", {"MsgTitle", "tipTheme", "tipText", "retHomeBtn", "deepScanBtn", "closebtn"}},
    {"RecycleBinPositionWnd.xml",
     {"MainTitleLabel", "posQuestion", "horzpos1", "horzpos2", "horzpos3", "horzpos4", "horzpos5", "optpos1",
      "optpos2",        "optpos3",     "optpos4",  "optpos5",  "optpos6",  "optpos7",  "optpos8",  "optpos9",
      "optpos10",       "optpos11",    "optpos12", "optpos13", "optpos14", "optpos15", "btnok",    "closebtn"}},
    {"WaitWnd.xml", {"MainTitleLabel", "RebuildDirProgress", "tipcontext", "progressTextLabel"}},
    {"drivesitem.xml",
     {"DrivesOpt", "DrivesIconLabel", "NameLabel", "DrivesSysLabel", "Progress", "SizeLabel", "BtnDiskInfo"}},
    {"SceneModeWnd.xml",
     {"DelSceneModeBtn", "FormSceneModeBtn", "RecySceneModeBtn", "DiskSceneModeBtn", "UDiskSceneModeBtn",
      "ChkSceneModeBtn", "DeepSceneModeBtn"}},
    // main.xml with its included pages.
    {"main.xml",
     {"MainTitleLabel",
      "Version",
      "tab_switch",
      "subLayTab",
      "bottomTab",
      "BackBtn",
      "MainBtn",
      "tutorialsBtn",
      "closebtn",
      "GuideToDeepBtn",
      "BottomInfoLabel",
      "SelectLab",
      "diskRefreshBtn",
      "normalPathVerL",
      "DesktopBtn",
      "DocumentsBtn",
      "RecycleBtn",
      "ChooseBtn",
      "FolderLabel",
      "diskTable",
      "DriveTitl",
      "DrivesLabel",
      "DrivesTileLayout",
      "HardDiskTitl",
      "HardDiskLabel",
      "HardDiskTileLayout",
      "DelSceneModeBtn",
      "DeepSceneModeBtn",
      "DeleteScanOpt",
      "DeepScanOpt",
      "FormatScanOpt",
      "InfoRing",
      "ScanProgress",
      "ScanProgressLabel",
      "ScanTypeLabel",
      "ScanSiteLabel",
      "ScanStateLabel",
      "ScanUsedTimeLabel",
      "ScanLastTimeLabel",
      "ScanSearhIngFileLabel",
      "PauseBtn",
      "PlayBtn",
      "StopBtn",
      "backHomeBtn",
      "CheckAllFileBtn",
      "deepTipHor",
      "DeepModeBtn",
      "SaveDataBtn",
      "DeepToopVer",
      "DeepfileLab",
      "DeepUseTimeLab",
      "DeepSurTimeLab",
      "resultScanProgress",
      "proTip",
      "proEndtip",
      "resultPauseBtn",
      "resultPlayBtn",
      "bottomTips",
      "deepScanTips",
      "treeLayout",
      "ListView"}},
};

TEST(SkinTest, EverySkinHasItsNamedControls) {
    for (const SkinCase& c : kSkins) {
        // LoadSkin without a parent leaves the widget to the caller, so the unique_ptr deletes it
        // with its children at the end of each turn.
        std::unique_ptr<QWidget> root(LoadSkin(c.file));
        // A skin that fails to load ends the test here, because the lookups below would go through
        // a null root. Missing names are merely expected, so one run reports them together.
        ASSERT_TRUE(root) << c.file;
        for (const char* name : c.names) EXPECT_NE(root->findChild<QWidget*>(name), nullptr) << c.file << ": " << name;
    }
}

TEST(SkinTest, OwnControlsComeFromTheirClassNames) {
    std::unique_ptr<QWidget> main(LoadSkin("main.xml"));
    ASSERT_TRUE(main);
    // The typed findChild returns null when the name exists but belongs to another class. This
    // therefore checks that the loader built the project's own control and not a plain widget
    // under that name.
    EXPECT_TRUE(main->findChild<CMyProgressUI*>("resultScanProgress"));
    EXPECT_TRUE(main->findChild<CMyProgressUI*>("ScanProgress"));
    EXPECT_TRUE(main->findChild<CRingUI*>("InfoRing"));
    EXPECT_TRUE(main->findChild<CTileLayoutUI*>("DrivesTileLayout"));
    auto* bar = main->findChild<CMyProgressUI*>("ScanProgress");
    // Nothing in the test sets the range, so 10000 is what the control has straight after loading.
    EXPECT_EQ(bar->maximum(), 10000);
    // An unknown file gives null and not an empty widget, which is what makes the null check on
    // each skin above meaningful.
    EXPECT_EQ(LoadSkin("no-such-skin.xml"), nullptr);
}

// The rows of `w`'s picture that are painted (not the background), as [first, last].
std::pair<int, int> PaintedRows(CDrawUI& w) {
    // grab() renders the widget without it being shown. Rows are counted in image pixels, so they
    // equal widget coordinates at a device pixel ratio of 1.
    QImage img = w.grab().toImage();
    // The top left pixel stands for the background, so the picture under test must not reach that
    // corner.
    const QRgb background = img.pixel(0, 0);
    int first = -1, last = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixel(x, y) != background) {
                // The first painted row is stored once, while the last is overwritten by each
                // later one; a gap between them goes unnoticed. If nothing is painted the result
                // is {-1, -1}.
                if (first < 0) first = y;
                last = y;
                break;
            }
    return {first, last};
}

TEST(SkinTest, DrawControlScalesPicturesDownButNeverUp) {
    CDrawUI w;
    // A plain background lets one pixel stand for the whole of it, and the red and blue fills
    // differ from it.
    w.setStyleSheet("background: white;");
    w.resize(100, 100);
    QPixmap wide(400, 200);
    wide.fill(Qt::red);
    w.setPixmap(wide);
    // The factor is 100 / 400 = 0.25, so 400 x 200 becomes 100 x 50. The space above is (100 - 50)
    // / 2 = 25 rows, hence rows 25 to 74 inclusive.
    EXPECT_EQ(PaintedRows(w), std::make_pair(25, 74));  // 100 x 50, centred
    QPixmap small(20, 10);
    small.fill(Qt::blue);
    w.setPixmap(small);
    // Ten rows in a height of 100 start at (100 - 10) / 2 = 45 and end at 54. Scaled up to the
    // full width, the picture would be 100 x 50 and give 25 to 74 again.
    EXPECT_EQ(PaintedRows(w), std::make_pair(45, 54));  // its own size, centred
}

// Type icons are drawn in the category's colour; the registry's maker writes them as 32 x 32 PNGs.
TEST(SkinTest, TypeIconsAreDrawnInTheirCategorysColour) {
    QTemporaryDir dir;
    // Extensions are keyed without a dot. "xyz" is left out on purpose: the loop below expects an
    // unlisted extension to get the colour of kCategoryOther.
    const std::map<std::string, int> categories = {{"jpg", kCategoryPicture}, {"docx", kCategoryDocument}};
    auto band = [](const QImage& img) { return img.pixelColor(4, 17); };  // left end of the extension band
    // The first element spells out std::pair because the list's type is deduced from it; the
    // braced ones after it are converted to that type.
    for (auto [ext, category] :
         {std::pair{"jpg", kCategoryPicture}, {"docx", kCategoryDocument}, {"xyz", kCategoryOther}}) {
        const std::string path = dir.filePath(QString(ext) + ".png").toStdString();
        ASSERT_TRUE(MakeTypeIconFile(categories, ext, path)) << ext;
        QImage img(QString::fromStdString(path));
        // The size is asserted first because the sampled pixel is a fixed position in a 32 x 32
        // picture.
        ASSERT_EQ(img.size(), QSize(32, 32)) << ext;
        // rgb() leaves transparency out of the comparison, so just the colour has to match.
        EXPECT_EQ(band(img).rgb(), CategoryColour(category).rgb()) << ext;
    }
    const std::string folder = dir.filePath("folder.png").toStdString();
    ASSERT_TRUE(MakeTypeIconFile(categories, "", folder));
    EXPECT_NE(QImage(QString::fromStdString(folder)).pixelColor(16, 20).alpha(), 0);
    // The parent folders do not exist, and the maker has to report that by returning false.
    EXPECT_FALSE(MakeTypeIconFile(categories, "jpg", dir.filePath("no/such/folder/x.png").toStdString()));
}

TEST(SkinTest, DuiMarkupBecomesRichTextAndKeepsTheGivenText) {
    QLabel label;
    const QString text = "发现：<c #ffffff><f 1>12</f></c>份文件";
    SetDuiText(&label, text);
    // The label itself holds the converted rich text, so the text as it was given has to be read
    // back with DuiText and not with text().
    EXPECT_EQ(DuiText(&label), text);
    EXPECT_EQ(label.textFormat(), Qt::RichText);
    EXPECT_TRUE(label.text().contains("color:#ffffff"));
    EXPECT_FALSE(label.text().contains("<c "));
    SetDuiText(&label, "a < b");  // not markup: shown as it stands
    // The format is rich text even for a string without tags, so textFormat() cannot tell marked
    // text from plain text.
    EXPECT_EQ(label.textFormat(), Qt::RichText);
    SetDuiText(&label, "目录：");
    EXPECT_EQ(label.text(), "目录：");
}

// Every shown text of `w` fits its control: labels and option buttons get their size hint (a wrapping
// label the height its width needs), push buttons the text's extent inside their border.
void ExpectTextsFit(QWidget* w, const QString& what) {
    for (QWidget* c : w->findChildren<QWidget*>()) {
        // isVisibleTo asks whether the control would show along with w, so controls the window has
        // hidden are not measured.
        if (!c->isVisibleTo(w)) continue;
        const QString where = what + ": " + c->objectName();
        if (auto* l = qobject_cast<QLabel*>(c)) {
            if (l->text().isEmpty()) continue;
            if (l->wordWrap()) {
                // The size hint of a wrapping label assumes a width of its own choosing, so the
                // height is asked for the width the label really has.
                EXPECT_LE(l->heightForWidth(l->width()), l->height()) << where.toStdString();
            } else {
                EXPECT_LE(l->sizeHint().width(), l->width()) << where.toStdString() << " " << l->text().toStdString();
                EXPECT_LE(l->sizeHint().height(), l->height()) << where.toStdString();
            }
        } else if (qobject_cast<QRadioButton*>(c) || qobject_cast<QCheckBox*>(c)) {
            // Both classes derive from QAbstractButton, so the static cast holds for either. Their
            // size hint includes the tick or dot beside the text.
            auto* b = static_cast<QAbstractButton*>(c);
            EXPECT_LE(b->sizeHint().width(), b->width()) << where.toStdString() << " " << b->text().toStdString();
            EXPECT_LE(b->sizeHint().height(), b->height()) << where.toStdString();
        } else if (auto* b = qobject_cast<QPushButton*>(c)) {
            if (b->text().isEmpty()) continue;
            // TextShowMnemonic keeps the '&' that marks a shortcut letter out of the measured
            // width.
            const QSize text = b->fontMetrics().size(Qt::TextShowMnemonic, b->text());
            // One pixel of border on each side is taken off: a button 80 wide has 78 for its text.
            EXPECT_LE(text.width(), b->width() - 2) << where.toStdString() << " " << b->text().toStdString();
            EXPECT_LE(text.height(), b->height() - 2) << where.toStdString();
        }
    }
}

TEST(SkinTest, MessageWindowTextsFitTheirControls) {
    // The child run below checks that the double scale is really in force.
    if (qEnvironmentVariableIsSet("KESTREL_FIT_CHILD")) {
        // QT_SCALE_FACTOR multiplies the platform's own ratio, so exactly 2.0 also needs a
        // platform ratio of 1.
        EXPECT_EQ(qApp->devicePixelRatio(), 2.0);
    }
    const QString text = "我们还可以进行深度扫描，这样可以找到更多环境下丢失的数据，建议立即进行深度扫描。";
    QStringList letters;
    // C to Z gives 24 letters, more than the 15 optpos names listed for RecycleBinPositionWnd.xml.
    for (char c = 'C'; c <= 'Z'; ++c) letters << QString(QChar(c));
    struct Case {
        const char* what;
        // A factory and not a finished window, so each window is built in its own turn of the loop
        // and destroyed before the next.
        std::function<std::unique_ptr<CBaseWnd>()> make;
    };
    const Case cases[] = {
        {"msg type 0", [&] { return std::make_unique<CMessageWnd>(nullptr, "关闭提示", text, 0); }},
        {"msg type 3", [&] { return std::make_unique<CMessageWnd>(nullptr, "提示", text, 3); }},
        {"msg box",
         [&] {
             return std::make_unique<CMsgBoxWnd>(nullptr, "没有找到需要恢复的文件？", text, "关闭软件", "深度扫描", "");
         }},
        {"deep tip",
         [&] { return std::make_unique<CDeepTipWnd>(nullptr, "若未找到所需文件，请尝试其他恢复模式！", ""); }},
        {"deep tip stopped",
         [&] {
             return std::make_unique<CDeepTipWnd>(
                 nullptr, "若未找到所需文件，可进入深度恢复模式，深度恢复\n扫描可能需要等待较长时间。",
                 "扫描已停止，请尽快恢复已找到的文件！");
         }},
        {"recovery", [] { return std::make_unique<CRecoveryWnd>(nullptr); }},
        {"invalid recovery path",
         [] { return std::make_unique<CInvalidRecoveryPathWnd>(nullptr, "/dev/loop0 mounted on /media/card"); }},
        {"file system", [] { return std::make_unique<CChooseBeforeFileSystemWnd>(nullptr); }},
        {"save tip", [] { return std::make_unique<CDeepRetTipWnd>(nullptr); }},
        {"deep scan tip", [] { return std::make_unique<CTipDeepScanWnd>(nullptr); }},
        {"recycle position", [&] { return std::make_unique<CChooseRecyclePosWnd>(nullptr, letters); }},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CBaseWnd> w = c.make();
        // Without its skin a window would have no controls to measure, and the check would pass on
        // nothing.
        ASSERT_TRUE(w->SkinLoaded()) << c.what;
        // ExpectTextsFit skips hidden controls, so the check box is made visible to have its text
        // measured too. Windows without one give null here.
        if (auto* box = w->FindControl<QCheckBox>("CheckBtn")) box->setVisible(true);
        w->show();
        // Measuring waits for the window to be shown, because the layout gives the controls their
        // sizes on the way there.
        test::WaitUntil([&] { return w->isVisible(); });
        ExpectTextsFit(w.get(), c.what);
        if (qEnvironmentVariableIsSet("KESTREL_GUI_SHOTS"))
            w->grab().save(QString(KESTREL_GUI_SHOT_DIR) + "/" + QString(c.what).replace(' ', '_') +
                           (qEnvironmentVariableIsSet("KESTREL_FIT_CHILD") ? "@2x.png" : ".png"));
        w->hide();
    }
}

TEST(SkinTest, MessageWindowTextsFitAtDoubleScale) {
    // The child inherits this variable, so it can never start a child of its own, even if the
    // filter below were changed.
    if (qEnvironmentVariableIsSet("KESTREL_FIT_CHILD")) GTEST_SKIP() << "this is the double-scale run itself";
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Qt reads the scale factor when the application object is created, so a new process is needed
    // to change it.
    env.insert("QT_SCALE_FACTOR", "2");
    env.insert("KESTREL_FIT_CHILD", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The child is this same test program, cut down by the filter to the one fitting test.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=SkinTest.MessageWindowTextsFitTheirControls"});
    // The limit is two minutes. Leaving the test early destroys the QProcess, which kills a child
    // that is still running.
    ASSERT_TRUE(child.waitForFinished(120000)) << "the double-scale run did not end";
    const QString out = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // The exit code alone is not enough: a filter that matches nothing, say after the fitting test
    // is renamed, also ends with 0 but reports 0 tests.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

// Records what Notify receives.
class RecordingWnd : public CBaseWnd {
public:
    explicit RecordingWnd(const QString& skin) : CBaseWnd(skin, nullptr) {}
    // Does not call the base class, so messages are recorded and CBaseWnd's own handling is left
    // out.
    void Notify(TNotifyUI& msg) override { seen.push_back({msg.sType, msg.Name(), msg.wParam}); }
    struct Seen {
        QString type, name;
        intptr_t w;
        // EXPECT_EQ on whole vectors compares their elements with this operator.
        bool operator==(const Seen& o) const { return type == o.type && name == o.name && w == o.w; }
    };
    std::vector<Seen> seen;
};

TEST(NotifyTest, ClicksAndSelectionsArriveWithTheToolkitsNames) {
    RecordingWnd w("ChooseBeforeFileSystemWnd.xml");
    ASSERT_TRUE(w.SkinLoaded());
    // click() emits its signals before it returns, so the messages are recorded without running an
    // event loop.
    w.FindControl<QAbstractButton>("btnok")->click();
    w.FindControl<QAbstractButton>("opFAT32")->click();
    using S = RecordingWnd::Seen;
    // The order matters: Qt changes the checked state before it emits the click, so both selection
    // changes come first. The last number is 1 for an option that becomes selected and 0 for one
    // that lets go.
    std::vector<S> want = {
        {"click", "btnok", 0},
        {"selectchanged", "unknown", 0},  // the option that was selected lets go
        {"selectchanged", "opFAT32", 1},
        {"click", "opFAT32", 0},
    };
    EXPECT_EQ(w.seen, want);

    RecordingWnd m("msg.xml");
    m.FindControl<QCheckBox>("CheckBtn")->click();
    // A check box outside any option group reports just its own change and the click. The size is
    // asserted because the next lines index the vector.
    ASSERT_EQ(m.seen.size(), 2u);
    EXPECT_EQ(m.seen[0], (S{"selectchanged", "CheckBtn", 1}));
    EXPECT_EQ(m.seen[1], (S{"click", "CheckBtn", 0}));
}

TEST(NotifyTest, OptionGroupsSpanContainersAndOwnOptionsReportDoubleClicks) {
    // Tiles and the common places share one group although they live in different containers.
    CXMLWnd main("main.xml");
    auto* desktop = main.FindControl<QAbstractButton>("DesktopBtn");
    // The tile becomes a child of the layout control, so main deletes it.
    auto* tile = LoadSkin("drivesitem.xml", main.FindControl("DrivesTileLayout"));
    // The tile was loaded apart from main.xml, so it has to be attached before its option can take
    // part in the window's groups.
    main.Skin().Attach(tile);
    auto* opt = tile->findChild<QAbstractButton*>("DrivesOpt");
    desktop->click();
    // Qt's own auto-exclusive buttons must share a parent, which these two do not. DesktopBtn lets
    // go because of the named group.
    opt->click();
    EXPECT_TRUE(opt->isChecked());
    EXPECT_FALSE(desktop->isChecked());
    // A click cannot deselect the chosen option of an exclusive group, so emptying the selection
    // takes a call of its own.
    main.Skin().ClearGroup("DriveItemGroup");
    EXPECT_FALSE(opt->isChecked());

    std::vector<QString> seen;
    // The host reports to a function here instead of a window. seen is declared first and so
    // outlives the host that refers to it.
    CSkinHost host([&](TNotifyUI& m) { seen.push_back(m.sType); });
    QWidget holder;
    auto* db = new CDBOptionUI(&holder);
    db->setObjectName("tick");
    // The option is created and named before this call, so it is already below the holder when the
    // host attaches to it.
    host.Attach(&holder);
    // The signals are emitted directly, so this covers their translation into message names and
    // not the mouse handling that raises them.
    emit db->doubleClicked();
    emit db->menuRequested();
    EXPECT_EQ(seen, (std::vector<QString>{"dbclick", "menu"}));
}

}  // namespace
}  // namespace kestrel::ui
