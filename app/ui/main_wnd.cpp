/*
 * Drives the main window: the user picks a scene and a place, a scan or an import fills the record
 * store, and the results page leads on to preview and recovery. Clicks arrive in Notify, worker
 * messages in HandleMessage through m_sink, and progress is polled by timers from the shared
 * ScanState. The store is shared with the worker, so code that reads or refills it first waits
 * until the worker has ended or parked. The views point into the store and are cleared before it
 * is discarded. Questions and waits run nested event loops, so a scan can finish in the middle of
 * a method that asks something.
 */
#include "app/ui/main_wnd.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QShortcut>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "app/data_man.h"
#include "app/result_view.h"
#include "app/startup.h"
#include "app/ui/about_wnd.h"
#include "app/ui/close_rules.h"
#include "app/ui/controls.h"
#include "app/ui/help_pages.h"
#include "app/ui/message_wnd.h"
#include "app/ui/setting_wnd.h"
#include "base/format_utils.h"
#include "base/log.h"
#include "base/messages.h"
#include "filetypes/file_type_man.h"
#include "platform/raw_device.h"
#include "preview/ui/preview_wnd.h"
#include "records/scan_state.h"
#include "recovery/recovery_state.h"
#include "recovery/result_file.h"
#include "recovery/ui/recovery_wnd.h"
#include "scan/scan_man.h"
#include "storage/disk_man.h"

namespace kestrel::ui {
namespace {

// The window's own message numbers. They are handled in the same switch in HandleMessage as the
// engine's messages, so a new number must differ from both sets.
constexpr uint32_t WM_RECYCLE_POS_CHOSEN = WM_APP + 42;
constexpr uint32_t WM_AFTER_SCAN_TIP = WM_APP + 45;
constexpr uint32_t WM_DRIVES_REFRESHED = WM_APP + 46;
constexpr const char* kProductName = "KestrelRecovery";
// Indices into the tab_switch stack, so they must match the order of its pages in the skin. That
// is not the order the user walks: the scene page (1) comes first, then the location (0), then the
// scanning page (4) or the results (3).
constexpr int kPageLocation = 0, kPageScene = 1, kPageMode = 2, kPageResults = 3, kPageScanning = 4;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The tile icons: drawn, so the skin needs no pictures (partition, USB, system, disk).
QPixmap DriveIcon(const QString& kind, qreal dpr) {
    // The pixmap is sized in device pixels but painted in 40 by 40 logical units: at a ratio of 2
    // it holds 80 by 80 pixels. The ratio has to be set before the painter is opened, or the
    // drawing would fill just one corner.
    QPixmap pm(QSize(40, 40) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = kind == "usb"      ? QColor(0x34, 0xC7, 0x59)
               : kind == "system" ? QColor(0x5E, 0x5C, 0xE6)
                                  : QColor(0x00, 0x7A, 0xFF);
    p.setPen(Qt::NoPen);
    p.setBrush(c.lighter(185));
    p.drawRoundedRect(QRectF(0, 0, 40, 40), 9, 9);
    p.setBrush(c);
    if (kind == "usb") {
        p.drawRoundedRect(QRectF(13, 8, 14, 24), 3, 3);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(17, 11, 2, 3));
        p.drawRect(QRectF(21, 11, 2, 3));
    } else {
        p.drawRoundedRect(QRectF(7, 11, 26, 18), 4, 4);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(27, 20), 2, 2);
        // The slot line marks a whole disk. A system drive and a plain partition share the same
        // shape and differ by colour alone.
        if (kind == "disk") p.drawRect(QRectF(11, 19, 10, 2));
    }
    return pm;
}

// Why a device or image could not be opened. Running as root is advice only for someone who is not:
// a refusal that root meets too comes from the system (a security policy, a device held exclusively,
// a file no one may read), and the system's own words say so.
QString OpenRefusal(int err) {
    const QString system = QString::fromLocal8Bit(std::strerror(err));
    if (err != EACCES && err != EPERM) return system;
    if (geteuid() == 0)
        return "系统拒绝了读取（" + system +
               "），以 root 身份运行也无法打开。请确认设备未被其他程序独占，且安全策略允许读取。";
    return "权限不足。请以 root 身份运行，或将当前用户加入 disk 组后重新登录。";
}

// A tile's title in the room its row leaves beside the icon and the file-system badge; a longer one
// ends in "…" and shows whole as the tooltip. Cut to the cap at once, and to the label's real width
// once the tile has been laid out.
constexpr int kTileTitleWidth = 150;

// Cuts from the "fullName" property and not from the label's text, because the text may already be
// a shortened form from an earlier pass. A label 120 wide gets 120 of room, one 400 wide gets the
// cap of 150, and one not laid out yet (width 0) also gets the cap.
void ElideTileName(QLabel* label) {
    const QString name = label->property("fullName").toString();
    const int room = label->width() > 0 ? std::min(kTileTitleWidth, label->width()) : kTileTitleWidth;
    const QString shown = label->fontMetrics().elidedText(name, Qt::ElideRight, room);
    SetDuiText(label, shown);
    label->setToolTip(shown == name ? QString() : name);
}

void SetTileName(QLabel* label, const QString& name) {
    if (!label) return;
    // Polishing applies the style's font first; without it the font metrics used for the cut could
    // belong to a different font than the one finally shown.
    label->ensurePolished();
    label->setProperty("fullName", name);
    label->setMaximumWidth(kTileTitleWidth + 2);
    ElideTileName(label);
    // The second pass runs once the event loop is reached, when the layout may have given the
    // label its real width. The label is the timer's context object, so the call is dropped if the
    // tile is deleted before then.
    QTimer::singleShot(0, label, [label] { ElideTileName(label); });
}

}  // namespace

// The order of construction matters. The result page must exist before the search bar that works
// on it, and before the sink is handed to the scan manager, because the message handlers use
// m_page without a check. The device watch comes last, since its signals rebuild the tiles.
CMainWnd::CMainWnd(const MainWndOptions& options)
    : CXMLWnd("main.xml"), m_sink([this](uint32_t id, intptr_t w, intptr_t l) { return HandleMessage(id, w, l); }) {
    setWindowTitle("KestrelRecovery");
    setAcceptDrops(true);
    CDataMan& dm = CDataMan::Instance();
    SetText("MainTitleLabel", "KestrelRecovery");
    SetText("Version", "V" + Q(dm.Version().empty() ? ProgramVersionText() : dm.Version()));
    m_page = new CResultPage(FindControl("treeLayout"), FindControl("ListView"), FindControl<QLabel>("BottomInfoLabel"),
                             FindControl<QAbstractButton>("CheckAllFileBtn"));
    m_page->OnRecoverRequest = [this](int64_t index) { OpenRecovery(index); };
    m_page->OnPreviewRequest = [this](int64_t index) { OpenPreview(index); };
    m_search = new CSearchBar(this, m_page);
    // The search reads the store: a live scan waits meanwhile, as for a preview.
    m_search->Guard = [this](const std::function<void()>& work) {
        return WithScanParked("扫描暂时无法暂停，请稍后再搜索。", work);
    };
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this] {
        // The shortcut belongs to the whole window, but a search makes sense just where results
        // are shown, so elsewhere the key does nothing.
        if (CurrentPage() == kPageResults) m_search->RunSearch();
    });
    SwitchPage(kPageScene);
    // Progress runs in hundredths of a percent here and in ScanState: 0 to 10000, so 2550 means
    // 25.50%.
    if (auto* bar = FindControl<QProgressBar>("ScanProgress")) bar->setRange(0, 10000), bar->setValue(0);
    dm.ScanMan().SetWindow(&m_sink);
    // Topmost for the first seconds, so the window is not lost behind the terminal that started it.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    m_timer2.start(8000, this);
    // No tile exists yet that could be ticked, so the images are opened without selecting them.
    // The blocking refresh that follows builds the first set of tiles.
    for (const QString& image : options.images) OpenImage(image, false);
    RefreshDrives(false);
    m_devices = new CDeviceWatch(options.device_source ? options.device_source() : MakeHostDeviceSource(), this);
    // A new device is listed without blocking the window; a device gone is checked at once, since a
    // scan or recovery may be reading or writing it.
    connect(m_devices, &CDeviceWatch::arrived, this, [this] { RefreshDrives(true); });
    connect(m_devices, &CDeviceWatch::removed, this, [this] { OnDeviceRemoved(); });
    // Started on images: the user chose what to scan, the hint about the machine's volumes is beside the point.
    if (options.startup_tips && options.images.isEmpty()) {
        int usable = 0;
        for (const VolumeInfo& v : DiskMan::Instance().Volumes())
            usable += v.drive_type == DRIVE_REMOVABLE || v.drive_type == DRIVE_FIXED;
        // Zero or one usable volume brings the hint. It is queued for the event loop, so the box
        // opens after the constructor has returned and not over a half-built window.
        if (usable < 2)
            QTimer::singleShot(0, this, [this] {
                ShowMessage(this, "提示", "您的计算机上仅有一个有效分区，插入外接磁盘后可恢复数据！", 1);
            });
    }
}

// The scan manager is reached through a singleton that outlives this window; without this it would
// keep a pointer to a destroyed sink and send later messages to it.
CMainWnd::~CMainWnd() { CDataMan::Instance().ScanMan().SetWindow(nullptr); }

// Looks for a label first, then for a button; a name that is neither is passed over, so a skin may
// leave a control out. Label texts go through SetDuiText because several of them carry colour
// markup, while a button gets the text as it is.
void CMainWnd::SetText(const char* name, const QString& text) {
    if (auto* l = FindControl<QLabel>(name))
        SetDuiText(l, text);
    else if (auto* b = FindControl<QAbstractButton>(name))
        b->setText(text);
}

void CMainWnd::Show(const char* name, bool on) {
    if (QWidget* w = FindControl(name)) w->setVisible(on);
}

