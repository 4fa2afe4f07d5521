/*
 * Shows whether Windows can use the vault for passkeys and offers the actions that fit. The
 * constructor builds the rows once with an empty status text, and refresh then fills in the text
 * and decides which controls are visible and enabled. A click starts a task on the shared
 * WindowsPasskeyState and changes nothing in the card itself; the card reads the outcome back from
 * that state when the RefreshCoalescer calls refresh.
 */
#include "features/passkeys/windows/windows_passkey_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "core/app_state/windows_passkey_state.h"
#include "features/passkeys/passkeys.h"
#include "widgets/app_scope.h"
#include "widgets/guard.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

QPushButton* windowsCardButton(const QString& text, const char* objectName, const char* kind, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setAccessibleName(text);
    // The kind is used as a property name. For a QPushButton, "flat" is a built-in property that
    // drops the raised border, while "filled" and "outlined" become dynamic properties. The name
    // must be a string that setProperty can use as it is, so a misspelt kind raises no error.
    button->setProperty(kind, true);
    return button;
}

} // namespace

// The checks run from the most basic requirement to the last one, and the first that is missing
// decides the text. With the API and the package present but registered false, the text explains
// what adding does, even if enabled is true.
QString WindowsPasskeyCard::statusText(bool apiAvailable, bool packaged, bool registered, bool enabled) {
    if (!apiAvailable)
        return QStringLiteral("This version of Windows cannot use passkey managers. Windows 11 with the November "
                              "2025 update or later is needed.");
    if (!packaged)
        return QStringLiteral("This copy of Zelvon was not installed from its Windows package, so Windows cannot "
                              "use it for passkeys. Install Zelvon from the package to use your passkeys in Edge, "
                              "Chrome and other apps.");
    if (!registered)
        return QStringLiteral("Lets Edge, Chrome and other apps sign in with the passkeys in your vault. Each "
                              "sign-in asks for Windows Hello and is logged.");
    if (!enabled)
        return QStringLiteral(
            "Zelvon is added. Switch it on in Windows Settings › Accounts › Passkeys › Advanced options.");
    return QStringLiteral("On. When a site asks for a passkey, Windows offers Zelvon. Each sign-in asks for Windows "
                          "Hello and is logged.");
}

WindowsPasskeyCard::WindowsPasskeyCard(AppState& state, QWidget* parent)
    : SettingsCard(parent)
    , _state(state) {
    setObjectName(QStringLiteral("windowsPasskeyCard"));
    auto* title = settingsLabel(QStringLiteral("Use Zelvon for passkeys in Windows"), this);
    title->setObjectName(QStringLiteral("windowsPasskeyTitle"));
    title->setContentsMargins(space::l, space::m, space::l, space::xs);
    addRow(title);
    _text = settingsLabel(QString(), this, QStringLiteral("muted"));
    _text->setObjectName(QStringLiteral("windowsPasskeyText"));
    _text->setWordWrap(true);
    _text->setTextFormat(Qt::PlainText);
    _text->setContentsMargins(space::l, space::none, space::l, space::s);
    addRow(_text);

    // The buttons share one container so that refresh can hide the whole row at once, whatever
    // each button's own visibility is.
    _controls = new QWidget(this);
    auto* buttons = new QHBoxLayout(_controls);
    buttons->setContentsMargins(space::l, space::none, space::l, space::s);
    _add = windowsCardButton(QStringLiteral("Add Zelvon to Windows"), "windowsPasskeyAdd", "filled", _controls);
    _remove = windowsCardButton(QStringLiteral("Remove from Windows"), "windowsPasskeyRemove", "outlined", _controls);
    _settings =
        windowsCardButton(QStringLiteral("Open Windows settings"), "windowsPasskeySettings", "outlined", _controls);
    _check = windowsCardButton(QStringLiteral("Check again"), "windowsPasskeyCheck", "flat", _controls);
    buttons->addWidget(_add);
    buttons->addWidget(_remove);
    buttons->addWidget(_settings);
    buttons->addWidget(_check);
    buttons->addStretch(1);
    addRow(_controls);
    _note = settingsLabel(QStringLiteral("Windows lists the site and account name of each passkey you can use, so it "
                                         "can offer them before Zelvon is unlocked. Keys never leave Zelvon."),
                          this, QStringLiteral("muted"));
    _note->setObjectName(QStringLiteral("windowsPasskeyNote"));
    _note->setWordWrap(true);
    _note->setContentsMargins(space::l, space::none, space::l, space::m);
    addRow(_note);

    // The handlers keep a reference to this part, so it must outlive the card. Passing the card as
    // the connection's context makes Qt drop the connections when the card is destroyed.
    WindowsPasskeyState& part = state.part<WindowsPasskeyState>();
    connect(_add, &QPushButton::clicked, this, [this, &part] { startViewTask(this, part.registerWindowsPasskeys()); });
    connect(_remove, &QPushButton::clicked, this,
            [this, &part] { startViewTask(this, part.unregisterWindowsPasskeys()); });
    connect(_settings, &QPushButton::clicked, this,
            [this, &part] { startViewTask(this, part.openWindowsPasskeySettings()); });
    connect(_check, &QPushButton::clicked, this, [this, &part] { startViewTask(this, part.refreshWindowsPasskeys()); });
    new RefreshCoalescer(state, this, [this] { refresh(); });
    // The first fill is done by hand, since the status label has no text and the Add and Remove
    // buttons are both still showing.
    refresh();
}

void WindowsPasskeyCard::refresh() {
    const WindowsPasskeyState& part = _state.part<WindowsPasskeyState>();
    const WindowsPasskeyStatus status = part.windowsPasskeyStatus();
    const bool busy = part.windowsPasskeyBusy();
    const QString text = statusText(status.apiAvailable, status.packaged, status.registered, status.enabled);
    _text->setText(text);
    _text->setAccessibleName(text);
    // Without the API or the package no button could help, so the controls and the note about
    // listed names disappear and only the explanation stays.
    const bool controls = status.apiAvailable && status.packaged;
    _controls->setVisible(controls);
    _note->setVisible(controls);
    // Add and Remove exclude each other: exactly one of them is offered, depending on the
    // registration.
    _add->setVisible(!status.registered);
    _remove->setVisible(status.registered);
    // Demo mode blocks adding but not removing. A running task disables Add, Remove and Check
    // again, while the button that opens the Windows settings stays usable.
    _add->setEnabled(!busy && !_state.isDemo());
    _remove->setEnabled(!busy);
    _check->setEnabled(!busy);
}

QWidget* makeWindowsPasskeyCard(AppState& state, QWidget* parent) {
    return new WindowsPasskeyCard(state, parent);
}

} // namespace zelvon
