/*
 * Draws the cells of a session's emulator and turns key, input-method, mouse and wheel events into
 * typing, selection and scrolling. Font metrics give the cell size, from which the emulator gets
 * its columns and rows and mouse points are mapped back to buffer positions. A key goes to
 * keyHandler first and then to _sendKey, which leaves the encoding to the emulator except for
 * ready-made control characters. The scroll offset lives here, the selection in the session's view
 * controller. The methods test the session pointer because the session can be destroyed before the
 * view.
 */
#include "features/terminal/terminal_view.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "features/terminal/terminal_session.h"

namespace zelvon {

namespace {

// Keys listed here go to the emulator as named keys, whatever text Qt gives them; nullopt sends
// _sendKey on to its letter and text handling. Return and the keypad's Enter count as the same
// key.
std::optional<TerminalKey> terminalViewNamedKey(int key) {
    switch (key) {
    case Qt::Key_Escape:
        return TerminalKey::escape;
    case Qt::Key_Tab:
        return TerminalKey::tab;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return TerminalKey::enter;
    case Qt::Key_Backspace:
        return TerminalKey::backspace;
    case Qt::Key_Up:
        return TerminalKey::up;
    case Qt::Key_Down:
        return TerminalKey::down;
    case Qt::Key_Left:
        return TerminalKey::left;
    case Qt::Key_Right:
        return TerminalKey::right;
    case Qt::Key_Home:
        return TerminalKey::home;
    case Qt::Key_End:
        return TerminalKey::end;
    case Qt::Key_PageUp:
        return TerminalKey::pageUp;
    case Qt::Key_PageDown:
        return TerminalKey::pageDown;
    case Qt::Key_Insert:
        return TerminalKey::insert;
    case Qt::Key_Delete:
        return TerminalKey::del;
    default:
        return std::nullopt;
    }
}

// The end is exclusive: a selection on one line from column 5 to column 8 covers 5, 6 and 7. This
// matches positionAt, which returns boundaries between cells.
bool terminalViewSelected(const std::optional<TerminalSelection>& selection, int line, int column) {
    if (!selection)
        return false;
    const TerminalPosition at{line, column};
    return !(at < selection->start) && at < selection->end;
}

} // namespace

const std::array<QRgb, 16>& TerminalColours::ansi() {
    static const std::array<QRgb, 16> colours = {
        0xFF1B1D26, 0xFFFF7B72, 0xFF7EE2A8, 0xFFF2B45A, 0xFF79B8FF, 0xFFC6A0F6, 0xFF6FD3D3, 0xFFC9CCD8,
        0xFF6B7088, 0xFFFFA198, 0xFFA6F0C6, 0xFFFFD08A, 0xFFA5D0FF, 0xFFDCC2FF, 0xFF9BE7E7, 0xFFC9CCD8,
    };
    return colours;
}

TerminalView::TerminalView(TerminalSession& session, QWidget* parent)
    : QWidget(parent)
    , _session(&session) {
    setObjectName(QStringLiteral("terminalView"));
    setFocusPolicy(Qt::StrongFocus);
    // Qt no longer erases the widget before painting, so paintEvent has to fill the whole
    // rectangle itself, even without a session.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled);
    setCursor(Qt::IBeamCursor);
    setMinimumSize(120, 60);
    session.emulator().setAnsiPalette(TerminalColours::ansi());
    // The dirty state is taken but its result is not used, since the whole widget is repainted.
    connect(&session.emulator(), &TerminalEmulator::repaintDue, this, [this] {
        if (_session)
            _session->emulator().takeDirty();
        update();
    });
    // Painting also depends on the session: the cursor block is drawn only while the status is
    // connected.
    connect(&session, &TerminalSession::changed, this, qOverload<>(&QWidget::update));
    // _fontSize starts at 0, so this call passes the equality test and builds the fonts, the cell
    // size and the first fit.
    setFontSize(14);
}

void TerminalView::setFontSize(double size) {
    if (size == _fontSize)
        return;
    _fontSize = size;
    QFont font(QStringLiteral("monospace"));
    font.setFamilies({QStringLiteral("monospace"), QStringLiteral("Menlo"), QStringLiteral("SF Mono"),
                      QStringLiteral("Consolas"), QStringLiteral("Roboto Mono"), QStringLiteral("DejaVu Sans Mono"),
                      QStringLiteral("Liberation Mono"), QStringLiteral("Courier New")});
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    // Qt needs a pixel size above zero, hence the lower bound of 1 after rounding.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    _font = font;
    _boldFont = font;
    _boldFont.setBold(true);
    const QFontMetricsF metrics(_font);
    // Both sides are at least 1 because other methods divide by them. The height is rounded up to
    // whole pixels: a font height of 17 gives 17 * 1.2 = 20.4, so 21. The width may stay
    // fractional.
    _cell = QSizeF(std::max(1.0, metrics.horizontalAdvance(QLatin1Char('M'))),
                   std::max(1.0, std::ceil(metrics.height() * lineHeight)));
    _fitEmulator();
    update();
}

// Runs after every font or widget size change. With a width of 800 and cells 8 wide, (800 - 16) /
// 8 gives 98 columns; a partial cell is dropped, and a tiny widget still gets one column and one
// row.
void TerminalView::_fitEmulator() {
    if (!_session || _cell.isEmpty())
        return;
    const int columns = std::max(1, static_cast<int>((width() - 2 * margin) / _cell.width()));
    const int rows = std::max(1, static_cast<int>((height() - 2 * margin) / _cell.height()));
    _session->emulator().resize(columns, rows);
}

int TerminalView::firstShownLine() const {
    if (!_session)
        return 0;
    const TerminalEmulator& emulator = _session->emulator();
    // With 100 scroll-back lines and an offset of 3 the top line is 97. The lower bound matters
    // when the scroll-back has shrunk below the offset, for example after it was emptied.
    return std::max(0, emulator.scrollbackLines() - _scrolledBack);
}

TerminalPosition TerminalView::positionAt(QPointF point) const {
    if (!_session)
        return {};
    const TerminalEmulator& emulator = _session->emulator();
    // The row is cut down to the cell under the point, while the column is rounded to the nearest
    // cell boundary. With cells 10 wide, x = 32 gives 2 and x = 34 gives 3. The column may
    // therefore equal columns(), which lets a selection include the last cell.
    const int row = std::clamp(static_cast<int>((point.y() - margin) / _cell.height()), 0, emulator.rows() - 1);
    const int column =
        std::clamp(static_cast<int>(std::lround((point.x() - margin) / _cell.width())), 0, emulator.columns());
    return TerminalPosition{std::min(firstShownLine() + row, emulator.lineCount() - 1), column};
}

bool TerminalView::event(QEvent* event) {
    // Tab and Shift+Tab belong to the shell, not to focus changes; other shortcuts of the window wait.
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override makes Qt deliver the key as a normal key press instead of
        // triggering a shortcut.
        event->accept();
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QWidget::event(event);
}

bool TerminalView::focusNextPrevChild(bool) {
    return false;
}

void TerminalView::leaveFocus(bool forward) {
    // Calls the base class directly, because the override above refuses every focus move.
    QWidget::focusNextPrevChild(forward);
}

// The event is accepted on both paths, so no key travels on to the parent widget.
void TerminalView::keyPressEvent(QKeyEvent* event) {
    if (keyHandler && keyHandler(event)) {
        event->accept();
        return;
    }
    _sendKey(event);
    event->accept();
}

void TerminalView::_sendKey(QKeyEvent* event) {
    if (!_session)
        return;
    TerminalEmulator& emulator = _session->emulator();
    const Qt::KeyboardModifiers held = event->modifiers();
    const bool ctrl = held.testFlag(Qt::ControlModifier);
    const bool alt = held.testFlag(Qt::AltModifier);
    const bool shift = held.testFlag(Qt::ShiftModifier);
    // Typing returns the view to the newest lines. Keys taken by keyHandler never get here and
    // leave the scroll position alone.
    _scrolledBack = 0;
    // Qt reports Shift+Tab as a key of its own, so it is turned back into Tab with shift set.
    if (event->key() == Qt::Key_Backtab) {
        emulator.pressKey(TerminalKey::tab, ctrl, alt, true);
        return;
    }
    if (const std::optional<TerminalKey> named = terminalViewNamedKey(event->key())) {
        emulator.pressKey(*named, ctrl, alt, shift);
        return;
    }
    // Works from the key code because the event's text may already be a control character. Ctrl+C
    // becomes 'a' + 2, the letter c, and the emulator applies Ctrl to it.
    if (ctrl && event->key() >= Qt::Key_A && event->key() <= Qt::Key_Z) {
        emulator.typeText(QString(QChar(u'a' + (event->key() - Qt::Key_A))), true, alt);
        return;
    }
    if (ctrl && event->key() == Qt::Key_Space) {
        emulator.typeText(QStringLiteral(" "), true, alt);
        return;
    }
    const QString text = event->text();
    // Drops keys without text, such as a modifier pressed alone, and single control characters
    // that came without Ctrl.
    if (text.isEmpty() || (text.size() == 1 && text.at(0).unicode() < 0x20 && !ctrl))
        return;
    if (ctrl && text.at(0).unicode() < 0x20) {
        // Ctrl with a symbol key ([, \, ] ...): the text already is the control character.
        _session->send(text);
        return;
    }
    emulator.typeText(text, ctrl, alt);
}

// Text arrives here once the input method commits it, and passes neither keyHandler nor _sendKey.
void TerminalView::inputMethodEvent(QInputMethodEvent* event) {
    if (_session && !event->commitString().isEmpty())
        _session->emulator().typeText(event->commitString());
    event->accept();
}

void TerminalView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(TerminalColours::background));
    if (!_session)
        return;
    const TerminalEmulator& emulator = _session->emulator();
    const std::optional<TerminalSelection>& selection = _session->viewController().selection();
    const int first = firstShownLine();
    const int rows = emulator.rows();
    const int columns = emulator.columns();
    const double cw = _cell.width();
    const double ch = _cell.height();
    const QFontMetricsF metrics(_font);
    // Centres the font's height in the taller cell: with a cell of 21, a font height of 17 and an
    // ascent of 13, the baseline lies 2 + 13 = 15 below the cell's top.
    const double baseline = (ch - metrics.height()) / 2 + metrics.ascent();
    const QColor defaultForeground = QColor::fromRgba(TerminalColours::foreground);

    for (int row = 0; row < rows; ++row) {
        const int line = first + row;
        if (line >= emulator.lineCount())
            break;
        const double y = margin + row * ch;
        for (int column = 0; column < columns; ++column) {
            const TerminalCell cell = emulator.cell(line, column);
            // A cell of width 0 has nothing of its own to draw; a wide cell's box below spans its
            // full width.
            if (cell.width == 0)
                continue;
            QColor foreground = cell.defaultForeground ? defaultForeground : QColor::fromRgb(cell.foreground);
            // An invalid colour means the default background, which the initial fill has already
            // painted. Reverse video needs a real colour for the text, so the swap puts the
            // terminal background in its place.
            QColor background = cell.defaultBackground ? QColor() : QColor::fromRgb(cell.background);
            if (cell.reverse) {
                const QColor swapped =
                    background.isValid() ? background : QColor::fromRgba(TerminalColours::background);
                background = foreground;
                foreground = swapped;
            }
            const QRectF box(margin + column * cw, y, cw * std::max(1, cell.width), ch);
            if (background.isValid())
                painter.fillRect(box, background);
            // The selection is translucent, so it goes over the cell's background and under its
            // text.
            if (terminalViewSelected(selection, line, column))
                painter.fillRect(box, QColor::fromRgba(TerminalColours::selection));
            if (cell.text.isEmpty() || cell.text == QLatin1String(" "))
                continue;
            QFont font = cell.bold ? _boldFont : _font;
            font.setItalic(cell.italic);
            font.setUnderline(cell.underline);
            font.setStrikeOut(cell.strike);
            painter.setFont(font);
            painter.setPen(foreground);
            painter.drawText(QPointF(box.left(), y + baseline), cell.text);
        }
    }

    // The block cursor, drawn while the cursor's line is in view.
    const TerminalPosition cursor = emulator.cursor();
    const int cursorLine = emulator.scrollbackLines() + cursor.line;
    if (_session->status() == SessionStatus::connected && cursorLine >= first && cursorLine < first + rows) {
        const QRectF box(margin + cursor.column * cw, margin + (cursorLine - first) * ch, cw, ch);
        painter.fillRect(box, QColor::fromRgba(TerminalColours::cursor));
        // The block covers the character, so it is drawn again in the background colour.
        const TerminalCell under = emulator.cell(cursorLine, cursor.column);
        if (!under.text.isEmpty() && under.text != QLatin1String(" ")) {
            painter.setFont(_font);
            painter.setPen(QColor::fromRgba(TerminalColours::background));
            painter.drawText(QPointF(box.left(), box.top() + baseline), under.text);
        }
    }
}