// Gives -1 when the skin has no page stack. No page constant has that value, so comparisons with a
// page then simply fail.
int CMainWnd::CurrentPage() const {
    auto* tab = FindControl<QStackedWidget>("tab_switch");
    return tab ? tab->currentIndex() : -1;
}

// Brings the page, the sub-layouts and the shared buttons into step. The scan mode is read here,
// so a caller that changes the mode must do so before it switches the page.
void CMainWnd::SwitchPage(int page) {
    auto* tab = FindControl<QStackedWidget>("tab_switch");
    if (!tab) return;
    tab->setCurrentIndex(page);
    int mode = CDataMan::Instance().ScanMan().GetScanMode();
    int sub = page == kPageResults ? 1 : 0;
    // The scene page uses bottom layout 0. The location page uses 2 in deep mode and 3 in the
    // other modes; the remaining pages use 2.
    int bottom = page == kPageScene ? 0 : page == kPageLocation ? (mode == SCAN_DEEP ? 2 : 3) : 2;
    if (auto* s = FindControl<QStackedWidget>("subLayTab")) s->setCurrentIndex(sub);
    if (auto* s = FindControl<QStackedWidget>("bottomTab")) s->setCurrentIndex(bottom);
    Show("BackBtn", page == kPageLocation || page == kPageMode || page == kPageResults);
    SetText("MainBtn", page == kPageResults ? "恢复" : "开始扫描");
    // The start button stays hidden on the location page for now: BuildDriveTiles shows it once
    // there is something to choose from.
    Show("MainBtn", page == kPageMode || page == kPageResults);
    if (page == kPageLocation) RefreshDrives(true);
}

// Lists the drives again and rebuilds the tiles. With background false this blocks and the tiles
// are current on return, which the constructor and OnDeviceRemoved rely on; with true the tiles
// follow later through WM_DRIVES_REFRESHED.
void CMainWnd::RefreshDrives(bool background) {
    if (CurrentPage() == kPageLocation) Show("MainBtn", false);
    if (auto* t = FindControl<QStackedWidget>("diskTable")) t->setCurrentIndex(1);
    if (auto* ring = FindControl<CRingUI>("refreshRing")) ring->Start();
    if (!background) {
        DiskMan::Instance().Refresh();
        BuildDriveTiles();
        return;
    }
    // Off the location page a background refresh is dropped, because entering that page through
    // SwitchPage starts a new one anyway.
    if (CurrentPage() != kPageLocation) return;
    // The thread does just the slow listing. Widgets may be touched on the GUI thread alone, so
    // the tiles are rebuilt when the posted message is handled.
    std::thread([this] {
        DiskMan::Instance().Refresh();
        m_sink.Post(WM_DRIVES_REFRESHED, 0, 0);
    }).detach();
}

// Builds an empty tile from its skin and adds it to the layout. If the skin cannot be loaded the
// tile comes back with a null container, and callers must skip it before they look for controls
// inside.
CDriveTile CMainWnd::MakeTile(QWidget* layout) {
    CDriveTile t;
    QWidget* w = LoadSkin("drivesitem.xml");
    if (!w) return t;
    // The labels and the bar lie over the tile; letting mouse events through them makes a click on
    // the name or the icon reach the tile's tick box.
    if (QWidget* content = w->findChild<QWidget*>("tileContent"))
        content->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (auto* tiles = qobject_cast<CTileLayoutUI*>(layout)) tiles->AddTile(w);
    Skin().Attach(w);
    t.container = w;
    t.option = w->findChild<QAbstractButton*>("DrivesOpt");
    return t;
}

// The tile's tick box reads as the volume or disk, its "i" button as that one's details.
void CMainWnd::NameTile(CDriveTile& t, const QString& name) {
    t.name = name;
    if (t.option) t.option->setAccessibleName(name);
    // The container must not be null here: BuildDriveTiles drops a tile whose skin failed before
    // it asks for a name.
    if (auto* info = t.container->findChild<QAbstractButton*>("BtnDiskInfo"))
        info->setAccessibleName("详细信息 " + name);
}

// Rebuilds both tile lists from what DiskMan holds now, without refreshing it, then shows the
// parts of the page that the current scene allows. Pointers to old tiles, such as one from
// SelectedTile, are invalid afterwards.
void CMainWnd::BuildDriveTiles() {
    if (auto* ring = FindControl<CRingUI>("refreshRing")) ring->Stop();
    DiskMan& dm = DiskMan::Instance();
    int mode = CDataMan::Instance().ScanMan().GetScanMode();
    bool usb_only = mode == SCAN_EXTERNAL || mode == SCAN_CHK;
    // The old letters and disk numbers are copied before the tiles are cleared, because the
    // comparison at the end needs them to tell which drives have gone.
    m_prevLetters.clear();
    m_prevDisks.clear();
    for (const CDriveTile& t : m_volumeTiles) m_prevLetters.push_back(t.letter);
    for (const CDriveTile& t : m_diskTiles) m_prevDisks.push_back(t.disk_number);
    m_volumeTiles.clear();
    m_diskTiles.clear();
    auto* volLayout = FindControl<CTileLayoutUI>("DrivesTileLayout");
    auto* diskLayout = FindControl<CTileLayoutUI>("HardDiskTileLayout");
    if (volLayout) volLayout->RemoveAll();
    if (diskLayout) diskLayout->RemoveAll();
    const qreal dpr = devicePixelRatioF();

    for (const VolumeInfo& v : dm.Volumes()) {
        if (usb_only && !v.is_usb) continue;
        CDriveTile t = MakeTile(volLayout);
        if (!t.container) continue;
        // A volume without a label takes its type text instead, so the name is not just a letter.
        // The label "Data" on letter D gives "Data （D:）".
        QString name = Q(v.label.empty() ? v.type_text : v.label) + " （" + Q(v.letter) + ":）";
        auto find = [&](const char* n) { return t.container->findChild<QLabel*>(n); };
        SetTileName(find("NameLabel"), name);
        if (QLabel* fs = find("DrivesSysLabel")) {
            fs->setText(Q(v.fs_name));
            fs->setVisible(!v.fs_name.empty());
        }
        // Free space is known only for a mounted volume; an unmounted partition or an image shows its size.
        const bool mounted = !v.mount_point.empty();
        SetDuiText(find("SizeLabel"),
                   mounted ? Q(FormatFileSize(v.total_free_bytes) + " / " + FormatFileSize(v.total_bytes))
                           : "总大小 " + Q(FormatFileSize(v.total_bytes)));
        // With 25 GB free of 200 the free share is 12.5, cut to 12, so 88 is shown as used:
        // cutting the free share rounds the used one up. A size of zero skips the division and
        // gives 0.
        int used = v.total_bytes ? 100 - int(double(v.total_free_bytes) / double(v.total_bytes) * 100.0) : 0;
        if (auto* bar = t.container->findChild<CMyProgressUI*>("Progress")) {
            bar->setValue(std::clamp(used, 0, 100));
            // Above 95 the bar is red, from 61 to 95 orange and below 61 blue, so the 88 of the
            // example above is orange.
            bar->setProperty("forecolor", used > 95 ? "#FF0010" : used < 61 ? "#007AFF" : "#FF9000");
            bar->setVisible(mounted);
        }
        QString kind = v.is_system_drive ? "system" : v.is_usb ? "usb" : "partition";
        if (QLabel* icon = find("DrivesIconLabel")) icon->setPixmap(DriveIcon(kind, dpr));
        t.container->setToolTip(Q(v.device_path) + (v.mount_point.empty() ? "" : "  →  " + Q(v.mount_point)));
        t.letter = v.letter;
        t.root = v.letter + ":\\";
        NameTile(t, name);
        m_volumeTiles.push_back(t);
    }
    for (const auto& [number, d] : dm.Disks()) {
        if (usb_only && !d.is_usb) continue;
        CDriveTile t = MakeTile(diskLayout);
        if (!t.container) continue;
        QString name = QString("[HD%1] %2").arg(number).arg(Q(d.product_text));
        auto find = [&](const char* n) { return t.container->findChild<QLabel*>(n); };
        SetTileName(find("NameLabel"), name);
        if (QLabel* fs = find("DrivesSysLabel")) fs->setVisible(false);
        SetDuiText(find("SizeLabel"), "总大小 " + Q(FormatFileSize(d.size)));
        // No used share is worked out for a whole disk, so its bar stands full instead of
        // suggesting an empty one.
        if (auto* bar = t.container->findChild<CMyProgressUI*>("Progress")) bar->setValue(100);
        QString kind = d.is_system_disk ? "system" : d.is_usb ? "usb" : "disk";
        if (QLabel* icon = find("DrivesIconLabel")) icon->setPixmap(DriveIcon(kind, dpr));
        t.container->setToolTip(Q(d.device_path));
        // OnStart branches on this flag: a physical tile is resolved by its disk number, a volume
        // tile by its letter.
        t.physical = true;
        t.disk_number = number;
        NameTile(t, name);
        m_diskTiles.push_back(t);
    }
    m_goneLetters.clear();
    m_goneDisks.clear();
    // A drive counts as gone when it was in the previous build and is not in this one: C and D
    // before and just C now leaves D. The comparison is between tiles, so a change of scene that
    // filters drives out has the same effect.
    for (const std::string& l : m_prevLetters)
        if (std::none_of(m_volumeTiles.begin(), m_volumeTiles.end(),
                         [&](const CDriveTile& t) { return t.letter == l; }))
            m_goneLetters.push_back(l);
    for (uint32_t n : m_prevDisks)
        if (std::none_of(m_diskTiles.begin(), m_diskTiles.end(),
                         [&](const CDriveTile& t) { return t.disk_number == n; }))
            m_goneDisks.push_back(n);

    SetText("DrivesLabel", QString("硬盘分区 （%1）").arg(m_volumeTiles.size()));
    SetText("HardDiskLabel", QString("物理设备 （%1）").arg(m_diskTiles.size()));
    SetText("FolderLabel", "目录：");
    // Everything is shown first and the scene then hides what it does not offer. Otherwise a
    // button hidden by the recycle scene would stay hidden in the next one.
    for (const char* n : {"normalPathVerL", "DriveTitl", "DrivesTileLayout", "HardDiskTitl", "HardDiskTileLayout",
                          "DesktopBtn", "DocumentsBtn", "RecycleBtn", "ChooseBtn"})
        Show(n, true);
    // No choice survives a rebuild: the option ticked before belonged to a tile that has been
    // removed.
    Skin().ClearGroup("DriveItemGroup");

    // Here common is the row of folder shortcuts, disks the list of physical devices, and nothing
    // means that the scene has no drive to offer. Modes not named below keep the disks and go
    // without the shortcuts.
    bool common = false, disks = true, nothing = false;
    switch (mode) {
        case SCAN_FORMAT: disks = false; break;
        case SCAN_DELETED:
            common = true;
            disks = false;
            break;
        case SCAN_RECYCLE:
            common = true;
            disks = false;
            for (const char* n : {"DocumentsBtn", "RecycleBtn", "ChooseBtn"}) Show(n, false);
            break;
        case SCAN_EXTERNAL: nothing = m_volumeTiles.empty() && m_diskTiles.empty(); break;
        case SCAN_CHK:
            disks = false;
            // Disks are hidden in this scene, so it is empty as soon as no volume is listed, even
            // if a disk tile was built. The external scene above shows both lists and needs both
            // to be empty.
            nothing = m_volumeTiles.empty();
            break;
        default: break;
    }
    Show("normalPathVerL", common);
    Show("HardDiskTitl", disks);
    Show("HardDiskTileLayout", disks);
    auto* table = FindControl<QStackedWidget>("diskTable");
    if (nothing) {
        // The pages of diskTable are 0 for the tiles, 1 for the refresh ring and 2 for the notice
        // that nothing was found.
        if (table) table->setCurrentIndex(2);
        Show("MainBtn", false);
    } else if (CurrentPage() == kPageLocation) {
        Show("MainBtn", true);
        if (table) table->setCurrentIndex(0);
    } else if (table) {
        table->setCurrentIndex(0);
    }
}

