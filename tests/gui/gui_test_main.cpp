// The window tests need one QApplication, on the offscreen platform unless told otherwise, and a
// program folder of their own (settings, log, result files).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>

#include "app/ui/xml_wnd.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir program_dir;
    setenv("KESTREL_PROGRAM_DIR", program_dir.path().toLocal8Bit().constData(), 1);
    // The recycle-bin and backup scanners look below the home folder: keep the host's out of the test.
    setenv("HOME", program_dir.path().toLocal8Bit().constData(), 1);
    setenv("XDG_RUNTIME_DIR", program_dir.path().toLocal8Bit().constData(), 1);
    QApplication app(argc, argv);
    kestrel::ui::ApplyAppStyle(app);
    // A modal window nobody answers would block its test for good: after 20 s it fails the test and
    // is closed, so the run goes on.
    QPointer<QWidget> modal;
    QElapsedTimer shown;
    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        QWidget* now = QApplication::activeModalWidget();
        if (now != modal) {
            modal = now;
            shown.restart();
        } else if (now && shown.elapsed() > 20000) {
            auto* text = now->findChild<QLabel*>("RichEdit");
            ADD_FAILURE() << "the modal window " << now->metaObject()->className() << " "
                          << now->objectName().toStdString() << " was left unanswered"
                          << (text ? ", saying: " + text->text().toStdString() : std::string());
            if (auto* dialog = qobject_cast<QDialog*>(now))
                dialog->reject();
            else
                now->close();
            modal = nullptr;
        }
    });
    watchdog.start(500);
    return RUN_ALL_TESTS();
}
