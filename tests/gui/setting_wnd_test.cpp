// The settings window: the type tree and its buttons, the four settings, and the text source of the
// type table (edited with the desktop's editor, generated into data.zt).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/config.h"
#include "app/data_man.h"
#include "app/ui/message_wnd.h"
#include "app/ui/setting_wnd.h"
#include "filetypes/file_type_man.h"
#include "filetypes/type_table.h"
#include "gui_helpers.h"

namespace kestrel::ui {
namespace {

using test::ClickInModal;
using test::WaitUntil;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so callers
// see a failed comparison, not an exception.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A registry of four types (one without a description, one unticked) whose table saves to a file of
// the test's own; Data/Type.txt in the program folder is removed.
struct Types {
    // The folder goes away with the struct and starts without data.zt, which lets the tests take a
    // missing data_path as proof that nothing was saved.
    QTemporaryDir dir;
    std::string data_path;
    Types() {
        TypeTable t;
        t["txt"] = TypeData{true, kCategoryDocument, "txt", "文本文件", 0};
        t["jpg"] = TypeData{true, kCategoryPicture, "jpg", "", 0};
        t["png"] = TypeData{false, kCategoryPicture, "png", "PNG 图片", 0};
        t["mp3"] = TypeData{true, kCategoryAudio, "mp3", "MP3 音频", 0};
        data_path = dir.filePath("data.zt").toStdString();
        // The path is set first, so that a save lands in the test's folder. Rebuild then carries
        // the table into the registry, which keeps its own ticks: the tests check both places.
        CTypeDataMan::Instance().SetDataPath(data_path);
        CTypeDataMan::Instance().SetTable(t);
        CFileTypeMan::Instance().Rebuild();
        QFile::remove(CSettingWnd::TypeSourcePath());
    }
    ~Types() { QFile::remove(CSettingWnd::TypeSourcePath()); }
    // Reads the tick from the registry, not from the table; ext must be a registered type, as the
    // result of Lookup is dereferenced at once.
    static bool Checked(const char* ext) { return CFileTypeMan::Instance().Lookup(ext)->checked; }
    TypeTable Saved() const { return ReadTypeArchive(ReadFile(data_path)); }
};

void WriteTypeSource(const std::string& text) {
    const QString path = CSettingWnd::TypeSourcePath();
    std::filesystem::create_directories(std::filesystem::path(path.toStdString()).parent_path());
    std::ofstream(path.toStdString(), std::ios::binary) << text;
}

// The way a person ticks a node: the node made current (its category opened), then Space.
void ToggleByKeyboard(QTreeWidget* tree, QTreeWidgetItem* node) {
    // A category has no parent and is toggled where it stands; a type's category is opened so that
    // the node is shown when it becomes current.
    if (node->parent()) node->parent()->setExpanded(true);
    tree->setCurrentItem(node);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    // sendEvent delivers the key press before it returns and needs no keyboard focus, so the new
    // check state can be read on the next line.
    QApplication::sendEvent(tree, &press);
}

void Click(CSettingWnd& w, const char* name) { w.FindControl<QAbstractButton>(name)->click(); }

// The text of the next message window, answered with `button`.
struct MessageAnswer {
    QString text;
    // The callback holds this object's address, so the object has to stay in place until the
    // message has been answered. It must also be made before the click that brings the message up.
    explicit MessageAnswer(const QString& button) {
        ClickInModal(button, [this](QWidget* m) { text = DuiText(m->findChild<QLabel*>("RichEdit")); });
    }
};

TEST(SettingWndTest, TheTreeListsTypesUnderTheirCategoriesWithTheirTicks) {
    Types types;
    CSettingWnd w(nullptr);
    auto* tree = w.FindControl<QTreeWidget>("TypeTreeView");
    ASSERT_NE(tree, nullptr);
    QStringList categories;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* c = tree->topLevelItem(i);
        categories << c->data(0, Qt::UserRole).toString();
        EXPECT_FALSE(c->isExpanded()) << i;
        EXPECT_FALSE(c->icon(0).isNull()) << i;
    }
    EXPECT_EQ(categories,
              QStringList({"id_document", "id_picture", "id_video", "id_audio", "id_compress", "id_other"}));
    struct Case {
        const char* ext;
        const char* category;
        QString text;
        Qt::CheckState state;
    };
    // jpg has no description in Types and falls back to its extension in capitals: "JPG 文件". The
    // leading space is part of the node's text.
    const Case cases[] = {{"txt", "id_document", " txt (文本文件)", Qt::Checked},
                          {"jpg", "id_picture", " jpg (JPG 文件)", Qt::Checked},
                          {"png", "id_picture", " png (PNG 图片)", Qt::Unchecked},
                          {"mp3", "id_audio", " mp3 (MP3 音频)", Qt::Checked}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        QTreeWidgetItem* node = w.Node(c.ext);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->text(0), c.text);
        EXPECT_EQ(node->checkState(0), c.state);
        EXPECT_EQ(node->parent(), w.Node(c.category));
        EXPECT_FALSE(node->icon(0).isNull());
    }
    // A category shows whether its types are ticked: all, some or none.
    EXPECT_EQ(w.Node("id_document")->checkState(0), Qt::Checked);
    // jpg is ticked and png is not, so the category is in between; the video category is listed
    // although it holds no types.
    EXPECT_EQ(w.Node("id_picture")->checkState(0), Qt::PartiallyChecked);
    EXPECT_EQ(w.Node("id_video")->childCount(), 0);

