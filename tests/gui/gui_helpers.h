#pragma once
// Shared by the window tests: waiting on the event loop, answering modal windows, making fixtures
// with tools, and a main window brought to its location page.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "app/data_man.h"
#include "app/ui/main_wnd.h"
#include "filetypes/file_type_man.h"
#include "filetypes/type_table.h"
#include "storage/disk_man.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace kestrel::ui::test {

// The type registry as the results page sees it: txt a document, jpg a picture, bin unknown.
inline void LoadTypes() {
    TypeTable t;
    for (auto [cat, ext] : {std::pair{kCategoryDocument, "txt"}, {kCategoryPicture, "jpg"}})
        t[ext] = TypeData{true, cat, ext, ext, 0};
    CTypeDataMan::Instance().SetTable(t);
    CFileTypeMan::Instance().Rebuild();
    CFileTypeMan::Instance().ClearFoundFiles();
    CDataMan::Instance().ScanMan().Store().SetIndexer(CFileTypeMan::Instance().Indexer());
}

// Screenshots for a person to look at (KESTREL_GUI_SHOTS set); not compared.
inline void Shot(QWidget* w, const char* name) {
    if (qEnvironmentVariableIsSet("KESTREL_GUI_SHOTS")) w->grab().save(QString(KESTREL_GUI_SHOT_DIR) + "/" + name);
}

// The texts of a tree node's children, of a list's rows, and the row or child with a name.
inline QStringList Children(QTreeWidgetItem* item) {
    QStringList out;
    for (int i = 0; item && i < item->childCount(); ++i) out << item->child(i)->text(0);
    return out;
}

inline QStringList Rows(QTreeWidget* list, int column = 0) {
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(column);
    return out;
}

inline QTreeWidgetItem* Row(QTreeWidget* list, const QString& name) {
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(0) == name) return list->topLevelItem(i);
    return nullptr;
}

inline QTreeWidgetItem* ChildNamed(QTreeWidgetItem* item, const QString& prefix) {
    for (int i = 0; item && i < item->childCount(); ++i)
        if (item->child(i)->text(0).startsWith(prefix)) return item->child(i);
    return nullptr;
}

// Runs the event loop until cond holds or the deadline passes; returns cond().
inline bool WaitUntil(const std::function<bool()>& cond, int timeout_ms = 10000) {
    QDeadlineTimer deadline(timeout_ms);
    while (!cond()) {
        if (deadline.hasExpired()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Once a modal window is up, clicks its control `button` (by name); `inspect` sees the window first.
inline void ClickInModal(const QString& button, std::function<void(QWidget*)> inspect = {}) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, button, inspect] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        auto* b = modal->findChild<QAbstractButton*>(button);
        if (!b) return;
        poll->stop();
        poll->deleteLater();
        if (inspect) inspect(modal);
        b->click();
    });
    poll->start(10);
}

// Runs a tool that makes a fixture (in `folder` when given); a failure is reported with what the tool wrote to stderr.
inline bool RunTool(const QString& program, const QStringList& args, const QString& folder = QString()) {
    QProcess p;
    if (!folder.isEmpty()) p.setWorkingDirectory(folder);
    p.start(program, args);
    bool ok = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        ADD_FAILURE() << program.toStdString() << " " << args.join(" ").toStdString() << ": "
                      << p.readAllStandardError().toStdString();
    return ok;
}

// An empty NTFS volume of `bytes` (sparse) made by mkntfs at `image`, with `label` when given.
inline bool EmptyNtfsImage(const QString& image, uint64_t bytes, const QString& label = {}) {
    { std::ofstream(image.toStdString()); }
    std::filesystem::resize_file(image.toStdString(), bytes);
    QStringList args = {"-F", "-f", "-q"};
    if (!label.isEmpty()) args << "-L" << label;
    return RunTool("/usr/sbin/mkntfs", args << image);
}

// A main window on the start page (no start-up tips).
inline std::unique_ptr<CMainWnd> StartWindow() {
    MainWndOptions options;
    options.startup_tips = false;
    auto w = std::make_unique<CMainWnd>(options);
    w->show();
    return w;
}

// The tile of an image listed on the location page (a volume or a disk tile).
inline const CDriveTile* TileOf(CMainWnd& w, const QString& image) {
    DiskMan::OpenedTarget target;
    std::string error;
    if (!DiskMan::Instance().OpenTarget(image.toStdString(), &target, &error)) return nullptr;
    for (const CDriveTile& t : target.is_volume ? w.VolumeTiles() : w.DiskTiles())
        if (target.is_volume ? t.letter == target.letter : t.disk_number == target.disk_number) return &t;
    return nullptr;
}

// A main window listing `images` (no start-up tips), shown on the location page of a scene button
// with the first image's tile ticked.
struct ScanWindow {
    std::unique_ptr<CMainWnd> w;
    const CDriveTile* tile = nullptr;
    bool finished = false;  // set by each scan's finish
    // The window's device events (unset: the host's).
    std::function<std::unique_ptr<DeviceEventSource>()> device_source;

    bool Open(const QStringList& images, const char* scene, QSize size = {1000, 680}) {
        MainWndOptions options;
        options.images = images;
        options.startup_tips = false;
        options.device_source = device_source;
        w = std::make_unique<CMainWnd>(options);
        w->resize(size);
        w->show();
        QObject::connect(w.get(), &CMainWnd::scanFinished, [this] { finished = true; });
        return ToLocation(scene, images.value(0));
    }
    // From the scene page: the scene's button, then the image's tile.
    bool ToLocation(const char* scene, const QString& image) {
        w->FindControl<QAbstractButton>(scene)->click();
        if (!WaitUntil([&] { return w->FindControl<QStackedWidget>("diskTable")->currentIndex() == 0; })) return false;
        tile = TileOf(*w, image);
        if (tile) tile->option->click();
        return tile != nullptr;
    }
    // Starts the scan and waits for its end and for the tip window after it (closed).
    bool ScanToTheEnd(int timeout_ms = 60000) {
        finished = false;
        bool tip = false;
        ClickInModal("closebtn", [&](QWidget*) { tip = true; });
        w->FindControl<QAbstractButton>("MainBtn")->click();
        if (WaitUntil([&] { return finished && tip; }, timeout_ms)) return true;
        QWidget* modal = QApplication::activeModalWidget();
        ADD_FAILURE() << "finished " << finished << ", tip " << tip << ", modal "
                      << (modal ? modal->objectName().toStdString() : "none") << ", page " << w->CurrentPage();
        return false;
    }
};

}  // namespace kestrel::ui::test
