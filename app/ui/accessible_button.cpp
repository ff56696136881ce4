#include "app/ui/accessible_button.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

namespace kestrel::ui {
namespace {

// Qt's own button interface toggles a checkable button without a click, so the windows, which
// act on clicks, never learn of it: a tick given through the interface changed nothing else.
class AccessibleButton : public QAccessibleWidget {
public:
    explicit AccessibleButton(QAbstractButton* b) : QAccessibleWidget(b, QAccessible::Button) {}

    // A checkable button reads as a tick box, or as a choice among others when it excludes them.
    QAccessible::Role role() const override {
        const QAbstractButton* b = button();
        if (auto* push = qobject_cast<const QPushButton*>(b); push && push->menu()) return QAccessible::ButtonMenu;
        if (b->isCheckable()) return b->autoExclusive() ? QAccessible::RadioButton : QAccessible::CheckBox;
        return QAccessible::Button;
    }

    QString text(QAccessible::Text t) const override {
        QString s;
        if (t == QAccessible::Name) {
            s = widget()->accessibleName();
            if (s.isEmpty()) s = WithoutMnemonic(button()->text());
        }
        return s.isEmpty() ? QAccessibleWidget::text(t) : s;
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        const QAbstractButton* b = button();
        s.checkable = b->isCheckable();
        s.checked = b->isChecked();
        if (auto* box = qobject_cast<const QCheckBox*>(b))
            s.checkStateMixed = box->checkState() == Qt::PartiallyChecked;
        s.pressed = b->isDown();
        if (auto* push = qobject_cast<const QPushButton*>(b)) {
            s.defaultButton = push->isDefault();
            s.hasPopup = push->menu() != nullptr;
        }
        return s;
    }

    QStringList actionNames() const override { return {button()->isCheckable() ? toggleAction() : pressAction()}; }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    void doAction(const QString& action) override {
        QAbstractButton* b = button();
        if (!b->isEnabled() || (action != toggleAction() && action != pressAction())) return;
        // Queued: a click that opens a modal window must not hold the caller's request open.
        QMetaObject::invokeMethod(b, &QAbstractButton::click, Qt::QueuedConnection);
    }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }

    // "&Open" reads "Open"; "&&" is a literal ampersand.
    static QString WithoutMnemonic(const QString& text) {
        QString out;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text[i] == '&' && i + 1 < text.size()) ++i;
            out += text[i];
        }
        return out;
    }
};

QAccessibleInterface* MakeButtonInterface(const QString&, QObject* object) {
    auto* b = qobject_cast<QAbstractButton*>(object);
    // Tool buttons with menus keep Qt's interface, which knows their menu.
    auto* tool = qobject_cast<QToolButton*>(object);
    if (!b || !b->isWidgetType() || (tool && tool->menu())) return nullptr;
    return new AccessibleButton(b);
}

}  // namespace

void InstallAccessibleButtons() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(MakeButtonInterface);
}

}  // namespace kestrel::ui