    // The two tabs on the left switch the page.
    w.resize(w.size());
    w.show();
    w.Node("id_picture")->setExpanded(true);
    test::Shot(&w, "setting_types.png");
    auto* tab = w.FindControl<QStackedWidget>("tab_switch");
    w.FindControl<QAbstractButton>("EditOpt")->click();
    EXPECT_EQ(tab->currentIndex(), 1);
    EXPECT_TRUE(w.FindControl("LogoCombo")->isVisible());
    test::Shot(&w, "setting_config.png");
    w.FindControl<QAbstractButton>("FileTypeOpt")->click();
    EXPECT_EQ(tab->currentIndex(), 0);
}

TEST(SettingWndTest, CancelLeavesTheRegistryAndReloadBringsTheTickBack) {
    Types types;
    {
        // The first window lives in its own block, so the second one is built after it is gone and
        // can show only what was stored.
        CSettingWnd w(nullptr);
        w.show();
        auto* tree = w.FindControl<QTreeWidget>("TypeTreeView");
        ToggleByKeyboard(tree, w.Node("txt"));
        ASSERT_EQ(w.Node("txt")->checkState(0), Qt::Unchecked);
        Click(w, "ReloadBtn");
        EXPECT_EQ(w.Node("txt")->checkState(0), Qt::Checked);
        ToggleByKeyboard(tree, w.Node("txt"));
        Click(w, "CancelBtn");
        EXPECT_FALSE(w.isVisible());
        // The result tells the caller how the window closed: 0 here, 1 after ConfirmBtn in the
        // next test.
        EXPECT_EQ(w.result(), 0);
    }
    EXPECT_TRUE(Types::Checked("txt"));
    EXPECT_TRUE(CTypeDataMan::Instance().Table().at("txt").checked);
    EXPECT_FALSE(std::filesystem::exists(types.data_path));  // nothing saved
    CSettingWnd again(nullptr);
    EXPECT_EQ(again.Node("txt")->checkState(0), Qt::Checked);
}

