// The results page's thumbnail grid: its geometry, scrolling, ticking and context menu on a page of
// its own, the thumbnail worker stopped in the middle of a read, and a live deep scan through the main
// window over a carving image with pictures made by ImageMagick and a text file planted in zeros.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidget>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/data_man.h"
#include "app/ui/main_wnd.h"
#include "app/ui/result_page.h"
#include "app/ui/xml_wnd.h"
#include "base/format_utils.h"
#include "filetypes/file_type_man.h"
#include "filetypes/text/doc_text.h"
#include "filetypes/type_table.h"
#include "gui_helpers.h"
#include "scan/scan_man.h"
#include "storage/disk_man.h"

namespace kestrel::ui {
namespace {

using test::RunTool;
using test::WaitUntil;

constexpr const char* kConvert = "/usr/bin/convert";
constexpr const char* kMkfsFat = "/usr/sbin/mkfs.fat";

// png and jpg pictures, xml a plain-text document, as the grid sees them.
void LoadTypes() {
    TypeTable t;
    for (auto [cat, ext] : {std::pair{kCategoryPicture, "png"}, {kCategoryPicture, "jpg"}, {kCategoryDocument, "xml"}})
        t[ext] = TypeData{true, cat, ext, ext, 0};
    CTypeDataMan::Instance().SetTable(t);
    CFileTypeMan::Instance().Rebuild();
    CFileTypeMan::Instance().ClearFoundFiles();
    CDataMan::Instance().ScanMan().Store().SetIndexer(CFileTypeMan::Instance().Indexer());
}

QString Summary(uint64_t files, uint64_t bytes) {
    return QString("您选择了<c #FFffff> <f 4>%1</f> </c>份文件（<c #FFffff> <f 4>%2</f> </c>）")
        .arg(files)
        .arg(QString::fromStdString(FormatFileSize(bytes)));
}

std::vector<CGridCell*> ShownCells(CResultPage& page) {
    std::vector<CGridCell*> out;
    for (int j = 0; j < kGridMaxRows; ++j)
        for (int k = 0; k < kGridMaxColumns; ++k)
            if (!page.Cell(j, k)->isHidden()) out.push_back(page.Cell(j, k));
    return out;
}

void DoubleClick(QWidget* w) {
    QMouseEvent e(QEvent::MouseButtonDblClick, QPointF(10, 10), w->mapToGlobal(QPointF(10, 10)), Qt::LeftButton,
                  Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

QAction* MenuAction(QMenu* menu, const QString& name) {
    if (!menu) return nullptr;
    for (QAction* a : menu->actions())
        if (a->objectName() == name) return a;
    return nullptr;
}

// A root folder holding `n` files "f1000.<ext>" ... (sizes size, size + 1, ...; the last file is the
// newest).
void FillStore(int n, const std::string& ext, int64_t size = 100) {
    FileItemMap& store = CDataMan::Instance().ScanMan().Store();
    store.Clear();
    CFileTypeMan::Instance().ClearFoundFiles();
    auto* root = new CFileItemData;
    root->is_dir = 1;
    root->file_name = ".";
    root->index_ = root->parent_index = ROOT_INDEX;
    root->child_count = uint64_t(n);
    for (int i = 0; i < n; ++i) {
        auto* r = new CFileItemData;
        r->index_ = 100 + i;
        r->parent_index = ROOT_INDEX;
        r->parent_list = {ROOT_INDEX};
        r->file_name = "f" + std::to_string(1000 + i) + "." + ext;
        r->extension = ext;
        r->file_size = size + i;
        r->file_alloc_ize = 512;
        r->file_pos = 4096 * i;
        r->modify_time_value = i;
        root->child_list.push_back(r->index_);
        store.Put(r->index_, r);
    }
    store.Put(ROOT_INDEX, root);
}

void EmptyStore() {
    CDataMan::Instance().ScanMan().Store().Clear();
    CFileTypeMan::Instance().ClearFoundFiles();
}

// A window with a tree panel of a fixed width beside the file view.
struct PageWindow {
    QWidget window;
    QWidget* trees;
    QWidget* lists;
    QLabel* summary;
    std::unique_ptr<CResultPage> page;
    explicit PageWindow(QSize size) {
        auto* h = new QHBoxLayout(&window);
        h->setContentsMargins(0, 0, 0, 0);
        trees = new QWidget(&window);
        trees->setFixedWidth(220);
        lists = new QWidget(&window);
        new QVBoxLayout(trees);
        new QVBoxLayout(lists);
        summary = new QLabel(&window);
        h->addWidget(trees);
        h->addWidget(lists, 1);
        page = std::make_unique<CResultPage>(trees, lists, summary, nullptr);
        page->SetScanMode(0);
        page->SetLocation("image");
        window.resize(size);
        window.show();
        QApplication::processEvents();
    }
    ~PageWindow() { page.reset(); }
};

TEST(ResultGridTest, ColumnsAndRowsFollowTheWindow) {
    struct Case {
        int width, tree;
        bool search;
        int columns;
    } cases[] = {
        {600, 220, false, 4},                           // too narrow: never fewer than four
        {1000, 220, false, 5},                          // (1000 - 220 - 30) / 140
        {1000, 220, true, 6},                           // the tree panel is hidden in search mode
        {1400, 220, false, 8}, {2400, 220, false, 10},  // never more than ten
    };
    for (const Case& c : cases)
        EXPECT_EQ(GridColumns(c.width, c.tree, c.search), c.columns) << c.width << " " << c.search;
    for (auto [height, rows] : {std::pair{0, 1}, {155, 1}, {312, 2}, {800, 5}, {4000, 10}})
        EXPECT_EQ(GridRows(height), rows) << height;

    // The page recomputes its columns when the window is resized, and shows only those column lists.
    FillStore(3, "dat");
    PageWindow pw(QSize(1000, 700));
    for (auto [width, columns] : {std::pair{1000, 5}, {1400, 8}, {700, 4}, {2400, 10}}) {
        pw.window.resize(width, 700);
        QApplication::processEvents();
        EXPECT_EQ(pw.page->GridColumnCount(), columns) << width;
        for (int k = 0; k < kGridMaxColumns; ++k)
            EXPECT_EQ(pw.lists->findChild<QWidget*>(QString("ListView%1").arg(k + 1))->isHidden(), k >= columns);
    }
    pw.page->Clear();
    EmptyStore();
}

TEST(ResultGridTest, GridScrollsTicksAndOpensTheMenu) {
    PageWindow pw(QSize(1000, 700));
    CResultPage& page = *pw.page;
    auto* bar = pw.lists->findChild<QScrollBar*>("ViewScrollBar");
    auto* tab = pw.lists->findChild<QStackedWidget*>("ViewTabLayout");
    auto* to_grid = pw.lists->findChild<QAbstractButton*>("PreViewModeBtn");
    auto* to_list = pw.lists->findChild<QAbstractButton*>("ListViewModeBtn");
    ASSERT_TRUE(bar && tab && to_grid && to_list);
    // The grid's rows are known once it is shown.
    FillStore(1, "dat");
    page.SetViewMode(1);
    to_grid->click();
    to_list->click();
    const int cols = page.GridColumnCount(), rows = page.GridRowCount();
    ASSERT_EQ(cols, 5);
    ASSERT_GE(rows, 2);

    // The bar shows only when the records do not fit; its range is in cell heights.
    for (int count : {rows * cols, rows * cols + 1, rows * cols + 3 * cols + 2}) {
        FillStore(count, "dat");
        page.SetViewMode(1);
        to_grid->click();
        ASSERT_EQ(tab->currentIndex(), 1);
        EXPECT_TRUE(to_grid->isHidden());
        EXPECT_FALSE(to_list->isHidden());
        EXPECT_EQ(bar->isHidden(), count <= rows * cols) << count;
        EXPECT_EQ(bar->maximum(), std::max(0, count / cols - rows + 1) * kGridCellHeight) << count;
        std::vector<CGridCell*> shown = ShownCells(page);
        ASSERT_EQ(shown.size(), size_t(std::min(count, rows * cols)));
        // Newest first, row by row.
        EXPECT_EQ(page.Cell(0, 0)->Name()->toolTip(), QString("f%1.dat").arg(1000 + count - 1));
        EXPECT_EQ(page.Cell(0, 1)->Name()->toolTip(), QString("f%1.dat").arg(1000 + count - 2));
        EXPECT_EQ(page.Cell(0, 0)->property("DefListItemIndex").toString(), QString::number(100 + count - 1));
        EXPECT_EQ(page.Cell(0, 0)->property("DefListItemDir").toString(), "0");
        to_list->click();
        EXPECT_EQ(tab->currentIndex(), 0);
    }

    // Scrolling to the end shows the oldest file; the wheel moves one row per notch.
    to_grid->click();
    const int count = rows * cols + 3 * cols + 2;
    bar->setValue(bar->maximum());
    std::vector<CGridCell*> shown = ShownCells(page);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back()->Name()->toolTip(), "f1000.dat");
    bar->setValue(0);
    auto* area = pw.lists->findChild<QWidget*>("GridArea");
    ASSERT_TRUE(area);
    QWheelEvent wheel(QPointF(20, 20), area->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(area, &wheel);
    EXPECT_EQ(bar->value(), kGridCellHeight);
    EXPECT_EQ(page.Cell(0, 0)->Name()->toolTip(), QString("f%1.dat").arg(1000 + count - 1 - cols));
    bar->setValue(0);

    // Ticking a cell ticks its record; the summary and the list's row follow.
    CGridCell* first = page.Cell(0, 0);
    const int64_t index = first->property("DefListItemIndex").toLongLong();
    first->Check()->click();
    const CFileItemData* rec = CDataMan::Instance().ScanMan().Store().Find(index);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->is_checked);
    EXPECT_EQ(DuiText(pw.summary), Summary(1, uint64_t(rec->file_size)));
    page.Cell(0, 1)->Check()->click();
    const CFileItemData* rec2 =
        CDataMan::Instance().ScanMan().Store().Find(page.Cell(0, 1)->property("DefListItemIndex").toLongLong());
    EXPECT_EQ(DuiText(pw.summary), Summary(2, uint64_t(rec->file_size + rec2->file_size)));
    first->Check()->click();
    EXPECT_FALSE(rec->is_checked);
    EXPECT_EQ(DuiText(pw.summary), Summary(1, uint64_t(rec2->file_size)));
    to_list->click();
    EXPECT_EQ(page.List()->topLevelItem(1)->checkState(0), Qt::Checked);
    EXPECT_EQ(page.List()->topLevelItem(0)->checkState(0), Qt::Unchecked);

    // The context menu of a row and of a cell: recover and preview, for the record shown there.
    std::vector<std::pair<std::string, int64_t>> requests;
    page.OnRecoverRequest = [&](int64_t i) { requests.push_back({"recover", i}); };
    page.OnPreviewRequest = [&](int64_t i) { requests.push_back({"preview", i}); };
    QTreeWidget* list = page.List();
    emit list->customContextMenuRequested(list->visualItemRect(list->topLevelItem(2)).center());
    EXPECT_EQ(list->currentItem(), list->topLevelItem(2));
    QAction* recover = MenuAction(page.ContextMenu(), "MenuRecovery");
    ASSERT_TRUE(recover);
    EXPECT_EQ(recover->text(), "恢复");
    EXPECT_EQ(MenuAction(page.ContextMenu(), "MenuPreview")->text(), "预览");
    recover->trigger();
    page.ContextMenu()->close();
    to_grid->click();
    CGridCell* cell = page.Cell(0, 3);
    QContextMenuEvent menu_event(QContextMenuEvent::Mouse, QPoint(10, 10), cell->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(cell, &menu_event);
    EXPECT_TRUE(cell->property("selected").toBool());
    QAction* preview = MenuAction(page.ContextMenu(), "MenuPreview");
    ASSERT_TRUE(preview);
    preview->trigger();
    page.ContextMenu()->close();
    // Activating a file's cell asks for its preview too.
    DoubleClick(page.Cell(0, 4));
    const int64_t third = 100 + count - 3, fourth = 100 + count - 4, fifth = 100 + count - 5;
    EXPECT_EQ(requests, (std::vector<std::pair<std::string, int64_t>>{
                            {"recover", third}, {"preview", fourth}, {"preview", fifth}}));
    EXPECT_EQ(page.SelectedIndex(), fifth);

    page.Clear();
    EXPECT_EQ(tab->currentIndex(), 0);
    EXPECT_TRUE(ShownCells(page).empty());
    EmptyStore();
}

QByteArray PngBytes(QColor colour) {
    QImage image(160, 90, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What one job of the worker makes from the bytes a record reads: a Word package (zipped by the zip
// tool) its first words, UTF-16 text its text, pictures that do not decode or are too large nothing.
TEST(ResultGridTest, ThumbnailJobsMakeTextsAndRefuseWhatTheyCannotShow) {
    if (!std::filesystem::exists("/usr/bin/zip")) GTEST_SKIP() << "/usr/bin/zip is missing (zip)";
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("word"));
    {
        QFile types(dir.filePath("[Content_Types].xml"));
        ASSERT_TRUE(types.open(QIODevice::WriteOnly));
        types.write(
            "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
        QFile doc(dir.filePath("word/document.xml"));
        ASSERT_TRUE(doc.open(QIODevice::WriteOnly));
        doc.write(
            "<?xml version=\"1.0\"?><w:document "
            "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
            "<w:body><w:p><w:r><w:t>Grid thumbnails show a document's first "
            "words</w:t></w:r></w:p></w:body></w:document>");
    }
    ASSERT_TRUE(RunTool("/usr/bin/zip", {"-q", "-X", "-r", "note.docx", "[Content_Types].xml", "word"}, dir.path()));
    const QByteArray docx = ReadFile(dir.filePath("note.docx"));
    ASSERT_FALSE(docx.isEmpty());
    QByteArray utf16("\xFF\xFE", 2);
    for (QChar c : QString("Unicode 文本")) utf16.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));

    struct Case {
        const char* what;
        ThumbKind kind;
        QByteArray bytes;
        int64_t size;  // 0: the bytes' size
        bool made;
        QString text;
    } cases[] = {
        {"docx", ThumbKind::Document, docx, 0, true, "Grid thumbnails sh"},
        {"utf-16 text", ThumbKind::PlainText, utf16, 0, true, "Unicode 文本"},
        {"not a picture", ThumbKind::Picture, QByteArray(2000, 'x'), 0, false, ""},
        {"picture above the limit", ThumbKind::Picture, PngBytes(Qt::blue), kThumbPictureLimit + 1, false, ""},
        {"document cut short", ThumbKind::Document, docx.left(40), 0, false, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        int reads = 0;
        ThumbReader reader{[&](CFileItemData*) {
                               ++reads;
                               return std::vector<uint8_t>(c.bytes.begin(), c.bytes.end());
                           },
                           [&](CFileItemData*, uint8_t* buffer, size_t length) {
                               ++reads;
                               std::memset(buffer, 0, length);
                               std::memcpy(buffer, c.bytes.constData(), std::min(length, size_t(c.bytes.size())));
                           }};
        ThumbJob job;
        job.kind = c.kind;
        job.doc_kind = DocumentKind("docx");
        job.record = std::make_unique<CFileItemData>();
        job.record->file_size = c.size ? c.size : c.bytes.size();
        ThumbResult out;
        EXPECT_EQ(MakeThumb(job, reader, out), c.made);
        EXPECT_EQ(out.text, c.text);
        EXPECT_TRUE(out.image.isNull());
        if (c.size > kThumbPictureLimit) {
            EXPECT_EQ(reads, 0);
        }
    }
}

TEST(ResultGridTest, WorkerStopsWhenThePageIsClearedMidRead) {
    LoadTypes();
    PageWindow pw(QSize(1000, 700));
    CResultPage& page = *pw.page;
    const QByteArray png = PngBytes(Qt::red);
    const std::vector<uint8_t> bytes(png.begin(), png.end());

    // Every shown picture gets its thumbnail when the worker is left alone.
    FillStore(12, "png", png.size());
    std::atomic<int> reads{0};
    page.SetThumbnailReader({[&](CFileItemData*) {
                                 ++reads;
                                 return bytes;
                             },
                             {}});
    page.SetViewMode(1);
    pw.lists->findChild<QAbstractButton*>("PreViewModeBtn")->click();
    std::vector<CGridCell*> shown = ShownCells(page);
    ASSERT_FALSE(shown.empty());
    ASSERT_TRUE(WaitUntil([&] {
        for (CGridCell* c : shown)
            if (!c->Icon()->property("thumbnail").toBool()) return false;
        return true;
    }));
    EXPECT_EQ(reads.load(), int(shown.size()));
    QImage thumb = shown[0]->Icon()->pixmap().toImage();
    EXPECT_EQ(thumb.size(), QSize(80, 45));  // 160 x 90 kept in proportion inside 80 x 60
    EXPECT_EQ(QColor(thumb.pixel(40, 20)), QColor(Qt::red));
    // A refill shows them again at once, without reading the records again.
    pw.lists->findChild<QAbstractButton*>("ListViewModeBtn")->click();
    pw.lists->findChild<QAbstractButton*>("PreViewModeBtn")->click();
    for (CGridCell* c : shown) EXPECT_TRUE(c->Icon()->property("thumbnail").toBool());
    EXPECT_EQ(reads.load(), int(shown.size()));
    page.Clear();

    // A read in progress when the page is cleared: Clear waits for it, the worker takes no further
    // job, and what it made is never shown. The records are freed at once after.
    FillStore(40, "png", png.size());
    reads = 0;
    page.SetThumbnailReader({[&](CFileItemData* copy) {
                                 ++reads;
                                 EXPECT_EQ(copy->extension, "png");
                                 while (!page.Thumbnails().StopRequested()) std::this_thread::yield();
                                 return bytes;
                             },
                             {}});
    page.SetViewMode(1);
    pw.lists->findChild<QAbstractButton*>("PreViewModeBtn")->click();
    ASSERT_GT(ShownCells(page).size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return reads.load() == 1; }));
    EXPECT_TRUE(page.Thumbnails().Running());
    const uint64_t done_before = page.Thumbnails().Done();
    page.Clear();
    EXPECT_FALSE(page.Thumbnails().Running());
    EXPECT_EQ(page.Thumbnails().Done(), done_before + 1);
    EXPECT_EQ(reads.load(), 1);
    EmptyStore();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    for (int j = 0; j < kGridMaxRows; ++j)
        for (int k = 0; k < kGridMaxColumns; ++k) {
            EXPECT_TRUE(page.Cell(j, k)->isHidden());
            EXPECT_FALSE(page.Cell(j, k)->Icon()->property("thumbnail").toBool());
        }
}

QImage Normal(const QImage& i) { return i.convertToFormat(QImage::Format_ARGB32); }

// Counts the modal windows shown while it lives and closes each one with its "closebtn".
class ModalSpy : public QObject {
public:
    ModalSpy() {
        qApp->installEventFilter(this);
        connect(&m_poll, &QTimer::timeout, this, [] {
            if (QWidget* m = QApplication::activeModalWidget())
                if (auto* b = m->findChild<QAbstractButton*>("closebtn")) b->click();
        });
        m_poll.start(20);
    }
    ~ModalSpy() override { qApp->removeEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Show && o->isWidgetType() && static_cast<QWidget*>(o)->isModal()) ++shown;
        return false;
    }

private:
    QTimer m_poll;
};

TEST(ResultGridTest, LiveDeepScanFillsTheGridWithThumbnailsAndText) {
    if (!std::filesystem::exists(kConvert)) GTEST_SKIP() << kConvert << " is missing (imagemagick)";
    if (!std::filesystem::exists(kMkfsFat)) GTEST_SKIP() << kMkfsFat << " is missing (dosfstools)";
    QTemporaryDir dir;
    const QString png_file = dir.filePath("rose.png"), jpg_file = dir.filePath("plasma.jpg");
    ASSERT_TRUE(RunTool(kConvert, {"rose:", png_file}));
    ASSERT_TRUE(RunTool(kConvert, {"-size", "320x240", "-seed", "5", "plasma:", jpg_file}));
    const QByteArray png = ReadFile(png_file), jpg = ReadFile(jpg_file);
    ASSERT_FALSE(png.isEmpty());
    ASSERT_FALSE(jpg.isEmpty());
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<note>thumbnails of the grid</note>\n";

    // An empty FAT32 volume (so the image is listed as a volume) with the three files planted in the
    // zeros of its free space, at cluster boundaries, where only the deep scan finds them.
    const QString image = dir.filePath("carve.img");
    ASSERT_TRUE(RunTool(kMkfsFat, {"-F", "32", "-C", image, "40000"}));
    {
        std::fstream f(image.toStdString(), std::ios::binary | std::ios::in | std::ios::out);
        auto plant = [&](std::streamoff at, const char* data, size_t n) {
            f.seekp(at);
            f.write(data, std::streamsize(n));
        };
        plant(16 << 20, png.constData(), size_t(png.size()));
        plant(18 << 20, jpg.constData(), size_t(jpg.size()));
        plant(20 << 20, text.data(), text.size());
        ASSERT_TRUE(f.good());
    }
    LoadTypes();

    test::ScanWindow sw;
    ASSERT_TRUE(sw.Open({image}, "DeepSceneModeBtn", {1200, 800}));
    CMainWnd& w = *sw.w;

    bool& finished = sw.finished;
    // The tip after the scan is a modal window: note it and answer it (whoever's answer comes first;
    // an answering timer of an earlier test may still be about).
    ModalSpy tip;
    w.FindControl<QAbstractButton>("MainBtn")->click();
    ASSERT_EQ(w.FindControl<QStackedWidget>("tab_switch")->currentIndex(), 3);  // results at once
    CResultPage* page = w.ResultPage();
    // The grid is chosen while the scan runs: records arrive into it, thumbnails are read beside the scan.
    w.FindControl<QAbstractButton>("PreViewModeBtn")->click();
    EXPECT_EQ(page->ViewTab()->currentIndex(), 1);
    EXPECT_FALSE(w.FindControl("ListViewModeBtn")->isHidden());
    ASSERT_TRUE(WaitUntil([&] { return finished && tip.shown > 0 && !QApplication::activeModalWidget(); }, 60000))
        << CDataMan::Instance().ScanMan().StatusText();
    ASSERT_EQ(page->ViewTab()->currentIndex(), 1);

    // The "all" view: one folder cell per category. Opening the pictures shows their extensions.
    const QString pictures = CategoryInfo(kCategoryPicture)->identifier;
    CGridCell* folder = nullptr;
    for (CGridCell* c : ShownCells(*page))
        if (c->property("DefListItemStrID").toString() == pictures) folder = c;
    ASSERT_NE(folder, nullptr) << [&] {
        std::string ids;
        for (CGridCell* c : ShownCells(*page)) ids += c->property("DefListItemStrID").toString().toStdString() + " ";
        ids += " store=" + std::to_string(CDataMan::Instance().ScanMan().Store().size()) +
               " views=" + std::to_string(page->Views().size()) +
               " status=" + CDataMan::Instance().ScanMan().StatusText();
        for (const auto& [i, r] : CDataMan::Instance().ScanMan().Store()) ids += " " + r->file_name;
        return ids;
    }();
    EXPECT_EQ(folder->property("DefListItemDir").toString(), "1");
    DoubleClick(folder);
    QStringList exts;
    for (CGridCell* c : ShownCells(*page)) exts << c->property("DefListItemStrID").toString();
    exts.sort();
    EXPECT_EQ(exts, QStringList({"jpg", "png"}));

    // Each picture's cell shows the record's name and the picture itself, scaled into the box.
    const FileItemMap& store = CDataMan::Instance().ScanMan().Store();
    for (auto [ext, bytes] : {std::pair{"png", png}, {"jpg", jpg}}) {
        SCOPED_TRACE(ext);
        page->ShowTypeView(ext);
        std::vector<CGridCell*> cells = ShownCells(*page);
        ASSERT_EQ(cells.size(), 1u);
        CGridCell* cell = cells[0];
        const CFileItemData* r = store.Find(cell->property("DefListItemIndex").toLongLong());
        ASSERT_TRUE(r);
        EXPECT_EQ(cell->Name()->toolTip().toStdString(), r->file_name);
        EXPECT_TRUE(r->file_name.ends_with(std::string(".") + ext));
        ASSERT_TRUE(WaitUntil([&] { return cell->Icon()->property("thumbnail").toBool(); }));
        const QImage expected =
            MakeThumbnail(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
        ASSERT_FALSE(expected.isNull());
        EXPECT_LE(expected.width(), kThumbWidth);
        EXPECT_LE(expected.height(), kThumbHeight);
        EXPECT_EQ(Normal(cell->Icon()->pixmap().toImage()), Normal(expected));
    }

    // The text file's cell shows its text in place of the icon.
    page->ShowTypeView("xml");
    std::vector<CGridCell*> cells = ShownCells(*page);
    ASSERT_EQ(cells.size(), 1u);
    const CFileItemData* r = store.Find(cells[0]->property("DefListItemIndex").toLongLong());
    ASSERT_TRUE(r);
    EXPECT_EQ(cells[0]->Name()->toolTip().toStdString(), r->file_name);
    ASSERT_TRUE(WaitUntil([&] { return !cells[0]->Text()->isHidden(); }));
    EXPECT_EQ(cells[0]->Text()->text().toStdString(), text);
    EXPECT_TRUE(cells[0]->Icon()->isHidden());

    // Ticking the cell counts the file in the summary.
    cells[0]->Check()->click();
    EXPECT_EQ(DuiText(w.FindControl<QLabel>("BottomInfoLabel")), Summary(1, uint64_t(r->file_size)));
}

}  // namespace
}  // namespace kestrel::ui
