/*
 * Fills the controls of the about window, which its XML layout supplies, with the version, the
 * licence and one row per linked library.
 */
#include "app/ui/about_wnd.h"

#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>

#include "app/data_man.h"
#include "app/startup.h"
#include "app/ui/linked_libraries.h"

namespace kestrel::ui {

CAboutWnd::CAboutWnd(QWidget* owner) : CBaseWnd("NewAboutWnd.xml", owner) {
    setWindowTitle("关于");
    const std::string& version = CDataMan::Instance().Version();
    // The stored version is empty until LoadInfo has run, so the text is then computed directly.
    SetDuiText(FindControl<QLabel>("AboutVersion"),
               "版本 " + QString::fromStdString(version.empty() ? ProgramVersionText() : version));
    SetDuiText(FindControl<QLabel>("AboutLicence"),
               QString("本程序是自由软件，按 %1 许可证发布，不提供任何担保。").arg(kProgramLicence));
    if (auto* list = FindControl<QTreeWidget>("LibraryList")) {
        for (const LinkedLibrary& lib : kLinkedLibraries) {
            // Passing the list as parent adds the row and gives the list ownership of it.
            auto* row = new QTreeWidgetItem(list, {QString::fromUtf8(lib.name), QString::fromUtf8(lib.licence)});
            row->setToolTip(0, row->text(0));  // a long name is cut to the column
        }
        // The name column takes whatever width the licence column leaves.
        list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
        list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    }
}

}  // namespace kestrel::ui
