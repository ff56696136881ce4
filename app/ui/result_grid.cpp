/*
 * Computes the grid's size, builds its cells and makes thumbnails on a background thread. Start
 * queues the jobs of a fill; Run takes them one by one, lets MakeThumb read and decode the
 * record's bytes, and passes each result to the deliver callback. The queue, the generation and
 * the stop and running flags are shared under m_mutex, which is free during the slow work but held
 * during delivery. Cells know nothing of the worker and report user input through their callbacks.
 */
#include "app/ui/result_grid.h"

#include <QBuffer>
#include <QContextMenuEvent>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "app/data_man.h"
#include "filetypes/text/doc_text.h"
#include "filetypes/text/plain_text_decode.h"
#include "scan/scan_man.h"

namespace kestrel::ui {

int GridColumns(int window_width, int tree_width, bool search_mode, int cell_width) {
    if (cell_width <= 0) return kGridMinColumns;
    // A 1200 wide window with a 250 wide tree leaves 920, so 6 columns of 140; in search mode 1170
    // gives 8. A negative room ends at the minimum through the clamp.
    int room = window_width - (search_mode ? 0 : tree_width) - kGridMargin;
    return std::clamp(room / cell_width, kGridMinColumns, kGridMaxColumns);
}

int GridRows(int height, int cell_height) {
    if (cell_height <= 0) return 1;
    return std::clamp(height / cell_height, 1, kGridMaxRows);
}

QImage MakeThumbnail(const uint8_t* data, size_t length) {
    if (!data || length == 0) return {};
    // The bytes are not copied, so they must stay alive until the read below is done; the returned
    // image has its own pixels.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(length));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    // Decoding straight to the box keeps a large photo from being held at full size (JPEG scales
    // while it decodes); the reader's allocation limit guards against a header that lies.
    if (size.isValid() && !size.isEmpty()) {
        QSize box = size.scaled(kThumbWidth, kThumbHeight, Qt::KeepAspectRatio);
        // A very flat picture can round to nothing: 10000x10 scales to 80x0, which this lifts to
        // 80x1.
        reader.setScaledSize(box.expandedTo(QSize(1, 1)));
    }
    QImage image = reader.read();
    if (image.isNull()) return {};
    // Still needed after the scaled read: the size may have been unknown, and the automatic
    // rotation comes after scaling. A 4000x3000 photo turned by 90 degrees is read as 80x60,
    // becomes 60x80 and is brought down to 45x60 here.
    if (image.width() > kThumbWidth || image.height() > kThumbHeight)
        image = image.scaled(kThumbWidth, kThumbHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

ThumbReader ScanManThumbReader() {
    CDataMan* dm = &CDataMan::Instance();
    return {
        [dm](CFileItemData* r) { return dm->Writer().ReadItemData(r); },
        [dm](CFileItemData* r, uint8_t* buffer, size_t length) { dm->Writer().ReadItemHeadInto(r, buffer, length); }};
}

bool MakeThumb(ThumbJob& job, const ThumbReader& reader, ThumbResult& out) {
    CFileItemData* r = job.record.get();
    // From here on file_size is positive, which the casts to size_t below rely on.
    if (!r || r->file_size <= 0) return false;
    out.slot = job.slot;
    out.index = job.index;
    // The data buffer runs to the allocated size: the file's own bytes end at its size.
    auto own = [r](const std::vector<uint8_t>& data) {
        // A 5000 byte file in an 8192 byte buffer gives 5000; if only 3000 bytes were read, it
        // gives 3000.
        return std::min<size_t>(data.size(), size_t(std::max<int64_t>(0, r->file_size)));
    };
    switch (job.kind) {
        case ThumbKind::Picture: {
            // Tested before the read, so an oversized picture costs no disk access. An empty read
            // needs no test of its own, as MakeThumbnail returns a null image for it.
            if (r->file_size > kThumbPictureLimit || !reader.data) return false;
            std::vector<uint8_t> data = reader.data(r);
            out.image = MakeThumbnail(data.data(), own(data));
            return !out.image.isNull();
        }
        case ThumbKind::PlainText: {
            if (!reader.head) return false;
            uint8_t head[kThumbTextHead];
            reader.head(r, head, sizeof head);
            // A file shorter than the buffer is decoded only up to its own end.
            const size_t n = std::min<size_t>(sizeof head, size_t(r->file_size));
            out.text = QString::fromStdString(DecodePlainText(head, n));
            return !out.text.isEmpty();
        }
        case ThumbKind::Document: {
            // The read covers the allocated size, so the larger of the two sizes must fit the
            // limit.
            if (!reader.data || std::max(r->file_size, r->file_alloc_ize) > kThumbDocumentLimit) return false;
            std::vector<uint8_t> data = reader.data(r);
            std::string text;
            if (data.empty() || !ExtractDocumentText(data.data(), own(data), job.doc_kind, text, true)) return false;
            out.text = QString::fromStdString(Utf8Prefix(text, kThumbDocChars));
            return !out.text.isEmpty();
        }
    }
    return false;
}

void CThumbnailWorker::SetReader(ThumbReader reader) {
    Stop();  // the thread holds the reader while it runs
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reader = std::move(reader);
}

void CThumbnailWorker::Start(std::vector<ThumbJob> jobs, uint64_t generation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Jobs of the previous fill that were not yet taken are dropped; a running thread finds the
    // new ones on its next turn.
    m_jobs.clear();
    for (ThumbJob& j : jobs) m_jobs.push_back(std::move(j));
    m_generation = generation;
    m_stop = false;
    if (m_running || m_jobs.empty()) return;
    // A thread that ran out of work has left its loop; collect it before starting the next.
    if (m_thread.joinable()) m_thread.join();
    m_running = true;
    m_thread = std::thread([this] { Run(); });
}

void CThumbnailWorker::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_jobs.clear();
    }
    // Joined outside the lock, because Run needs the mutex to see m_stop and leave. The wait lasts
    // until the job in hand is finished. A thread cannot join itself, hence the id test.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

bool CThumbnailWorker::Running() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

bool CThumbnailWorker::StopRequested() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

uint64_t CThumbnailWorker::Done() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
}

void CThumbnailWorker::Run() {
    for (;;) {
        ThumbJob job;
        uint64_t generation;
        ThumbReader reader;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop || m_jobs.empty()) {
                // Cleared under the same lock that found the queue empty. Start therefore either
                // adds its jobs in time for this thread or sees that it must start another; no job
                // is left waiting without a thread.
                m_running = false;
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            generation = m_generation;
            // Copied together with the generation, so the job can run without the lock.
            reader = m_reader;
        }
        ThumbResult result;
        bool made = MakeThumb(job, reader, result);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_done;
        // Kept even when a fill came since: the window keeps what still belongs to its records.
        if (made && !m_stop) {
            result.generation = generation;
            m_deliver(std::move(result));
        }
    }
}