// Opens an image or device as a scan target and, with select, ticks its tile. The return value
// tells whether the target was opened: it is true even when the current scene does not list it and
// a message says why.
bool CMainWnd::OpenImage(const QString& path, bool select) {
    DiskMan::OpenedTarget t;
    std::string error;
    RawDevice probe;
    if (!probe.Open(path.toStdString())) {
        // Saved at once, because building or showing the message may run system calls that
        // overwrite errno.
        const int err = errno;
        ShowMessage(this, "提示", "无法打开 " + path + "：" + OpenRefusal(err), 1);
        return false;
    }
    probe.Close();
    if (!DiskMan::Instance().OpenTarget(path.toStdString(), &t, &error)) {
        ShowMessage(this, "提示", "无法打开 " + path + "：" + Q(error), 1);
        return false;
    }
    if (!select) return true;
    // The target was added after the last build, so it has no tile yet; the lists have to be
    // rebuilt before they are searched.
    BuildDriveTiles();
    const auto& list = t.is_volume ? m_volumeTiles : m_diskTiles;
    const CDriveTile* shown = nullptr;
    for (const CDriveTile& tile : list)
        if ((t.is_volume && tile.letter == t.letter) || (!t.is_volume && tile.disk_number == t.disk_number)) {
            shown = &tile;
            break;
        }
    QWidget* disks = FindControl("HardDiskTileLayout");
    // Disk tiles are built even in scenes that hide their list, so a match may be one the user
    // cannot see. Such a tile counts as not listed and leads to the explanation below. isHidden
    // asks about the list's own setting, whatever page is in front.
    if (shown && !t.is_volume && disks && disks->isHidden()) shown = nullptr;
    if (!shown) {
        // Opened, but this scene does not list it: say why instead of doing nothing.
        const int mode = CDataMan::Instance().ScanMan().GetScanMode();
        const QString why = mode == SCAN_EXTERNAL || mode == SCAN_CHK
                                ? "当前场景只列出外接设备，镜像文件不在其中。请返回首页选择「误删除文件」「分区丢失或损"
                                  "坏」等场景扫描它。"
                            : !t.is_volume ? "镜像开头没有文件系统，作为整个磁盘列出；当前场景只扫描分区。请返回首页选"
                                             "择「分区丢失或损坏」或「深度恢复」扫描它。"
                                           : "当前场景不列出此镜像，请返回首页选择其他场景扫描它。";
        ShowMessage(this, "提示", "已打开 " + path + "，但" + why, 1);
        return true;
    }
    if (shown->option) shown->option->setChecked(true);
    return true;
}

// Returns a pointer into m_volumeTiles or m_diskTiles, or null when nothing is ticked. It holds
// until the next BuildDriveTiles, so it should not be kept across a refresh.
const CDriveTile* CMainWnd::SelectedTile() const {
    // Only a tile the page shows counts: one the scene hides (reached by the arrow keys, say) is no choice.
    for (const auto* list : {&m_volumeTiles, &m_diskTiles})
        for (const CDriveTile& t : *list)
            if (t.option && t.option->isChecked() && t.container && t.container->isVisibleTo(this)) return &t;
    return nullptr;
}

// The single entry for the skin's events. A tick (selectchanged with wParam 1) sets the place to
// scan; the untick that comes with it is ignored. Clicks run down a chain where order counts: the
// cases tied to a page, such as "MainBtn" on the results page, have to stand before the general
// case for the same name.
void CMainWnd::Notify(TNotifyUI& msg) {
    const QString name = msg.Name();
    if (msg.sType == "selectchanged" && msg.wParam == 1) {
        if (name == "DrivesOpt") {
            // A ticked drive and a chosen folder exclude each other. OnStart gives the folder
            // precedence, so one left here would be scanned in place of the drive.
            m_chosenPath.clear();
            SetText("FolderLabel", "目录：");
            if (auto* b = FindControl("MainBtn")) b->setEnabled(true);
        } else if (name == "DesktopBtn" || name == "DocumentsBtn") {
            auto loc = name == "DesktopBtn" ? QStandardPaths::DesktopLocation : QStandardPaths::DocumentsLocation;
            const QString folder = QStandardPaths::writableLocation(loc);
            if (!QFileInfo(folder).isDir()) {
                // Nothing to scan there: say so rather than scan a place that is not.
                ShowMessage(this, "提示", (name == "DesktopBtn" ? "桌面文件夹不存在：" : "文档文件夹不存在：") + folder,
                            1);
                // The shortcut has been ticked by the time its folder turns out to be missing, so
                // the tick is taken back along with the path.
                Skin().ClearGroup("DriveItemGroup");
                m_chosenPath.clear();
                SetText("FolderLabel", "目录：");
                return;
            }
            m_chosenPath = folder.toStdString();
            SetText("FolderLabel", Q(m_chosenPath));
            if (auto* b = FindControl("MainBtn")) b->setEnabled(true);
        }
        return;
    }
    if (msg.sType != "click") return;
    if (name.endsWith("SceneModeBtn"))
        OnScene(name);
    else if (name == "BackBtn" && CurrentPage() == kPageResults)
        OnBackHome();  // leaving results, maybe of a running scan: the same rules as "backHomeBtn"
    else if (name == "BackBtn")
        SwitchPage(CurrentPage() == kPageMode ? kPageLocation : kPageScene);
    else if (name == "MainBtn" && CurrentPage() == kPageResults)
        OpenRecovery(-1);
    else if (name == "RecoverBtn")
        OpenRecovery(-1);
    else if (name == "MainBtn")
        OnStart();
    else if (name == "diskRefreshBtn")
        RefreshDrives(true);
    else if (name == "OpenImageBtn") {
        QString path = QFileDialog::getOpenFileName(this, "打开镜像文件", QString(),
                                                    "磁盘镜像 (*.img *.dd *.raw *.bin *.iso);;所有文件 (*)");
        if (!path.isEmpty()) OpenImage(path, true);
    } else if (name == "ChooseBtn") {
        QString dir = QFileDialog::getExistingDirectory(this, "请选择路径: ");
        // A cancelled dialog returns an empty string, which clears the folder chosen before and
        // disables the start button.
        m_chosenPath = dir.toStdString();
        SetText("FolderLabel", dir.isEmpty() ? "目录：" : "目录：" + dir);
        if (auto* b = FindControl("MainBtn")) b->setEnabled(!dir.isEmpty());
    } else if (name == "RecycleBtn")
        OnRecycleButton();
    else if (name == "menubtn")
        ShowMainMenu();
    else if (name == "closebtn")
        OnCloseButton();
    else if (name == "tutorialsBtn")
        ShowTutorialMenu(msg.pSender, 208);
    else if (name == "tutorialsBtn2")
        ShowTutorialMenu(msg.pSender, 158);
    else if (name == "PauseBtn" || name == "resultPauseBtn")
        SetPaused(true);
    else if (name == "PlayBtn" || name == "resultPlayBtn")
        SetPaused(false);
    else if (name == "StopBtn")
        GetScanState().stop = true;
    else if (name == "GuideToDeepBtn") {
        GoDeepMode();
        // The scene's mode is changed too, because OnStart restores the mode from m_sceneMode and
        // would otherwise undo the switch to deep mode.
        m_sceneMode = SCAN_DEEP;
        SwitchPage(kPageLocation);
    } else if (name == "DeepModeBtn")
        GoDeep();
    else if (name == "SaveDataBtn")
        SavingResults({.tell_user = true});
    else if (name == "backHomeBtn" && m_search->SearchMode())
        m_search->SearchBack();
    else if (name == "backHomeBtn")
        OnBackHome();
}

