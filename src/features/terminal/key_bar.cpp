/*
 * Builds two scrolling rows of keys that act on one terminal session, and keeps the Ctrl and Alt
 * keys showing that session's modifier state. A press runs the key's callback, which reaches the
 * session through a guarded pointer; the bar stores no modifier state itself. The state comes back
 * the other way: the session's changed signal calls refresh, which reads both modifiers and
 * restyles their keys. Holding a repeating key chains timers through _scheduleTick and _tick until
 * _stop drops them.
 */
#include "features/terminal/key_bar.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/terminal/terminal_shortcuts.h"
#include "features/terminal/terminal_session.h"
#include "widgets/accessibility.h"
#include "widgets/page_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

QString keyBarStateName(ModifierState state) {
    switch (state) {
    case ModifierState::off:
        return QStringLiteral("off");
    case ModifierState::once:
        return QStringLiteral("once");
    case ModifierState::locked:
        return QStringLiteral("locked");
    }
    return {};
}

int keyBarStateIndex(ModifierState state) {
    return state == ModifierState::off ? 0 : state == ModifierState::once ? 1 : 2;
}

// A horizontally scrolling row of keys, 48 pixels high. Neither the row nor its keys take the focus: a click on a
// key would otherwise hand the keyboard to the first ancestor that accepts it, away from the terminal.
QHBoxLayout* keyBarRow(QWidget* bar, QVBoxLayout* rows, const char* objectName) {
    auto* scroll = new QScrollArea(bar);
    scroll->setObjectName(QString::fromLatin1(objectName));
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setFocusPolicy(Qt::NoFocus);
    scroll->setFixedHeight(48);
    // The content widget grows to fill the viewport, so the stretch at the end of a wide row
    // pushes the keys to the left. When the keys need more width than there is, the content keeps
    // its minimum width and the row scrolls instead.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setFocusPolicy(Qt::NoFocus);
    auto* layout = new QHBoxLayout(content);
    layout->setContentsMargins(margins(space::xs, space::xxs));
    layout->setSpacing(space::xs);
    scroll->setWidget(content);
    rows->addWidget(scroll);
    return layout;
}

} // namespace

KeyCap::KeyCap(const QString& label, const QString& spokenLabel, std::function<void()> action, bool repeats,
               QWidget* parent)
    : QToolButton(parent)
    , _action(std::move(action))
    , _repeats(repeats)
    , _label(label) {
    setText(label);
    setAccessibleName(spokenLabel.isEmpty() ? label : spokenLabel);
    setMinimumSize(44, 40);
    setFocusPolicy(Qt::NoFocus);
    setFont(monospaceFont(11));
    QFont font = this->font();
    font.setWeight(QFont::DemiBold);
    setFont(font);
}

// The timer callbacks capture this, so their handles are cleared before the key goes away.
KeyCap::~KeyCap() {
    _stop();
}

// Each call sets the text, icon and style sheet in full, so nothing is left over from the previous
// state. States 1 and 2 share the highlighted look; the lock icon beside the text tells 2 from 1.
void KeyCap::setModifierState(int state) {
    setCheckable(true);
    // A key that stays pressed: a toggle button, not a check box.
    setAccessibleRole(this, QAccessible::Button);
    setChecked(state != 0);
    setProperty("modifier", state);
    setText(_label);
    setToolButtonStyle(state == 2 ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonTextOnly);
    setIcon(state == 2 ? symbolIcon(Symbol::lock, this, palette().color(QPalette::HighlightedText)) : QIcon());
    setIconSize(QSize(12, 12));
    setStyleSheet(state == 0 ? QString()
                             : QStringLiteral("QToolButton { background: palette(highlight); color: "
                                              "palette(highlighted-text); }"));
}

// Writes the same style sheet as setModifierState, so on one key the later call would win. The bar
// uses the two on different keys.
void KeyCap::setEmphasis(bool emphasis) {
    if (emphasis)
        setStyleSheet(QStringLiteral("QToolButton { color: palette(highlight); }"));
}

// The left button is handled without QToolButton, so no click follows and a checkable key keeps
// the checked state that setModifierState gave it. The action runs on the way down, before the
// repeat delay is set. Other buttons get the base handling and do not run the action.
void KeyCap::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QToolButton::mousePressEvent(event);
        return;
    }
    _pressed = true;
    setDown(true);
    if (_action)
        _action();
    // A key held for 600 ms runs its action at about 0, 450, 520 and 590 ms: the 380 ms delay
    // passes first, then one 70 ms interval before the first repeat.
    if (_repeats) {
        Clock& clock = Clock::defaultClock();
        // The delay starts the periodic timer; its first tick is the first repeat.
        _delay = clock.schedule(std::chrono::duration_cast<Microseconds>(repeatDelay), [this] { _scheduleTick(); });
    }
    event->accept();
}

void KeyCap::_scheduleTick() {
    if (!_pressed)
        return;
    _repeat =
        Clock::defaultClock().schedule(std::chrono::duration_cast<Microseconds>(repeatInterval), [this] { _tick(); });
}

void KeyCap::_tick() {
    if (!_pressed)
        return;
    if (_action)
        _action();
    _scheduleTick();
}

void KeyCap::mouseReleaseEvent(QMouseEvent* event) {
    _stop();
    event->accept();
}

bool KeyCap::event(QEvent* event) {
    // A cancelled press (the pointer grabbed away, the key hidden) ends the repeat as a release does.
    if (event->type() == QEvent::UngrabMouse || event->type() == QEvent::Hide || event->type() == QEvent::Leave)
        _stop();
    return QToolButton::event(event);
}

