/*
 * Paints the custom controls by hand and adapts how they take the mouse and keys. The option
 * buttons turn presses into clicks and extra signals and leave the checked state to Qt. The
 * progress bar and the ring each own a timer whose ticks advance one number and ask for a repaint.
 * The tile area measures and moves its tiles with one routine, so the height it reports and the
 * real layout agree.
 */
#include "app/ui/controls.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>

namespace kestrel::ui {

CDBOptionUI::CDBOptionUI(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
}

QSize CDBOptionUI::sizeHint() const { return {18, 18}; }

void CDBOptionUI::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    double side = std::min(box.width(), box.height());
    box = QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    p.setPen(QPen(isChecked() ? QColor(0x00, 0x7A, 0xFF) : QColor(0xB8, 0xBE, 0xC8), 1.2));
    p.setBrush(isChecked() ? QColor(0x00, 0x7A, 0xFF) : QColor(Qt::white));
    p.drawRoundedRect(box, 3, 3);
    if (isChecked()) {
        QPen tick(Qt::white, side / 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(tick);
        QPainterPath path;
        path.moveTo(box.left() + side * 0.25, box.top() + side * 0.52);
        path.lineTo(box.left() + side * 0.43, box.top() + side * 0.70);
        path.lineTo(box.left() + side * 0.76, box.top() + side * 0.32);
        p.drawPath(path);
    }
}

void CDBOptionUI::mousePressEvent(QMouseEvent* e) {
    // The right button ends here and cannot toggle; the event is accepted even when the menu is
    // off.
    if (e->button() == Qt::RightButton) {
        if (m_menu) emit menuRequested();
        e->accept();
        return;
    }
    QAbstractButton::mousePressEvent(e);
}

void CDBOptionUI::mouseDoubleClickEvent(QMouseEvent* e) {
    // The release that follows reports the double click; the press itself acts as a normal press.
    m_afterDouble = e->button() == Qt::LeftButton;
    // Calls the base's press handler, not this class's, so a right double click does not ask for
    // the menu a second time.
    QAbstractButton::mousePressEvent(e);
}

void CDBOptionUI::mouseReleaseEvent(QMouseEvent* e) {
    bool dbl = m_afterDouble && rect().contains(e->position().toPoint());
    m_afterDouble = false;
    // The base toggles and emits its click signals first. An unchecked button is checked by the
    // first release and unchecked by the second, and only then reports the double click.
    QAbstractButton::mouseReleaseEvent(e);
    if (dbl) emit doubleClicked();
}

void CDBOptionUI::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(e);  // Space
}

// Radio buttons exclude their siblings by default. With that off, each option toggles alone and a
// second click can untick it.
CComboOptionUI::CComboOptionUI(QWidget* parent) : QRadioButton(parent) { setAutoExclusive(false); }

void CComboOptionUI::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::RightButton) {
        emit menuRequested();
        return;
    }
    if (e->button() == Qt::LeftButton && hitButton(e->position().toPoint())) {
        click();  // on the way down: the drop-down opens without waiting for the release
        e->accept();
        return;
    }
    QRadioButton::mousePressEvent(e);
}

// The press has done the click, so nothing is left to do; accepting the event keeps it from the
// parent widget.
void CComboOptionUI::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }

CMyProgressUI::CMyProgressUI(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    m_timer.setInterval(100);
    connect(&m_timer, &QTimer::timeout, this, &CMyProgressUI::Step);
}

void CMyProgressUI::SetEndThumbImage(const QString& path) {
    m_endThumbPath = path;
    m_endThumb = QPixmap(path);
    update();
}

void CMyProgressUI::SetActionImage(const QString& path) {
    m_actionPath = path;
    m_action = QPixmap(path);
    update();
}

// Stopping leaves m_glint where it is, so a resumed run continues from there; paintEvent draws the
// glint only while the timer is active.
void CMyProgressUI::SetRunning(bool on) {
    if (on)
        m_timer.start();
    else
        m_timer.stop();
}

// Scales the value to pixels, rounding down: range 0 to 100, value 25 and width 200 give 50. An
// empty range gives 0 instead of a division by zero, and the clamp covers the value below the
// minimum that QProgressBar holds after a reset.
int CMyProgressUI::FilledLength() const {
    int span = maximum() - minimum();
    if (span <= 0) return 0;
    int length = orientation() == Qt::Horizontal ? width() : height();
    double part = double(std::clamp(value(), minimum(), maximum()) - minimum()) / span;
    return int(part * length);
}

void CMyProgressUI::Step() {
    // A tenth (a fifteenth when upright) of what is left to the thumb per step; from the start again
    // once it is there.
    double end = FilledLength();
    double divisor = orientation() == Qt::Horizontal ? 10.0 : 15.0;
    // The step shrinks as the glint nears the end: with 200 filled it goes 0, 20, 38. Once less
    // than one pixel is left, or the fill has shrunk behind it, it restarts at 0.
    double next = m_glint + (end - m_glint) / divisor;
    m_glint = (end - next < 1.0) ? 0.0 : next;
    update();
}

