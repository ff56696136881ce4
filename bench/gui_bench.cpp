// The desktop window under load: does it keep answering while the engine works?
//
//   gui_bench rebuild [RECORDS]   the tree rebuild after a quick scan of RECORDS records (1,000,000)
//   gui_bench scan IMAGE          a live deep scan of IMAGE through the real pages and buttons
//   gui_bench recover IMAGE OUT   a quick scan of IMAGE, every file ticked, recovered into OUT
//                                 through the recovery dialog
//   gui_bench preview IMAGE       a deep scan of IMAGE, then the preview of its largest picture and
//                                 its largest office document: time to the content, gaps meanwhile
//   gui_bench search [RECORDS]    name searches over the results of RECORDS records (1,000,000) typed
//                                 into the search box, then filter changes over the matches and over a
//                                 type's view
//
// A 5 ms timer on the window thread measures how long the window goes without handling its events
// (the longest gap, the 99th percentile, the gaps over 100 ms). For the rebuild, a second thread reads
// the `wait` helper's progress block the way the helper does and counts the values it saw, and the
// real `wait` program is started beside the window. Runs on any Qt platform (offscreen is fine).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/data_man.h"
#include "app/ui/main_wnd.h"
#include "app/ui/xml_wnd.h"
#include "base/messages.h"
#include "base/progress_channel.h"
#include "bench/synthetic_store.h"
#include "filetypes/file_type_man.h"
#include "filetypes/type_table.h"
#include "preview/ui/preview_wnd.h"
#include "records/scan_state.h"
#include "recovery/recovery_state.h"
#include "recovery/ui/recovery_wnd.h"
#include "storage/disk_man.h"

using namespace kestrel;

namespace {

// Gaps between the window thread's turns at a 5 ms timer.
class GapMeter {
public:
    void Start() {
        m_clock.start();
        m_last = 0;
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            qint64 now = m_clock.elapsed();
            m_gaps.push_back(now - m_last);
            m_last = now;
        });
        m_timer.start(5);
    }
    void Stop() { m_timer.stop(); }
    void Report(const char* what) const {
        std::vector<qint64> g = m_gaps;
        if (g.empty()) {
            std::printf("%s: no timer turns\n", what);
            return;
        }
        std::sort(g.begin(), g.end());
        long over = std::count_if(g.begin(), g.end(), [](qint64 v) { return v > 100; });
        std::printf("%s: window turns %zu, longest gap %lld ms, 99th percentile %lld ms, gaps over 100 ms: %ld\n", what,
                    g.size(), (long long)g.back(), (long long)g[g.size() * 99 / 100], over);
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    std::vector<qint64> m_gaps;
};

// Answers every modal window (the tips after a scan) with its close button.
QTimer* AnswerModals(QObject* parent) {
    auto* poll = new QTimer(parent);
    QObject::connect(poll, &QTimer::timeout, [] {
        if (QWidget* m = QApplication::activeModalWidget())
            if (auto* b = m->findChild<QAbstractButton*>("closebtn")) b->click();
    });
    poll->start(20);
    return poll;
}

std::string DuiTextOf(QWidget* w, const char* label) {
    auto* l = w->findChild<QLabel*>(label);
    return l ? ui::DuiText(l).toStdString() : std::string();
}

