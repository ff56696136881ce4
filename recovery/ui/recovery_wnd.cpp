/*
 * Drives one recovery from the choice of folder to the final counts. OnExport checks the path,
 * makes the run's folder, and starts the worker with m_sink, which brings the worker's messages to
 * HandleMessage. From there, and from a one-second timer, OnProgress copies the shared
 * RecoveryState into the labels; OnDone ends the run and tells the owner. Stopping is a request:
 * stop_requested is set, and the dialog closes only when the done message arrives. m_running and
 * m_idle decide whether a close request ends the dialog at once or asks first.
 */
#include "recovery/ui/recovery_wnd.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTimerEvent>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <ctime>

#include "app/data_man.h"
#include "app/result_view.h"
#include "app/ui/controls.h"
#include "app/ui/message_wnd.h"
#include "base/format_utils.h"
#include "base/log.h"
#include "recovery/export_folder.h"
#include "recovery/recovery_state.h"

namespace kestrel::ui {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A negative count shows as zero. Without the clamp, -1 would turn into 2^64 - 1 in the unsigned
// conversion; the remaining size, total - done, can fall below zero when more is written than was
// estimated.
QString Size(int64_t bytes) { return Q(FormatFileSize(uint64_t(std::max<int64_t>(0, bytes)))); }

QString FinalCopyInfo(int64_t total) { return "总大小：" + Size(total) + "  |  剩余：0MB  |  速度：0MB/s"; }

}  // namespace

CInvalidRecoveryPathWnd::CInvalidRecoveryPathWnd(QWidget* owner, const QString& why)
    : CBaseWnd("invalidrecoverypathwnd.xml", owner) {
    setWindowTitle("InvalidRecoveryPathWnd");
    if (auto* l = FindControl<QLabel>("invalidWhy")) {
        l->setText(why);
        l->setVisible(!why.isEmpty());
    }
}

void CInvalidRecoveryPathWnd::Notify(TNotifyUI& msg) {
    if (msg.sType == "click" && msg.Name() == "BtnOk")
        done(0);
    else
        CBaseWnd::Notify(msg);
}

CRecoveryWnd::CRecoveryWnd(QWidget* owner, MessageSink* owner_sink)
    : CBaseWnd("newrecoverywnd.xml", owner),
      m_sink([this](uint32_t id, intptr_t w, intptr_t l) { return HandleMessage(id, w, l); }),
      m_owner(owner_sink) {
    setObjectName("CRecoveryWnd");
    setWindowTitle("恢复文件");
    GetRecoveryState().ResetRun();
    const CConfig& config = CDataMan::Instance().Config();
    if (auto* edit = FindControl<QLineEdit>("PathEdit"))
        edit->setText(Q(config.m_outPut.empty() ? DefaultExportPath() : config.m_outPut));
    if (auto* keep = FindControl<QCheckBox>("KeepDirCheckBox")) keep->setChecked(config.m_keepDir);
    if (auto* tab = FindControl<QStackedWidget>("tab_switch")) tab->setCurrentIndex(kPageSelect);
    if (auto* bar = FindControl<QProgressBar>("RecoryProgress")) bar->setRange(0, 100), bar->setValue(0);
    SetLabel("warnLabel", "<c #FF7025>请不要选择数据所在分区，以免数据覆盖！</c>");
    if (QWidget* start = FindControl("ExportBtn")) start->setFocus();
}

CRecoveryWnd::~CRecoveryWnd() {
    // Only reached with a worker still going if the dialog was destroyed from outside: the worker
    // reports to this window, so it must have ended first.
    if (!m_running) return;
    GetRecoveryState().stop_requested = true;
    // OnDone would otherwise call done(0) on a dialog that is already being destroyed.
    m_closeWhenDone = false;
    // The done message is handled on this thread, so events must keep flowing here: a plain wait
    // would block the very call that clears m_running.
    QEventLoop wait;
    while (m_running) wait.processEvents(QEventLoop::AllEvents, 20);
}

int CRecoveryWnd::Page() const {
    auto* tab = FindControl<QStackedWidget>("tab_switch");
    return tab ? tab->currentIndex() : -1;
}