CGridCell::CGridCell(int slot, QWidget* parent) : QFrame(parent), m_slot(slot) {
    setObjectName("FilePreviewListElement");
    setFixedSize(kGridCellWidth, kGridCellHeight);
    setFocusPolicy(Qt::ClickFocus);
    setProperty("selected", false);
    setStyleSheet(
        "#FilePreviewListElement { border: 1px solid transparent; border-radius: 4px; }"
        "#FilePreviewListElement[selected=\"true\"] { border-color: #007AFF; background: #EAF3FF; }");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(2, 2, 2, 2);
    v->setSpacing(2);
    auto* box = new QWidget(this);
    box->setFixedSize(kGridCellWidth - 4, 136 - 20);
    m_check = new CDBOptionUI(box);
    m_check->setObjectName("FilePreviewItemCheckBox");
    m_check->setGeometry(4, 4, 18, 18);
    m_check->SetContextMenuEnabled(false);
    m_icon = new CDrawUI(box);  // centred, scaled down to the box, never enlarged
    m_icon->setObjectName("FilePreviewTypeIcon");
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setGeometry(0, 0, box->width(), box->height());
    m_text = new QLabel(box);
    m_text->setObjectName("FilePreviewTypeText");
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Starts at 24 to stay clear of the tick box, which ends at 22.
    m_text->setGeometry(24, 4, box->width() - 28, box->height() - 8);
    m_text->setTextInteractionFlags(Qt::NoTextInteraction);
    m_text->hide();
    // The icon and text were created later and would otherwise lie over the tick box.
    m_check->raise();
    m_name = new QLabel(this);
    m_name->setObjectName("FilePreviewNameLabel");
    m_name->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_name->setWordWrap(false);
    v->addWidget(box, 0, Qt::AlignHCenter);
    v->addWidget(m_name);
    v->addStretch(1);
    // Presses on these labels must reach the cell, or clicking a picture would not select it. The
    // tick box is left out because it handles its own clicks.
    for (QWidget* w : {static_cast<QWidget*>(m_icon), static_cast<QWidget*>(m_text), static_cast<QWidget*>(m_name)})
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CGridCell::SetSelected(bool on) {
    if (property("selected").toBool() == on) return;
    setProperty("selected", on);
    // Changing a property does not by itself restyle a widget; the style must be applied anew for
    // the [selected="true"] rule to take effect or end.
    style()->unpolish(this);
    style()->polish(this);
}

void CGridCell::mousePressEvent(QMouseEvent* e) {
    // Reported for every mouse button, so a right click also counts as a press.
    if (onPress) onPress(this);
    QFrame::mousePressEvent(e);
}

void CGridCell::mouseDoubleClickEvent(QMouseEvent* e) {
    // The base class is not called, since its default treats a double click as another press and
    // onPress would run again.
    if (e->button() == Qt::LeftButton && onActivate) onActivate(this);
}

void CGridCell::contextMenuEvent(QContextMenuEvent* e) {
    if (onMenu) onMenu(this, e->globalPos());
    e->accept();
}

void CGridCell::keyPressEvent(QKeyEvent* e) {
    // Keys arrive only while the cell has the focus, which it takes on a click. Without an
    // onActivate handler Enter goes to the base class like other keys.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && onActivate) {
        onActivate(this);
        return;
    }
    QFrame::keyPressEvent(e);
}

}  // namespace kestrel::ui
