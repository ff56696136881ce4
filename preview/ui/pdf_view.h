#pragma once
// The preview's PDF view ("CPdfViewUI"): one page at a time, rendered when shown, zoomed to the
// view's width, with page navigation (buttons, Page Up/Down).
#include <QImage>
#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;
class QScrollArea;
namespace Poppler {
class Document;
}

namespace kestrel::ui {

class CPdfViewUI : public QWidget {
    Q_OBJECT
public:
    explicit CPdfViewUI(QWidget* parent = nullptr);
    ~CPdfViewUI() override;
    // True when the file is a PDF the renderer can open (and not locked by a password).
    bool LoadFile(const QString& path);
    // Lets go of the document (its file may then be removed).
    void Clear();
    int PageCount() const;
    int CurrentPage() const { return m_page; }
    void ShowPage(int page);
    // What the view shows of the current page.
    QImage PageImage() const { return m_image; }

protected:
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void Render();

    std::unique_ptr<Poppler::Document> m_doc;
    QScrollArea* m_scroll = nullptr;
    QLabel* m_canvas = nullptr;
    QLabel* m_pageLabel = nullptr;
    QPushButton *m_prev = nullptr, *m_next = nullptr;
    QImage m_image;
    int m_page = 0;
    int m_renderedWidth = 0;
};

}  // namespace kestrel::ui
