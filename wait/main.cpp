// wait: the progress window shown while the main program works with its window disabled. It reads
// the shared progress block and runs until the main program ends it.
#include <QApplication>

#include "app/single_instance.h"
#include "app/ui/instance_link.h"
#include "wait/wait_wnd.h"

using namespace kestrel;

int main(int argc, char** argv) {
    SingleInstance guard;
    if (guard.Acquire(ui::kWaitGuardName) == InstanceGuard::kAlreadyRunning) {
        // The running copy comes to the front; this one ends.
        QCoreApplication core(argc, argv);
        ui::CInstanceLink::AskRaise(ui::kWaitGuardName);
        return 0;
    }
    QApplication app(argc, argv);
    ui::ApplyAppStyle(app);
    ui::WaitTexts texts = ui::ParseWaitArguments(app.arguments().mid(1));
    ui::CWaitWnd window(texts.message, texts.title);
    ui::CInstanceLink link;
    link.Listen(ui::kWaitGuardName, [&window] { ui::BringToFront(&window); });
    window.show();
    window.raise();
    window.activateWindow();
    return app.exec();
}
