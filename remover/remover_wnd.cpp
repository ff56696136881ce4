#include "remover/remover_wnd.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimerEvent>

#include "app/ui/message_wnd.h"

// Resources of a static library are registered by name from outside any namespace.
static QString RemoverSkin() {
    Q_INIT_RESOURCE(remover);
    return "install.xml";
}

namespace kestrel::remover {
namespace {

enum Page { kFeedbackPage = 0, kRemovingPage = 1, kFinishedPage = 2 };

// Message type with the one confirming button.
constexpr int kMessageOk = 1;

}  // namespace

QString StartRefusal(SingleInstance& own_guard) {
    SingleInstance main_guard;
    if (main_guard.Acquire(kSingleInstanceName) == InstanceGuard::kAlreadyRunning)
        return "KestrelRecovery正在运行,请退出后重试!";
    main_guard.Release();
    if (own_guard.Acquire(kRemoverGuardName) == InstanceGuard::kAlreadyRunning) return "卸载程序正在运行";
    return {};
}

QString OwningPackage(const QString& file) {
    QProcess dpkg;
    dpkg.start("dpkg-query", {"-S", file});
    if (!dpkg.waitForFinished(10000) || dpkg.exitStatus() != QProcess::NormalExit || dpkg.exitCode() != 0) return {};
    // "kestrel: /usr/libexec/kestrel/remover"
    QString line = QString::fromUtf8(dpkg.readAllStandardOutput()).section('\n', 0, 0);
    qsizetype colon = line.indexOf(": ");
    return colon > 0 ? line.left(colon).section(',', 0, 0).trimmed() : QString();
}

CRemoverWnd::CRemoverWnd(RemoverSetup setup) : ui::CXMLWnd(RemoverSkin()), m_setup(std::move(setup)) {
    setFixedSize(size());
    if (auto* tab = FindControl<QStackedWidget>("wizardTab")) tab->setCurrentIndex(kFeedbackPage);
    if (auto* bar = FindControl<QProgressBar>("slrUnInstProgress")) bar->setRange(0, 100);
    ShowProgress(0);
}

CRemoverWnd::~CRemoverWnd() {
    if (m_worker.joinable()) m_worker.join();
}

void CRemoverWnd::Notify(ui::TNotifyUI& msg) {
    if (msg.sType != "click") return;
    const QString name = msg.Name();
    auto show = [this](const char* control, bool on) {
        if (QWidget* w = FindControl(control)) w->setVisible(on);
    };
    if (name == "closebtn") {
        // Nothing is removed; while the removal runs the button is disabled.
        if (!Removing()) m_setup.exit(0);
    } else if (name == "minbtn") {
        showMinimized();
    } else if (name == "WeChatContactWayBtn") {
        show("UnPage", false);
        show("WeChatQrCodePage", true);
    } else if (name == "BackToUnPage") {
        show("WeChatQrCodePage", false);
        show("UnPage", true);
    } else if (name == "btnUnInstall") {
        auto* reason = FindControl<QPlainTextEdit>("SgtRichEdit");
        m_reason = reason ? reason->toPlainText() : QString();
        if (m_reason.isEmpty()) {
            ui::ShowMessage(this, "提示", "请输入卸载原因，帮助我们更好的进步!", kMessageOk);
            return;
        }
        auto* way = FindControl<QComboBox>("ContactWayCombo");
        auto* contact = FindControl<QLineEdit>("edit");
        // Kept with the wizard only: there is no service to send a report to.
        m_contact = (way ? way->currentText() : QString()) + ";" + (contact ? contact->text() : QString());
        StartRemoval();
    } else if (name == "btnUninstalled") {
        FinishAndExit();
    }
}

std::vector<std::string> CRemoverWnd::Kept() const {
    return {m_setup.own_program, m_setup.program_folder + "/" + kManifestName};
}

void CRemoverWnd::StartRemoval() {
    if (auto* tab = FindControl<QStackedWidget>("wizardTab")) tab->setCurrentIndex(kRemovingPage);
    if (QWidget* close = FindControl("closebtn")) close->setEnabled(false);
    m_timer.start(kTimerMs, this);
    // The worker owns the report until it hands over through the queued call.
    m_worker = std::thread([this, kept = Kept()] {
        RemovalReport report;
        if (!UnregisterInstallation()) report.problems.push_back("无法删除注册表值");
        RemoveInstalledFiles(m_setup.manifest, m_setup.program_folder, kept, &report);
        QMetaObject::invokeMethod(
            this,
            [this, report = std::move(report)]() mutable {
                m_report = std::move(report);
                OnRemoved();
            },
            Qt::QueuedConnection);
    });
}

void CRemoverWnd::timerEvent(QTimerEvent* e) {
    if (e->timerId() != m_timer.timerId()) return ui::CXMLWnd::timerEvent(e);
    auto* bar = FindControl<QProgressBar>("slrUnInstProgress");
    ShowProgress(std::min((bar ? bar->value() : 0) + kTimerStep, kTimerCeiling));
}

void CRemoverWnd::ShowProgress(int value) {
    if (auto* bar = FindControl<QProgressBar>("slrUnInstProgress")) bar->setValue(value);
    if (auto* pos = FindControl<QLabel>("un_progress_pos")) pos->setText(QString::number(value) + "%");
}

void CRemoverWnd::OnRemoved() {
    m_done = true;
    m_timer.stop();
    ShowProgress(100);
    if (auto* detail = FindControl<QLabel>("finishDetail")) {
        // What could not be removed is named, so nothing half-done passes for done.
        QString text;
        for (size_t i = 0; i < m_report.problems.size() && i < 5; ++i)
            text += QString::fromStdString(m_report.problems[i]) + "\n";
        if (!text.isEmpty()) text = "以下项目未能删除：\n" + text;
        detail->setText(text);
    }
    if (auto* tab = FindControl<QStackedWidget>("wizardTab")) tab->setCurrentIndex(kFinishedPage);
    if (QWidget* close = FindControl("closebtn")) close->setEnabled(true);
}

void CRemoverWnd::FinishAndExit() {
    // The running program can be unlinked on Linux, so the remover takes itself and its folder away
    // before it ends; no helper has to outlive it.
    if (m_worker.joinable()) m_worker.join();
    RemoveProgramFolder(m_setup.manifest, m_setup.program_folder, Kept(), &m_report);
    m_setup.exit(0);
}

void CRemoverWnd::closeEvent(QCloseEvent* e) {
    // The window manager's close is the close button.
    e->ignore();
    if (!Removing()) m_setup.exit(0);
}

}  // namespace kestrel::remover