TEST(SettingWndTest, ConfirmAndRestoreDefaultsReachTheTableAndDataFile) {
    Types types;
    CSettingWnd w(nullptr);
    w.show();
    auto* tree = w.FindControl<QTreeWidget>("TypeTreeView");
    // A category's tick reaches its types: unticking the pictures unticks jpg (png already is).
    ToggleByKeyboard(tree, w.Node("id_picture"));  // partly ticked: the first press ticks all
    // The second press finds the category fully ticked and clears both types: png goes from
    // unticked to ticked and back, while jpg stays ticked at first and loses its tick now.
    ToggleByKeyboard(tree, w.Node("id_picture"));
    ToggleByKeyboard(tree, w.Node("mp3"));
    Click(w, "ConfirmBtn");
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.result(), 1);
    const TypeTable saved = types.Saved();
    struct Case {
        const char* ext;
        bool checked;
    };
    // txt is left alone as the control. Each tick has to agree in three places: the registry, the
    // table and the saved file.
    for (const Case& c : {Case{"txt", true}, Case{"jpg", false}, Case{"png", false}, Case{"mp3", false}}) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(Types::Checked(c.ext), c.checked);
        EXPECT_EQ(CTypeDataMan::Instance().Table().at(c.ext).checked, c.checked);
        ASSERT_TRUE(saved.count(c.ext));
        EXPECT_EQ(saved.at(c.ext).checked, c.checked);
    }

    // Restore defaults ticks everything everywhere and leaves the window open.
    CSettingWnd second(nullptr);
    second.show();
    // No ConfirmBtn follows: this button writes the ticks to registry and file by itself, and png,
    // unticked since the start, gets one too.
    Click(second, "RetryBtn");
    EXPECT_TRUE(second.isVisible());
    for (const char* ext : {"txt", "jpg", "png", "mp3"}) {
        SCOPED_TRACE(ext);
        EXPECT_TRUE(Types::Checked(ext));
        EXPECT_EQ(second.Node(ext)->checkState(0), Qt::Checked);
        EXPECT_TRUE(types.Saved().at(ext).checked);
    }
}

TEST(SettingWndTest, TheLogComboSetsTheLevelOfItsRowAndShowsItAgain) {
    Types types;
    CConfig& config = CDataMan::Instance().Config();
    const int32_t before = config.m_logType;
    // The last three rows combine the single levels: 19 = 16 + 2 + 1, 12 = 8 + 4, and 31 is the
    // sum of all five.
    const int32_t levels[] = {1, 2, 4, 8, 16, 19, 12, 31};
    for (int row = 0; row < 8; ++row) {
        SCOPED_TRACE(row);
        {
            CSettingWnd w(nullptr);
            auto* combo = w.FindControl<QComboBox>("LogoCombo");
            ASSERT_EQ(combo->count(), 8);
            combo->setCurrentIndex(row == 0 ? 1 : 0);  // away first, so every row is a change
            combo->setCurrentIndex(row);
            EXPECT_EQ(config.m_logType, levels[row]);
        }
        CSettingWnd reopened(nullptr);
        EXPECT_EQ(reopened.FindControl<QComboBox>("LogoCombo")->currentIndex(), row);
    }
    CSettingWnd shown(nullptr);
    QStringList rows;
    for (int i = 0; i < 8; ++i) rows << shown.FindControl<QComboBox>("LogoCombo")->itemText(i);
    EXPECT_EQ(rows, QStringList(
                        {"正常(1)", "信息(2)", "调试(4)", "警告(8)", "错误(16)", "常用(19)", "测试(12)", "所有(31)"}));
    // A level outside the table shows the first row and stays as it is until a row is chosen.
    config.m_logType = 3;
    CSettingWnd odd(nullptr);
    EXPECT_EQ(odd.FindControl<QComboBox>("LogoCombo")->currentIndex(), 0);
    // Selecting row 0 while the window is built must not count as a choice, or the level 3 (1 + 2,
    // which has no row) would become 1.
    EXPECT_EQ(config.m_logType, 3);
    config.m_logType = before;
}

TEST(SettingWndTest, TheCheckBoxesChangeTheirSettingsAtOnce) {
    Types types;
    CConfig& config = CDataMan::Instance().Config();
    const CConfig before = config;
    struct Case {
        const char* box;
        // A pointer to a member of CConfig lets one loop cover three settings; config.*c.setting
        // reads or writes the field it names.
        bool CConfig::*setting;
    };
    for (const Case& c :
         {Case{"CloseTipCheckbox", &CConfig::m_showCloseBox}, Case{"ShowIndexCheckbox", &CConfig::m_showIndex},
          Case{"DeepTimingCheckbox", &CConfig::m_deepTiming}}) {
        SCOPED_TRACE(c.box);
        // Both starts are tried, as a single one could pass with a box that ignores the setting.
        // From true the click gives false and Space gives true again.
        for (bool start : {true, false}) {
            config.*c.setting = start;
            CSettingWnd w(nullptr);
            w.show();
            auto* box = w.FindControl<QCheckBox>(c.box);
            EXPECT_EQ(box->isChecked(), start);
            box->click();
            EXPECT_EQ(config.*c.setting, !start);
            // Space on the focused box, as the keyboard gives it.
            box->setFocus();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
            QApplication::sendEvent(box, &press);
            // A check box toggles when Space is released, so the press alone would leave the
            // setting as it was.
            QApplication::sendEvent(box, &release);
            EXPECT_EQ(config.*c.setting, start);
            Click(w, "closebtn");  // closing keeps what the boxes set
            EXPECT_EQ(config.*c.setting, start);
        }
    }
    config = before;
}

