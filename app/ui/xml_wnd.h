#pragma once
// Windows built from skin files: the skin is a Qt Designer form kept under the skin's file name in
// the program's resources, built at run time; controls are found by name and their Qt signals arrive
// in Notify with the toolkit's notification names ("click", "selectchanged", "itemselect", ...).
#include <QButtonGroup>
#include <QDialog>
#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QApplication;

namespace kestrel::ui {

// One notification: its name, the control that sent it and two optional parameters.
struct TNotifyUI {
    QString sType;
    QWidget* pSender = nullptr;
    intptr_t wParam = 0;
    intptr_t lParam = 0;
    QString Name() const { return pSender ? pSender->objectName() : QString(); }
};

// Registers the skin resources (safe to call more than once) and applies the program's look: the
// CJK font, the shared style sheet, the high-DPI rounding, and buttons that assistive technology
// clicks as the mouse does.
void InitSkinResources();
void ApplyAppStyle(QApplication& app);

// Controls of a subsystem's windows that the skins name by class (a PDF view, ...), made by the
// subsystem: registered before the first skin that names them is loaded.
using SkinControlFactory = std::function<QWidget*(QWidget* parent)>;
void RegisterSkinControl(const QString& cls, SkinControlFactory make);

// Builds a skin ("msg.xml") under `parent`; its "include" placeholders are filled with the skins they
// name. Null when the skin is missing or malformed (the reason goes to the log).
QWidget* LoadSkin(const QString& file, QWidget* parent = nullptr);

// Turns the toolkit's label markup ("<c #FF7025>…</c>", "<f 1>…</f>") into Qt rich text. The text as
// given stays readable as the label's "duiText" property.
void SetDuiText(QLabel* label, const QString& text);
QString DuiText(const QLabel* label);

// The skin-side half shared by both window bases: holds the built skin, wires its controls and
// answers lookups by name.
class CSkinHost {
public:
    explicit CSkinHost(std::function<void(TNotifyUI&)> notify) : m_notify(std::move(notify)) {}
    // Builds `skin` into `host` (filling it) and wires every named control.
    bool Build(QWidget* host, const QString& skin);
    // Wires the controls below `root` that were added after the skin was built (tiles, rows).
    void Attach(QWidget* root);
    QWidget* Root() const { return m_root; }
    QWidget* Find(const QString& name) const;
    // The exclusive group of options that share a "group" property (one choice excludes the others).
    QButtonGroup* Group(const QString& name) const { return m_groups.value(name); }
    // Unticks every option of a group (an exclusive group does not let its last option go otherwise).
    void ClearGroup(const QString& name);

private:
    void Wire(QWidget* w);
    void Emit(const QString& type, QWidget* sender, intptr_t w = 0, intptr_t l = 0);
    std::function<void(TNotifyUI&)> m_notify;
    QPointer<QWidget> m_root;
    QMap<QString, QButtonGroup*> m_groups;
};

// Base of the main window: a top-level widget built from its skin.
class CXMLWnd : public QWidget {
    Q_OBJECT
public:
    explicit CXMLWnd(const QString& skin, QWidget* parent = nullptr);
    const QString& SkinFile() const { return m_skin; }
    template <typename T = QWidget>
    T* FindControl(const QString& name) const {
        return qobject_cast<T*>(m_host.Find(name));
    }
    CSkinHost& Skin() { return m_host; }
    virtual void Notify(TNotifyUI& msg);

private:
    QString m_skin;
    CSkinHost m_host;
};

// Base of the modal windows: a frameless dialog built from its skin, dragged by its background.
// A control named "closebtn" ends it with the result the subclass gives for it.
class CBaseWnd : public QDialog {
    Q_OBJECT
public:
    CBaseWnd(const QString& skin, QWidget* owner);
    template <typename T = QWidget>
    T* FindControl(const QString& name) const {
        return qobject_cast<T*>(m_host.Find(name));
    }
    CSkinHost& Skin() { return m_host; }
    bool SkinLoaded() const { return m_host.Root() != nullptr; }
    virtual void Notify(TNotifyUI& msg);
    // Shows the window modally, centred over its owner, and returns its result.
    int ShowModal();

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    // Esc and the window manager's close count as "closebtn".
    void reject() override;
    virtual int CloseResult() const { return 0; }

private:
    CSkinHost m_host;
    QPoint m_dragFrom;
    bool m_dragging = false;
};

}  // namespace kestrel::ui