// Sets up the chosen scene and opens the location page. The live column tells whether records
// appear on the results page while the scan runs. An unknown button name changes nothing.
void CMainWnd::OnScene(const QString& name) {
    struct Scene {
        const char* button;
        int mode;
        bool live;
        const char* text;
    };
    static const Scene kScenes[] = {
        {"DelSceneModeBtn", SCAN_DELETED, false, "选择误删除文件的位置"},
        {"FormSceneModeBtn", SCAN_FORMAT, false, "选择格式化分区的位置"},
        {"RecySceneModeBtn", SCAN_RECYCLE, false, "选择清空回收站前文件存放的位置"},
        {"DiskSceneModeBtn", SCAN_DAMAGED, true, "选择数据丢失的分区/设备"},
        {"UDiskSceneModeBtn", SCAN_EXTERNAL, false, "选择数据丢失的位置"},
        {"ChkSceneModeBtn", SCAN_CHK, false, "选择数据丢失的位置"},
        {"DeepSceneModeBtn", SCAN_DEEP, true, "选择数据丢失的分区/设备"},
    };
    for (const Scene& s : kScenes) {
        if (name != s.button) continue;
        if (s.mode == SCAN_DEEP)
            GoDeepMode();
        else
            CDataMan::Instance().ScanMan().SetScanMode(s.mode);
        m_liveResults = s.live;
        // Kept apart from the scan manager's mode, which a later choice can change: a folder makes
        // it quick and a whole disk makes it deep. OnStart goes back to this value.
        m_sceneMode = s.mode;
        SetText("SelectLab", s.text);
        m_chosenPath.clear();
        // Comes last, because the page's bottom layout and the tiles it lists depend on the mode
        // set above.
        SwitchPage(kPageLocation);
        return;
    }
}

// Sets the deep mode and live results together: a deep scan shown without the live flag would have
// its WM_ITEM_FOUND records ignored until the end.
void CMainWnd::GoDeepMode() {
    CDataMan::Instance().ScanMan().SetScanMode(SCAN_DEEP);
    m_liveResults = true;
}

// Asks which file system the volume had before it was formatted. An answer of 1 makes this return
// false and the caller gives up the start; other answers are turned into a code and stored for the
// scan.
bool CMainWnd::ChooseFileSystem() {
    CChooseBeforeFileSystemWnd w(this);
    int answer = w.ShowModal();
    if (answer == 1) return false;
    CDataMan::Instance().ScanMan().SetChosenFileSystem(FsCode(answer));
    return true;
}

// Finds a refusal of access before the screen is given up for a scan. It returns false just for
// EACCES and EPERM, after telling the user; an empty path, which leaves nothing to probe, passes.
bool CMainWnd::DeviceReadable(const std::string& path) {
    RawDevice probe;
    if (path.empty() || probe.Open(path)) return true;
    if (const int err = errno; err == EACCES || err == EPERM) {
        ShowMessage(this, "提示", "无法打开 " + Q(path) + "：" + OpenRefusal(err), 1);
        return false;
    }
    return true;  // other failures reach the window as the scan's status text
}

// Turns the choice on the location page into a mode, a target and a location text, then starts the
// scan. A chosen folder goes before a ticked tile, and on the mode page the choice is left to
// StartFromModePage.
void CMainWnd::OnStart() {
    CScanMan& sm = CDataMan::Instance().ScanMan();
    if (CurrentPage() == kPageMode) {
        StartFromModePage();
        return;
    }
    if (CurrentPage() != kPageLocation) return;
    const CDriveTile* t = SelectedTile();
    auto* folder = FindControl<QLabel>("FolderLabel");
    if (!t && m_chosenPath.empty() && (!folder || DuiText(folder) == "目录：")) {
        ShowMessage(this, "", "请先选择一个扫描设备。", 1);
        return;
    }
    // A folder is scanned in quick mode whatever the scene is, and its records are shown at the
    // end.
    if (!m_chosenPath.empty()) {
        sm.SetScanMode(SCAN_QUICK);
        m_liveResults = false;
        m_scanLocation = Q(m_chosenPath);
        StartScanning();
        return;
    }
    // Each start begins from the scene's own mode: a disk picked before must not turn later volume
    // scans of the scene into deep scans.
    if (m_sceneMode >= 0) {
        if (m_sceneMode == SCAN_DEEP)
            GoDeepMode();
        else
            sm.SetScanMode(m_sceneMode);
        // Must agree with the live column in OnScene: the deep and the damaged scene show records
        // as they arrive.
        m_liveResults = m_sceneMode == SCAN_DEEP || m_sceneMode == SCAN_DAMAGED;
    }
    if (t->physical) {
        // A whole disk is swept deep, except in the damaged-partition scene: its scan looks for the lost
        // volumes on the disk and lists their folders.
        if (sm.GetScanMode() != SCAN_DAMAGED) GoDeepMode();
        std::optional<ScanTarget> target = DiskTarget(t->disk_number);
        sm.SetTarget(target ? *target : ScanTarget{});
        m_scanLocation = t->name;
        if (!DeviceReadable(sm.Target().device)) return;
        StartScanning();
        return;
    }
    m_scanLocation = t->name;
    std::optional<ScanTarget> target = VolumeTarget(t->letter);
    // If the letter cannot be resolved any more, the target is made from the letter alone with the
    // disk left unknown.
    sm.SetTarget(target ? *target : NamedScanTarget(t->letter, kUnknownDiskNumber));
    if (!DeviceReadable(sm.Target().device)) return;
    // Asked after the access check, so the user does not answer a question for a scan that cannot
    // start.
    if (sm.GetScanMode() == SCAN_FORMAT && !ChooseFileSystem()) return;
    StartScanning();
}

// Starts from the options on the mode page: deep if ticked, else format, else quick. It sets no
// target, so the one stored in the scan manager must already be right; GoDeep relies on this too.
void CMainWnd::StartFromModePage() {
    CScanMan& sm = CDataMan::Instance().ScanMan();
    auto on = [this](const char* n) {
        auto* b = FindControl<QAbstractButton>(n);
        return b && b->isChecked();
    };
    if (on("DeepScanOpt"))
        GoDeepMode();
    else {
        sm.SetScanMode(on("FormatScanOpt") ? SCAN_FORMAT : SCAN_QUICK);
        m_liveResults = false;
    }
    if (sm.GetScanMode() == SCAN_FORMAT && !ChooseFileSystem()) return;
    StartScanning();
}

// Clears the previous run from the screen, the type lists and the shared state, then starts the
// worker. Callers must have set the mode, the target or m_chosenPath, m_liveResults and
// m_scanLocation, since all of them are read here.
void CMainWnd::StartScanning() {
    // A scan that was stopped may still be returning: the new one starts after it, never beside it.
    if (!WaitForStoreWorker()) return;
    CScanMan& sm = CDataMan::Instance().ScanMan();
    ScanState& s = GetScanState();
    int mode = sm.GetScanMode();
    Show("deepTipHor", mode != SCAN_DEEP && mode != SCAN_DAMAGED);
    Show("SaveDataBtn", mode == SCAN_DEEP);
    Show("DeepModeBtn", true);
    if (auto* all = FindControl<QAbstractButton>("CheckAllFileBtn")) all->setChecked(false);
    CDataMan::Instance().SetLiveResults(m_liveResults);
    m_page->Clear();
    // The type lists hold the last scan's records: a new scan fills them from empty.
    CFileTypeMan::Instance().ClearFoundFiles();
    m_page->ShowSummary(0, 0);
    m_page->SetLocation(m_scanLocation);
    m_page->SetScanMode(mode);
    // "Recycle" is no real folder but the marker that OnRecycleButton stores for the recycle bin
    // as a whole.
    m_page->SetRecycleScan(m_chosenPath == "Recycle");
    SetText("deepScanTips", "<c #FF7025>已经找到丢失的文件，可立即恢复，不用等待</c>");
    m_scanDone = false;
    m_importedMode = -1;  // a new scan is not an import: its progress shows as a scan's
    // A pause or stop left over from the last run must not act on the new one, and old progress
    // must not show in its first second. This is safe to reset because the previous worker has
    // ended by now.
    s.pause = false;
    s.stop = false;
    s.progress = 0;
    // A live scan goes straight to the results page, with its own bar and m_timer4 for the tips.
    // Other scans stay on the scanning page until OnScanFinished builds the tree.
    if (m_liveResults) {
        for (const char* n : {"DeepfileLab", "DeepUseTimeLab", "DeepSurTimeLab"}) SetText(n, "");
        Show("DeepToopVer", true);
        m_timer4.start(1800, this);
        if (auto* bar = FindControl<CMyProgressUI>("resultScanProgress")) bar->setValue(0), bar->SetRunning(true);
        Show("resultPauseBtn", true);
        Show("resultPlayBtn", false);
        SwitchPage(kPageResults);
    } else {
        if (auto* ring = FindControl<CRingUI>("InfoRing")) ring->Start();
        for (const char* n : {"resultPauseBtn", "resultPlayBtn", "DeepToopVer", "bottomTips"}) Show(n, false);
        m_timer4.stop();
        SwitchPage(kPageScanning);
        Show("PauseBtn", true);
        Show("StopBtn", true);
        Show("PlayBtn", false);
        for (const char* n :
             {"ScanProgressLabel", "ScanStateLabel", "ScanUsedTimeLabel", "ScanLastTimeLabel", "ScanSearhIngFileLabel"})
            SetText(n, "");
        SetText("ScanSiteLabel", "扫描位置：" + m_scanLocation);
        SetText("ScanTypeLabel", "扫描类型：" + Q(sm.ModeName()));
    }
    // Counts the seconds the scan has run, one for each tick of m_timer0. Elapsed time, rate and
    // time left are worked out from it.
    m_ticks = 0;
    m_timer0.start(1000, this);
    if (auto* bar = FindControl<QProgressBar>("ScanProgress")) bar->setValue(0);
    // A chosen folder is passed as a path; otherwise the scan takes the target stored in the scan
    // manager.
    const bool started =
        !m_chosenPath.empty() ? CDataMan::Instance().StartScanPath(m_chosenPath) : CDataMan::Instance().StartScan();
    if (!started) {
        m_timer0.stop();
        ShowMessage(this, "提示", "无法开始扫描，请稍后重试。", 1);
        SwitchPage(kPageScene);  // the store is left alone: a worker may still hold it
    }
}