void CRecoveryWnd::SetLabel(const char* name, const QString& text) {
    if (auto* l = FindControl<QLabel>(name)) SetDuiText(l, text);
}

void CRecoveryWnd::Notify(TNotifyUI& msg) {
    const QString name = msg.Name();
    if (msg.sType == "selectchanged" && name == "KeepDirCheckBox") {
        CDataMan::Instance().Config().m_keepDir = msg.wParam != 0;
        return;
    }
    if (msg.sType == "return" && name == "PathEdit") {
        // Enter in the path field counts only on the select page, so it cannot start anything once
        // the export page is up.
        if (Page() == kPageSelect) OnExport();
        return;
    }
    if (msg.sType != "click") return;
    if (name == "closebtn" || name == "CancelBtn") {
        CloseWhenIdle();
    } else if (name == "SelectFolderBtn") {
        auto* edit = FindControl<QLineEdit>("PathEdit");
        QString dir = QFileDialog::getExistingDirectory(this, "选择目录", edit ? edit->text() : QString());
        if (dir.isEmpty()) return;
        if (edit) edit->setText(dir);
        // A picked folder is stored in the config at once; a typed one is stored only after
        // OnExport has accepted it.
        CDataMan::Instance().Config().m_outPut = dir.toStdString();
    } else if (name == "ExportBtn") {
        OnExport();
    } else if (name == "OpenBtn") {
        OnOpen();
    } else if (name == "StopBtn") {
        OnStop();
    }
}

void CRecoveryWnd::reject() { CloseWhenIdle(); }

void CRecoveryWnd::CloseWhenIdle() {
    if (!m_running || m_idle)
        done(0);
    else
        OnStop();
}

// Gives the size used for both the free-space check and the run's total. With a record index it is
// that record's size, or 0 if the store no longer has it; otherwise it is the sum over the ticked
// records.
int64_t CRecoveryWnd::BytesToRecover() const {
    FileItemMap& store = CDataMan::Instance().ScanMan().Store();
    if (m_index >= 0) {
        const CFileItemData* r = store.Find(m_index);
        return r ? std::max<int64_t>(0, r->file_size) : 0;
    }
    return UpdateTickSummary(store).bytes;
}

void CRecoveryWnd::Refuse(const QString& text) { ShowMessage(this, "", text, 1); }

void CRecoveryWnd::OnExport() {
    if (m_running) return;
    auto* edit = FindControl<QLineEdit>("PathEdit");
    const std::string path = edit ? edit->text().trimmed().toStdString() : std::string();
    CDataMan& dm = CDataMan::Instance();
    CScanMan& sm = dm.ScanMan();
    // What the run reads: the open device, else the chosen target (a result file's device that was not
    // opened yet). A scan of the recycle bin alone reads no device.
    std::string scanned;
    if (!sm.ScannedRecycleBinAlone()) scanned = sm.IdentifyHandle() ? sm.IdentifyHandle()->Path() : sm.Target().device;
    const int64_t bytes = BytesToRecover();
    const ExportCheck check = CheckExportPath(path, scanned, bytes);
    // Each refusal returns before MakeRunFolder is called and before any run state changes, so the
    // user can correct the path and try again.
    switch (check.refusal) {
        case ExportRefusal::kEmpty: Refuse("请选择导出目录！"); return;
        case ExportRefusal::kOnScannedDevice: {
            LogMessage("", "[W]", "Export path refused, on the scanned device: " + path + " (" + check.why + ")",
                       kLogInfo);
            CInvalidRecoveryPathWnd w(this, Q(check.why));
            w.ShowModal();
            return;
        }
        case ExportRefusal::kInvalid: Refuse("目录无效请重新选择！\n" + Q(check.why)); return;
        case ExportRefusal::kNoSpace: Refuse("导出的分区空间不足，请重新选择！"); return;
        case ExportRefusal::kNone: break;
    }
    dm.Config().m_outPut = check.folder;
    int err = 0;
    m_runFolder = MakeRunFolder(check.folder, std::time(nullptr), &err);
    if (m_runFolder.empty()) {
        Refuse("目录无效请重新选择！\n" + QString::fromLocal8Bit(std::strerror(err)));
        return;
    }
    if (auto* tab = FindControl<QStackedWidget>("tab_switch")) tab->setCurrentIndex(kPageExport);
    SetLabel("OutPath", "导出路径：" + Q(m_runFolder));
    SetLabel("FilePath", "导出文件：");
    m_idle = false;
    // HandleMessage drops progress and done messages while m_running is false, so the flags are
    // set before the worker starts.
    m_running = true;
    m_elapsed = 0;
    dm.Recovery().keep_dir = dm.Config().m_keepDir;
    RecoveryState& rs = GetRecoveryState();
    rs.ResetRun();
    // The total goes in after ResetRun, which prepares the shared state for the new run, and
    // before the worker can report against it.
    rs.total_bytes = bytes;
    LogMessage("", "[I]",
               "Recovery into " + m_runFolder + (m_index >= 0 ? " of record " + std::to_string(m_index) : ""),
               kLogInfo);
    const bool started =
        m_index < 0 ? dm.StartRecoverChecked(m_runFolder, &m_sink) : dm.StartRecoverItem(m_index, m_runFolder, &m_sink);
    if (!started) {
        // No worker exists, so no done message will come to undo the flags. They are put back
        // here; otherwise closing would wait for an end that never arrives.
        m_idle = true;
        m_running = false;
        if (auto* tab = FindControl<QStackedWidget>("tab_switch")) tab->setCurrentIndex(kPageSelect);
        Refuse("无法启动恢复，请稍后重试！");
        return;
    }
    if (auto* bar = FindControl<CMyProgressUI>("RecoryProgress")) bar->SetRunning(true);
    if (QWidget* stop = FindControl("StopBtn")) stop->setFocus();
    m_timer1.start(1000, this);
}

