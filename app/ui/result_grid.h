#pragma once
// The thumbnail grid of the results page: its geometry, its cells and the worker that makes the
// thumbnails of the shown cells in the background. The worker never sees a store record or a widget:
// the window thread hands it copies of the records, and it hands back images and texts that the
// window thread applies only when the cell still shows the same record.
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/controls.h"
#include "records/file_item.h"

namespace kestrel::ui {

// Cell size of the grid (logical pixels; Qt scales them for the screen) and the column limits.
constexpr int kGridCellWidth = 140;
constexpr int kGridCellHeight = 156;
constexpr int kGridMinColumns = 4;
constexpr int kGridMaxColumns = 10;
constexpr int kGridMaxRows = 10;
constexpr int kGridMargin = 30;
// Thumbnail box and limits.
constexpr int kThumbWidth = 80;
constexpr int kThumbHeight = 60;
constexpr int64_t kThumbPictureLimit = 10485760;
constexpr size_t kThumbTextHead = 4096;
constexpr size_t kThumbDocChars = 18;
// Documents are read whole for their text; a thumbnail is not worth reading more than this.
constexpr int64_t kThumbDocumentLimit = int64_t(64) << 20;

// Columns of the grid for a window width: what is left beside the tree panel (hidden in search mode)
// and a margin, in whole cells, between 4 and 10.
int GridColumns(int window_width, int tree_width, bool search_mode, int cell_width = kGridCellWidth);
// Rows of cells that fit in the grid's height: at least one, at most the pool's ten.
int GridRows(int height, int cell_height = kGridCellHeight);

// A picture's bytes decoded and scaled into the thumbnail box; null when they do not decode.
QImage MakeThumbnail(const uint8_t* data, size_t length);

// What the worker makes for one cell.
enum class ThumbKind { Picture, PlainText, Document };

struct ThumbJob {
    int slot = 0;       // the cell: row * kGridMaxColumns + column
    int64_t index = 0;  // the record the cell showed when the job was made
    ThumbKind kind = ThumbKind::Picture;
    int doc_kind = 0;                       // DocumentKind for ThumbKind::Document
    std::unique_ptr<CFileItemData> record;  // a copy made on the window thread (with its data runs)
};

struct ThumbResult {
    int slot = 0;
    int64_t index = 0;
    uint64_t generation = 0;
    QImage image;  // pictures
    QString text;  // documents
};

// How the worker reads a record's bytes: the whole data, and the head into a buffer. By default
// through the scan controller, whose reads of record data share one lock with recovery and preview.
struct ThumbReader {
    std::function<std::vector<uint8_t>(CFileItemData*)> data;
    std::function<void(CFileItemData*, uint8_t*, size_t)> head;
};
ThumbReader ScanManThumbReader();

// Makes one job's thumbnail; false when there is nothing to show (the type icon stays).
bool MakeThumb(ThumbJob& job, const ThumbReader& reader, ThumbResult& out);

// One background thread at a time. Start hands it the jobs of a fill (the thread is started, or, when
// it runs, takes the new jobs after the one in hand); Stop empties the jobs and joins the thread.
// `deliver` runs on the worker thread for each made thumbnail (with the generation of the fill that
// was current when the job was taken), never after Stop has returned.
class CThumbnailWorker {
public:
    explicit CThumbnailWorker(std::function<void(ThumbResult)> deliver) : m_deliver(std::move(deliver)) {}
    ~CThumbnailWorker() { Stop(); }
    CThumbnailWorker(const CThumbnailWorker&) = delete;
    CThumbnailWorker& operator=(const CThumbnailWorker&) = delete;

    void SetReader(ThumbReader reader);
    void Start(std::vector<ThumbJob> jobs, uint64_t generation);
    void Stop();
    bool Running() const;
    bool StopRequested() const;
    // Jobs finished since the worker was made (made or not).
    uint64_t Done() const;

private:
    void Run();
    std::function<void(ThumbResult)> m_deliver;
    ThumbReader m_reader;
    mutable std::mutex m_mutex;
    std::deque<ThumbJob> m_jobs;
    uint64_t m_generation = 0;
    uint64_t m_done = 0;
    bool m_stop = false;
    bool m_running = false;
    std::thread m_thread;
};

// One cell of the grid ("FilePreviewListElement"): tick box, type icon or thumbnail, text of a
// document, name. It reports activation (double click, Enter), a press and the context menu.
class CGridCell : public QFrame {
public:
    explicit CGridCell(int slot, QWidget* parent = nullptr);
    int Slot() const { return m_slot; }
    CDBOptionUI* Check() const { return m_check; }
    QLabel* Icon() const { return m_icon; }
    QLabel* Text() const { return m_text; }
    QLabel* Name() const { return m_name; }
    void SetSelected(bool on);

    size_t at = 0;  // the view-list position the cell shows
    std::function<void(CGridCell*)> onActivate, onPress;
    std::function<void(CGridCell*, QPoint)> onMenu;

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    int m_slot;
    CDBOptionUI* m_check;
    QLabel *m_icon, *m_text, *m_name;
};

}  // namespace kestrel::ui