// Sets the pause flag and swaps the buttons of the page in front. The flag is a request: the scan
// may still be busy when this returns, so code that needs it at rest waits for Parked as
// WithScanParked does. Stopping m_timer0 keeps paused time out of m_ticks.
void CMainWnd::SetPaused(bool paused) {
    GetScanState().pause = paused;
    if (paused) {
        m_timer0.stop();
        // Paused before the first tick: the page still shows where the scan stands (the time left is
        // unknown until the scan has run a while).
        ShowProgress(false);
        const int progress = GetScanState().progress.load();
        // At progress 2400 after 60 ticks the rate is 40 a second, so 7600 / 40 = 190 seconds are
        // left. A rate of 0 passes the largest value, which ShowTimes turns into "still
        // calculating".
        const int rate = m_ticks ? progress / m_ticks : 0;
        ShowTimes(rate ? (10000 - progress) / rate : std::numeric_limits<int64_t>::max());
    } else {
        m_timer0.start(1000, this);
    }
    bool results = CurrentPage() == kPageResults;
    Show(results ? "resultPlayBtn" : "PlayBtn", paused);
    Show(results ? "resultPauseBtn" : "PauseBtn", !paused);
    if (results) {
        if (auto* bar = FindControl<CMyProgressUI>("resultScanProgress")) bar->SetRunning(!paused);
    } else if (auto* ring = FindControl<CRingUI>("InfoRing")) {
        paused ? ring->Stop() : ring->Start();
    }
}

void CMainWnd::ShowTimes(int64_t remaining) {
    QString used = "已用时间：" + Q(FormatDuration(m_ticks, ":"));
    // 71999 seconds is 19:59:59; a longer estimate is shown as still being calculated.
    QString left = remaining > 71999 ? QString("剩余时间：正在计算") : "剩余时间：" + Q(FormatDuration(remaining, ":"));
    SetText(m_liveResults ? "DeepUseTimeLab" : "ScanUsedTimeLabel", used);
    SetText(m_liveResults ? "DeepSurTimeLab" : "ScanLastTimeLabel", left);
}

void CMainWnd::ShowProgress(bool) {
    ScanState& s = GetScanState();
    int progress = std::clamp(s.progress.load(), 0, 10000);
    m_taskbar.SetProgress(progress);
    uint32_t count = s.found_count.load();
    // The byte count is signed and the formatter takes an unsigned one: a negative value would
    // turn into an enormous size, so it is raised to 0 first.
    QString size = Q(FormatFileSize(uint64_t(std::max<int64_t>(0, s.found_bytes.load()))));
    if (m_liveResults && m_importedMode < 0) {
        // The numbers in the accent colour: the page behind them is white.
        SetText("DeepfileLab",
                QString("发现：<c #007AFF><f 1>%1</f></c>份文件（<c #007AFF><f 1>%2</f></c>）").arg(count).arg(size));
        if (auto* bar = FindControl<QProgressBar>("resultScanProgress")) bar->setValue(progress);
        bool end = progress >= 10000;
        // Two decimals are kept below 10% so that a slow scan is seen to move: 725 shows as 7.25%,
        // while 4380 shows as 43%.
        SetText("proTip", progress < 1000 ? QString::asprintf("%.2f%%", progress / 100.0)
                                          : QString::asprintf("%d%%", progress / 100));
        Show("proTip", !end);
        Show("proEndtip", end);
    } else {
        SetText("ScanProgressLabel", QString::asprintf("%.2f%%", progress / 100.0));
        SetText("ScanStateLabel", QString("扫描状态：已查找到%1份文件 （共%2）").arg(count).arg(size));
        if (auto* bar = FindControl<QProgressBar>("ScanProgress")) bar->setValue(progress);
        SetText("ScanSearhIngFileLabel", "正在查找：" + Q(s.CurrentName()));
    }
}

void CMainWnd::Tick() {
    // A stop given while the operation was making its next scanner is cleared by that scanner: the
    // window's own reasons to stop hold until the scan has ended.
    if (m_exitRequested || !m_devicePresent) GetScanState().stop = true;
    ++m_ticks;
    int progress = GetScanState().progress.load();
    // m_ticks was raised just above, so the divisor is at least 1. Progress 3000 after 50 ticks
    // gives a rate of 60 and 7000 / 60 = 116 seconds left; both divisions cut off the fraction.
    int rate = progress / m_ticks;
    int64_t remaining = rate ? (10000 - progress) / rate : 0;
    ShowProgress(false);
    ShowTimes(remaining);
}

void CMainWnd::timerEvent(QTimerEvent* e) {
    if (e->timerId() == m_timer0.timerId()) {
        Tick();
    } else if (e->timerId() == m_timer2.timerId()) {
        m_timer2.stop();
        bool visible = isVisible();
        setWindowFlag(Qt::WindowStaysOnTopHint, false);
        // Changing a window flag makes Qt hide the window, so it has to be shown again, but just
        // if it was visible before.
        if (visible) show();
    } else if (e->timerId() == m_timer4.timerId()) {
        int progress = GetScanState().progress.load();
        int rate = m_ticks ? progress / m_ticks : 0;
        auto* tips = FindControl<QStackedWidget>("bottomTips");
        // Applies when an hour or more is left. Progress 100 after 50 ticks is a rate of 2 and
        // 4950 seconds, so the two tips take turns every 1.8 seconds; with less time left the
        // first tip stays.
        if (rate && (10000 - progress) / rate > 3599) {
            Show("bottomTips", true);
            Show("deepScanTips", true);
            m_tipFlip = !m_tipFlip;
            SetText("bottomTipsMore", "<c #FF7025>您的文件较多，不断加速扫描中，请耐心等待...</c>");
            if (tips) tips->setCurrentIndex(m_tipFlip ? 1 : 0);
        } else if (tips) {
            tips->setCurrentIndex(0);
        }
    } else {
        // Timers that are not this window's belong to the base class and must still reach it.
        CXMLWnd::timerEvent(e);
    }
}

// Receives the engine's messages through m_sink and the window's own ones. wparam and lparam mean
// something different for each id: a record pointer, a position, a count or a flag.
intptr_t CMainWnd::HandleMessage(uint32_t id, intptr_t wparam, intptr_t lparam) {
    switch (id) {
        case WM_ITEM_FOUND:
            // Live-results scans grow the trees and the view as records arrive (sent: the record is
            // complete and the scan thread waits).
            if (m_liveResults && wparam) m_page->AddLive(reinterpret_cast<CFileItemData*>(wparam));
            return 0;
        case WM_DEEP_ITEM_MERGED:
            // An update that is handled after the scan has ended is dropped: OnScanFinished brings
            // the page up to date as a whole.
            if (m_liveResults && CDataMan::Instance().ScanMan().IsScanning()) m_page->RecordUpdated();
            return 0;
        case WM_SCAN_FINISHED:
            // A question about the running scan is open: its answer decides what the finish leads to.
            if (m_holdFinish)
                m_finishPending = true;
            else
                OnScanFinished();
            return 0;
        case WM_RECOVERY_FINISHED: OnRecoveryFinished(); return 0;
        case WM_RESULTS_IMPORTED: OnImportFinished(); return 0;
        case WM_RECYCLE_POS_CHOSEN: OnRecyclePosition(int(wparam)); return 0;
        case WM_AFTER_SCAN_TIP: AfterScanTip(int(wparam)); return 0;
        case WM_DRIVES_REFRESHED: BuildDriveTiles(); return 0;
        case WM_RESULTS_SAVED: OnResultsSaved({.tell_user = wparam != 0, .go_home = lparam != 0}); return 0;
        case WM_RESULTS_LOAD_BEGIN: ShowWaitWindow("正在加载进度，请稍候..."); return 0;
        case WM_RESULTS_LOAD_END: CloseWaitWindow(); return 0;
        case WM_RESULTS_LOAD_ASK: {
            // The scan has not begun while the question waits: its elapsed time starts after the answer.
            const bool timing = m_timer0.isActive();
            m_timer0.stop();
            GetScanState().resume_answer = ResumeQuestion(this) == kMsgConfirm ? 1 : 0;
            m_ticks = 0;
            if (timing) m_timer0.start(1000, this);
            return 0;
        }
        default: return 0;
    }
}

// Ends a scan in one of three ways. A requested exit quits, a stopped live scan goes back to the
// start page and its records are discarded, and the rest, including a stopped scan that was not
// live, shows what was found.
void CMainWnd::OnScanFinished() {
    CScanMan& sm = CDataMan::Instance().ScanMan();
    ScanState& s = GetScanState();
    // Read before saving: SavingResults runs a nested event loop in which the flag could change,
    // and the later branches must agree on one answer.
    bool stopped = s.stop.load();
    int mode = sm.GetScanMode();
    // Saved before the branches below, while the records are still there. A stopped scan is not
    // saved by itself.
    if (!stopped && (mode == SCAN_DAMAGED || mode == SCAN_DEEP)) SavingResults({});
    m_timer0.stop();
    if (m_exitRequested) {
        Quit();
        return;
    }
    if (stopped && m_liveResults) {
        ResetToStart();
        m_devicePresent = true;  // said when it went; the start page is where the user goes on
        return;
    }
    // A stopped scan keeps its true progress, so the bar does not claim that it was completed.
    if (!stopped) {
        s.progress = 10000;
        ShowTimes(0);
    }
    if (m_liveResults) {
        for (const char* n : {"deepScanTips", "resultPauseBtn", "resultPlayBtn"}) Show(n, false);
        if (auto* bar = FindControl<CMyProgressUI>("resultScanProgress")) bar->SetRunning(false);
    }
    if (auto* ring = FindControl<CRingUI>("InfoRing")) ring->Stop();
    ShowProgress(true);
    int files = 0, dirs = 0, total = 0;
    for (const auto& [index, r] : sm.Store()) {
        ++total;
        if (r->is_dir)
            ++dirs;
        else
            ++files;
    }
    // A live scan has filled its views already; the others build theirs here, before the results
    // page comes to the front.
    if (!m_liveResults) {
        RebuildTree();
        SwitchPage(kPageResults);
    }
    m_page->FinishPlacement();
    LogMessage("", "[E]",
               mode == SCAN_DEEP
                   ? "Finish Deep Scan: [File]:" + std::to_string(files)
                   : "Finish Quick Scan: [File:]" + std::to_string(files) + " [Dir:]" + std::to_string(dirs) +
                         " [Total:]" + std::to_string(total) + " [Use Time:]" + FormatDuration(m_ticks, ":"),
               kLogInfo);
    QApplication::alert(this);
    m_taskbar.Flash();
    m_scanDone = true;
    m_importedMode = -1;
    emit scanFinished();
    // Opened from the event loop a moment later, so this handler has returned and the results can
    // be painted before the tip covers them.
    QTimer::singleShot(10, this, [this, files] { HandleMessage(WM_AFTER_SCAN_TIP, files, 0); });
}

