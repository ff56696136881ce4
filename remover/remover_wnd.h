#pragma once
// The remover's wizard: why the program is being removed, the removal with its progress, and the
// finished page whose button takes the program folder away and ends the remover.
#include <QBasicTimer>
#include <QString>
#include <functional>
#include <string>
#include <thread>

#include "app/single_instance.h"
#include "app/ui/xml_wnd.h"
#include "remover/uninstall.h"

namespace kestrel::remover {

inline constexpr const char* kRemoverGuardName = "MyMutex_UnInstall";
inline constexpr const char* kCaption = "卸载KestrelRecovery";

// Why the remover must not start, as the message it shows; empty when it may. The main program's
// guard is only tested; the remover's own is taken into `own_guard` and held while it runs.
QString StartRefusal(SingleInstance& own_guard);

// The package that owns `file` (dpkg), empty when none does: such an installation is removed through
// the package manager, which knows its files and scripts.
QString OwningPackage(const QString& file);

struct RemoverSetup {
    InstallManifest manifest;
    std::string program_folder;  // without the trailing "/"
    std::string own_program;     // the running remover's path
    // Ends the remover with the exit code (the application's loop in the program, a record in tests).
    std::function<void(int)> exit;
};

class CRemoverWnd : public ui::CXMLWnd {
    Q_OBJECT
public:
    static constexpr int kTimerStep = 4;  // percent per tick
    static constexpr int kTimerMs = 100;
    static constexpr int kTimerCeiling = 97;  // until the worker reports
    explicit CRemoverWnd(RemoverSetup setup);
    ~CRemoverWnd() override;
    void Notify(ui::TNotifyUI& msg) override;
    bool Removing() const { return m_worker.joinable() && !m_done; }
    const RemovalReport& Report() const { return m_report; }

protected:
    void timerEvent(QTimerEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void StartRemoval();
    void OnRemoved();
    void FinishAndExit();
    void ShowProgress(int value);
    std::vector<std::string> Kept() const;

    RemoverSetup m_setup;
    QString m_reason, m_contact;
    QBasicTimer m_timer;
    std::thread m_worker;
    bool m_done = false;
    RemovalReport m_report;
};

}  // namespace kestrel::remover
