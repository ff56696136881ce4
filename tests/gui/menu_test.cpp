// The main window's menus: the main menu's entries (settings only when allowed, about, import) and
// the tutorial menu, whose pages ship beside the program.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDesktopServices>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <filesystem>
#include <memory>

#include "app/data_man.h"
#include "app/ui/help_pages.h"
#include "app/ui/linked_libraries.h"
#include "app/ui/main_wnd.h"
#include "gui_helpers.h"

// Takes the URLs the window asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Grows by one entry per opened URL, in call order. The tutorial test clears it before a click
    // so that its size counts that click alone.
    QList<QUrl> urls;
public slots:
    // Has to stay a slot taking one QUrl, because QDesktopServices finds it at run time by the
    // name "open".
    void open(const QUrl& url) { urls << url; }
};

namespace kestrel::ui {
namespace {

using test::ClickInModal;
using test::StartWindow;
using test::WaitUntil;

// Once a popup menu is up, records its entries' names and chooses `entry` by keyboard (Esc when empty).
void ChooseInMenu(const QString& entry, QStringList* seen) {
    // Call this before the click that opens the menu: callers read `seen` right after the click,
    // without waiting. The timer has no parent and frees itself once it has met a menu, so `seen`
    // must outlive that moment.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, entry, seen] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        // Stopped before the key is sent, since the chosen entry may run its own event loop, where
        // another tick would handle a second popup. deleteLater is needed because this lambda
        // belongs to the timer.
        poll->stop();
        poll->deleteLater();
        QAction* chosen = nullptr;
        for (QAction* a : menu->actions()) {
            *seen << a->objectName();
            if (a->objectName() == entry) chosen = a;
        }
        // Return triggers the active action, so it is set first. A name that matches no entry
        // falls through to Esc, which closes the menu with nothing chosen.
        if (chosen) menu->setActiveAction(chosen);
        QKeyEvent key(QEvent::KeyPress, chosen ? Qt::Key_Return : Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(menu, &key);
    });
    poll->start(10);
}

TEST(MainMenuTest, TheSettingsEntryShowsOnlyWhenAllowedAndOpensTheSettings) {
    auto w = StartWindow();
    test::Shot(w.get(), "main_title_bar.png");
    CConfig& config = CDataMan::Instance().Config();
    for (bool show_sys : {false, true}) {
        SCOPED_TRACE(show_sys);
        // The window is already built, so each click must show entries that follow the flag's
        // current value.
        config.m_showSys = show_sys;
        QStringList seen;
        QString opened;
        // Armed before the click and only in the pass that opens a dialog; with false the menu is
        // dismissed by Esc.
        if (show_sys) ClickInModal("closebtn", [&](QWidget* m) { opened = m->metaObject()->className(); });
        ChooseInMenu(show_sys ? "MenuSetting" : "", &seen);
        w->FindControl<QAbstractButton>("menubtn")->click();
        // The comparison covers order too: import comes before about, and settings, when allowed,
        // comes first.
        QStringList want = {"MenuImportScanResult", "MenuAbout"};
        if (show_sys) want.prepend("MenuSetting");
        EXPECT_EQ(seen, want);
        if (show_sys) {
            ASSERT_TRUE(WaitUntil([&] { return !opened.isEmpty(); }));
            EXPECT_EQ(opened, "kestrel::ui::CSettingWnd");
        }
    }
    // The configuration is shared through the singleton, and the last pass left the flag true.
    config.m_showSys = false;
}

TEST(MainMenuTest, AboutNamesTheProgramItsLicenceAndItsLibraries) {
    auto w = StartWindow();
    QStringList seen, libraries;
    QString licence, version;
    // The texts are copied out here, while the dialog still exists.
    ClickInModal("closebtn", [&](QWidget* m) {
        test::Shot(m, "about.png");
        licence = DuiText(m->findChild<QLabel*>("AboutLicence"));
        version = DuiText(m->findChild<QLabel*>("AboutVersion"));
        auto* list = m->findChild<QTreeWidget*>("LibraryList");
        // Without a list the loop is skipped and the count check below fails, rather than the test
        // crashing.
        for (int i = 0; list && i < list->topLevelItemCount(); ++i)
            libraries << list->topLevelItem(i)->text(0) + " | " + list->topLevelItem(i)->text(1);
    });
    ChooseInMenu("MenuAbout", &seen);
    w->FindControl<QAbstractButton>("menubtn")->click();
    // One callback fills all three results, so a licence text means the version and libraries were
    // read too.
    ASSERT_TRUE(WaitUntil([&] { return !licence.isEmpty(); }));
    EXPECT_TRUE(licence.contains("GPL-3.0-or-later")) << licence.toStdString();
    EXPECT_TRUE(version.startsWith("版本 ")) << version.toStdString();
    EXPECT_EQ(libraries.size(), int(std::size(kLinkedLibraries)));
    // Each string must equal a whole row, name and licence joined by " | ".
    for (const char* needed :
         {"poppler-qt6 | GPL-2.0-or-later", "SQLite3 Multiple Ciphers | MIT", "libudev | LGPL-2.1-or-later"})
        EXPECT_TRUE(libraries.contains(needed)) << needed;
}

// Each tutorial entry opens its page from help/ in the program folder; a missing page is named.
TEST(MainMenuTest, TutorialEntriesOpenThePagesShippedWithTheProgram) {
    const std::filesystem::path help = CDataMan::Instance().ProgramFolder() + "help";
    // Clears leftovers first, because copy reports an error for a file that already exists.
    std::filesystem::remove_all(help);
    std::filesystem::copy(KESTREL_HELP_DIR, help);
    UrlCatcher catcher;
    // From here file URLs go to the catcher and no real viewer starts.
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    auto w = StartWindow();
    auto* button = w->FindControl<QAbstractButton>("tutorialsBtn");
    ASSERT_NE(button, nullptr);
    QStringList names;
    for (const TutorialPage& page : TutorialPages()) {
        SCOPED_TRACE(page.menu);
        names << page.menu;
        QStringList seen;
        catcher.urls.clear();
        ChooseInMenu(page.menu, &seen);
        button->click();
        // Must stop the test on failure, as the next line indexes the first URL.
        ASSERT_EQ(catcher.urls.size(), 1);
        const QString path = catcher.urls[0].toLocalFile();
        EXPECT_EQ(path, HelpPagePath(page.file));
        // A missing file has size 0, so this proves the page exists and is more than a stub.
        EXPECT_GT(QFileInfo(path).size(), 200);
        EXPECT_EQ(seen.size(), int(TutorialPages().size()));
    }
    EXPECT_EQ(names,
              QStringList({"MenuDeleteRecovery", "MenuFormatRecovery", "MenuRecycleRecovery", "MenuDamageRecovery",
                           "MenuHDRecovery", "MenuURecovery", "MenuCardRecovery", "MenuDeepRecovery"}));
    // A page that is not there: said, nothing opened.
    std::filesystem::remove(help / "deep.html");
    // Drops the URL left by the loop's last page, so the emptiness check below speaks for this
    // click only.
    catcher.urls.clear();
    QString said;
    QStringList seen;
    ClickInModal("BtnConfirm", [&](QWidget* m) { said = DuiText(m->findChild<QLabel*>("RichEdit")); });
    ChooseInMenu("MenuDeepRecovery", &seen);
    button->click();
    ASSERT_TRUE(WaitUntil([&] { return !said.isEmpty(); }));
    EXPECT_TRUE(said.contains(HelpPagePath("deep.html"))) << said.toStdString();
    EXPECT_TRUE(catcher.urls.isEmpty());
    // Unregistered while the catcher is still alive.
    QDesktopServices::unsetUrlHandler("file");
    std::filesystem::remove_all(help);
}

}  // namespace
}  // namespace kestrel::ui

#include "menu_test.moc"