void CMainWnd::AfterScanTip(int) {
    setEnabled(true);
    Show("ScanProgress", true);
    if (CurrentPage() == kPageScene) return;  // the user left the results meanwhile: no tip about them
    // A scan without live results whose device was removed arrives here. Its results are dropped,
    // and the flag is set back so that it does not affect the next scan.
    if (!m_devicePresent) {
        ResetToStart();
        m_devicePresent = true;
        return;
    }
    CScanMan& sm = CDataMan::Instance().ScanMan();
    QString tip = sm.GetScanMode() == SCAN_DEEP
                      ? "若未找到所需文件，请尝试其他恢复模式！"
                      : "若未找到所需文件，可进入深度恢复模式，深度恢复\n扫描可能需要等待较长时间。";
    // Sectors the scan could not read (read as zeros) may have held files: the user must know.
    if (const uint64_t unreadable = ReadFaults::Instance().Count())
        tip = QString("有 %1 个扇区无法读取（已按零读取），\n其中记录的文件可能缺失。").arg(unreadable);
    // The last text assigned wins: the scan's own status goes before the count of unreadable
    // sectors, and that before the general hint.
    if (!sm.StatusText().empty()) tip = Q(sm.StatusText());
    // A scan ended by 停止 is not complete: the title says so.
    if (m_tipTitle.isEmpty() && GetScanState().stop.load()) m_tipTitle = "扫描已停止，请尽快恢复已找到的文件！";
    CDeepTipWnd w(this, tip, m_tipTitle);
    // The title serves one tip. ImportResult sets it in advance, and it must not appear again
    // after a later scan.
    m_tipTitle.clear();
    w.ShowModal();
}

// Places the kept records in the page's trees and then removes empty folders from the store. The
// worker must have finished, since the store is walked without a lock here.
void CMainWnd::RebuildTree() {
    m_timer0.stop();
    Show("PauseBtn", false);
    Show("StopBtn", false);
    ShowWaitWindow("");
    CScanMan& sm = CDataMan::Instance().ScanMan();
    FileItemMap& store = sm.Store();
    // Files, folders with something in them and the recycle-bin folder stay; empty folders go.
    auto keep = [](const CFileItemData& r) {
        // The recycle-bin folder and its direct children stay even when empty; another folder
        // needs a present or a deleted child to be kept.
        return !r.is_dir || r.child_count != 0 || r.child_del_count != 0 || r.index_ == RECYCLE_ROOT_INDEX ||
               r.parent_index == RECYCLE_ROOT_INDEX;
    };
    size_t total = store.size(), i = 0;
    for (const auto& [index, r] : store) {
        (void)index;
        // Events are handled once every 1024 records so that the window stays alive. A handler
        // that runs from here must not add or remove records, since the walk is still under way.
        if ((i & 1023) == 0) QCoreApplication::processEvents();
        if (keep(*r)) m_page->PlaceAfterScan(r);
        // Record 500 of 2000 reports 2500, a quarter of the 10000 scale. An empty store does not
        // enter the loop, so total is not zero here.
        CDataMan::Instance().Results().WriteProgress(int32_t(double(i) / double(total) * 10000.0));
        ++i;
    }
    // After the walk: releasing records while walking the store would move it under the loop.
    store.EraseIf([&](const CFileItemData& r) { return !keep(r); });
    CloseWaitWindow();
}

void CMainWnd::ShowWaitWindow(const QString& text) { m_wait.Show(this, text); }

void CMainWnd::CloseWaitWindow() { m_wait.Close(this); }

// Starts the save and keeps the caller waiting in a nested event loop until OnResultsSaved ends
// it. m_saveable is false while a save runs, so a second call in that time returns without doing
// anything.
void CMainWnd::SavingResults(AfterSave after) {
    if (!m_saveable) return;
    m_saveable = false;
    ShowWaitWindow("正在保存扫描数据，请稍后...");
    if (!CDataMan::Instance().StartSave(after)) {
        // No save is running, so no message will come; calling the handler directly closes the
        // wait window and allows the next attempt, without telling the user that it succeeded.
        OnResultsSaved({});
        return;
    }
    QEventLoop loop;
    m_saveLoop = &loop;
    // If the save has already been reported, its quit() came before the loop ran, and exec() would
    // wait for a second one that does not come.
    if (!m_saveable) loop.exec();
    m_saveLoop = nullptr;
    CloseWaitWindow();
}

// Runs inside the loop of SavingResults. quit() just marks that loop to end, so the message and
// the way home below are dealt with before SavingResults returns.
void CMainWnd::OnResultsSaved(AfterSave after) {
    CloseWaitWindow();
    m_saveable = true;
    if (m_saveLoop) m_saveLoop->quit();
    if (after.tell_user) ShowMessage(this, "提示", "保存扫描数据成功！", 1);
    if (after.go_home) {
        // A live scan that is still running writes to the store, so nothing may be discarded yet.
        // It is told to stop, and OnScanFinished then goes back to the start page.
        if (m_scanDone || !m_liveResults)
            ResetToStart();
        else
            GetScanState().stop = true;
    }
}

// Leaves the results, depending on what is under way. A running deep scan offers to save first,
// another running scan is just stopped, a finished scan that was neither deep nor imported offers
// a deep scan, and the rest ask for a plain confirmation.
void CMainWnd::OnBackHome() {
    CScanMan& sm = CDataMan::Instance().ScanMan();
    const int mode = sm.GetScanMode();
    if (mode == SCAN_DEEP && sm.IsScanning()) {
        CDeepRetTipWnd ask(this);
        const int answer = AskAboutRunningScan([&] { return ask.ShowModal(); });
        switch (answer) {
            case CDeepRetTipWnd::kReturnHome:
                // The scan may have ended while the question was open. Its finish has then been
                // handled inside AskAboutRunningScan, so m_scanDone is read afresh here and not
                // taken from before the question.
                if (m_scanDone || !m_liveResults)
                    ResetToStart();
                else
                    GetScanState().stop = true;  // the finish then resets
                break;
            case CDeepRetTipWnd::kSaveAndReturn: SavingResults({.go_home = true}); break;
            default: break;
        }
        return;
    }
    if (sm.IsScanning()) {
        // Any other running scan still writes the store: stop it; its finish brings the start page back.
        GetScanState().stop = true;
        return;
    }
    if (m_scanDone && m_importedMode < 0 && mode != SCAN_DEEP) {
        CTipDeepScanWnd ask(this);
        switch (ask.ShowModal()) {
            case CTipDeepScanWnd::kDeepScan: GoDeep(); break;
            case CTipDeepScanWnd::kReturnHome:
                GetScanState().stop = true;
                ResetToStart();
                break;
            default: break;
        }
        return;
    }
    if (ShowMessage(this, "提示", "若未扫描到所需文件，请尝试其他恢复模式！", 1) == kMsgConfirm) ResetToStart();
}

// Drops the current results and scans the same place again in deep mode. With a tile ticked the
// stored target is used again; after a folder scan the volume holding the folder is looked up
// first.
void CMainWnd::GoDeep() {
    CScanMan& sm = CDataMan::Instance().ScanMan();
    if (sm.IsScanning()) return;  // the store is still being written
    for (const char* n : {"ScanProgressLabel", "ScanStateLabel", "ScanUsedTimeLabel", "ScanLastTimeLabel",
                          "ScanSearhIngFileLabel", "DeepfileLab", "DeepUseTimeLab", "DeepSurTimeLab"})
        SetText(n, "");
    Show("DeepToopVer", false);
    m_page->ShowSummary(0, 0);
    if (!SelectedTile() && !m_chosenPath.empty()) {
        // A folder scan goes deep on the volume that holds the folder.
        std::string letter = DiskMan::Instance().LetterForHostPath(m_chosenPath);
        for (const CDriveTile& t : m_volumeTiles)
            if (!letter.empty() && t.letter == letter && t.option) {
                t.option->setChecked(true);
                m_scanLocation = Q(t.root);
                std::optional<ScanTarget> target = VolumeTarget(t.letter);
                sm.SetTarget(target ? *target : NamedScanTarget(t.letter, kUnknownDiskNumber));
                SwitchPage(kPageMode);
            }
    }
    // Must be empty before the start: StartScanning would otherwise scan the folder by its path
    // again and not the volume.
    m_chosenPath.clear();
    m_page->Clear();
    CDataMan::Instance().DiscardResults();
    CFileTypeMan::Instance().ClearFoundFiles();
    // StartFromModePage reads its mode from the options, so the deep one is ticked here even if
    // that page is not shown.
    if (auto* deep = FindControl<QAbstractButton>("DeepScanOpt")) deep->setChecked(true);
    StartFromModePage();
}

