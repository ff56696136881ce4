// The window tests need one QApplication, on the offscreen platform unless told otherwise, and a
// program folder of their own (settings, log, result files).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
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
    return RUN_ALL_TESTS();
}