void CMyProgressUI::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = rect();
    double radius = std::min(r.width(), r.height()) / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xE3, 0xE7, 0xEE));
    p.drawRoundedRect(r, radius, radius);
    int filled = FilledLength();
    if (filled <= 0) return;
    QRectF f = orientation() == Qt::Horizontal ? QRectF(0, 0, filled, r.height())
                                               : QRectF(0, r.height() - filled, r.width(), filled);
    // "forecolor" (the tiles' usage colour) wins over the default blue.
    QColor fore(property("forecolor").toString());
    QLinearGradient g(f.topLeft(), orientation() == Qt::Horizontal ? f.topRight() : f.bottomLeft());
    g.setColorAt(0, fore.isValid() ? fore.lighter(115) : QColor(0x2F, 0x8C, 0xFF));
    g.setColorAt(1, fore.isValid() ? fore : QColor(0x00, 0x6A, 0xE6));
    p.setBrush(g);
    p.drawRoundedRect(f, radius, radius);
    if (m_timer.isActive()) {
        // The glint: an image from the skin, else a soft white band.
        p.setClipRect(f);
        if (!m_action.isNull()) {
            p.drawPixmap(QPointF(m_glint, (r.height() - m_action.height()) / 2), m_action);
        } else {
            QLinearGradient band(m_glint, 0, m_glint + 40, 0);
            band.setColorAt(0, QColor(255, 255, 255, 0));
            band.setColorAt(0.5, QColor(255, 255, 255, 110));
            band.setColorAt(1, QColor(255, 255, 255, 0));
            p.fillRect(QRectF(m_glint, 0, 40, r.height()), band);
        }
        p.setClipping(false);
    }
    // Drawn after the clip is lifted, as half of it lies past the fill: in a horizontal bar filled
    // to 50, a 20 wide image spans 40 to 60.
    if (!m_endThumb.isNull())
        p.drawPixmap(QPointF(filled - m_endThumb.width() / 2.0, (r.height() - m_endThumb.height()) / 2), m_endThumb);
}

CPathLayoutUI::CPathLayoutUI(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
}

CDrawUI::CDrawUI(QWidget* parent) : QLabel(parent) { setAlignment(Qt::AlignCenter); }

void CDrawUI::paintEvent(QPaintEvent* e) {
    const QPixmap pm = pixmap();
    if (pm.isNull()) {
        QLabel::paintEvent(e);
        return;
    }
    const QRectF area = contentsRect();
    QSizeF size = pm.deviceIndependentSize();
    // Shrinks only when a side is too large: 400 by 200 in a 100 by 100 area becomes 100 by 50.
    // The size is device independent, while the source rectangle below is in the pixmap's own
    // pixels.
    if (size.width() > area.width() || size.height() > area.height()) size.scale(area.size(), Qt::KeepAspectRatio);
    QRectF target(QPointF(0, 0), size);
    target.moveCenter(area.center());
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(target, pm, QRectF(pm.rect()));
}

CRingUI::CRingUI(QWidget* parent) : QWidget(parent) {
    m_timer.setInterval(40);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // 12 degrees every 40 ms make a full turn in 30 ticks, or 1.2 seconds.
        m_angle = (m_angle + 12) % 360;
        update();
    });
}

void CRingUI::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    double side = std::min(width(), height()) - 6.0;
    QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
    p.setPen(QPen(QColor(0xE3, 0xE7, 0xEE), 4));
    p.drawEllipse(box);
    p.setPen(QPen(QColor(0x00, 0x7A, 0xFF), 4, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise; the minus makes the 100
    // degree arc turn clockwise.
    p.drawArc(box, -m_angle * 16, 100 * 16);
}

CTileLayoutUI::CTileLayoutUI(QWidget* parent) : QWidget(parent) {
    QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
    p.setHeightForWidth(true);
    setSizePolicy(p);
}

void CTileLayoutUI::AddTile(QWidget* tile) {
    // The layout becomes the tile's parent and so its owner. Changing the parent hides a widget,
    // hence the show below.
    tile->setParent(this);
    m_tiles.append(tile);
    tile->show();
    Place(width());
    updateGeometry();
}

void CTileLayoutUI::RemoveAll() {
    // Deletion waits for the event loop, so a tile's own signal handler may lead here. The list is
    // cleared at once because Place would still use the pointers.
    for (QWidget* t : m_tiles) t->deleteLater();
    m_tiles.clear();
    updateGeometry();
}

// Fills rows from the left and returns the height without a trailing gap. With a gap of 12 and a
// width of 600, three tiles of 200 by 80 start at x 0 and 212, and the third, which would end at
// 624, wraps to y 92: the height is 172. With move false it only measures.
int CTileLayoutUI::Place(int width, bool move) const {
    int x = 0, y = 0, row = 0;
    for (QWidget* t : m_tiles) {
        QSize s = t->sizeHint().expandedTo(t->minimumSize());
        // The x > 0 test lets a tile wider than the area stay in the row it starts, with no empty
        // row above it.
        if (x > 0 && x + s.width() > width) {
            x = 0;
            y += row + m_gap;
            row = 0;
        }
        if (move) t->setGeometry(x, y, s.width(), s.height());
        x += s.width() + m_gap;
        row = std::max(row, s.height());
    }
    return m_tiles.isEmpty() ? 0 : y + row;
}

int CTileLayoutUI::heightForWidth(int width) const { return Place(width, false); }

QSize CTileLayoutUI::sizeHint() const { return {600, heightForWidth(std::max(width(), 600))}; }

}  // namespace kestrel::ui
