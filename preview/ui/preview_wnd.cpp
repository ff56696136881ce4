/*
 * Runs the preview dialog from record to result. Open() fills the fixed parts, asks PlanPreview()
 * what to do and starts a load or a recovery; HandleMessage() receives its end and passes the
 * bytes or the file to the fitting view. Slow decoding goes through OffThread(), which brings its
 * result back to the window's thread. For audio and video a separate player process is started
 * early and told to play once it has announced itself and the file is there. done() waits for
 * running work, stops the player and removes the preview folder, in that order.
 */
#include "preview/ui/preview_wnd.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPixmap>
#include <QProcess>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimerEvent>
#include <QUrl>
#include <filesystem>

#include "app/data_man.h"
#include "app/ui/controls.h"
#include "base/messages.h"
#include "filetypes/file_type_man.h"
#include "filetypes/text/doc_text.h"
#include "preview/player_params.h"
#include "preview/ui/pdf_view.h"
#include "recovery/recovery_writer.h"

namespace kestrel::ui {
namespace {

namespace fs = std::filesystem;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Pictures larger than this are scaled down to fit before they are shown.
constexpr int kImageCap = 2000;

// The skins name the PDF view by class; it is this subsystem's control.
void RegisterPdfView() {
    // The initialiser of a static local runs once, so opening several previews registers the
    // control a single time.
    static const bool registered = [] {
        RegisterSkinControl("CPdfViewUI", [](QWidget* parent) { return new CPdfViewUI(parent); });
        return true;
    }();
    (void)registered;
}

// The owner, once the PDF view is registered: the skin is loaded by the base class.
QWidget* LoadedPreviewSkin(QWidget* owner) {
    RegisterPdfView();
    return owner;
}

QString& PlayerProgram() {
    static QString program;
    return program;
}

bool IsMedia(int32_t category) { return category == kCategoryVideo || category == kCategoryAudio; }

// Decoded and fitted into the cap: thread-safe (a QImage, not yet a pixmap).
QImage DecodeCapped(const uint8_t* bytes, size_t length) {
    QImage image = QImage::fromData(bytes, int(std::min<size_t>(length, size_t(INT32_MAX))));
    if (image.isNull()) return image;
    // Keeping the aspect ratio, 4000 x 3000 becomes 2000 x 1500 and 1000 x 5000 becomes 400 x
    // 2000.
    if (image.width() > kImageCap || image.height() > kImageCap)
        image = image.scaled(kImageCap, kImageCap, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The rich-text page of the file information: its line feeds as breaks.
QString InfoHtml(const std::string& info) { return Q(info).replace("\n", "<br>"); }

}  // namespace

CPreviewWnd::CPreviewWnd(QWidget* owner, int64_t index)
    : CBaseWnd("preview.xml", LoadedPreviewSkin(owner)),
      m_sink([this](uint32_t id, intptr_t w, intptr_t l) { return HandleMessage(id, w, l); }),
      m_index(index) {
    setObjectName("CPreviewWnd");
    setWindowTitle("预览");
    Open();
}

CPreviewWnd::~CPreviewWnd() {
    // Only reached with work going if the window was destroyed without closing: the worker reports
    // to this window, so it must have ended first.
    while (m_waiting) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // A thread that has finished still has to be joined: destroying a joinable std::thread ends
    // the program.
    if (m_parser.joinable()) m_parser.join();
    RemovePreviewFolder();
}

int CPreviewWnd::Page() const {
    auto* tab = FindControl<QStackedWidget>("pageTab");
    return tab ? tab->currentIndex() : -1;
}

int CPreviewWnd::FilePage() const {
    auto* tab = FindControl<QStackedWidget>("fileTab");
    return tab ? tab->currentIndex() : -1;
}

void CPreviewWnd::SetFilePage(int page) {
    if (auto* tab = FindControl<QStackedWidget>("fileTab")) tab->setCurrentIndex(page);
    // Results reach the window through this method, so the ring stops as soon as a page other than
    // loading is set.
    if (auto* ring = FindControl<CRingUI>("LoadRing")) page == kPreviewLoading ? ring->Start() : ring->Stop();
    // Enlarging the window helps pictures only.
    if (QWidget* max = FindControl("maxbtn")) max->setVisible(page == kPreviewImage);
}

void CPreviewWnd::Open() {
    SetFilePage(kPreviewLoading);
    CDataMan& dm = CDataMan::Instance();
    CFileItemData* r = dm.ScanMan().Store().Find(m_index);
    if (!r) return;  // nothing to show: the window stays empty
    m_name = r->file_name;
    m_extension = CFileTypeMan::DisplayExtension(*r);
    const std::string icon = CFileTypeMan::Instance().IconForType(m_extension);
    if (auto* l = FindControl<QLabel>("MsgIcon")) l->setPixmap(QPixmap(Q(icon)));
    if (auto* l = FindControl<QLabel>("MsgFileInfo")) {
        l->setText(Q(PreviewTitle(r->file_name, r->file_size)));
        l->setToolTip(Q(r->file_name));
    }
    if (!r->is_dir && !r->is_backup_item) {
        if (auto* l = FindControl<QLabel>("FileInfoLabel")) l->setText(InfoHtml(PreviewFileInfo(*r)));
    }
    RecoveryWriter writer = dm.Writer();
    const std::vector<uint8_t> head = writer.ReadItemHead(m_index);
    // The head can reach past the file's end; with a size of 100, at most 100 bytes are dumped. A
    // negative size gives an empty dump.
    const HexDump dump =
        MakeHexDump(head.data(), std::min<size_t>(head.size(), size_t(std::max<int64_t>(0, r->file_size))));
    auto set = [this](const char* name, const std::string& text) {
        if (auto* l = FindControl<QLabel>(name)) l->setText(Q(text).trimmed() + "\n");
    };
    set("OffsetLabel", dump.offsets);
    set("DataViewLabel", dump.hex);
    set("TextLabel", dump.chars);
    if (auto* l = FindControl<QLabel>("TextLabel")) l->setTextFormat(Qt::PlainText);

    // The preview file goes into a folder of its own below the program's temp folder.
    std::string temp = dm.TempFolder().empty() ? fs::temp_directory_path().string() : dm.TempFolder();
    std::error_code ec;
    fs::create_directories(temp, ec);
    std::string pattern = (fs::path(temp) / "preview-XXXXXX").string();
    std::string folder;
    // mkdtemp() puts the unique name into pattern itself. If it fails, folder and so file stay
    // empty, and PlanPreview() answers kPreviewCannot where a file on disk would be needed.
    if (char* made = mkdtemp(pattern.data())) folder = std::string(made) + "/";
    // The same options go to the path builder and to StartRecoverItem(), so both work out the
    // file's place from the same settings.
    RecoveryOptions flat = dm.Recovery();
    flat.keep_dir = false;
    const std::string file = folder.empty() ? "" : RecoveryWriter(dm.ScanMan(), flat).BuildItemOutputPath(folder, r);

    // An unknown type gets category 0, which PlanPreview() reports as unsupported unless it is
    // plain text.
    m_category = CFileTypeMan::Instance().CategoryOf(m_extension).value_or(0);
    m_plainText = CFileTypeMan::IsPlainText(m_extension);
    // The values are matched by position and must keep the order of the members of PreviewFacts.
    m_plan = PlanPreview({m_extension, m_category, m_plainText, r->file_alloc_ize, r->file_size, !file.empty()});
    switch (m_plan.source) {
        case PreviewSource::kNone:
            if (!folder.empty()) fs::remove_all(folder, ec);
            SetFilePage(m_plan.page);
            break;
        case PreviewSource::kLoadData:
            // Loading into memory needs no folder. It goes at once and m_folder stays empty, so
            // RemovePreviewFolder() has nothing to do later.
            if (!folder.empty()) fs::remove_all(folder, ec);
            m_waiting = dm.StartLoadPreview(m_index, &m_sink);
            if (!m_waiting) SetFilePage(kPreviewCannot);
            break;
        case PreviewSource::kRecoverToFile:
            // Recorded before the recovery starts, so that done() removes the folder even if the
            // start fails.
            m_folder = folder;
            m_file = file;
            m_waiting = dm.StartRecoverItem(m_index, folder, &m_sink, flat);
            if (!m_waiting) SetFilePage(kPreviewCannot);
            // The player starts without waiting for the recovery to finish; it opens the file only
            // after the play message.
            if (m_waiting && IsMedia(m_category)) StartPlayer(*r, icon, dump);
            break;
    }
}

intptr_t CPreviewWnd::HandleMessage(uint32_t id, intptr_t wparam, intptr_t lparam) {
    if (id != WM_RECOVERY_DONE) return 0;
    // done() and the destructor loop on this flag. Where ShowBytes() hands work to a thread,
    // m_parsing is set within this same call, so done() finds no gap between the two.
    m_waiting = false;
    if (m_plan.source == PreviewSource::kLoadData) {
        std::unique_ptr<std::vector<uint8_t>> bytes = TakePreviewBuffer(wparam);
        // lparam tells how many of the bytes count: a buffer of 4096 with 1000 is cut to 1000,
        // while a negative or larger number leaves it alone.
        if (bytes && lparam >= 0 && size_t(lparam) < bytes->size()) bytes->resize(size_t(lparam));
        ShowBytes(std::move(bytes));
    } else if (m_plan.source == PreviewSource::kRecoverToFile) {
        ShowRecoveredFile();
    }
    return 0;
}

void CPreviewWnd::ShowBytes(std::unique_ptr<std::vector<uint8_t>> bytes) {
    const bool have = bytes && !bytes->empty();
    // Plain text comes before the category, as in PlanPreview().
    if (m_plainText) {
        if (!have) return SetFilePage(kPreviewCannot);
        return ShowText(DecodePreviewText(bytes->data(), bytes->size()));
    }
    if (m_category == kCategoryPicture) {
        if (!have) return SetFilePage(kPreviewCannot);
        return ShowImageBytes(std::move(bytes));
    }
    if (m_category == kCategoryDocument) {
        const int kind = DocumentKind(m_extension);
        if (!have) return SetFilePage(kPreviewCannot);
        if (kind == kDocMindMap) {
            // A mind map is shown by the picture stored in its package, not by its text.
            auto thumb = ExtractPackageThumbnail(bytes->data(), bytes->size());
            if (!thumb || !ShowPicture(DecodeCapped(thumb->data(), thumb->size()))) SetFilePage(kPreviewCannot);
            return;
        }
        if (kind != kDocOther) return ShowOfficeText(std::move(bytes), kind);
    }
    SetFilePage(kPreviewUnsupported);
}

void CPreviewWnd::ShowText(const std::string& utf8) {
    auto* edit = FindControl<QTextEdit>("PreviewRichEdit");
    if (!edit) return SetFilePage(kPreviewCannot);
    edit->setPlainText(Q(utf8));
    edit->setReadOnly(true);
    SetFilePage(kPreviewText);
}

bool CPreviewWnd::ShowPicture(const QImage& image) {
    auto* label = FindControl<QLabel>("PreviewLabel");
    // On false the page has not been changed, and the caller decides what to show instead.
    if (image.isNull() || !label) return false;
    label->setPixmap(QPixmap::fromImage(image));
    SetFilePage(kPreviewImage);
    return true;
}

// work runs on the new thread and must not touch widgets; the function it returns runs on the
// window's thread through the event loop and may.
void CPreviewWnd::OffThread(std::function<std::function<void()>()> work) {
    m_parsing = true;
    // Assigning to a std::thread that is still joinable ends the program, so the previous one is
    // joined first.
    if (m_parser.joinable()) m_parser.join();
    m_parser = std::thread([this, work = std::move(work)] {
        std::function<void()> then = work();
        QMetaObject::invokeMethod(
            this,
            [this, then] {
                // Cleared by the queued call and not by the worker, so done() goes on waiting
                // until the result has come back to the window.
                m_parsing = false;
                then();
            },
            Qt::QueuedConnection);
    });
}

// std::function needs a callable that can be copied, which a captured unique_ptr prevents; hence
// the shared_ptr.
void CPreviewWnd::ShowImageBytes(std::unique_ptr<std::vector<uint8_t>> bytes) {
    // Decoding and scaling a large picture takes a while: off the window's thread, like documents.
    OffThread([this, data = std::shared_ptr<std::vector<uint8_t>>(std::move(bytes))]() -> std::function<void()> {
        // Only the QImage is made here; ShowPicture() turns it into a pixmap later, on the
        // window's thread.
        auto image = std::make_shared<QImage>(DecodeCapped(data->data(), data->size()));
        return [this, image] {
            if (!ShowPicture(*image)) SetFilePage(kPreviewCannot);
        };
    });
}

void CPreviewWnd::ShowOfficeText(std::unique_ptr<std::vector<uint8_t>> bytes, int kind) {
    // Up to this size the text is extracted right here, and the page is set before the call
    // returns.
    if (bytes->size() <= kThreadedParseBytes) {
        m_parsedOnThread = false;
        std::string text;
        if (ExtractDocumentText(bytes->data(), bytes->size(), kind, text, false))
            ShowText(text);
        else
            SetFilePage(kPreviewCannot);
        return;
    }
    // A large document is parsed on a thread of its own; the window answers meanwhile.
    OffThread([this, kind, doc = std::shared_ptr<std::vector<uint8_t>>(std::move(bytes))]() -> std::function<void()> {
        auto text = std::make_shared<std::string>();
        const bool ok = ExtractDocumentText(doc->data(), doc->size(), kind, *text, false);
        return [this, ok, text] {
            m_parsedOnThread = true;
            if (ok)
                ShowText(*text);
            else
                SetFilePage(kPreviewCannot);
        };
    });
}

void CPreviewWnd::ShowRecoveredFile() {
    std::error_code ec;
    if (!m_file.empty() && !fs::is_regular_file(m_file, ec)) {
        // The writer may have chosen another name: the folder holds that one file.
        m_file.clear();
        // With ec given, a folder that cannot be opened yields no entries; m_file then stays empty
        // and the cannot page follows.
        for (const auto& e : fs::recursive_directory_iterator(m_folder, ec))
            if (e.is_regular_file(ec)) {
                m_file = e.path().string();
                break;
            }
    }
    if (IsMedia(m_category)) {
        m_fileReady = !m_file.empty();
        // A recovered file alone is not enough: if the player did not start or has already ended,
        // nothing could show it.
        if (!m_fileReady || !PlayerRunning()) {
            if (m_playerLink) m_playerLink->write("quit\n");
            return SetFilePage(kPreviewCannot);
        }
        // The player shows the file; this page keeps only the recover button.
        if (QWidget* controls = FindControl("medioLayout")) controls->hide();
        SetFilePage(kPreviewMedia);
        return SendPlay();
    }
    if (m_file.empty() || m_category != kCategoryDocument) return SetFilePage(kPreviewCannot);
    auto* pdf = FindControl<CPdfViewUI>("pdfview");
    if (pdf && pdf->LoadFile(Q(m_file)))
        SetFilePage(kPreviewPdf);
    else
        SetFilePage(kPreviewCannot);
}

void CPreviewWnd::SetPlayerProgram(const QString& path) { PlayerProgram() = path; }

bool CPreviewWnd::PlayerRunning() const { return m_player && m_player->state() != QProcess::NotRunning; }

void CPreviewWnd::StartPlayer(const CFileItemData& r, const std::string& icon, const HexDump& dump) {
    const QString program =
        PlayerProgram().isEmpty() ? QCoreApplication::applicationDirPath() + "/player" : PlayerProgram();
    // Without a running player ShowRecoveredFile() later shows the cannot page, so the early
    // returns here set no page themselves.
    if (!QFile::exists(program)) return;
    m_playerServer = new QLocalServer(this);
    m_playerServer->setSocketOptions(QLocalServer::UserAccessOption);
    // Process id and window address keep apart the sockets of several programs and several
    // previews.
    const QString name =
        QString("kestrel-player-%1-%2").arg(QCoreApplication::applicationPid()).arg(quintptr(this), 0, 16);
    // On Unix a crashed process can leave a socket file behind, and listen() would fail on it.
    QLocalServer::removeServer(name);
    if (!m_playerServer->listen(name)) return;
    connect(m_playerServer, &QLocalServer::newConnection, this, [this] {
        QLocalSocket* link = m_playerServer->nextPendingConnection();
        // One player per preview: a second caller is not it.
        if (!link || m_playerLink) {
            if (link) link->disconnectFromServer();
            return;
        }
        m_playerLink = link;
        connect(link, &QLocalSocket::readyRead, this, [this, link] {
            while (link->canReadLine()) OnPlayerLine(link->readLine().trimmed());
        });
    });
    const std::string params = BuildPlayerParams({{"file_alloc_size_", std::to_string(r.file_alloc_ize)},
                                                  {"file_path_name_", m_file},
                                                  {"file_path_", r.file_path.str()},
                                                  {"file_name_", r.file_name},
                                                  {"file_icon_", icon},
                                                  {"file_info_", PreviewFileInfo(r)},
                                                  {"title_text_", PreviewTitle(r.file_name, r.file_size)},
                                                  {"offset_", dump.offsets},
                                                  {"data_", dump.hex},
                                                  {"text_", dump.chars}});
    // The server is listening by now, so the player finds it as soon as it tries to connect.
    m_player = new QProcess(this);
    connect(m_player, &QProcess::finished, this, [this] { PlayerEnded(); });
    // The arguments go over as a list without a shell, so blanks and quotes in the parameters stay
    // inside one argument.
    m_player->start(program, {QString::fromStdString(params), "--link", name});
}

void CPreviewWnd::OnPlayerLine(const QByteArray& line) {
    if (line == "hello") {
        // The player is up: the window behind waits until it ends, watched once a second.
        m_announced = true;
        HoldOwner(true);
        m_playerWatch.start(1000, this);
        SendPlay();
    } else if (line.startsWith("done ")) {
        // "done 2" gives 2; text that is not a number gives 0, the same as a plain close.
        m_playerAnswer = line.mid(5).toInt();
    }
}

// The owner's contents are disabled, not the owner itself: that would disable this window too.
void CPreviewWnd::HoldOwner(bool hold) {
    if (!hold) {
        for (QWidget* w : m_heldOwnerParts)
            if (w) w->setEnabled(true);
        m_heldOwnerParts.clear();
        return;
    }
    QWidget* owner = parentWidget();
    if (!owner || !m_heldOwnerParts.empty()) return;
    // Only parts enabled now are switched off and noted, so a part that was disabled before stays
    // disabled after the release.
    for (QWidget* w : owner->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!w->isWindow() && w->isEnabled()) {
            w->setEnabled(false);
            m_heldOwnerParts.push_back(w);
        }
}

void CPreviewWnd::SendPlay() {
    // Called when the player announces itself and when the file is ready, in either order: the
    // later call passes this test, and m_playSent keeps the message to one.
    if (!m_announced || !m_fileReady || m_playSent || !m_playerLink) return;
    m_playSent = true;
    m_playerLink->write(m_category == kCategoryAudio ? "play 1\n" : "play 0\n");
}

void CPreviewWnd::timerEvent(QTimerEvent* e) {
    if (e->timerId() == m_playerWatch.timerId()) {
        if (!PlayerRunning()) PlayerEnded();
        return;
    }
    CBaseWnd::timerEvent(e);
}

void CPreviewWnd::PlayerEnded() {
    if (!m_playerWatch.isActive() && !m_announced) {
        // Ended before it announced itself: nothing to give back.
        if (m_plan.source == PreviewSource::kRecoverToFile && !m_waiting) SetFilePage(kPreviewCannot);
        return;
    }
    // The player's last line may still be on its way when its process is seen to end.
    if (m_playerLink) {
        // waitForReadyRead() fails when the link closes or 100 ms pass without data, which ends
        // the wait.
        while (m_playerLink->bytesAvailable() == 0 && m_playerLink->waitForReadyRead(100)) {
        }
        while (m_playerLink->canReadLine()) OnPlayerLine(m_playerLink->readLine().trimmed());
    }
    // Cleared before done(), which may run the event loop: a second report of the same end then
    // takes the early return above.
    m_playerWatch.stop();
    m_announced = false;
    HoldOwner(false);
    // The player's recover answer is the preview's.
    if (isVisible()) done(m_playerAnswer == kRecover ? kRecover : 0);
}

void CPreviewWnd::Notify(TNotifyUI& msg) {
    const QString name = msg.Name();
    if (msg.sType == "click") {
        if (name == "TextRecoverBtn" || name == "PdfRecoverBtn" || name == "ImgRecoverBtn" || name == "recoverBtn")
            return done(kRecover);
        if (name == "PreviewBtn" || name == "DataHeadBtn" || name == "FileInfoBtn") {
            if (auto* tab = FindControl<QStackedWidget>("pageTab"))
                tab->setCurrentIndex(name == "PreviewBtn" ? 0 : name == "DataHeadBtn" ? 1 : 2);
            return;
        }
        if (name == "maxbtn") return isMaximized() ? showNormal() : showMaximized();
        if (name == "SeeDetailsBtn") {
            // The help page shipped with the program, when there is one.
            const QString help = Q(CDataMan::Instance().ProgramFolder()) + "help/preview.html";
            if (QFile::exists(help)) QDesktopServices::openUrl(QUrl::fromLocalFile(help));
            return;
        }
    }
    CBaseWnd::Notify(msg);
}

void CPreviewWnd::done(int result) {
    // The worker and the parser report to this window: the window waits for them before it goes.
    while (m_waiting || m_parsing) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (m_parser.joinable()) m_parser.join();
    QCoreApplication::sendPostedEvents(this);
    if (auto* pdf = FindControl<CPdfViewUI>("pdfview")) pdf->Clear();
    if (PlayerRunning()) {
        // The player reads the preview file: it ends before the file goes.
        m_player->disconnect(this);
        // The finished signal was cut off above, so PlayerEnded() does not call done() again from
        // here. flush() sends the line now, because waitForFinished() blocks the event loop.
        if (m_playerLink) m_playerLink->write("quit\n"), m_playerLink->flush();
        if (!m_player->waitForFinished(2000)) {
            m_player->kill();
            m_player->waitForFinished(2000);
        }
    }
    m_playerWatch.stop();
    HoldOwner(false);
    RemovePreviewFolder();
    CBaseWnd::done(result);
}

void CPreviewWnd::RemovePreviewFolder() {
    if (m_folder.empty()) return;
    std::error_code ec;
    fs::remove_all(m_folder, ec);
    // Emptying the name makes the destructor's later call do nothing.
    m_folder.clear();
}

}  // namespace kestrel::ui
