#pragma once
// The program's one top-level window: scene, location, mode, scanning and results pages.
#include <QBasicTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/device_watch.h"
#include "app/ui/qt_message_sink.h"
#include "app/ui/result_page.h"
#include "app/ui/result_search_bar.h"
#include "app/ui/taskbar_progress.h"
#include "app/ui/wait_launcher.h"
#include "app/ui/xml_wnd.h"
#include "recovery/result_file_controller.h"

namespace kestrel::ui {

// One tile of the location page, built from "drivesitem.xml".
struct CDriveTile {
    QPointer<QWidget> container;
    QPointer<QAbstractButton> option;
    std::string letter;  // volumes
    std::string root;    // letter + ":\"
    bool physical = false;
    uint32_t disk_number = 0xFFFFFFFF;
    QString name;
};

struct MainWndOptions {
    QStringList images;        // image files or device paths to list as tiles
    bool startup_tips = true;  // the one-volume hint after start-up
    // Where device arrivals and removals come from; unset: the host's (udev or the partitions poll).
    std::function<std::unique_ptr<DeviceEventSource>()> device_source;
};

class CMainWnd : public CXMLWnd {
    Q_OBJECT
public:
    explicit CMainWnd(const MainWndOptions& options = {});
    // The taskbar stand-in on another bus than the session's (tests).
    void SetTaskbarBus(const QDBusConnection& bus) { m_taskbar = CTaskbarProgress(bus); }
    ~CMainWnd() override;

    void Notify(TNotifyUI& msg) override;
    void SwitchPage(int page);
    int CurrentPage() const;
    void RefreshDrives(bool background);
    void BuildDriveTiles();
    void ShowWaitWindow(const QString& text);
    void CloseWaitWindow();
    void ResetToStart();
    // Lists an image file as a tile; false with a message window when it cannot be read.
    bool OpenImage(const QString& path, bool select);
    // Loads a saved result file (asks for one when `path` is empty) into the results page.
    void ImportResult(const QString& path = {});
    // Leaves the results for a deep scan of the same place.
    void GoDeep();
    // The recovery dialog for the ticked files (-1) or one record; a live scan waits meanwhile.
    void OpenRecovery(int64_t index);
    // The preview of one record; its recover answer opens the recovery dialog for it.
    void OpenPreview(int64_t index);
    int ImportedMode() const { return m_importedMode; }
    // The skin's close button: asks by what the window is doing, then quits or goes on.
    void OnCloseButton();
    // Saves the settings and closes the window, which ends the program.
    void Quit();
    bool ExitRequested() const { return m_exitRequested; }

    const std::vector<CDriveTile>& VolumeTiles() const { return m_volumeTiles; }
    const std::vector<CDriveTile>& DiskTiles() const { return m_diskTiles; }
    bool ScanDone() const { return m_scanDone; }
    int Ticks() const { return m_ticks; }
    CResultPage* ResultPage() const { return m_page; }
    CSearchBar* SearchBar() const { return m_search; }
    // The engine's messages, on the window thread.
    intptr_t HandleMessage(uint32_t id, intptr_t wparam, intptr_t lparam);

signals:
    void scanFinished();

protected:
    void timerEvent(QTimerEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void OnScene(const QString& name);
    void OnStart();
    void StartFromModePage();
    void GoDeepMode();
    bool ChooseFileSystem();
    void StartScanning();
    bool DeviceReadable(const std::string& path);
    void Tick();
    void ShowProgress(bool final_display);
    void ShowTimes(int64_t remaining);
    void OnScanFinished();
    void AfterScanTip(int files);
    void RebuildTree();
    void SavingResults(AfterSave after);
    void OnResultsSaved(AfterSave after);
    void OnBackHome();
    void OnRecycleButton();
    void OnRecyclePosition(int position);
    void OnImportFinished();
    void OnRecoveryFinished();
    // Runs a question about the running scan; a finish arriving meanwhile is handled after the answer.
    int AskAboutRunningScan(const std::function<int()>& ask);
    // Waits (with the wait window) for a stopped scan or import thread to return; false after a minute.
    bool WaitForStoreWorker();
    void ShowMainMenu();
    void ShowTutorialMenu(QWidget* button, int above);
    void OnDeviceRemoved();
    void SetPaused(bool paused);
    void SetText(const char* name, const QString& text);
    void Show(const char* name, bool on);
    const CDriveTile* SelectedTile() const;
    CDriveTile MakeTile(QWidget* layout);
    void NameTile(CDriveTile& t, const QString& name);
    // Runs `work` with a live scan parked (said with `refusal` when it cannot be); false then.
    bool WithScanParked(const QString& refusal, const std::function<void()>& work);

    CQtMessageSink m_sink;
    CWaitLauncher m_wait;
    CTaskbarProgress m_taskbar;
    std::vector<CDriveTile> m_volumeTiles, m_diskTiles;
    std::vector<std::string> m_prevLetters, m_goneLetters;
    std::vector<uint32_t> m_prevDisks, m_goneDisks;
    std::string m_chosenPath;
    QString m_scanLocation;
    QBasicTimer m_timer0, m_timer2, m_timer4;
    int m_ticks = 0;
    bool m_scanDone = false, m_saveable = true, m_exitRequested = false, m_devicePresent = true;
    int m_importedMode = -1;
    bool m_holdFinish = false, m_finishPending = false;
    int m_sceneMode = -1;  // the mode of the scene button that led to the location page
    bool m_liveResults = false;
    bool m_tipFlip = false;
    QString m_tipTitle;  // the tip window's line after an import
    QEventLoop* m_saveLoop = nullptr;
    CResultPage* m_page = nullptr;  // owned by its tree panel
    CSearchBar* m_search = nullptr;  // owned by the window
    bool m_quitting = false;        // the close comes from Quit, not from the window manager
    CDeviceWatch* m_devices = nullptr;
};

}  // namespace kestrel::ui
