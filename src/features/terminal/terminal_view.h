// The terminal's drawing surface: paints the cells of a session's emulator with QPainter in the terminal colours,
// with a block cursor and the selection, resizes the emulator to the space it gets, selects with the mouse,
// scrolls back with the wheel, and hands every key first to the pane's handler and then to the emulator.
#pragma once

#include <array>
#include <functional>

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QRgb>
#include <QWidget>

#include "core/terminal/terminal_emulator.h"
#include "features/terminal/terminal_session.h"

namespace zelvon {

// The terminal's dark colours.
struct TerminalColours {
    static constexpr QRgb background = 0xFF070B13;
    static constexpr QRgb foreground = 0xFFDCDEE8;
    static constexpr QRgb cursor = 0xFF00B4FF;
    // The selection: the cursor colour at one third opacity.
    static constexpr QRgb selection = 0x5500B4FF;
    static const std::array<QRgb, 16>& ansi();
};

class TerminalView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int margin = 8;
    static constexpr double lineHeight = 1.2;

    explicit TerminalView(TerminalSession& session, QWidget* parent = nullptr);

    TerminalSession& session() const { return *_session; }
    // Makes a new text style only when the size changed.
    void setFontSize(double size);
    double fontSize() const { return _fontSize; }
    const QFont& terminalFont() const { return _font; }
    // The size of one cell in pixels.
    QSizeF cellSize() const { return _cell; }

    // Called with every key press before the emulator sees it; true takes the key.
    std::function<bool(QKeyEvent*)> keyHandler;
    // A secondary click at the position (in this view's coordinates).
    std::function<void(QPoint)> contextMenuRequested;

    // Moves the focus to the next (or previous) control of the window, as Tab does elsewhere; the terminal keeps
    // Tab for the shell.
    void leaveFocus(bool forward);

    // The terminal position under a point of the view.
    TerminalPosition positionAt(QPointF point) const;
    // The first buffer line shown at the top.
    int firstShownLine() const;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    void _fitEmulator();
    void _sendKey(QKeyEvent* event);

    QPointer<TerminalSession> _session;
    double _fontSize = 0;
    QFont _font;
    QFont _boldFont;
    QSizeF _cell;
    // Lines scrolled back from the bottom.
    int _scrolledBack = 0;
    std::optional<TerminalPosition> _anchor;
};

} // namespace zelvon
