#include "features/terminal/terminal_a11y.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>

#include "features/terminal/terminal_session.h"
#include "features/terminal/terminal_view.h"
#include "widgets/accessibility.h"

namespace zelvon {

namespace {

class TerminalAccessible final : public QAccessibleWidget {
public:
    explicit TerminalAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Terminal) {}

    QStringList actionNames() const override {
        return QAccessibleWidget::actionNames() << QString::fromLatin1(kReadLastLinesAction);
    }
    void doAction(const QString& actionName) override {
        if (actionName == QLatin1String(kReadLastLinesAction)) {
            readLastTerminalLines(static_cast<TerminalView*>(widget()));
            return;
        }
        QAccessibleWidget::doAction(actionName);
    }
};

QAccessibleInterface* terminalAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("zelvon::TerminalView") && object && object->isWidgetType())
        return new TerminalAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

QStringList lastTerminalLines(const TerminalEmulator& emulator) {
    QStringList taken;
    for (int line = emulator.lineCount() - 1; line >= 0 && taken.size() < 10; --line) {
        const QString text = emulator.lineText(line);
        int end = static_cast<int>(text.size());
        while (end > 0 && text.at(end - 1).isSpace())
            --end;
        const QString trimmed = text.left(end);
        if (trimmed.trimmed().isEmpty())
            continue;
        taken.prepend(trimmed);
    }
    return taken;
}

void attachTerminalSemantics(TerminalView* view, const QString& serverName) {
    static const bool installed = [] {
        QAccessible::installFactory(terminalAccessibleFactory);
        return true;
    }();
    (void)installed;
    view->setAccessibleName(QStringLiteral("Terminal, ") + serverName);
    view->setAccessibleDescription(QStringLiteral("Keys you type are sent to the server. The output is not read "
                                                  "automatically; use the action \"") +
                                   QString::fromLatin1(kReadLastLinesAction) + QStringLiteral("\"."));
}

void readLastTerminalLines(TerminalView* view) {
    const QStringList lines = lastTerminalLines(view->session().emulator());
    announce(view, lines.isEmpty() ? QStringLiteral("The terminal is empty.") : lines.join(QLatin1Char('\n')));
}

} // namespace zelvon
