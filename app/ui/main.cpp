// Kestrel: the desktop program. Start-up of the engine, the single-copy guard, then the main window.
#include <QApplication>
#include <QTimer>

#include "app/data_man.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "app/ui/instance_link.h"
#include "app/ui/main_wnd.h"
#include "app/ui/type_icons.h"
#include "app/ui/xml_wnd.h"
#include "filetypes/file_type_man.h"
#include "filetypes/type_table.h"

using namespace kestrel;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName("Kestrel");
    app.setApplicationDisplayName("KestrelRecovery");

    SetTypeTableLoader([](CDataMan& dm) { CTypeDataMan::Instance().Load(dm.ProgramFolder() + "data.zt"); });
    if (AppStartup() == StartupResult::kAlreadyRunning) {
        // The running copy restores and raises its window; this one ends quietly.
        ui::CInstanceLink::AskRaise(kSingleInstanceName);
        return 0;
    }
    ui::ApplyAppStyle(app);
    // The type registry behind the results page's type tree; the store offers it every file found.
    ui::InstallTypeIconMaker();
    // The type icons are made at start-up: beside the program, or in the user's folder for an installed copy.
    CFileTypeMan::Instance().Initialise(WritableFolder() + "Data/File");
    CDataMan::Instance().ScanMan().Store().SetIndexer(CFileTypeMan::Instance().Indexer());
    ui::MakeCategoryIcons();

    ui::MainWndOptions options;
    for (const QString& arg : app.arguments().mid(1))
        if (!arg.startsWith('-')) options.images << arg;
    auto* window = new ui::CMainWnd(options);
    ui::CInstanceLink link;
    link.Listen(kSingleInstanceName, [window] { ui::BringToFront(window); });
    window->show();
    int rc = app.exec();
    AppExit();
    // Detached scan threads may still hold the engine: end without running static destructors.
    std::_Exit(rc);
}
