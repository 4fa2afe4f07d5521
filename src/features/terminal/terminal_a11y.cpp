#include "features/terminal/terminal_a11y.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPointer>
#include <QRect>

#include "base/clock.h"

#include "features/terminal/terminal_session.h"
#include "features/terminal/terminal_view.h"
#include "widgets/accessibility.h"

namespace zelvon {

namespace {

// The output is offered as read-only text, so a screen reader can review it line by line.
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

// Tells accessibility clients of new output as text inserted into the terminal, as terminals on this desktop do,
// so that a screen reader reads what a command printed while the terminal has the focus. Without flooding: once the
// output pauses, or at least once a second while it keeps coming, one offer of what changed since the last one, of
// which at most the last lines are sent. A full-screen program (the alternate screen) redraws anywhere on the
// screen: nothing of it is offered, and its text is there to review.
class TerminalOutputOffer final : public QObject {
public:
    explicit TerminalOutputOffer(TerminalView* view)
        : QObject(view)
        , _view(view)
        , _emulator(&view->session().emulator())
        , _clock(Clock::defaultClock()) {
        connect(_emulator, &TerminalEmulator::repaintDue, this, [this] { _changed(); });
        view->installEventFilter(this);
    }

private:
    void _changed() {
        if (!QAccessible::isActive()) {
            _known = false;
            return;
        }
        const TimePoint now = _clock.now();
        if (!_waitingSince)
            _waitingSince = now;
        const auto latest = std::chrono::duration_cast<Microseconds>(*_waitingSince - now + kTerminalOfferAtLatest);
        const auto delay = std::min(std::chrono::duration_cast<Microseconds>(kTerminalOfferAfterPause), latest);
        _timer = _clock.schedule(std::max(Microseconds::zero(), delay), [this] { _offer(); });
    }

    void _offer() {
        _waitingSince.reset();
        // The session may have closed before its view goes.
        if (!_emulator)
            return;
        const TerminalEmulator& emulator = *_emulator;
        if (emulator.isAltScreen()) {
            _known = false;
            return;
        }
        const TerminalOutputText now = terminalOutput(emulator);
        const std::uint64_t dropped = emulator.linesDropped();
        const bool tell = _known && QAccessible::isActive() && _view->isVisible();
        if (tell)
            _tell(now, dropped);
        _typed = 0;
        _text = now.text;
        _cursor = now.cursorOffset;
        _dropped = dropped;
        _known = true;
    }

    void _tell(const TerminalOutputText& now, std::uint64_t dropped) {
        // The lines that left the top since the last offer are no longer there to compare.
        QStringView before(_text);
        for (std::uint64_t gone = dropped - _dropped; gone > 0 && !before.isEmpty(); --gone) {
            const qsizetype end = before.indexOf(QLatin1Char('\n'));
            before = end < 0 ? QStringView() : before.mid(end + 1);
        }
        qsizetype same = 0;
        const qsizetype shorter = std::min(before.size(), now.text.size());
        while (same < shorter && before[same] == now.text[same])
            ++same;
        if (same < before.size()) {
            QAccessibleTextRemoveEvent removed(_view, int(same), before.mid(same).toString());
            QAccessible::updateAccessibility(&removed);
        }
        const QStringView added = QStringView(now.text).mid(same);
        if (same == before.size() && !added.isEmpty() && added.trimmed().size() <= _typed &&
            !added.contains(QLatin1Char('\n'))) {
            // Typing echoed back, added to the line: told one character at a time, as a terminal that draws them as
            // they come tells them, so that a screen reader does not read them out again as a word once the typing
            // pauses. (The space before them may be new to the text: trailing space is left out of it.)
            for (qsizetype at = 0; at < added.size(); ++at) {
                QAccessibleTextInsertEvent typed(_view, int(same + at), added.mid(at, 1).toString());
                QAccessible::updateAccessibility(&typed);
            }
        } else if (same < now.text.size()) {
            // Of a long run, its last lines.
            qsizetype from = same;
            qsizetype at = now.text.size();
            int lines = 0;
            while (lines < kTerminalOfferedLines && at > same) {
                at = now.text.lastIndexOf(QLatin1Char('\n'), at - 1);
                if (at < same)
                    break;
                ++lines;
            }
            if (lines == kTerminalOfferedLines)
                from = at + 1;
            QAccessibleTextInsertEvent inserted(_view, int(from), now.text.mid(from));
            QAccessible::updateAccessibility(&inserted);
        }
        if (now.cursorOffset != _cursor || same < now.text.size()) {
            QAccessibleTextCursorEvent moved(_view, now.cursorOffset);
            QAccessible::updateAccessibility(&moved);
        }
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const bool plain = !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
            if (plain && !key->text().isEmpty() && key->text().at(0).isPrint())
                _typed += key->text().size();
        }
        return QObject::eventFilter(watched, event);
    }

    TerminalView* _view;
    QPointer<TerminalEmulator> _emulator;
    Clock& _clock;
    TimerHandle _timer;
    std::optional<TimePoint> _waitingSince;
    // The output as last offered (or seen while nobody listened).
    bool _known = false;
    QString _text;
    int _cursor = 0;
    std::uint64_t _dropped = 0;
    // Printable characters typed since the last offer.
    qsizetype _typed = 0;
};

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
    view->setAccessibleDescription(QStringLiteral("Keys you type are sent to the server, and new output is read as it "
                                                  "arrives. F6 moves the focus out of the terminal."));
    if (!view->findChild<TerminalOutputOffer*>())
        new TerminalOutputOffer(view);
}

void readLastTerminalLines(TerminalView* view) {
    const QStringList lines = lastTerminalLines(view->session().emulator());
    announce(view, lines.isEmpty() ? QStringLiteral("The terminal is empty.") : lines.join(QLatin1Char('\n')));
}

} // namespace zelvon