void TerminalView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _fitEmulator();
}

void TerminalView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    // Returns before the selection is touched, so a menu opened here can still copy it.
    if (event->button() == Qt::RightButton) {
        if (contextMenuRequested)
            contextMenuRequested(event->position().toPoint());
        return;
    }
    if (event->button() == Qt::LeftButton && _session) {
        _anchor = positionAt(event->position());
        _session->viewController().clearSelection();
        update();
    }
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
    if (!_anchor || !_session || !(event->buttons() & Qt::LeftButton))
        return;
    const TerminalPosition at = positionAt(event->position());
    // Back at the anchor the selection is cleared rather than left empty. Otherwise the earlier
    // position goes first, so dragging backwards still gives start before end.
    if (at == *_anchor)
        _session->viewController().clearSelection();
    else
        _session->viewController().select(at < *_anchor ? TerminalSelection{at, *_anchor}
                                                        : TerminalSelection{*_anchor, at});
    update();
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
    // Only the drag ends; the selection stays in the view controller.
    if (event->button() == Qt::LeftButton)
        _anchor.reset();
}

void TerminalView::wheelEvent(QWheelEvent* event) {
    if (!_session)
        return;
    // Qt reports 120 for a usual wheel notch, which gives 3 lines. Scrolling stops at the newest
    // line and at the oldest one kept.
    const int steps = event->angleDelta().y() / 40;
    _scrolledBack = std::clamp(_scrolledBack + steps, 0, _session->emulator().scrollbackLines());
    update();
    event->accept();
}

} // namespace zelvon