// May run with nothing pressed, as when the pointer leaves an idle key; it then clears what is
// already clear. With _pressed false, a callback that still runs returns without the action.
void KeyCap::_stop() {
    _pressed = false;
    _delay = {};
    _repeat = {};
    setDown(false);
}

TerminalKeyBar::TerminalKeyBar(TerminalSession& session, QWidget* parent)
    : QWidget(parent)
    , _session(&session) {
    setObjectName(QStringLiteral("terminalKeyBar"));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(margins(space::none));
    rows->setSpacing(space::none);
    // The callbacks copy this pointer. It turns null when the session is destroyed, so a key
    // pressed after that does nothing instead of using a dead object.
    QPointer<TerminalSession> target = &session;

    QHBoxLayout* first = keyBarRow(this, rows, "keyBarControlRow");
    for (const ShellKey& key : shellKeys()) {
        if (!key.onKeyBar)
            continue;
        // A letter c gives the label "^C", the spoken name "Control c: " followed by the
        // description, and the object name keyCtrl_c.
        const QString letter = key.letter;
        auto* cap = new KeyCap(
            QStringLiteral("^") + letter.toUpper(),
            QStringLiteral("Control ") + letter + QStringLiteral(": ") + key.description,
            [target, letter] {
                if (target)
                    target->sendCtrl(letter);
            },
            false, this);
        cap->setObjectName(QStringLiteral("keyCtrl_") + letter);
        cap->setToolTip(key.description);
        cap->setEmphasis(letter == QLatin1String("c"));
        // The key was created as a child of the bar; adding it to the layout moves it to the row's
        // content widget, so it scrolls with the row and is deleted with it.
        first->addWidget(cap);
    }
    auto* paste = new KeyCap(
        QString(), QStringLiteral("Paste"),
        [target] {
            if (target)
                target->paste();
        },
        false, this);
    paste->setObjectName(QStringLiteral("keyPaste"));
    paste->setIcon(symbolIcon(Symbol::paste, this));
    paste->setToolTip(QStringLiteral("Paste"));
    first->addWidget(paste);
    first->addStretch(1);

    QHBoxLayout* second = keyBarRow(this, rows, "keyBarKeyRow");
    // This lambda borrows locals by reference and is called just inside the constructor. The
    // callback it makes lives on in the key, so that one copies target and key.
    const auto named = [&](const QString& label, const QString& spoken, TerminalKey key, bool repeats,
                           const char* name) {
        auto* cap = new KeyCap(
            label, spoken,
            [target, key] {
                if (target)
                    target->pressKey(key);
            },
            repeats, this);
        cap->setObjectName(QString::fromLatin1(name));
        second->addWidget(cap);
        return cap;
    };
    named(QStringLiteral("Esc"), QStringLiteral("Escape"), TerminalKey::escape, false, "keyEsc");
    named(QStringLiteral("Tab"), QString(), TerminalKey::tab, false, "keyTab");
    _ctrl = new KeyCap(
        QStringLiteral("Ctrl"), QString(),
        [target] {
            if (target)
                target->toggleCtrl();
        },
        false, this);
    _ctrl->setObjectName(QStringLiteral("keyCtrl"));
    second->addWidget(_ctrl);
    _alt = new KeyCap(
        QStringLiteral("Alt"), QString(),
        [target] {
            if (target)
                target->toggleAlt();
        },
        false, this);
    _alt->setObjectName(QStringLiteral("keyAlt"));
    second->addWidget(_alt);
    named(QStringLiteral("←"), QStringLiteral("Left arrow"), TerminalKey::left, true, "keyLeft");
    named(QStringLiteral("↓"), QStringLiteral("Down arrow"), TerminalKey::down, true, "keyDown");
    named(QStringLiteral("↑"), QStringLiteral("Up arrow"), TerminalKey::up, true, "keyUp");
    named(QStringLiteral("→"), QStringLiteral("Right arrow"), TerminalKey::right, true, "keyRight");
    named(QStringLiteral("Home"), QString(), TerminalKey::home, false, "keyHome");
    named(QStringLiteral("End"), QString(), TerminalKey::end, false, "keyEnd");
    named(QStringLiteral("PgUp"), QStringLiteral("Page up"), TerminalKey::pageUp, true, "keyPageUp");
    named(QStringLiteral("PgDn"), QStringLiteral("Page down"), TerminalKey::pageDown, true, "keyPageDown");
    int index = 0;
    for (const SymbolKey& symbol : symbolKeys()) {
        const QString text = symbol.symbol;
        auto* cap = new KeyCap(
            text, symbol.spokenName,
            [target, text] {
                if (target)
                    target->typeText(text);
            },
            false, this);
        cap->setObjectName(QStringLiteral("keySymbol%1").arg(index++));
        second->addWidget(cap);
    }
    second->addStretch(1);

    connect(&session, &TerminalSession::changed, this, &TerminalKeyBar::refresh);
    // The signal covers later changes; this call shows the state the session already has, for
    // instance a Ctrl locked before the bar was rebuilt.
    refresh();
}

// Once the session is gone the keys keep their last look. When Ctrl is in state once, its key gets
// state 1 and the name "Control modifier, once".
void TerminalKeyBar::refresh() {
    if (!_session)
        return;
    _ctrl->setModifierState(keyBarStateIndex(_session->ctrlState()));
    _ctrl->setAccessibleName(QStringLiteral("Control modifier, ") + keyBarStateName(_session->ctrlState()));
    _alt->setModifierState(keyBarStateIndex(_session->altState()));
    _alt->setAccessibleName(QStringLiteral("Alt modifier, ") + keyBarStateName(_session->altState()));
}

} // namespace zelvon
