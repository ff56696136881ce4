#pragma once
// The tutorial pages shipped with the program (help/ beside it), one per recovery scene, opened in
// the desktop's browser from the tutorial menu.
#include <QString>
#include <vector>

class QWidget;

namespace kestrel::ui {

struct TutorialPage {
    const char* menu;  // the menu item's object name
    const char* text;
    const char* file;  // below help/
};
const std::vector<TutorialPage>& TutorialPages();

// Program folder + "help/" + file.
QString HelpPagePath(const QString& file);
// Opens the page; says which page is missing or could not be opened instead of doing nothing.
void OpenHelpPage(QWidget* owner, const QString& file);

}  // namespace kestrel::ui
