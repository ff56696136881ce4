// The preview of found files, on a FAT32 image made by mkfs.fat and mtools and scanned through the
// main window: each content page from the file's own bytes, the hexadecimal dump, the title, the
// large-document thread, a LibreOffice PDF rendered, the preview folder removed on closing, and the
// way in (double click) and out (recover) through the main window.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "../unit/office_builders.h"
#include "app/data_man.h"
#include "app/ui/message_wnd.h"
#include "gui_helpers.h"
#include "preview/ui/pdf_view.h"
#include "preview/ui/preview_wnd.h"
#include "records/scan_state.h"
#include "recovery/ui/recovery_wnd.h"

namespace kestrel::ui {
namespace {

using office_test::BuildZip;
using office_test::Bytes;
using office_test::Text;
using test::ClickInModal;
using test::RunTool;
using test::ScanWindow;
using test::Shot;
using test::WaitUntil;

namespace fs = std::filesystem;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

std::string Encoded(const QImage& image, const char* format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out.toStdString();
}

// A docx whose text is `words`, padded with a stored entry to `size` bytes in all.
std::string Docx(const std::string& words, size_t size) {
    Bytes body = Text("<w:document><w:body><w:p><w:r><w:t>" + words + "</w:t></w:r></w:p></w:body></w:document>");
    const size_t plain = BuildZip({{"word/document.xml", body}}).size();
    const std::string pad = Noise(size > plain + 200 ? size - plain - 200 : 0, 5);
    return Str(BuildZip({{"word/document.xml", body}, {"word/media/pad.bin", Bytes(pad.begin(), pad.end()), false}}));
}

const char kLongName[] = "abcdefghijklmnopqrstuvwxy.txt";

// The files of the image, by name.
std::map<std::string, std::string> FixtureFiles() {
    QImage wide(2400, 1200, QImage::Format_RGB32);
    for (int y = 0; y < wide.height(); ++y)
        for (int x = 0; x < wide.width(); ++x) wide.setPixel(x, y, qRgb(x % 256, y % 256, 128));
    QImage thumb(64, 48, QImage::Format_RGB32);
    thumb.fill(qRgb(220, 30, 30));
    const std::string png = Encoded(thumb, "PNG");
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : std::u16string(u"你好, preview")) utf16 += char(c & 0xFF), utf16 += char(c >> 8);
    std::string dump;
    for (int i = 0; i < 600; ++i) dump += char(i);
    return {
        {"utf16.txt", utf16},
        {"gbk.txt", "\xD6\xD0\xCE\xC4\xCE\xC4\xB1\xBE gbk"},  // 中文文本 in GBK
        {"wide.jpg", Encoded(wide, "JPG")},
        {"huge.jpg", "\xFF\xD8\xFF\xE0" + Noise(40 << 20, 3)},
        {"dump.bin", dump},
        {"big.docx", Docx("Large document", 1 << 20)},
        {"small.docx", Docx("Small document", 100 << 10)},
        {"map.xmind",
         Str(BuildZip({{"content.json", Text("{}")}, {"Thumbnails/thumbnail.png", Bytes(png.begin(), png.end())}}))},
        {kLongName, "twenty-five"},
    };
}

// The image, scanned once for all the tests; the window stays on its results page.
struct PreviewFixture {
    QTemporaryDir dir;
    ScanWindow sw;
    std::map<std::string, std::string> files = FixtureFiles();
    bool pdf = false;    // LibreOffice made report.pdf
    bool video = false;  // ffmpeg made clip.mp4

