// What a screen reader and a keyboard user meet on a page, read through the toolkit's own interfaces: the
// controls of the accessibility tree that have no name or read by a wrong role, and the order in which Tab
// reaches the controls.
#pragma once

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QStringList>
#include <QTest>
#include <QWidget>

namespace zelvon::test {

// The faults of the controls under a node of the accessibility tree that is shown.
struct AccessibleTreeFaults {
    QStringList unnamed;    // interactive, or taking focus, with no name
    QStringList checkBoxes; // read as a check box without being one (a switch, a chip, a choice)

    QString describe() const {
        return QStringLiteral("unnamed: ") + unnamed.join(u',') + QStringLiteral("; check boxes: ") +
               checkBoxes.join(u',');
    }
};

inline void collectAccessibleTreeFaults(QAccessibleInterface* node, AccessibleTreeFaults& faults) {
    if (!node || node->state().invisible)
        return;
    static const QList<QAccessible::Role> interactive = {
        QAccessible::Button,       QAccessible::CheckBox, QAccessible::RadioButton, QAccessible::PageTab,
        QAccessible::EditableText, QAccessible::ComboBox, QAccessible::Slider,      QAccessible::SpinBox};
    auto* widget = qobject_cast<QWidget*>(node->object());
    if (interactive.contains(node->role()) || node->state().focusable) {
        const QString what =
            widget ? QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" ") + widget->objectName()
                   : QStringLiteral("? ") + node->text(QAccessible::Description);
        if (node->text(QAccessible::Name).trimmed().isEmpty())
            faults.unnamed << what;
        if (node->role() == QAccessible::CheckBox && !qobject_cast<QCheckBox*>(widget))
            faults.checkBoxes << what;
    }
    for (int i = 0; i < node->childCount(); ++i)
        collectAccessibleTreeFaults(node->child(i), faults);
}

inline AccessibleTreeFaults accessibleTreeFaults(QWidget* root) {
    AccessibleTreeFaults faults;
    collectAccessibleTreeFaults(QAccessible::queryAccessibleInterface(root), faults);
    return faults;
}

// The first control inside `scope` that Tab stops at: shown, enabled, taking Tab focus itself.
inline QWidget* firstTabStop(QWidget* scope) {
    for (QWidget* at = scope->nextInFocusChain(); at && at != scope; at = at->nextInFocusChain())
        if (scope->isAncestorOf(at) && (at->focusPolicy() & Qt::TabFocus) && at->isVisible() && at->isEnabled() &&
            !at->focusProxy())
            return at;
    return nullptr;
}

// The names of the controls that Tab reaches, pressed from `first` on, while the focus stays inside `scope` and
// does not come back to `first`: each by its accessible name, or by its object name when it has none.
inline QStringList tabWalk(QWidget* first, QWidget* scope, int limit = 400) {
    QWidget* window = first->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    first->setFocus(Qt::TabFocusReason);
    QStringList names;
    for (int i = 0; i < limit; ++i) {
        QWidget* at = QApplication::focusWidget();
        if (!at || (i > 0 && at == first) || !(scope == at || scope->isAncestorOf(at)))
            break;
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(at);
        const QString name = node ? node->text(QAccessible::Name) : QString();
        // A stop with no name is listed by its object name, after a "#".
        names << (name.isEmpty() ? QStringLiteral("#") + at->objectName() : name);
        QTest::keyClick(at, Qt::Key_Tab);
    }
    return names;
}

// Whether each of the names is reached, each after the one before it.
inline bool reachedInOrder(const QStringList& walk, const QStringList& names) {
    qsizetype from = 0;
    for (const QString& name : names) {
        const qsizetype at = walk.indexOf(name, from);
        if (at < 0)
            return false;
        from = at + 1;
    }
    return true;
}

} // namespace zelvon::test