void CRecoveryWnd::timerEvent(QTimerEvent* e) {
    if (e->timerId() != m_timer1.timerId()) {
        CBaseWnd::timerEvent(e);
        return;
    }
    // Counts timer ticks, not clock time. The speed in OnProgress divides by this number.
    ++m_elapsed;
    if (auto* l = FindControl<QLabel>("UseTime")) l->setText("<b>使用时间：</b>" + Q(FormatDuration(m_elapsed, ":")));
    OnProgress();
}

intptr_t CRecoveryWnd::HandleMessage(uint32_t id, intptr_t, intptr_t) {
    // The worker reports every chunk; the labels follow at most every 50 ms (the end shows all).
    if (id == WM_RECOVERY_PROGRESS && m_running && (!m_shown.isValid() || m_shown.elapsed() >= 50)) {
        m_shown.start();
        OnProgress();
    }
    // OnDone clears m_running, so a repeated done message or a late progress message is ignored
    // and cannot overwrite the final texts.
    if (id == WM_RECOVERY_DONE && m_running) OnDone();
    return 0;
}

void CRecoveryWnd::OnProgress() {
    const RecoveryState& rs = GetRecoveryState();
    // The fraction is cut off: 97.9 becomes 97 and still moves the bar, while 98.0 leaves it where
    // it was.
    const int p = int(rs.percent.load());
    // From 98 % on the bar waits for the end of the run.
    if (p < 98) {
        if (auto* bar = FindControl<QProgressBar>("RecoryProgress")) bar->setValue(std::max(0, p));
        SetLabel("ProgressText", QString("%1%").arg(std::max(0, p)));
    }
    // Once a stop is requested, the "stopping" text set by OnStop must not be replaced by a file
    // name.
    if (!GetRecoveryState().stop_requested) SetLabel("FilePath", "导出文件：" + Q(rs.CurrentName()));
    SetLabel("RecFileNum", QString("已恢复文件数量：%1个文件").arg(rs.done_files.load()));
    SetLabel("RecErrorNum", QString("失败数量：%1个文件").arg(rs.failed_files.load()));
    const int64_t done = rs.done_bytes.load(), total = rs.total_bytes.load();
    // This is the average over the whole run. With 400 of 1000 bytes done after 8 seconds, the
    // speed is 50 and the remaining time (1000 - 400) / 50 = 12 seconds. Before the first tick, or
    // below one byte per second, it is 0; the remaining time then stays blank, which also avoids
    // dividing by zero.
    const int64_t speed = m_elapsed > 0 ? done / m_elapsed : 0;
    if (auto* l = FindControl<QLabel>("RecTime"))
        l->setText("<b>剩余时间：</b>" +
                   (speed ? Q(FormatDuration(std::max<int64_t>(0, total - done) / speed, ":")) : ""));
    if (rs.percent.load() == 100.0)
        SetLabel("CopyInfo", FinalCopyInfo(total));
    else
        SetLabel("CopyInfo",
                 "总大小：" + Size(total) + "  |  剩余：" + Size(total - done) + "  |  速度：" + Size(speed) + "/S");
}

