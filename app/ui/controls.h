#pragma once
// The program's own controls, created by the skin loader from their class names in a skin file.
#include <QAbstractButton>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>

namespace kestrel::ui {

// An option button that toggles on release inside it. A release that ends a double click also
// reports "dbclick", a right click "menu" when the context menu is enabled; Space or Enter activate it.
class CDBOptionUI : public QAbstractButton {
    Q_OBJECT
public:
    explicit CDBOptionUI(QWidget* parent = nullptr);
    void SetContextMenuEnabled(bool on) { m_menu = on; }

signals:
    void doubleClicked();
    void menuRequested();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    QSize sizeHint() const override;

private:
    bool m_menu = true;
    bool m_afterDouble = false;
};

// An option button that toggles as soon as the mouse goes down, so its drop-down opens at once.
class CComboOptionUI : public QRadioButton {
    Q_OBJECT
public:
    explicit CComboOptionUI(QWidget* parent = nullptr);

signals:
    void menuRequested();

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
};

// A progress bar with an end-of-fill image and a glint that travels along the filled part.
// Range and value as QProgressBar; the two images are the skin's "endthumbimage" and "actionimage".
class CMyProgressUI : public QProgressBar {
    Q_OBJECT
    Q_PROPERTY(QString endthumbimage READ EndThumbImage WRITE SetEndThumbImage)
    Q_PROPERTY(QString actionimage READ ActionImage WRITE SetActionImage)
public:
    explicit CMyProgressUI(QWidget* parent = nullptr);
    QString EndThumbImage() const { return m_endThumbPath; }
    void SetEndThumbImage(const QString& path);
    QString ActionImage() const { return m_actionPath; }
    void SetActionImage(const QString& path);
    // The glint runs only while the scan runs (pause stops it).
    void SetRunning(bool on);
    bool IsRunning() const { return m_timer.isActive(); }
    // Where the glint is, in pixels from the start of the bar.
    double GlintOffset() const { return m_glint; }
    // Pixel position of the end of the filled part.
    int FilledLength() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void Step();
    QString m_endThumbPath, m_actionPath;
    QPixmap m_endThumb, m_action;
    QTimer m_timer;
    double m_glint = 0;
};

// A horizontal row with no behaviour of its own (the breadcrumb of the search).
class CPathLayoutUI : public QWidget {
    Q_OBJECT
public:
    explicit CPathLayoutUI(QWidget* parent = nullptr);
};

// A picture control ("Draw"): its pixmap painted centred, scaled down to fit with the aspect ratio
// kept, never enlarged. Text, when set instead of a pixmap, shows as a label's would.
class CDrawUI : public QLabel {
    Q_OBJECT
public:
    explicit CDrawUI(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* e) override;
};

// The preview's picture: painted centred, scaled down to fit, never enlarged.
class CPreviewImageUI : public CDrawUI {
    Q_OBJECT
public:
    using CDrawUI::CDrawUI;
};

// A turning ring for "InfoRing" and the refresh page: the skin's ring control.
class CRingUI : public QWidget {
    Q_OBJECT
public:
    explicit CRingUI(QWidget* parent = nullptr);
    void Start() { m_timer.start(); }
    void Stop() { m_timer.stop(); }
    bool IsRunning() const { return m_timer.isActive(); }
    QSize sizeHint() const override { return {48, 48}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QTimer m_timer;
    int m_angle = 0;
};

// Tiles in rows that wrap with the width ("DrivesTileLayout", "HardDiskTileLayout").
class CTileLayoutUI : public QWidget {
    Q_OBJECT
public:
    explicit CTileLayoutUI(QWidget* parent = nullptr);
    void AddTile(QWidget* tile);
    void RemoveAll();
    QList<QWidget*> Tiles() const { return m_tiles; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void resizeEvent(QResizeEvent*) override { Place(width()); }

private:
    int Place(int width, bool move = true) const;
    QList<QWidget*> m_tiles;
    int m_gap = 12;
};

}  // namespace kestrel::ui