bool WaitFor(const std::function<bool()>& cond, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A child process of ours named "wait" (the helper the window starts).
bool WaitHelperRunning() {
    const std::string me = std::to_string(getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string pid, comm, state, ppid;
        if (stat >> pid >> comm >> state >> ppid && comm == "(wait)" && ppid == me) return true;
    }
    return false;
}

// The main window (listing `image` when given), shown at the size a user's screen gives it.
std::unique_ptr<ui::CMainWnd> OpenWindow(const QString& image = {}) {
    ui::MainWndOptions options;
    if (!image.isEmpty()) options.images << image;
    options.startup_tips = false;
    auto w = std::make_unique<ui::CMainWnd>(options);
    w->resize(1000, 680);
    w->show();
    return w;
}

int Rebuild(size_t records) {
    std::unique_ptr<ui::CMainWnd> window = OpenWindow();
    ui::CMainWnd& w = *window;
    CScanMan& sm = CDataMan::Instance().ScanMan();
    sm.SetScanMode(SCAN_QUICK);
    auto t0 = std::chrono::steady_clock::now();
    FillSyntheticStore(sm.Store(), records);
    std::printf("store: %zu records, filled in %.2f s\n", sm.Store().size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

    // What the helper shows: the block's value, read every 20 ms from another thread.
    std::atomic<bool> done{false}, helper_seen{false};
    std::set<int32_t> values;
    std::thread reader([&] {
        const std::string name = std::string("/") + kProgressBlockName;
        while (!done) {
            int fd = shm_open(name.c_str(), O_RDONLY, 0);
            if (fd >= 0) {
                if (void* v = mmap(nullptr, kProgressBlockSize, PROT_READ, MAP_SHARED, fd, 0); v != MAP_FAILED) {
                    int32_t value;
                    std::memcpy(&value, v, sizeof value);
                    values.insert(value);
                    munmap(v, kProgressBlockSize);
                }
                close(fd);
            }
            if (!helper_seen && WaitHelperRunning()) helper_seen = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    AnswerModals(&w);
    GapMeter gaps;
    gaps.Start();
    t0 = std::chrono::steady_clock::now();
    // The scan-finished message of a quick scan: the window rebuilds its trees from the store.
    w.HandleMessage(WM_SCAN_FINISHED, 0, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gaps.Stop();
    done = true;
    reader.join();
    std::printf("scan finished with the rebuild: %.2f s, %zu records kept, results page shown: %s\n", seconds,
                sm.Store().size(), w.CurrentPage() == 3 ? "yes" : "no");
    std::printf("wait helper ran: %s; progress values seen in its block: %zu (from %d to %d)\n",
                helper_seen ? "yes" : "no", values.size(), values.empty() ? -1 : *values.begin(),
                values.empty() ? -1 : *values.rbegin());
    gaps.Report("window during the rebuild");
    return w.CurrentPage() == 3 && values.size() > 2 ? 0 : 1;
}

// Brings the window to the location page of `scene` with the image's tile ticked.
bool ChooseImage(ui::CMainWnd& w, const QString& image, const char* scene, DiskMan::OpenedTarget* target) {
    w.FindControl<QAbstractButton>(scene)->click();
    if (!WaitFor([&] { return w.FindControl<QStackedWidget>("diskTable")->currentIndex() == 0; }, 30000)) return false;
    std::string error;
    if (!DiskMan::Instance().OpenTarget(image.toStdString(), target, &error)) {
        std::fprintf(stderr, "gui_bench: %s\n", error.c_str());
        return false;
    }
    for (const auto* list : {&w.VolumeTiles(), &w.DiskTiles()})
        for (const ui::CDriveTile& t : *list)
            if ((target->is_volume && t.letter == target->letter) ||
                (!target->is_volume && t.disk_number == target->disk_number))
                t.option->click();
    return true;
}

// A window on the deep scene with `image` chosen, its finish noted and its tips answered.
struct DeepScanWindow {
    std::unique_ptr<ui::CMainWnd> window;
    DiskMan::OpenedTarget target;
    bool finished = false;
    QTimer* answer = nullptr;

    bool Open(const QString& image) {
        window = OpenWindow(image);
        if (!ChooseImage(*window, image, "DeepSceneModeBtn", &target)) return false;
        QObject::connect(window.get(), &ui::CMainWnd::scanFinished, [this] { finished = true; });
        answer = AnswerModals(window.get());
        return true;
    }
};

int Scan(const QString& image) {
    DeepScanWindow d;
    if (!d.Open(image)) return 1;
    ui::CMainWnd& w = *d.window;
    const DiskMan::OpenedTarget& target = d.target;
    bool& finished = d.finished;
    GapMeter gaps;
    gaps.Start();
    auto t0 = std::chrono::steady_clock::now();
    w.FindControl<QAbstractButton>("MainBtn")->click();
    if (!WaitFor([&] { return finished; }, 600000)) {
        std::fprintf(stderr, "gui_bench: the scan did not finish\n");
        return 1;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gaps.Stop();
    std::printf("live deep scan of %s (%.0f MB): %.2f s to the end of the scan, %u files found, %.0f MB/s\n",
                image.toStdString().c_str(), double(target.size) / 1e6, seconds, GetScanState().found_count.load(),
                double(target.size) / 1e6 / seconds);
    gaps.Report("window during the scan");
    const std::string status = CDataMan::Instance().ScanMan().StatusText();
    if (!status.empty()) std::printf("scan status: %s\n", status.c_str());
    return GetScanState().found_count.load() > 0 ? 0 : 1;
}

int Recover(const QString& image, const QString& out) {
    std::unique_ptr<ui::CMainWnd> window = OpenWindow(image);
    ui::CMainWnd& w = *window;
    DiskMan::OpenedTarget target;
    if (!ChooseImage(w, image, "DelSceneModeBtn", &target)) return 1;
    bool finished = false;
    QObject::connect(&w, &ui::CMainWnd::scanFinished, [&] { finished = true; });
    auto* closer = new QTimer(&w);
    QObject::connect(closer, &QTimer::timeout, [] {
        QWidget* m = QApplication::activeModalWidget();
        if (m && !qobject_cast<ui::CRecoveryWnd*>(m))
            if (auto* b = m->findChild<QAbstractButton*>("closebtn")) b->click();
    });
    closer->start(20);
    w.FindControl<QAbstractButton>("MainBtn")->click();
    if (!WaitFor([&] { return finished && !QApplication::activeModalWidget(); }, 600000)) return 1;
    w.FindControl<QAbstractButton>("CheckAllFileBtn")->click();

    // The dialog: the folder, start, and the time until the run has ended.
    GapMeter gaps;
    std::chrono::steady_clock::time_point t0, t1;
    int step = 0;
    QTimer drive;
    QObject::connect(&drive, &QTimer::timeout, [&] {
        auto* r = qobject_cast<ui::CRecoveryWnd*>(QApplication::activeModalWidget());
        if (!r) return;
        if (step == 0) {
            step = 1;
            r->FindControl<QLineEdit>("PathEdit")->setText(out);
            gaps.Start();
            t0 = std::chrono::steady_clock::now();
            QTimer::singleShot(0, r->FindControl<QAbstractButton>("ExportBtn"), &QAbstractButton::click);
        } else if (step == 1 && !r->Running() && r->Page() == ui::CRecoveryWnd::kPageExport) {
            t1 = std::chrono::steady_clock::now();
            gaps.Stop();
            step = 2;
            std::printf("dialog: %s\n", DuiTextOf(r, "RecFileNum").c_str());
            QTimer::singleShot(0, r->FindControl<QAbstractButton>("closebtn"), &QAbstractButton::click);
        }
    });
    drive.start(5);
    w.FindControl<QAbstractButton>("MainBtn")->click();
    if (!WaitFor([&] { return step == 2 && !QApplication::activeModalWidget(); }, 1800000)) return 1;
    const RecoveryState& rs = GetRecoveryState();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    std::printf("recovery through the dialog: %u files, %.0f MB in %.2f s (%.0f MB/s), failed %u\n",
                rs.done_files.load(), double(rs.done_bytes.load()) / 1e6, seconds,
                double(rs.done_bytes.load()) / 1e6 / seconds, rs.failed_files.load());
    std::printf("dialog_seconds=%.3f\n", seconds);
    gaps.Report("window during the recovery");
    return rs.failed_files.load() == 0 && rs.done_files.load() > 0 ? 0 : 1;
}

// The largest found file of one of `extensions`; -1 when there is none.
int64_t LargestOf(const std::vector<std::string>& extensions) {
    int64_t best = -1, size = -1;
    for (const auto& [index, r] : CDataMan::Instance().ScanMan().Store())
        for (const std::string& e : extensions)
            if (!r->is_dir && r->extension == e && r->file_size > size) best = index, size = r->file_size;
    return best;
}

int Preview(const QString& image) {
    DeepScanWindow d;
    if (!d.Open(image)) return 1;
    ui::CMainWnd& w = *d.window;
    bool& finished = d.finished;
    w.FindControl<QAbstractButton>("MainBtn")->click();
    if (!WaitFor([&] { return finished; }, 600000)) return 1;
    // The tip after the scan comes a moment later; once it is answered, the previews are the
    // benchmark's own to close.
    QElapsedTimer quiet;
    quiet.start();
    WaitFor(
        [&] {
            if (QApplication::activeModalWidget()) quiet.restart();
            return quiet.elapsed() > 500;
        },
        30000);
    delete d.answer;
    int shown = 0;
    for (const auto& [what, extensions, page] :
         {std::tuple{"picture", std::vector<std::string>{"jpg", "jpeg", "png"}, int(kPreviewImage)},
          std::tuple{"office document", std::vector<std::string>{"docx", "doc", "xlsx", "pptx"}, int(kPreviewText)}}) {
        const int64_t index = LargestOf(extensions);
        if (index < 0) {
            std::printf("preview of the largest %s: none found\n", what);
            continue;
        }
        const CFileItemData* r = CDataMan::Instance().ScanMan().Store().Find(index);
        GapMeter gaps;
        gaps.Start();
        auto t0 = std::chrono::steady_clock::now();
        ui::CPreviewWnd p(&w, index);
        p.show();
        const bool ok = WaitFor([&] { return !p.Loading(); }, 60000) && p.FilePage() == page;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        gaps.Stop();
        std::printf("preview of the largest %s (%s, %.1f MB): page %d after %.3f s%s\n", what, r->file_name.c_str(),
                    double(r->file_size) / 1e6, p.FilePage(), seconds, ok ? "" : " (not its content page)");
        gaps.Report("window during the preview");
        shown += ok;
        p.done(0);
    }
    return shown > 0 ? 0 : 1;
}

// Types `text` into the search box and presses Enter; the time until the window shows the matches,
// and whether the searching window was up meanwhile.
void TimedSearch(ui::CMainWnd& w, const QString& text) {
    auto* edit = w.FindControl<QLineEdit>("searchEdit");
    edit->setText(text);
    bool searching_seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QWidget* m = QApplication::activeModalWidget(); m && m->objectName() == "searchingWnd") searching_seen = true;
    });
    poll.start(1);
    GapMeter gaps;
    gaps.Start();
    auto t0 = std::chrono::steady_clock::now();
    emit edit->returnPressed();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gaps.Stop();
    const size_t shown = w.ResultPage()->Views().size();
    std::printf("search \"%s\": %zu matches listed after %.3f s (searching window shown: %s)\n",
                text.toStdString().c_str(), w.ResultPage()->ViewTab()->currentIndex() == 2 ? 0 : shown, seconds,
                searching_seen ? "yes" : "no");
    gaps.Report("window during the search");
}

// One filter change as the drop-down makes it: the flags, then the view rebuilt from them.
void TimedFilter(ui::CMainWnd& w, const char* what, int32_t type_flags) {
    ui::CResultPage* page = w.ResultPage();
    const size_t before = page->Views().size();
    auto t0 = std::chrono::steady_clock::now();
    page->Filter().type_flags = type_flags;
    page->RebuildView();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("filter change over %s (%zu records listed before): %zu after, %.3f s\n", what, before,
                page->Views().size(), seconds);
}

int Search(size_t records) {
    std::unique_ptr<ui::CMainWnd> window = OpenWindow();
    ui::CMainWnd& w = *window;
    CScanMan& sm = CDataMan::Instance().ScanMan();
    sm.SetScanMode(SCAN_QUICK);
    FillSyntheticStore(sm.Store(), records);
    // The tip after the scan is answered whenever it comes; the searching window has no close button.
    AnswerModals(&w);
    w.HandleMessage(WM_SCAN_FINISHED, 0, 0);
    if (!WaitFor([&] { return w.CurrentPage() == 3; }, 120000)) return 1;
    WaitFor([] { return false; }, 1000);
    std::printf("results page with %zu records\n", sm.Store().size());
    // A tenth of the names (Chinese), a ninth (sorted), every file (sorted), every record (store order).
    for (const char* text : {"照片", "IMG_1", ".", ""}) TimedSearch(w, QString::fromUtf8(text));
    TimedSearch(w, QString::fromUtf8("照片"));
    TimedFilter(w, "the search's matches, pictures only", 1);
    TimedFilter(w, "the search's matches, no filter", 0);
    w.FindControl<QAbstractButton>("fileNameSearchCloseBtn")->click();
    w.FindControl<QAbstractButton>("FileTypeBtn")->click();
    w.ResultPage()->ShowTypeView("docx");
    TimedFilter(w, "the docx view, documents only", 2);
    TimedFilter(w, "the docx view, pictures only", 1);
    TimedFilter(w, "the docx view, no filter", 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // A program folder of its own with the real helper in it: settings, logs and result files stay out
    // of the build folder.
    QTemporaryDir program_dir;
    std::filesystem::create_symlink(KESTREL_WAIT_PROGRAM, program_dir.filePath("wait").toStdString());
    setenv("KESTREL_PROGRAM_DIR", program_dir.path().toLocal8Bit().constData(), 1);
    setenv("HOME", program_dir.path().toLocal8Bit().constData(), 1);
    QApplication app(argc, argv);
    ui::ApplyAppStyle(app);
    CTypeDataMan::Instance().Load(KESTREL_TYPE_TABLE);
    CFileTypeMan::Instance().Initialise();
    CDataMan::Instance().ScanMan().Store().SetIndexer(CFileTypeMan::Instance().Indexer());
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "rebuild") return Rebuild(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000);
    if (what == "scan" && argc > 2) return Scan(QString::fromLocal8Bit(argv[2]));
    if (what == "recover" && argc > 3) return Recover(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (what == "preview" && argc > 2) return Preview(QString::fromLocal8Bit(argv[2]));
    if (what == "search") return Search(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000);
    std::fprintf(stderr,
                 "usage: gui_bench rebuild [RECORDS] | gui_bench scan IMAGE | gui_bench recover IMAGE OUT | "
                 "gui_bench preview IMAGE | gui_bench search [RECORDS]\n");
    return 2;
}
