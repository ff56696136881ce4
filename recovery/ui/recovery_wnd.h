#pragma once
// The recovery dialog ("newrecoverywnd.xml"): page 0 takes the export folder and whether to keep the
// folders, refuses a folder on the scanned device, one that cannot be written and one without room;
// page 1 runs the recovery worker and shows its progress. The dialog stays open until the worker has
// ended, so the worker never reports to a window that is gone and no second run can start meanwhile.
#include <QBasicTimer>
#include <QElapsedTimer>
#include <cstdint>
#include <string>

#include "app/ui/qt_message_sink.h"
#include "app/ui/xml_wnd.h"
#include "base/message_sink.h"
#include "base/messages.h"

namespace kestrel::ui {

// Posted to the owner when a run has ended.
constexpr uint32_t WM_RECOVERY_FINISHED = WM_APP + 40;

// "invalidrecoverypathwnd.xml": the export folder lies on what is being scanned.
class CInvalidRecoveryPathWnd : public CBaseWnd {
    Q_OBJECT
public:
    CInvalidRecoveryPathWnd(QWidget* owner, const QString& why);
    void Notify(TNotifyUI& msg) override;
};

class CRecoveryWnd : public CBaseWnd {
    Q_OBJECT
public:
    static constexpr int kPageSelect = 0, kPageExport = 1;

    // `owner_sink` receives WM_RECOVERY_FINISHED (null: nobody is told).
    CRecoveryWnd(QWidget* owner, MessageSink* owner_sink = nullptr);
    ~CRecoveryWnd() override;

    // -1 (the default) recovers every ticked record; otherwise the record with this index.
    void SetRecordIndex(int64_t index) { m_index = index; }
    void Notify(TNotifyUI& msg) override;

    bool Running() const { return m_running; }
    // The run's own folder (".../KestrelRecovery/YYYYmmdd-HHMMSS/"), empty before a start.
    const std::string& RunFolder() const { return m_runFolder; }
    int ElapsedSeconds() const { return m_elapsed; }
    int Page() const;
    // The worker's messages, on the window thread.
    intptr_t HandleMessage(uint32_t id, intptr_t wparam, intptr_t lparam);

protected:
    void timerEvent(QTimerEvent* e) override;
    // Esc, the window manager's close and "closebtn" go through the stop question while a run goes.
    void reject() override;

private:
    void OnExport();
    void OnStop();
    void OnOpen();
    void OnProgress();
    void OnDone();
    // Ends the dialog once the worker has ended; while it runs, asks it to stop first.
    void CloseWhenIdle();
    int64_t BytesToRecover() const;
    void Refuse(const QString& text);
    void SetLabel(const char* name, const QString& text);

    CQtMessageSink m_sink;
    MessageSink* m_owner;
    int64_t m_index = -1;
    bool m_idle = true, m_running = false;
    bool m_closeWhenDone = false;
    int m_elapsed = 0;
    QBasicTimer m_timer1;
    QElapsedTimer m_shown;  // since the labels last showed the progress
    std::string m_runFolder;
};

}  // namespace kestrel::ui
