// The two rows of on-screen keys under the terminal for touch screens and, on request, the desktop: the shell's
// control keys and Paste, then Esc, Tab, sticky Ctrl and Alt, arrows, paging keys and the symbols phone keyboards
// hide. The modifier states belong to the session, so they survive rebuilds and are per tab.
#pragma once

#include <functional>

#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include "base/clock.h"

namespace zelvon {

class TerminalSession;

// One key: runs its action on press; a repeating key runs it again after 380 ms and then every 70 ms until it is
// released.
class KeyCap final : public QToolButton {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds repeatDelay{380};
    static constexpr std::chrono::milliseconds repeatInterval{70};

    KeyCap(const QString& label, const QString& spokenLabel, std::function<void()> action, bool repeats,
           QWidget* parent = nullptr);
    ~KeyCap() override;

    bool repeats() const { return _repeats; }
    // Shows a sticky modifier's state: 0 off, 1 once, 2 locked.
    void setModifierState(int state);
    void setEmphasis(bool emphasis);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void _stop();
    void _scheduleTick();
    void _tick();

    std::function<void()> _action;
    bool _repeats;
    bool _pressed = false;
    QString _label;
    TimerHandle _delay;
    TimerHandle _repeat;
};

class TerminalKeyBar final : public QWidget {
    Q_OBJECT
public:
    explicit TerminalKeyBar(TerminalSession& session, QWidget* parent = nullptr);

private:
    void refresh();

    QPointer<TerminalSession> _session;
    KeyCap* _ctrl;
    KeyCap* _alt;
};

} // namespace zelvon