void CRecoveryWnd::OnDone() {
    // The 50 ms limit may have skipped the last reports, so the labels catch up first. The final
    // texts below then replace some of them.
    OnProgress();
    m_idle = true;
    m_running = false;
    m_timer1.stop();
    const RecoveryState& rs = GetRecoveryState();
    if (auto* bar = FindControl<CMyProgressUI>("RecoryProgress")) bar->SetRunning(false), bar->setValue(100);
    SetLabel("ProgressText", "100%");
    const uint32_t files = rs.done_files.load(), failed = rs.failed_files.load(), partial = rs.partial_files.load();
    QString text = "导出完成 !";
    if (rs.stop_requested) text = QString("已停止：恢复了 %1 个文件，未完成的文件已删除").arg(files);
    // The last matching test wins. With one file that failed, its own message replaces the general
    // text, even after a stop; with 3 files and 1 failure the general text stays.
    if (files == 1 && failed == 1 && !rs.LastInfo().empty()) text = Q(rs.LastInfo());
    SetLabel("FilePath", text);
    // Files with unreadable sectors hold every readable byte and zeros elsewhere: the user must know.
    QString errors = QString("失败数量：%1个文件").arg(failed);
    if (partial)
        errors +=
            QString("　部分恢复：%1个文件（%2个扇区无法读取，已按零写入）").arg(partial).arg(rs.bad_sectors.load());
    SetLabel("RecErrorNum", errors);
    SetLabel("CopyInfo", FinalCopyInfo(rs.total_bytes.load()));
    for (const std::string& note : rs.PartialNotes()) LogMessage("", "[W]", "Partly recovered: " + note, kLogInfo);
    // Stop has nothing left to stop: it closes.
    if (auto* stop = FindControl<QAbstractButton>("StopBtn")) stop->setText("关闭"), stop->setAccessibleName("关闭");
    if (QWidget* open = FindControl("OpenBtn")) open->setFocus();
    // The owner is told after every run, stopped or complete, and before the dialog may close
    // itself.
    if (m_owner) m_owner->Post(WM_RECOVERY_FINISHED, 0, 0);
    if (m_closeWhenDone) done(0);
}

void CRecoveryWnd::OnStop() {
    if (m_idle) {
        m_timer1.stop();
        done(0);
        return;
    }
    if (ShowMessage(this, "", "正在数据恢复过程中，您确定要关闭吗？", 0) != kMsgConfirm) return;
    // Without this second check the stop would be requested after OnDone has already run: nothing
    // would act on m_closeWhenDone, and the dialog would stay open with its button disabled.
    if (m_idle) {  // the run ended while the question was open
        done(0);
        return;
    }
    // The worker stops between chunks and removes the file it was writing; the dialog closes when it
    // has ended, so nothing reports to a closed window and no second run can start meanwhile.
    GetRecoveryState().stop_requested = true;
    m_closeWhenDone = true;
    SetLabel("FilePath", "正在停止恢复...");
    if (QWidget* stop = FindControl("StopBtn")) stop->setEnabled(false);
}

void CRecoveryWnd::OnOpen() {
    if (!m_runFolder.empty()) QDesktopServices::openUrl(QUrl::fromLocalFile(Q(m_runFolder)));
    // During a run this only shows the folder; the dialog closes along with it once the run has
    // ended.
    if (m_idle && !m_runFolder.empty()) done(0);
}

}  // namespace kestrel::ui
