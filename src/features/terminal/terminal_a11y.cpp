#include "features/terminal/terminal_a11y.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QRect>

#include "features/terminal/terminal_session.h"
#include "features/terminal/terminal_view.h"
#include "widgets/accessibility.h"

namespace zelvon {

namespace {

// The output is offered as read-only text, so a screen reader can review it line by line; nothing is announced
// as it arrives.
class TerminalAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TerminalAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Terminal) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.multiLine = true;
        state.readOnly = true;
        state.selectableText = true;
        return state;
    }

    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return terminalOutput(emulator()).cursorOffset; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override {
        const QString all = terminalOutput(emulator()).text;
        const qsizetype start = std::clamp<qsizetype>(startOffset, 0, all.size());
        const qsizetype end = endOffset < 0 ? all.size() : std::clamp<qsizetype>(endOffset, start, all.size());
        return all.mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(terminalOutput(emulator()).text.size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = offset;
        return {};
    }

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

private:
    const TerminalEmulator& emulator() const;
};

const TerminalEmulator& TerminalAccessible::emulator() const {
    return static_cast<TerminalView*>(widget())->session().emulator();
}

QAccessibleInterface* terminalAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("zelvon::TerminalView") && object && object->isWidgetType())
        return new TerminalAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

TerminalOutputText terminalOutput(const TerminalEmulator& emulator) {
    const TerminalPosition cursor = emulator.cursor();
    const int cursorLine = emulator.scrollbackLines() + cursor.line;
    // Blank lines below both the last written line and the cursor are left out.
    int lastLine = std::min(cursorLine, emulator.lineCount() - 1);
    for (int line = emulator.lineCount() - 1; line > lastLine; --line) {
        if (!emulator.lineText(line).isEmpty()) {
            lastLine = line;
            break;
        }
    }
    TerminalOutputText output;
    for (int line = 0; line <= lastLine; ++line) {
        if (line > 0)
            output.text += QLatin1Char('\n');
        const QString text = emulator.lineText(line);
        if (line == cursorLine)
            output.cursorOffset =
                static_cast<int>(output.text.size() + std::min<qsizetype>(cursor.column, text.size()));
        output.text += text;
    }
    return output;
}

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
