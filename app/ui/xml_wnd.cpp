/*
 * Builds windows from skin files in the program's resources and turns the signals of their named
 * widgets into TNotifyUI messages. LoadSkin creates the widget tree, using CSkinLoader for the
 * program's own controls and filling placeholders with the skins they include. CSkinHost::Build
 * lays the tree into a window and wires it, after which messages go through Emit to the window's
 * Notify. CXMLWnd does this for a plain widget and CBaseWnd for a frameless modal dialog. A
 * control added by RegisterSkinControl must be registered before a skin that names it is loaded.
 */
#include "app/ui/xml_wnd.h"

#include "app/ui/accessible_button.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTranslator>
#include <QTreeWidget>
#include <QUiLoader>
#include <QVBoxLayout>
#include <map>

#include "app/ui/controls.h"
#include "base/log.h"

// Resources of a static library are registered by name from outside any namespace.
static void InitSkinQrc() { Q_INIT_RESOURCE(skin); }

namespace kestrel::ui {
namespace {

// Being local to the function, the map is created on first use, so a registration made during
// static initialisation finds it ready.
std::map<QString, SkinControlFactory>& SkinControls() {
    static std::map<QString, SkinControlFactory> controls;
    return controls;
}

// The loader makes the program's own controls from their class names; everything else is Qt's.
class CSkinLoader : public QUiLoader {
public:
    // The names listed here win over registered factories. A class found in neither, or whose
    // factory returns null, goes to Qt's loader.
    QWidget* createWidget(const QString& cls, QWidget* parent, const QString& name) override {
        QWidget* w = nullptr;
        if (cls == "CDBOptionUI")
            w = new CDBOptionUI(parent);
        else if (cls == "CComboOptionUI")
            w = new CComboOptionUI(parent);
        else if (cls == "CMyProgressUI")
            w = new CMyProgressUI(parent);
        else if (cls == "CPathLayoutUI")
            w = new CPathLayoutUI(parent);
        else if (cls == "CRingUI")
            w = new CRingUI(parent);
        else if (cls == "CDrawUI")
            w = new CDrawUI(parent);
        else if (cls == "CTileLayoutUI")
            w = new CTileLayoutUI(parent);
        else if (cls == "CPreviewImageUI")
            w = new CPreviewImageUI(parent);
        else if (auto f = SkinControls().find(cls); f != SkinControls().end())
            w = f->second(parent);
        if (!w) return QUiLoader::createWidget(cls, parent, name);
        // The constructors above take just the parent, so the name is set here; finding and wiring
        // widgets both depend on it.
        w->setObjectName(name);
        return w;
    }
};

constexpr int kDepthLimit = 8;  // includes inside includes; a loop in the skins must not recurse forever

QWidget* LoadSkinAt(const QString& file, QWidget* parent, int depth) {
    // The outermost skin has depth 0, so eight nested includes are loaded and the ninth is
    // refused, leaving its placeholder empty.
    if (depth > kDepthLimit) return nullptr;
    QFile f(":/skin/" + file);
    if (!f.open(QIODevice::ReadOnly)) {
        LogError("Skin not found: " + file.toStdString());
        return nullptr;
    }
    CSkinLoader loader;
    QWidget* w = loader.load(&f, parent);
    if (!w) {
        LogError("Skin not loaded: " + file.toStdString() + " (" + loader.errorString().toStdString() + ")");
        return nullptr;
    }
    // A placeholder with an "include" property takes the skin it names, as the toolkit's Include tag.
    for (QWidget* holder : w->findChildren<QWidget*>()) {
        QString inc = holder->property("include").toString();
        if (inc.isEmpty() || holder->property("included").toBool()) continue;
        // Marked before loading, so an include that fails is not tried again.
        holder->setProperty("included", true);
        QWidget* part = LoadSkinAt(inc, holder, depth + 1);
        if (!part) continue;
        // A placeholder without a layout gets a vertical one; an existing vertical layout is
        // reused and loses its margins, so the part reaches the edges.
        auto* box = holder->layout() ? qobject_cast<QVBoxLayout*>(holder->layout()) : new QVBoxLayout(holder);
        if (!box) continue;
        box->setContentsMargins(0, 0, 0, 0);
        box->addWidget(part);
    }
    return w;
}

}  // namespace

void InitSkinResources() {
    static bool done = false;
    if (done) return;
    done = true;
    InitSkinQrc();
}

// The resources have to be registered first, since the style sheet is read from them.
void ApplyAppStyle(QApplication& app) {
    InitSkinResources();
    // The skins name one CJK face; Noto Sans CJK carries every text of the program.
    QFont font = app.font();
    // The first installed family wins; with none of them, the application's own family stays and
    // just the size changes.
    for (const char* family : {"Noto Sans CJK SC", "Noto Sans SC", "WenQuanYi Micro Hei"}) {
        if (QFontDatabase::hasFamily(family)) {
            font.setFamily(family);
            break;
        }
    }
    font.setPixelSize(13);
    app.setFont(font);
    // Qt's own windows (the file and folder pickers, standard buttons) speak the program's language.
    auto* qt_texts = new QTranslator(&app);
    if (qt_texts->load(QLocale(QLocale::Chinese, QLocale::China), "qtbase", "_",
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(qt_texts);
    else
        delete qt_texts;
    QFile qss(":/skin/common.qss");
    if (qss.open(QIODevice::ReadOnly)) app.setStyleSheet(QString::fromUtf8(qss.readAll()));
    InstallAccessibleButtons();
}

// Registering a name again replaces the earlier factory.
void RegisterSkinControl(const QString& cls, SkinControlFactory make) { SkinControls()[cls] = std::move(make); }

QWidget* LoadSkin(const QString& file, QWidget* parent) {
    InitSkinResources();
    return LoadSkinAt(file, parent, 0);
}

// The original text is kept in a property so that DuiText can return it with its tags. Text
// without "<" is set as plain text, so characters such as "&" appear as written.
void SetDuiText(QLabel* label, const QString& text) {
    if (!label) return;
    label->setProperty("duiText", text);
    if (!text.contains('<')) {
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
        return;
    }
    // Everything is escaped first and then just the known tags are turned back, so any other "<"
    // in the text, as in a file name, shows literally.
    QString html = text.toHtmlEscaped();
    // Escaped markup: &lt;c #RRGGBB&gt; … &lt;/c&gt;, &lt;f N&gt; … &lt;/f&gt;; an 8-digit colour is ARGB.
    static const QRegularExpression colour("&lt;c\\s+#(?:[0-9A-Fa-f]{2})?([0-9A-Fa-f]{6})&gt;");
    static const QRegularExpression fontTag("&lt;f\\s+\\d+&gt;");
    // For "<c #FF112233>" the leading FF is matched but not captured, leaving the colour #112233.
    html.replace(colour, "<span style=\"color:#\\1\">");
    html.replace("&lt;/c&gt;", "</span>");
    // The font number is ignored: whatever its value, the text turns semi-bold.
    html.replace(fontTag, "<span style=\"font-weight:600\">");
    html.replace("&lt;/f&gt;", "</span>");
    label->setTextFormat(Qt::RichText);
    label->setText(html);
}

QString DuiText(const QLabel* label) {
    if (!label) return {};
    QVariant v = label->property("duiText");
    // A label whose text did not come through SetDuiText has no such property and returns its
    // plain text.
    return v.isValid() ? v.toString() : label->text();
}

bool CSkinHost::Build(QWidget* host, const QString& skin) {
    QWidget* root = LoadSkin(skin, host);
    if (!root) return false;
    // Must be set before Attach, because button groups made while wiring are owned by the root.
    m_root = root;
    auto* box = new QVBoxLayout(host);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(root);
    // The skin's root gives the window its size and title.
    if (root->minimumSize().isValid()) host->setMinimumSize(root->minimumSize());
    host->resize(root->size());
    if (!root->windowTitle().isEmpty()) host->setWindowTitle(root->windowTitle());
    // Wiring comes after loading, so values the skin gives its controls raise no messages.
    Attach(root);
    return true;
}

// May be called again for a tree that has gained widgets: those already wired are skipped. The
// root is wired separately because findChildren leaves it out.
void CSkinHost::Attach(QWidget* root) {
    Wire(root);
    for (QWidget* w : root->findChildren<QWidget*>()) Wire(w);
}

QWidget* CSkinHost::Find(const QString& name) const {
    if (!m_root) return nullptr;
    // findChild searches below the root, so the root's own name is compared here.
    if (m_root->objectName() == name) return m_root;
    return m_root->findChild<QWidget*>(name);
}

void CSkinHost::ClearGroup(const QString& name) {
    QButtonGroup* g = m_groups.value(name);
    if (!g) return;
    // An exclusive group refuses to leave all its buttons unchecked, so the rule is lifted while
    // they are cleared. The button that was checked still sends "selectchanged" with 0.
    g->setExclusive(false);
    for (QAbstractButton* b : g->buttons()) b->setChecked(false);
    g->setExclusive(true);
}

void CSkinHost::Emit(const QString& type, QWidget* sender, intptr_t w, intptr_t l) {
    // The message lives on the stack during the call, so a handler must not keep its address.
    TNotifyUI msg{type, sender, w, l};
    if (m_notify) m_notify(msg);
}

// Widgets without a name are skipped, as handlers tell senders apart by name. The "wired" mark
// prevents double connections, which would deliver each message twice.
void CSkinHost::Wire(QWidget* w) {
    if (w->objectName().isEmpty() || w->property("wired").toBool()) return;
    w->setProperty("wired", true);
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        QString group = b->property("group").toString();
        if (!group.isEmpty()) {
            // A reference to the map's slot, so creating the group below also stores it for the
            // next button with the same group name.
            QButtonGroup*& g = m_groups[group];
            if (!g) {
                g = new QButtonGroup(m_root);
                g->setExclusive(true);
            }
            // Has to come before the isCheckable test further down, or grouped buttons would send
            // no "selectchanged".
            b->setCheckable(true);
            g->addButton(b);
        }
        // On a user's click Qt emits toggled before clicked, so "selectchanged" arrives ahead of
        // "click".
        QObject::connect(b, &QAbstractButton::clicked, b, [this, b] { Emit("click", b); });
        if (b->isCheckable())
            QObject::connect(b, &QAbstractButton::toggled, b,
                             [this, b](bool on) { Emit("selectchanged", b, on ? 1 : 0); });
        if (auto* o = qobject_cast<CDBOptionUI*>(b)) {
            QObject::connect(o, &CDBOptionUI::doubleClicked, o, [this, o] { Emit("dbclick", o); });
            QObject::connect(o, &CDBOptionUI::menuRequested, o, [this, o] { Emit("menu", o); });
        }
        if (auto* o = qobject_cast<CComboOptionUI*>(b))
            QObject::connect(o, &CComboOptionUI::menuRequested, o, [this, o] { Emit("menu", o); });
        return;
    }
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        QObject::connect(e, &QLineEdit::returnPressed, e, [this, e] { Emit("return", e); });
        QObject::connect(e, &QLineEdit::textChanged, e, [this, e] { Emit("textchanged", e); });
        return;
    }
    if (auto* c = qobject_cast<QComboBox*>(w)) {
        // Also sent when code changes the index, and with -1 when the selection is cleared;
        // callers that merely display a value block the signals.
        QObject::connect(c, &QComboBox::currentIndexChanged, c, [this, c](int i) { Emit("itemselect", c, i); });
        return;
    }
    if (auto* v = qobject_cast<QAbstractItemView*>(w)) {
        // Connects to the selection model the view has now; a view without a model has none. The
        // row sent is relative to its parent, so in a tree it does not identify an item by itself.
        if (v->selectionModel())
            QObject::connect(v->selectionModel(), &QItemSelectionModel::currentChanged, v,
                             [this, v](const QModelIndex& cur) { Emit("itemselect", v, cur.row()); });
        QObject::connect(v, &QAbstractItemView::activated, v,
                         [this, v](const QModelIndex& i) { Emit("itemactivate", v, i.row()); });
        QObject::connect(v, &QAbstractItemView::doubleClicked, v,
                         [this, v](const QModelIndex& i) { Emit("dbclick", v, i.row()); });
        if (auto* t = qobject_cast<QTreeView*>(v))
            QObject::connect(t->header(), &QHeaderView::sectionClicked, v,
                             [this, v](int s) { Emit("headerclick", v, s); });
        // Without this policy the view would not emit the context menu signal connected next.
        v->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(v, &QWidget::customContextMenuRequested, v, [this, v] { Emit("menu", v); });
        return;
    }
    if (auto* s = qobject_cast<QStackedWidget*>(w)) {
        QObject::connect(s, &QStackedWidget::currentChanged, s, [this, s](int i) { Emit("tabselect", s, i); });
        return;
    }
}

// Until the derived class's constructor starts, a message would reach this class's own Notify, not
// the override.
CXMLWnd::CXMLWnd(const QString& skin, QWidget* parent)
    : QWidget(parent), m_skin(skin), m_host([this](TNotifyUI& m) { Notify(m); }) {
    m_host.Build(this, skin);
}

void CXMLWnd::Notify(TNotifyUI&) {}

CBaseWnd::CBaseWnd(const QString& skin, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint), m_host([this](TNotifyUI& m) { Notify(m); }) {
    setModal(true);
    m_host.Build(this, skin);
    // Without a root, when the skin could not be loaded, the dialog keeps its default size.
    if (QWidget* root = m_host.Root()) setFixedSize(root->size());
}

// Overrides should pass on clicks they do not handle, or the close button stops working.
void CBaseWnd::Notify(TNotifyUI& msg) {
    if (msg.sType == "click" && msg.Name() == "closebtn") done(CloseResult());
}

int CBaseWnd::ShowModal() {
    if (QWidget* owner = parentWidget()) {
        QRect o = owner->window()->frameGeometry();
        // With the owner's centre at (960, 540) and a 400 by 300 dialog, whose own centre is (199,
        // 149), the corner goes to (761, 391).
        move(o.center() - rect().center());
    } else if (QScreen* s = QGuiApplication::primaryScreen()) {
        move(s->availableGeometry().center() - rect().center());
    }
    // Raised over everything once, so it comes to the front without staying on top.
    raise();
    activateWindow();
    return exec();
}

// Esc arrives here through QDialog, so it ends the dialog with the same result as the close
// button.
void CBaseWnd::reject() { done(CloseResult()); }

void CBaseWnd::keyPressEvent(QKeyEvent* e) {
    // Enter must not press a default button behind the user's back; Esc is the close button.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) return;
    QDialog::keyPressEvent(e);
}

void CBaseWnd::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        m_dragging = true;
        // The pointer's offset from the window's corner. Pressed at (500, 300) with the corner at
        // (450, 280), it is (50, 20); moving the pointer to (520, 310) then puts the corner at
        // (470, 290).
        m_dragFrom = e->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    QDialog::mousePressEvent(e);
}

void CBaseWnd::mouseMoveEvent(QMouseEvent* e) {
    if (m_dragging) move(e->globalPosition().toPoint() - m_dragFrom);
    QDialog::mouseMoveEvent(e);
}

void CBaseWnd::mouseReleaseEvent(QMouseEvent* e) {
    // Releasing any button ends the drag, not just the left one.
    m_dragging = false;
    QDialog::mouseReleaseEvent(e);
}

}  // namespace kestrel::ui
