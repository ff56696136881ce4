/*
 * Shows one page of a Poppler document as an image in a scroll area. Loading, page changes,
 * resizing and showing go through Render(), which updates the buttons and then draws only when the
 * page or the width has changed. m_renderedWidth remembers the width of the current image; setting
 * it to 0 makes the next Render() draw again. ShowPage() holds page numbers within the document,
 * so callers may pass one too many or too few.
 */
#include "preview/ui/pdf_view.h"

#include <poppler-qt6.h>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

namespace kestrel::ui {

// Pages wider than this many pixels are not rendered larger: a huge page must not take the memory.
constexpr int kMaxRenderWidth = 2400;

CPdfViewUI::CPdfViewUI(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName("pdfScroll");
    m_scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // No parent here: setWidget() makes the scroll area its owner.
    m_canvas = new QLabel;
    m_canvas->setObjectName("pdfPage");
    m_canvas->setAccessibleName("PDF 页面");
    m_scroll->setWidget(m_canvas);
    layout->addWidget(m_scroll, 1);
    auto* bar = new QHBoxLayout;
    bar->addStretch();
    m_prev = new QPushButton("上一页", this);
    m_prev->setObjectName("pdfPrev");
    m_next = new QPushButton("下一页", this);
    m_next->setObjectName("pdfNext");
    m_pageLabel = new QLabel(this);
    m_pageLabel->setObjectName("pdfPageNo");
    bar->addWidget(m_prev);
    bar->addWidget(m_pageLabel);
    bar->addWidget(m_next);
    bar->addStretch();
    layout->addLayout(bar);
    connect(m_prev, &QPushButton::clicked, this, [this] { ShowPage(m_page - 1); });
    connect(m_next, &QPushButton::clicked, this, [this] { ShowPage(m_page + 1); });
}

CPdfViewUI::~CPdfViewUI() = default;

bool CPdfViewUI::LoadFile(const QString& path) {
    m_doc = Poppler::Document::load(path);
    // A locked document loads but cannot be drawn without its password, so it counts as a failure
    // here.
    if (!m_doc || m_doc->isLocked() || m_doc->numPages() <= 0) {
        Clear();
        return false;
    }
    m_doc->setRenderHint(Poppler::Document::Antialiasing);
    m_doc->setRenderHint(Poppler::Document::TextAntialiasing);
    m_page = 0;
    m_renderedWidth = 0;
    Render();
    return !m_image.isNull();
}

void CPdfViewUI::Clear() {
    m_doc.reset();
    m_image = QImage();
    m_canvas->clear();
    m_renderedWidth = 0;
    Render();
}

int CPdfViewUI::PageCount() const { return m_doc ? m_doc->numPages() : 0; }

void CPdfViewUI::ShowPage(int page) {
    if (!m_doc) return;
    page = std::clamp(page, 0, m_doc->numPages() - 1);
    // At the first or last page a step further clamps to the current page and ends here.
    if (page == m_page && !m_image.isNull()) return;
    m_page = page;
    m_renderedWidth = 0;
    Render();
    m_scroll->verticalScrollBar()->setValue(0);
}

void CPdfViewUI::Render() {
    const int pages = PageCount();
    m_prev->setEnabled(m_page > 0);
    m_next->setEnabled(m_page + 1 < pages);
    m_pageLabel->setText(pages ? QString("%1 / %2").arg(m_page + 1).arg(pages) : QString());
    if (!m_doc) return;
    std::unique_ptr<Poppler::Page> page(m_doc->page(m_page));
    if (!page) return;
    // Zoom to the view's width (less its scroll bar), within the limit.
    const int width = std::clamp(m_scroll->viewport()->width() - 2, 200, kMaxRenderWidth);
    // Resizing in height only, or being shown again at the same width, keeps the image.
    if (width == m_renderedWidth && !m_image.isNull()) return;
    const QSizeF points = page->pageSizeF();
    if (points.width() <= 0 || points.height() <= 0) return;
    // Page sizes are in points, 72 to the inch: a page 612 points wide in 1224 pixels needs 72 *
    // 1224 / 612 = 144 dpi.
    const double dpi = 72.0 * width / points.width();
    m_image = page->renderToImage(dpi, dpi);
    m_renderedWidth = width;
    m_canvas->setPixmap(QPixmap::fromImage(m_image));
    // The scroll area does not resize its widget by itself; without this the label would keep its
    // old size and the scroll range would not fit the new page.
    m_canvas->resize(m_image.size());
}

void CPdfViewUI::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (m_doc) Render();
}

// Rendered while hidden, the page had the hidden view's width: it is rendered again when shown.
void CPdfViewUI::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (m_doc) Render();
}

void CPdfViewUI::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_PageDown)
        ShowPage(m_page + 1);
    else if (e->key() == Qt::Key_PageUp)
        ShowPage(m_page - 1);
    else
        QWidget::keyPressEvent(e);
}

}  // namespace kestrel::ui