// Asks which volume the emptied files were on. The letters are passed in the order of
// m_volumeTiles, because the answer comes back as a position in that list.
void CMainWnd::OnRecycleButton() {
    QStringList letters;
    for (const CDriveTile& t : m_volumeTiles) letters << Q(t.letter);
    CChooseRecyclePosWnd ask(this, letters);
    if (ask.ShowModal() == CChooseRecyclePosWnd::kConfirmed) {
        // Posted and not called, so the scan starts from the event loop after this method and its
        // dialog are gone.
        m_sink.Post(WM_RECYCLE_POS_CHOSEN, ask.SelectedPosition(), 0);
        return;
    }
    // Not confirmed: the bin as a whole.
    m_chosenPath = "Recycle";
    SetText("FolderLabel", "目录：$RECYCLE.BIN");
    if (auto* b = FindControl("MainBtn")) b->setEnabled(true);
}

// Starts a quick scan for the position chosen in the recycle dialog. Zero or less stands for the
// desktop folder and goes through OnStart; a positive number is a volume counted from 1.
void CMainWnd::OnRecyclePosition(int position) {
    CScanMan& sm = CDataMan::Instance().ScanMan();
    sm.SetScanMode(SCAN_QUICK);
    m_liveResults = false;
    if (auto* b = FindControl("MainBtn")) b->setEnabled(true);
    if (position <= 0) {
        m_chosenPath = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
        SetText("FolderLabel", Q(m_chosenPath));
        OnStart();
        return;
    }
    // The tiles may have been rebuilt while the message was queued, so a position beyond the list
    // is dropped. Position 2 is m_volumeTiles[1].
    if (position > int(m_volumeTiles.size())) return;
    const CDriveTile& t = m_volumeTiles[size_t(position - 1)];
    m_chosenPath.clear();
    SetText("FolderLabel", "目录：");
    m_scanLocation = t.name;
    std::optional<ScanTarget> target = VolumeTarget(t.letter);
    sm.SetTarget(target ? *target : NamedScanTarget(t.letter, kUnknownDiskNumber));
    if (!DeviceReadable(sm.Target().device)) return;
    StartScanning();
}

void CMainWnd::ShowMainMenu() {
    QMenu menu(this);
    menu.setObjectName("MainMenu");
    QAction* setting = nullptr;
    // The settings entry appears just when the configuration allows it; otherwise setting stays
    // null.
    if (CDataMan::Instance().Config().m_showSys) {
        setting = menu.addAction("系统设置");
        setting->setObjectName("MenuSetting");
    }
    QAction* import = menu.addAction("导入扫描结果");
    import->setObjectName("MenuImportScanResult");
    QAction* about = menu.addAction("关于");
    about->setObjectName("MenuAbout");
    QWidget* button = FindControl("menubtn");
    QPoint at = button ? button->mapToGlobal(QPoint(button->width() / 2 - 60, button->height())) : QCursor::pos();
    QAction* chosen = menu.exec(at);
    // A dismissed menu returns null, and setting may be null as well. Without the first test the
    // two would match and open the settings.
    if (chosen && chosen == setting) {
        CSettingWnd w(this);
        w.ShowModal();
    } else if (chosen == import) {
        ImportResult();
    } else if (chosen == about) {
        CAboutWnd w(this);
        w.ShowModal();
    }
}

// Opens the menu above the button: above is the distance in pixels from the button's top edge to
// the menu's, set by the caller for its own button. Each entry carries its page's file name as
// data, which is what gets opened.
void CMainWnd::ShowTutorialMenu(QWidget* button, int above) {
    QMenu menu(this);
    menu.setObjectName("TutorialsMenu");
    for (const TutorialPage& page : TutorialPages()) {
        QAction* a = menu.addAction(QString::fromUtf8(page.text));
        a->setObjectName(page.menu);
        a->setData(QString::fromUtf8(page.file));
    }
    QPoint at = button ? button->mapToGlobal(QPoint(0, -above)) : QCursor::pos();
    if (QAction* chosen = menu.exec(at)) OpenHelpPage(this, chosen->data().toString());
}

// Loads a saved result file in place of a scan. A scan under way, an unreadable file and a missing
// drive are checked first, so a refusal leaves the current results as they are; after that the
// screen and the state are reset as for a new scan.
void CMainWnd::ImportResult(const QString& chosen) {
    CScanMan& sm = CDataMan::Instance().ScanMan();
    if (sm.IsScanning()) {
        ShowMessage(this, "提示", "扫描过程中无法导入！", 1);
        return;
    }
    QString path = chosen;
    if (path.isEmpty())
        path = QFileDialog::getOpenFileName(this, "导入扫描结果", Q(ResultFileFolder()),
                                            "Dgrp files(*.dgrp);;All files(*.*)");
    if (path.isEmpty() || !WaitForStoreWorker()) return;
    // Checked before anything on screen is given up for it.
    if (!IsResultFile(path.toStdString())) {
        ShowMessage(this, "提示", "所选文件不是可读取的扫描结果文件，无法导入！", 1);
        return;
    }
    // The file's name tells where the results came from. An empty drive means a whole disk, which
    // is then looked for by number among the disk tiles; otherwise the letter is looked for among
    // the volumes.
    ResultFileNameParts parts = ParseResultFileName(path.toStdString());
    const CDriveTile* target = nullptr;
    for (const CDriveTile& t : parts.drive.empty() ? m_diskTiles : m_volumeTiles)
        if (parts.drive.empty() ? t.disk_number == parts.disk_number : t.letter == parts.drive) target = &t;
    if (!target) {
        ShowMessage(this, "提示", "设备或者分区已改变，请确认！", 1);
        return;
    }
    // Marks the run as an import; OnBackHome reads it to leave out the offer of a deep scan.
    m_importedMode = parts.scan_mode;
    m_tipTitle = "导入完成";
    m_page->Clear();
    m_page->ShowSummary(0, 0);  // the previous results' ticks went with them
    if (auto* all = FindControl<QAbstractButton>("CheckAllFileBtn")) all->setChecked(false);
    m_chosenPath.clear();
    CDataMan::Instance().DiscardResults();
    CFileTypeMan::Instance().ClearFoundFiles();
    const int mode = parts.scan_mode;
    sm.SetScanMode(mode);
    // An import fills the trees once at its end, as a quick scan does.
    m_liveResults = false;
    CDataMan::Instance().SetLiveResults(false);
    m_page->SetScanMode(mode);
    m_page->SetRecycleScan(false);
    m_page->SetLocation(target->name);
    Show("deepTipHor", mode != SCAN_DEEP);
    Show("SaveDataBtn", mode == SCAN_DAMAGED || mode == SCAN_DEEP);
    const char* type = mode == SCAN_DEEP     ? "扫描类型：深度扫描"
                       : mode == SCAN_FORMAT ? "扫描类型：格式化扫描"
                                             : "扫描类型：误删除扫描";
    SetText("ScanTypeLabel", QString(type) + " 导入");
    SetText("ScanSiteLabel", "扫描位置：" + target->name);
    for (const char* n :
         {"ScanProgressLabel", "ScanStateLabel", "ScanUsedTimeLabel", "ScanLastTimeLabel", "ScanSearhIngFileLabel"})
        SetText(n, "");
    for (const char* n : {"DeepToopVer", "bottomTips", "PlayBtn"}) Show(n, false);
    SwitchPage(kPageScanning);
    Show("PauseBtn", true);
    Show("StopBtn", true);
    if (auto* ring = FindControl<CRingUI>("InfoRing")) ring->Start();
    m_scanLocation = target->name;
    sm.SetTarget(NamedScanTarget(parts.drive, parts.disk_number));
    m_scanDone = false;
    ScanState& s = GetScanState();
    s.pause = false;
    s.stop = false;
    s.progress = 0;
    m_ticks = 0;
    m_timer0.start(1000, this);
    if (auto* bar = FindControl<QProgressBar>("ScanProgress")) bar->setValue(0);
    if (!CDataMan::Instance().StartImport(path.toStdString())) {
        m_timer0.stop();
        ShowMessage(this, "提示", "无法导入，请稍后重试。", 1);
        SwitchPage(kPageScene);
    }
}

// The counterpart of OnScanFinished for an import. A stopped or failed one may have left part of
// its records in the store, so it goes back to the start page and discards them; just a complete
// import reaches the results.
void CMainWnd::OnImportFinished() {
    ScanState& s = GetScanState();
    m_timer0.stop();
    if (m_exitRequested) {
        Quit();
        return;
    }
    if (s.stop.load()) {
        ResetToStart();
        return;
    }
    if (!CDataMan::Instance().Results().LastImportOutcome().ok) {
        ShowMessage(this, "提示", "导入扫描结果失败：文件已损坏或无法读取。", 1);
        ResetToStart();
        return;
    }
    s.progress = 10000;
    ShowTimes(0);
    if (auto* ring = FindControl<CRingUI>("InfoRing")) ring->Stop();
    ShowProgress(true);
    RebuildTree();
    SwitchPage(kPageResults);
    m_page->FinishPlacement();
    QApplication::alert(this);
    m_taskbar.Flash();
    m_scanDone = true;
    emit scanFinished();
    QTimer::singleShot(10, this, [this] { HandleMessage(WM_AFTER_SCAN_TIP, 0, 0); });
}

// Goes back to the scene page and throws the results away. It must not run while a worker writes
// the store: callers that find a scan running set the stop flag instead and leave this to its
// finish.
void CMainWnd::ResetToStart() {
    for (const char* n : {"ScanProgressLabel", "ScanStateLabel", "ScanUsedTimeLabel", "ScanLastTimeLabel",
                          "ScanSearhIngFileLabel", "BottomInfoLabel", "DeepfileLab"})
        SetText(n, "");
    m_timer4.stop();
    m_taskbar.Clear();
    Show("DeepToopVer", false);
    m_chosenPath.clear();
    SwitchPage(kPageScene);
    m_page->Clear();  // the views point into the store
    CDataMan::Instance().DiscardResults();
    CFileTypeMan::Instance().ClearFoundFiles();
}

