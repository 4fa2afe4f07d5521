// The terminal screen: the open sessions of the state as tabs, the pane of the selected session with its overlay
// (connecting, failure, host-key questions), the session menu, the suggestion bar and the key bar. The screen keeps
// no session state: the sessions, the selection, the text size and the key-bar choice live in the state.
#pragma once

#include <map>
#include <optional>

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include "core/terminal/terminal_shortcuts.h"
#include "features/terminal/terminal.h"

class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace zelvon {

class AppState;
class SuggestionBar;
class TerminalKeyBar;
class TerminalSession;
class TerminalView;

// The dimmed layer over the terminal that reports connecting, failure and host-key questions, or offers Reconnect
// once the session closed. Nothing while connected.
class TerminalOverlay final : public QWidget {
    Q_OBJECT
public:
    TerminalOverlay(AppState& state, TerminalSession& session, QWidget* parent = nullptr);
    // Whether the layer dims the terminal (host-key question, connecting, failed).
    bool dims() const { return _dims; }
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _place();
    void _clear();

    AppState& _state;
    QPointer<TerminalSession> _session;
    bool _dims = false;
    QWidget* _card = nullptr;
    QPushButton* _reconnect = nullptr;
};

// One session's pane: the terminal, its overlay, the suggestion bar and the key bar.
class TerminalPane final : public QWidget {
    Q_OBJECT
public:
    static constexpr int narrowWidth = 700;

    TerminalPane(AppState& state, TerminalSession& session, QWidget* parent = nullptr);

    TerminalSession* session() const { return _session; }
    TerminalView* view() const { return _view; }
    TerminalOverlay* overlay() const { return _overlay; }
    // Runs an action of the shortcut table; false when it did not take the key (no suggestion to accept).
    bool runAction(TerminalAction action);
    // The pane's key handler: true when the key was one of the application's shortcuts and was handled.
    bool handleKey(QKeyEvent* event);
    void showContextMenu(QPoint at);
    void refresh();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _placeOverlay();

    AppState& _state;
    QPointer<TerminalSession> _session;
    TerminalShortcutTable _shortcuts;
    QWidget* _area;
    TerminalView* _view;
    TerminalOverlay* _overlay;
    SuggestionBar* _suggestions;
    TerminalKeyBar* _keyBar;
};

class TerminalScreen final : public QWidget {
    Q_OBJECT
public:
    explicit TerminalScreen(AppState& state, QWidget* parent = nullptr);

    // The pane of the selected session, or null.
    TerminalPane* currentPane() const;
    QMenu* sessionMenu() const { return _sessionMenu; }
    QMenu* newSessionMenu() const { return _newMenu; }
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _rebuildTabs();
    void _fillSessionMenu();
    void _fillNewSessionMenu();
    void _closePage();

    AppState& _state;
    QWidget* _strip;
    QToolButton* _back;
    QWidget* _tabs;
    QHBoxLayout* _tabLayout;
    QToolButton* _newSession;
    QMenu* _newMenu;
    QToolButton* _menuButton;
    QMenu* _sessionMenu;
    QStackedWidget* _panes;
    std::map<const TerminalSession*, QPointer<TerminalPane>> _paneBySession;
    bool _closing = false;
};

// The sheet listing the application's shortcuts and the control keys sent to the shell.
class ShortcutHelp final : public QDialog {
    Q_OBJECT
public:
    explicit ShortcutHelp(QWidget* parent = nullptr);
};

} // namespace zelvon