TEST(SettingWndTest, WithoutTheTextSourceNeitherEditNorGenerateHappens) {
    Types types;
    const TypeTable table = CTypeDataMan::Instance().Table();
    CSettingWnd w(nullptr);
    w.show();
    const QString want = "类型源文件 " + CSettingWnd::TypeSourcePath() + " 不存在，不可编辑和存储！";
    for (const char* button : {"OpenFileBtn", "SaveFileBtn"}) {
        SCOPED_TRACE(button);
        MessageAnswer said("BtnConfirm");
        Click(w, button);
        ASSERT_TRUE(WaitUntil([&] { return !said.text.isEmpty(); }));
        EXPECT_EQ(said.text, want);
        EXPECT_EQ(CTypeDataMan::Instance().Table(), table);
        EXPECT_FALSE(std::filesystem::exists(types.data_path));
    }
}

TEST(SettingWndTest, GenerateAsksFirstAndRebuildsTheTreeFromTheSource) {
    Types types;
    const TypeTable table = CTypeDataMan::Instance().Table();
    // Each line holds the category number, the extension and the description; 4 puts flac under
    // id_audio, as checked at the end.
    WriteTypeSource("1,doc,Word 文档\n2,gif,GIF 动图\n4,flac,FLAC 音频\n");
    CSettingWnd w(nullptr);
    w.show();
    // Cancelled: nothing changes.
    MessageAnswer question("BtnCancel");
    Click(w, "SaveFileBtn");
    ASSERT_TRUE(WaitUntil([&] { return !question.text.isEmpty(); }));
    EXPECT_EQ(question.text, "是否重新生成类型配置文件？");
    EXPECT_EQ(CTypeDataMan::Instance().Table(), table);
    EXPECT_FALSE(std::filesystem::exists(types.data_path));
    EXPECT_NE(w.Node("txt"), nullptr);

    // Confirmed: the table is the source's, saved, and the tree shows it.
    QString done;
    ClickInModal("BtnConfirm", [&](QWidget*) {
        // The second answer is set up from within the first one's callback: the message of success
        // follows the confirmed question, and both may come before Click returns.
        ClickInModal("BtnConfirm", [&](QWidget* m) { done = DuiText(m->findChild<QLabel*>("RichEdit")); });
    });
    Click(w, "SaveFileBtn");
    ASSERT_TRUE(WaitUntil([&] { return !done.isEmpty(); }));
    EXPECT_EQ(done, "文件已重新生成！");
    TypeTable want;
    // The expected table comes from the same parser and text, so this tests that the window stores
    // what was parsed and that it survives the trip through the file, not the parsing itself.
    ParseTypeText("1,doc,Word 文档\n2,gif,GIF 动图\n4,flac,FLAC 音频\n", want);
    EXPECT_EQ(CTypeDataMan::Instance().Table(), want);
    EXPECT_EQ(types.Saved(), want);
    EXPECT_EQ(w.Node("txt"), nullptr);
    ASSERT_NE(w.Node("gif"), nullptr);
    EXPECT_EQ(w.Node("gif")->text(0), " gif (GIF 动图)");
    EXPECT_EQ(w.Node("flac")->parent(), w.Node("id_audio"));
}