// Takes one picture of the situation and lets ChooseCloseQuestion pick the question. That picture
// can be out of date after the answer, which is why the branch that stops work asks the engine
// again.
void CMainWnd::OnCloseButton() {
    CDataMan& dm = CDataMan::Instance();
    CScanMan& sm = dm.ScanMan();
    const CloseSituation now{.mode = sm.GetScanMode(),
                             .scanning = sm.IsScanning(),
                             .recovering = dm.RecoveryBusy(),
                             .results_shown = CurrentPage() == kPageResults,
                             .ask_before_quit = dm.Config().m_showCloseBox};
    const QString quit_question = QString("您确定要退出") + kProductName + "吗？";
    // A finish arriving while a question about the running scan is open is handled after the answer.
    auto ask = [&](const QString& heading, const QString& text, const QString& left, const QString& right,
                   const QString& icon) {
        // AskAboutRunningScan hands back a number, so the text of the pressed button is carried
        // out through this variable.
        QString answer;
        AskAboutRunningScan([&] {
            answer = TwoButtonBox(this, heading, text, left, right, icon);
            return 0;
        });
        return answer;
    };
    switch (ChooseCloseQuestion(now)) {
        case CloseQuestion::kLeaveLiveDeepScan:
            if (ask("检测到已扫描部分丢失数据，您可直接双击预览数据。",
                    "<c #FF2484FB>此时数据正在扫描中，退出软件将不保存扫描结果。</c>", "关闭", "继续查看",
                    "") == "关闭")
                Quit();
            return;
        case CloseQuestion::kOfferDeepScan: {
            const QString answer =
                ask("没有找到需要恢复的文件？",
                    "<c #FF2484FB>我们还可以进行深度扫描，这样可以找到更多环境下丢失的数据，建议立即进行深度扫描。</c>",
                    "关闭软件", "深度扫描", "");
            if (answer == "深度扫描")
                GoDeep();
            else if (answer == "关闭软件")
                Quit();
            return;
        }
        case CloseQuestion::kStopWorkFirst:
            if (ask("关闭提示", (now.scanning ? "正在扫描磁盘过程中，" : "正在恢复数据过程中，") + quit_question,
                    "确认", "取消", "common/hint.png") != "确认")
                return;
            if (!sm.IsScanning() && !dm.RecoveryBusy()) {
                Quit();  // the work ended while the question was open
                return;
            }
            // The program quits when the work has stopped (its finish sees the request).
            m_exitRequested = true;
            GetScanState().stop = true;
            if (now.recovering) GetRecoveryState().stop_requested = true;
            return;
        case CloseQuestion::kConfirmQuit: {
            bool dont_ask = false;
            if (CloseConfirm(this, quit_question, &dont_ask) != kMsgConfirm) return;
            // Changed before Quit, which writes the configuration, so the user's choice is kept
            // for the next start.
            dm.Config().m_showCloseBox = !dont_ask;
            Quit();
            return;
        }
        case CloseQuestion::kNone: Quit(); return;
    }
}

// Saves the settings and closes the window. m_quitting tells closeEvent that the saving has been
// done.
void CMainWnd::Quit() {
    CDataMan::Instance().Config().Save();
    m_quitting = true;
    close();
}

void CMainWnd::closeEvent(QCloseEvent* e) {
    // Not from Quit: the window manager's close or Alt+F4, the system close. The settings are saved and
    // the program ends at once, without a question.
    if (!m_quitting) CDataMan::Instance().Config().Save();
    m_quitting = false;
    // A scan left running would go on reading the device for a window that is gone.
    if (CDataMan::Instance().ScanMan().IsScanning()) GetScanState().stop = true;
    m_wait.Close(nullptr);
    e->accept();
}

// Runs a question while holding back the finish of the scan it is about. A finish that arrives
// meanwhile is handled before this returns, so the caller must look at the state again and not
// rely on what it read before asking.
int CMainWnd::AskAboutRunningScan(const std::function<int()>& ask) {
    m_holdFinish = true;
    const int answer = ask();
    m_holdFinish = false;
    if (m_finishPending) {
        m_finishPending = false;
        OnScanFinished();
    }
    return answer;
}

// Makes sure that no earlier worker still uses the store, waiting up to 60 seconds while events
// are handled. Just a return value of true allows the caller to clear or refill the store.
bool CMainWnd::WaitForStoreWorker() {
    CDataMan& dm = CDataMan::Instance();
    if (!dm.StoreWorkerBusy()) return true;
    // Only a scan that was told to stop can still be running here; its finish is stale.
    GetScanState().stop = true;
    // The pause is lifted so that a parked scan can go on and see the stop.
    GetScanState().pause = false;
    // The old scan's finish is just noted while waiting and thrown away below; handled normally,
    // it would rebuild the page for results that are about to be replaced.
    m_holdFinish = true;
    ShowWaitWindow("正在结束上一次扫描，请稍候...");
    QDeadlineTimer deadline(60000);
    while (dm.StoreWorkerBusy() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    CloseWaitWindow();
    m_holdFinish = false;
    m_finishPending = false;
    if (!dm.StoreWorkerBusy()) return true;
    ShowMessage(this, "提示", "上一次扫描仍未结束，请稍后重试。", 1);
    return false;
}

// Runs work while no scan is writing the store and returns whether it ran. If the scan does not
// come to rest within 10 seconds, the refusal text is shown instead.
bool CMainWnd::WithScanParked(const QString& refusal, const std::function<void()>& work) {
    CScanMan& sm = CDataMan::Instance().ScanMan();
    ScanState& s = GetScanState();
    // A live scan still files records and reads the device: it waits, parked, while `work` runs, so
    // what is read comes from a store nobody writes; it goes on afterwards.
    const bool hold = sm.IsScanning() && !s.pause.load();
    if (hold) SetPaused(true);
    QDeadlineTimer deadline(10000);
    while (sm.IsScanning() && !s.Parked() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // A scan that ended while it was waited for is as good as a parked one.
    const bool parked = !sm.IsScanning() || s.Parked();
    if (parked)
        work();
    else
        ShowMessage(this, "提示", refusal, 1);
    // The scan may have ended during the work; resuming then would start the tick timer again for
    // nothing.
    if (hold && sm.IsScanning()) SetPaused(false);
    return parked;
}

// Opens the recovery dialog for one record, or for the ticked files when index is negative. In
// that second case at least one file must be ticked; a single record needs no tick.
void CMainWnd::OpenRecovery(int64_t index) {
    WithScanParked("扫描暂时无法暂停，请稍后再恢复。", [&] {
        if (index < 0 && UpdateTickSummary(CDataMan::Instance().ScanMan().Store()).files == 0) {
            ShowMessage(this, "", "请勾选您想要恢复的文件，或者右键菜单选择恢复指定文件！", 1);
            return;
        }
        CRecoveryWnd w(this, &m_sink);
        w.SetRecordIndex(index);
        w.ShowModal();
    });
}

void CMainWnd::OpenPreview(int64_t index) {
    if (CDataMan::Instance().RecoveryBusy()) {
        ShowMessage(this, "提示", "正在恢复文件，请稍后再预览。", 1);
        return;
    }
    // The preview reads the record and the device as a recovery does: a live scan waits meanwhile.
    WithScanParked("扫描暂时无法暂停，请稍后再预览。", [&] {
        CPreviewWnd preview(this, index);
        // The recover answer goes on to the recovery dialog for this record.
        if (preview.ShowModal() == CPreviewWnd::kRecover) OpenRecovery(index);
    });
}

void CMainWnd::OnRecoveryFinished() {
    // If a scan is still running as well, the exit is left to OnScanFinished, so the program does
    // not end under it.
    if (m_exitRequested && !CDataMan::Instance().ScanMan().IsScanning()) {
        Quit();
        return;
    }
    // The records stay listed after a recovery (the user may recover them again elsewhere); the
    // summary is recounted.
    m_page->UpdateSummary();
}

// Finds out whether the removed device was in use by the scan or the recovery, and stops what has
// lost its source or its output folder. Removing a device that neither uses just refreshes the
// tiles.
void CMainWnd::OnDeviceRemoved() {
    CDataMan& dm = CDataMan::Instance();
    CScanMan& sm = dm.ScanMan();
    // Devices are compared by path, not by letter: letters are given again at each refresh, so a
    // letter may now name another volume.
    const std::string scanned = m_chosenPath.empty() ? sm.Target().device : DeviceOfFolder(m_chosenPath);
    // Both paths are looked up before the refresh below, while the device is still in the list and
    // its folder can be traced to it.
    const std::string output = dm.RecoveryBusy() ? DeviceOfFolder(dm.RecoveryOutputFolder()) : "";
    // The blocking form is needed, because DeviceListed has to see the new list in the next lines.
    RefreshDrives(false);
    const bool scanned_gone = !scanned.empty() && !DeviceListed(scanned);
    bool lost = false;
    if (sm.IsScanning() && scanned_gone) {
        GetScanState().stop = true;
        // Read by the scan's end, which then goes back to the start page; a recovery's loss alone
        // must not reach the end of a later scan.
        m_devicePresent = false;
        lost = true;
    }
    // A recovery needs two devices, the one it reads and the one it writes; losing either stops
    // it. An empty output path means that the device is not known and is not counted as lost.
    if (dm.RecoveryBusy() && (scanned_gone || (!output.empty() && !DeviceListed(output)))) {
        GetRecoveryState().stop_requested = true;
        lost = true;
    }
    if (!lost) return;
    TwoButtonBox(this, "您的外接设备已断开", "设备意外断开，请检查USB线是否稳定，可更换数据线或更换USB插口", "", "确定",
                 "common/DeviceDisconnect.png");
}

}  // namespace kestrel::ui