    bool Make() {
        const QString image = dir.filePath("preview.img");
        if (!RunTool("/usr/sbin/mkfs.fat", {"-F", "32", "-C", image, "90000"})) return false;
        if (!QStandardPaths::findExecutable("soffice").isEmpty()) {
            std::ofstream(dir.filePath("report.txt").toStdString()) << "A page of a report, rendered by the preview.\n";
            QProcess p;
            p.setWorkingDirectory(dir.path());
            p.start("soffice", {"-env:UserInstallation=file://" + dir.filePath("lo"), "--headless", "--convert-to",
                                "pdf", "report.txt"});
            pdf = p.waitForFinished(180000) && QFile::exists(dir.filePath("report.pdf"));
            if (pdf) {
                std::ifstream in(dir.filePath("report.pdf").toStdString(), std::ios::binary);
                files["report.pdf"] = std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
        if (!QStandardPaths::findExecutable("ffmpeg").isEmpty()) {
            video = RunTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=25",
                                       "-pix_fmt", "yuv420p", dir.filePath("clip.mp4")});
            if (video) {
                std::ifstream in(dir.filePath("clip.mp4").toStdString(), std::ios::binary);
                files["clip.mp4"] = std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
        for (const auto& [name, bytes] : files) {
            const QString src = dir.filePath("src");
            std::ofstream(src.toStdString(), std::ios::binary | std::ios::trunc) << bytes;
            if (!RunTool("/usr/bin/mcopy", {"-i", image, src, "::/" + QString::fromStdString(name)})) return false;
        }
        TypeTable t;
        for (auto [cat, ext] : {std::pair{kCategoryDocument, "txt"},
                                {kCategoryPicture, "jpg"},
                                {kCategoryDocument, "docx"},
                                {kCategoryDocument, "xmind"},
                                {kCategoryDocument, "pdf"},
                                {kCategoryVideo, "mp4"}})
            t[ext] = TypeData{true, cat, ext, ext, 0};
        CTypeDataMan::Instance().SetTable(t);
        CFileTypeMan::Instance().Rebuild();
        CFileTypeMan::Instance().ClearFoundFiles();
        CDataMan::Instance().ScanMan().Store().SetIndexer(CFileTypeMan::Instance().Indexer());
        return sw.Open({image}, "DelSceneModeBtn") && sw.ScanToTheEnd();
    }

    int64_t IndexOf(const std::string& name) const {
        for (const auto& [index, r] : CDataMan::Instance().ScanMan().Store())
            if (r->file_name == name && !r->is_dir) return index;
        return -1;
    }
};

PreviewFixture* Fixture() {
    static PreviewFixture* f = [] {
        auto* made = new PreviewFixture;
        if (!made->Make()) {
            delete made;
            return static_cast<PreviewFixture*>(nullptr);
        }
        return made;
    }();
    return f;
}

bool ToolsMissing() {
    for (const char* tool : {"/usr/sbin/mkfs.fat", "/usr/bin/mcopy"})
        if (!fs::exists(tool)) return true;
    return false;
}

// A preview of `name`, once it has its content.
std::unique_ptr<CPreviewWnd> Preview(const std::string& name) {
    PreviewFixture* f = Fixture();
    if (!f) return nullptr;
    const int64_t index = f->IndexOf(name);
    if (index < 0) {
        ADD_FAILURE() << name << " was not found by the scan";
        return nullptr;
    }
    auto p = std::make_unique<CPreviewWnd>(f->sw.w.get(), index);
    p->resize(880, 640);
    p->show();
    if (!WaitUntil([&] { return !p->Loading(); }, 30000)) ADD_FAILURE() << name << " is still loading";
    return p;
}

QString Label(CPreviewWnd& p, const char* name) { return p.FindControl<QLabel>(name)->text(); }

TEST(PreviewWndTest, EachFileShowsItsContentPage) {
    if (ToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    ASSERT_NE(Fixture(), nullptr);
    struct Case {
        std::string name;
        int page;
        QString text;  // what the text page holds
    };
    const Case cases[] = {
        {"utf16.txt", kPreviewText, "你好, preview"},
        {"gbk.txt", kPreviewText, "中文文本 gbk"},
        {"small.docx", kPreviewText, "Small document"},
        {"wide.jpg", kPreviewImage, {}},
        {"map.xmind", kPreviewImage, {}},
        {"huge.jpg", kPreviewTooLarge, {}},
        {"dump.bin", kPreviewUnsupported, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = Preview(c.name);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->FilePage(), c.page);
        if (!c.text.isEmpty()) {
            auto* edit = p->FindControl<QTextEdit>("PreviewRichEdit");
            EXPECT_EQ(edit->toPlainText().trimmed(), c.text);
            EXPECT_TRUE(edit->isReadOnly());
        }
        if (c.page == kPreviewImage) {
            const QPixmap pm = p->FindControl<QLabel>("PreviewLabel")->pixmap();
            ASSERT_FALSE(pm.isNull());
            // The 2400 x 1200 picture fits 2000 x 2000 with its aspect kept; the thumbnail is itself.
            EXPECT_EQ(pm.size(), c.name == "wide.jpg" ? QSize(2000, 1000) : QSize(64, 48));
            EXPECT_TRUE(p->FindControl("maxbtn")->isVisible());
        }
        if (c.name == "huge.jpg") {
            // Decided from the record's size alone: nothing was loaded.
            EXPECT_EQ(p->Plan().source, PreviewSource::kNone);
        }
        Shot(p.get(), ("preview-" + c.name + ".png").c_str());
    }
}

TEST(PreviewWndTest, DumpTitleAndInformation) {
    if (ToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    ASSERT_NE(Fixture(), nullptr);
    auto p = Preview("dump.bin");
    ASSERT_TRUE(p);
    p->FindControl<QAbstractButton>("DataHeadBtn")->click();
    EXPECT_EQ(p->Page(), 1);
    const QStringList offsets = Label(*p, "OffsetLabel").trimmed().split('\n');
    ASSERT_EQ(offsets.size(), 32);
    EXPECT_EQ(offsets.first().trimmed(), "00000000");
    EXPECT_EQ(offsets.last().trimmed(), "000001F0");
    const QStringList hex = Label(*p, "DataViewLabel").trimmed().split('\n');
    ASSERT_EQ(hex.size(), 32);
    EXPECT_EQ(hex[1].trimmed(), "10 11 12 13 14 15 16 17  18 19 1A 1B 1C 1D 1E 1F");
    EXPECT_EQ(Label(*p, "TextLabel").split('\n')[2], " !\"#$%&'()*+,-./");
    Shot(p.get(), "preview-hex.png");
    p->FindControl<QAbstractButton>("FileInfoBtn")->click();
    EXPECT_EQ(p->Page(), 2);
    EXPECT_TRUE(Label(*p, "FileInfoLabel").contains("<b>文件名称：</b> dump.bin<br>"));
    EXPECT_TRUE(Label(*p, "FileInfoLabel").contains("<b>实际大小：</b> 600<br>"));
    Shot(p.get(), "preview-info.png");

    auto named = Preview(kLongName);
    ASSERT_TRUE(named);
    EXPECT_EQ(Label(*named, "MsgFileInfo"), "abcdefghijklmnopqrst... 【11 B】");
}

// A large office document is parsed off the window's thread, a small one on it; both show their text.
TEST(PreviewWndTest, LargeDocumentsAreParsedOnAThreadOfTheirOwn) {
    if (ToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    ASSERT_NE(Fixture(), nullptr);
    for (const auto& [name, threaded, words] :
         {std::tuple{"big.docx", true, "Large document"}, std::tuple{"small.docx", false, "Small document"}}) {
        SCOPED_TRACE(name);
        auto p = Preview(name);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->ParsedOnThread(), threaded);
        EXPECT_EQ(p->FilePage(), kPreviewText);
        EXPECT_EQ(p->FindControl<QTextEdit>("PreviewRichEdit")->toPlainText().trimmed(), words);
    }
}

// A LibreOffice PDF is recovered into the preview folder, rendered (the page is not blank), and the
// folder is gone once the window has closed.
TEST(PreviewWndTest, PdfRendersAndItsPreviewFileGoesWithTheWindow) {
    if (ToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    ASSERT_NE(Fixture(), nullptr);
    if (!Fixture()->pdf) GTEST_SKIP() << "LibreOffice (soffice) is missing";
    auto p = Preview("report.pdf");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->FilePage(), kPreviewPdf);
    const std::string folder = p->PreviewFolder();
    ASSERT_TRUE(fs::is_regular_file(p->PreviewFile()));
    const QImage page = p->FindControl<CPdfViewUI>("pdfview")->PageImage();
    ASSERT_FALSE(page.isNull());
    int ink = 0;
    for (int y = 0; y < page.height(); y += 2)
        for (int x = 0; x < page.width(); x += 2) ink += qGray(page.pixel(x, y)) < 160;
    EXPECT_GT(ink, 50) << "the rendered page is blank";
    Shot(p.get(), "preview-pdf.png");
    p->FindControl<QAbstractButton>("closebtn")->click();
    EXPECT_FALSE(fs::exists(folder));
}

// A video is recovered into the preview folder and played by the player program; the main window
// waits, its contents disabled, while it plays; closing the preview ends the player and removes the file.
TEST(PreviewWndTest, VideoPlaysInThePlayerWhileTheWindowWaits) {
    if (ToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    PreviewFixture* f = Fixture();
    ASSERT_NE(f, nullptr);
    if (!f->video) GTEST_SKIP() << "ffmpeg is missing";
    CPreviewWnd::SetPlayerProgram(KESTREL_PLAYER_PROGRAM);
    auto p = Preview("clip.mp4");
    ASSERT_TRUE(p);
    ASSERT_TRUE(WaitUntil([&] { return p->PlayerAnnounced(); }, 30000))
        << "page " << p->FilePage() << ", player running " << p->PlayerRunning() << ", file " << p->PreviewFile();
    QWidget* results = f->sw.w->FindControl("MainBtn");
    EXPECT_TRUE(p->HoldsOwner());
    EXPECT_FALSE(results->isEnabled());
    EXPECT_TRUE(p->isEnabled());
    EXPECT_EQ(p->FilePage(), kPreviewMedia);
    const std::string folder = p->PreviewFolder();
    ASSERT_TRUE(fs::is_regular_file(p->PreviewFile()));
    EXPECT_EQ(fs::file_size(p->PreviewFile()), f->files["clip.mp4"].size());
    EXPECT_TRUE(p->PlayerRunning());
    p->FindControl<QAbstractButton>("closebtn")->click();
    EXPECT_FALSE(p->PlayerRunning());
    EXPECT_TRUE(results->isEnabled());
    EXPECT_FALSE(fs::exists(folder));
}

// The player's recover answer ("done 2" when its recover button ends it) is the preview's answer. A
// stand-in player speaks the link: it announces itself, waits for the play message, answers, ends.
TEST(PreviewWndTest, ThePlayersRecoverAnswerIsThePreviews) {
    if (ToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    PreviewFixture* f = Fixture();
    ASSERT_NE(f, nullptr);
    if (!f->video) GTEST_SKIP() << "ffmpeg is missing";
    const QString fake = f->dir.filePath("fake-player");
    std::ofstream(fake.toStdString()) << R"(#!/usr/bin/python3
import os, socket, sys
name = sys.argv[sys.argv.index("--link") + 1]
s = socket.socket(socket.AF_UNIX)
s.connect(name if name.startswith("/") else os.path.join(os.environ.get("TMPDIR") or "/tmp", name))
s.sendall(b"hello\n")
got = b""
while b"\n" not in got:
    got += s.recv(64)
s.sendall(b"done 2\n" if got.startswith(b"play 0") else b"done 0\n")
)";
    fs::permissions(fake.toStdString(), fs::perms::owner_all);
    CPreviewWnd::SetPlayerProgram(fake);
    auto p = Preview("clip.mp4");
    CPreviewWnd::SetPlayerProgram(KESTREL_PLAYER_PROGRAM);
    ASSERT_TRUE(p);
    ASSERT_TRUE(WaitUntil([&] { return !p->isVisible(); }, 30000));
    EXPECT_EQ(p->result(), CPreviewWnd::kRecover);
    EXPECT_FALSE(p->HoldsOwner());
    EXPECT_TRUE(f->sw.w->FindControl("MainBtn")->isEnabled());
}

// Double-clicking a file's row opens its preview; its recover button goes on to the recovery dialog
// for that file.
TEST(PreviewWndTest, DoubleClickPreviewsAndRecoverOpensTheDialog) {
    if (ToolsMissing()) GTEST_SKIP() << "dosfstools or mtools is missing";
    PreviewFixture* f = Fixture();
    ASSERT_NE(f, nullptr);
    CMainWnd& w = *f->sw.w;
    w.FindControl<QAbstractButton>("TreeViewBtn")->click();
    auto* path_tree = w.FindControl<QTreeWidget>("PathTreeView");
    emit path_tree->itemClicked(path_tree->topLevelItem(0), 0);
    auto* list = w.FindControl<QTreeWidget>("FileList");
    QTreeWidgetItem* row = test::Row(list, "gbk.txt");
    ASSERT_NE(row, nullptr);
    QString text, dialog;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* m = QApplication::activeModalWidget();
        if (auto* preview = qobject_cast<CPreviewWnd*>(m); preview && !preview->Loading() && text.isEmpty()) {
            text = preview->FindControl<QTextEdit>("PreviewRichEdit")->toPlainText();
            preview->FindControl<QAbstractButton>("TextRecoverBtn")->click();
        } else if (auto* recovery = qobject_cast<CRecoveryWnd*>(m)) {
            dialog = recovery->metaObject()->className();
            recovery->FindControl<QAbstractButton>("closebtn")->click();
        }
    });
    answer.start(20);
    emit list->itemDoubleClicked(row, 0);
    ASSERT_TRUE(WaitUntil([&] { return !dialog.isEmpty() && !QApplication::activeModalWidget(); }));
    EXPECT_EQ(text.trimmed(), "中文文本 gbk");
    EXPECT_EQ(dialog, "kestrel::ui::CRecoveryWnd");
}

// Last of this file: its scan replaces the results the fixture's window shows.
// A live deep scan waits, parked, while a preview is open (the preview reads the store and the
// device), and goes on after it.
TEST(PreviewWndTest, ALiveScanWaitsParkedWhileAPreviewIsOpen) {
    if (!fs::exists("/usr/sbin/mkntfs")) GTEST_SKIP() << "mkntfs is missing (ntfs-3g)";
    QTemporaryDir dir;
    // Large (sparse) so that the scan outlasts the preview; it is stopped afterwards.
    const QString image = dir.filePath("ntfs16g.img");
    ASSERT_TRUE(test::EmptyNtfsImage(image, 16ull << 30));
    ScanWindow sw;
    ASSERT_TRUE(sw.Open({image}, "DeepSceneModeBtn"));
    CScanMan& sm = CDataMan::Instance().ScanMan();
    ScanState& s = GetScanState();
    bool previewed = false, parked = false, held = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* m = qobject_cast<CBaseWnd*>(QApplication::activeModalWidget());
        if (!m || m->property("answered").toBool()) return;
        m->setProperty("answered", true);
        auto* text = m->FindControl<QLabel>("RichEdit");
        const char* button = text && text->text().contains("是否加载") ? "BtnCancel" : "closebtn";
        if (auto* p = qobject_cast<CPreviewWnd*>(m)) {
            previewed = true;
            parked = sm.IsScanning() && s.Parked();
            const int32_t at = s.progress.load();
            WaitUntil([] { return false; }, 300);
            held = s.progress.load() == at && sm.IsScanning();
            WaitUntil([&] { return !p->Loading(); });
        }
        QTimer::singleShot(0, m, [m, button] { m->FindControl<QAbstractButton>(button)->click(); });
    });
    answer.start(10);
    s.found_count = 0;  // an earlier test's count would otherwise pass for this scan's first find
    sw.w->FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return s.found_count.load() > 0 || sw.finished; }, 30000));
    ASSERT_FALSE(sw.finished) << "the scan ended before a preview could be opened";
    // A record to preview, looked up while the scan is held (the store is not read while written).
    sw.w->FindControl<QAbstractButton>("resultPauseBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return s.Parked() || sw.finished; }, 30000));
    int64_t index = 0;
    bool found = false;
    for (const auto& [i, r] : sm.Store())
        if (!r->is_dir && r->file_size > 0) index = i, found = true;
    ASSERT_TRUE(found);
    sw.w->FindControl<QAbstractButton>("resultPlayBtn")->click();
    ASSERT_TRUE(WaitUntil([&] { return !s.pause.load() && !s.Parked(); }));
    sw.w->OpenPreview(index);
    EXPECT_TRUE(previewed);
    EXPECT_TRUE(parked) << "the preview read the store while the scan could still write it";
    EXPECT_TRUE(held);
    EXPECT_FALSE(s.pause.load()) << "the scan was left paused";
    EXPECT_TRUE(sm.IsScanning());
    s.stop = true;
    ASSERT_TRUE(WaitUntil([&] { return !sm.IsScanning() && !CDataMan::Instance().StoreWorkerBusy(); }, 60000));
}

}  // namespace
}  // namespace kestrel::ui