// Regenerating rebuilds the registry, which would forget which files of each type the results hold:
// refused while there are results.
TEST(SettingWndTest, GenerateWaitsUntilNoResultsUseTheRegistry) {
    Types types;
    const TypeTable table = CTypeDataMan::Instance().Table();
    WriteTypeSource("1,doc,Word 文档\n");
    FileItemMap& store = CDataMan::Instance().ScanMan().Store();
    // Records left by another test would cause the refusal by themselves and hide whether the one
    // added here does.
    ASSERT_TRUE(store.empty());
    auto* r = new CFileItemData;
    r->file_name = "a.txt";
    store.Put(100, r);
    CSettingWnd w(nullptr);
    w.show();
    MessageAnswer said("BtnConfirm");
    Click(w, "SaveFileBtn");
    ASSERT_TRUE(WaitUntil([&] { return !said.text.isEmpty(); }));
    // Emptied before the checks, since the store outlives the test and a later one would find the
    // record.
    store.Clear();
    EXPECT_EQ(said.text, "扫描结果仍在使用类型配置，请返回首页后再生成！");
    EXPECT_EQ(CTypeDataMan::Instance().Table(), table);
    EXPECT_FALSE(std::filesystem::exists(types.data_path));
}

TEST(SettingWndTest, ASourceWithoutTypesIsNotGenerated) {
    Types types;
    const TypeTable table = CTypeDataMan::Instance().Table();
    WriteTypeSource("not a type line\n");
    CSettingWnd w(nullptr);
    w.show();
    QString said;
    // The source is judged only after the question is confirmed, so two messages are answered; the
    // first callback sets up the second answer.
    ClickInModal("BtnConfirm", [&](QWidget*) {
        ClickInModal("BtnConfirm", [&](QWidget* m) { said = DuiText(m->findChild<QLabel*>("RichEdit")); });
    });
    Click(w, "SaveFileBtn");
    ASSERT_TRUE(WaitUntil([&] { return !said.isEmpty(); }));
    EXPECT_TRUE(said.contains("没有可用的类型")) << said.toStdString();
    EXPECT_EQ(CTypeDataMan::Instance().Table(), table);
    EXPECT_NE(w.Node("txt"), nullptr);
}

// The desktop's opener (xdg-open) gets the path as one argument; its failures are named.
TEST(SettingWndTest, EditOpensTheSourceWithTheDesktopsEditor) {
    Types types;
    WriteTypeSource("1,txt,文本\n");
    QTemporaryDir bin;
    const std::string args = bin.filePath("args").toStdString();
    // Copied into a string because setenv may invalidate the pointer from getenv; an unset PATH
    // becomes an empty string.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The test's folder comes first, so its xdg-open is found before an installed one, while the
    // other tools on the old path stay reachable.
    setenv("PATH", (bin.path().toStdString() + ":" + old_path).c_str(), 1);
    struct Case {
        int exit_code;
        QString message;  // empty: opened, nothing said
    };
    const Case cases[] = {
        {0, ""}, {2, "该文件不存在！"}, {3, "未有打开该程序的默认软件！"}, {4, "文件不存在或是未知错误！"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exit_code);
        // Removed so that the comparison below cannot pass on what the previous round wrote.
        std::filesystem::remove(args);
        const std::string opener = bin.filePath("xdg-open").toStdString();
        // The script writes its argument count and first argument, then ends with the exit code of
        // the case. A path split at a space would give 2 instead of 1 in the first line.
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << args << "'\nexit " << c.exit_code
                              << "\n";
        chmod(opener.c_str(), 0755);
        CSettingWnd w(nullptr);
        w.show();
        QString said;
        if (!c.message.isEmpty())
            ClickInModal("BtnConfirm", [&](QWidget* m) { said = DuiText(m->findChild<QLabel*>("RichEdit")); });
        Click(w, "OpenFileBtn");
        // Read without waiting, so the opener must have ended by the time Click returns.
        EXPECT_EQ(ReadFile(args), "1\n" + CSettingWnd::TypeSourcePath().toStdString() + "\n");
        if (!c.message.isEmpty()) {
            ASSERT_TRUE(WaitUntil([&] { return !said.isEmpty(); }));
            EXPECT_EQ(said, c.message);
        }
    }
    setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace kestrel::ui
