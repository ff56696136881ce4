/*
 * The constructor builds the window from an XML skin, keeps pointers to the widgets it finds, and
 * starts an 80 ms timer. Each tick goes through timerEvent to ReadBlock, which copies one integer
 * from POSIX shared memory to the bar. The descriptor is opened on the first successful read
 * attempt and kept until the destructor closes it.
 */
#include "wait/wait_wnd.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTimerEvent>
#include <cstring>

namespace kestrel::ui {

WaitTexts ParseWaitArguments(const QStringList& args) {
    WaitTexts t;
    if (!args.isEmpty()) t.title = args.first();
    // Arguments between the first and last are ignored: "A" "B" "C" gives title A and message C,
    // while "A" alone keeps the default message.
    if (args.size() >= 2) t.message = args.last();
    return t;
}

CWaitWnd::CWaitWnd(const QString& message, const QString& title, const std::string& block)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool),
      m_host([](TNotifyUI&) {}),
      m_block(block) {
    m_host.Build(this, "WaitWnd.xml");
    // The block's name is the window's title, as the main program looks for it.
    setWindowTitle(QString::fromStdString(kProgressBlockName));
    if (auto* t = qobject_cast<QLabel*>(m_host.Find("MainTitleLabel"))) t->setText(title);
    m_tip = qobject_cast<QLabel*>(m_host.Find("tipcontext"));
    if (m_tip && !message.isEmpty()) {
        m_tip->setText(message);
        m_tip->setVisible(true);
    }
    m_bar = qobject_cast<QProgressBar*>(m_host.Find("RebuildDirProgress"));
    m_text = qobject_cast<QLabel*>(m_host.Find("progressTextLabel"));
    if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
    m_timer.start(80, this);
}

CWaitWnd::~CWaitWnd() {
    if (m_fd >= 0) ::close(m_fd);
}

bool CWaitWnd::ReadBlock() {
    // A failed open leaves m_fd at -1, so the next tick tries again; a block that is still too
    // short keeps its descriptor and only its size is checked again.
    if (m_fd < 0) {
        m_fd = shm_open(("/" + m_block).c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (m_fd < 0) return false;
    }
    // A block shorter than its value (made by someone else, or not sized yet) would fault on read.
    struct stat st {};
    if (fstat(m_fd, &st) != 0 || st.st_size < off_t(sizeof(int32_t))) return false;
    void* view = mmap(nullptr, kProgressBlockSize, PROT_READ, MAP_SHARED, m_fd, 0);
    if (view == MAP_FAILED) return false;
    uint32_t raw = __atomic_load_n(static_cast<const uint32_t*>(view), __ATOMIC_RELAXED);
    munmap(view, kProgressBlockSize);
    int32_t value = int32_t(le32toh(raw));
    // QProgressBar ignores values outside its range, so clamping lets 120 on a 0 to 100 bar show
    // as 100.
    if (m_bar) m_bar->setValue(std::clamp(value, m_bar->minimum(), m_bar->maximum()));
    return true;
}

void CWaitWnd::timerEvent(QTimerEvent* e) {
    if (e->timerId() == m_timer.timerId())
        ReadBlock();
    else
        QWidget::timerEvent(e);
}

}  // namespace kestrel::ui
