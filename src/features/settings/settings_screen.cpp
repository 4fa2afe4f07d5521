/*
 * Builds the settings page with its device tiles, and the screen that holds the page in a
 * navigator. The page creates its widgets once, and a refresh then copies the shared AppState into
 * them; controls write their changes back to that state, whose change signal drives later
 * refreshes. Device tiles are the exception: they are thrown away and made again when the device
 * list reads differently. Approving, revoking, clearing history and signing out are coroutines
 * that ask first and then run the state's own operation. Because a tile or the page can disappear
 * during any wait, they check that it still exists before going on.
 */
#include "features/settings/settings_screen.h"

#include <cmath>

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/counted_words.h"
#include "core/app_state/account_devices.h"
#include "core/app_state/alerts.h"
#include "core/app_state/device_platform.h"
#include "core/app_state/server_connections.h"
#include "core/app_state/unlock_lock.h"
#include "features/export/export_screen.h"
#include "features/health/health_views.h"
#include "features/passkeys/passkeys.h"
#include "features/quick_access/quick_access.h"
#include "features/settings/account_views.h"
#include "features/settings/security_cards.h"
#include "features/teams/teams_screen.h"
#include "features/terminal/terminal.h"
#include "features/updates/update_views.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/settings_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// The web app reports itself under two words, "web" and "flutter-web", and both get the globe. A
// platform that is not listed, or an empty one, falls through to the laptop.
Icon deviceIcon(const QString& platform) {
    if (platform == QStringLiteral("ios") || platform == QStringLiteral("android"))
        return Icon::phone;
    if (platform == QStringLiteral("web") || platform == QStringLiteral("flutter-web"))
        return Icon::globe;
    return Icon::laptop;
}

} // namespace

// ---- Device tile ----

bool DeviceTile::keyMismatch(const AppState& state, const Device& device, bool thisDevice) {
    // Only the device the app runs on can be compared, since the local keyring holds no key of the
    // others. For them the answer is false, and the tile shows the key from the server's record
    // without a warning.
    if (!thisDevice)
        return false;
    const QString local = state.keyringData ? QString::fromStdString(state.keyringData->device.box.id()) : QString();
    // One side is the id of the key box in the local keyring, the other is worked out from the
    // device record the server sent. If the record carries another key, the two ids differ and the
    // tile swaps its "Last seen" text for the warning.
    return local != AccountDevices::deviceKeyId(device);
}

// On a mismatch the key held locally is the one shown, not the one the server lists. A person who
// compares this text with the approval dialog on another device then reads the key this device
// really has.
QString DeviceTile::shownKey(const AppState& state, const Device& device, bool thisDevice) {
    if (keyMismatch(state, device, thisDevice))
        return state.keyringData ? QString::fromStdString(state.keyringData->device.box.id()) : QString();
    return AccountDevices::deviceKeyId(device);
}

// All texts are worked out here once and the tile does not listen to the state. A new age, name or
// status shows up because SettingsPage::_refresh() makes new tiles, so whatever is added to a tile
// must also be added to the signature built there.
DeviceTile::DeviceTile(AppState& state, const Device& device, bool thisDevice, QWidget* parent)
    : QFrame(parent)
    , _state(state)
    , _device(device) {
    setObjectName(QStringLiteral("deviceTile"));
    const bool pending = device.status == DeviceStatus::pending;
    const bool mismatch = keyMismatch(state, device, thisDevice);
    const QString key = shownKey(state, device, thisDevice);
    const QString age = settingsAge(device.lastSeenAt, state.clock().now());

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(space::l, space::s + space::xxs, space::m, space::s + space::xxs);
    row->setSpacing(space::l);
    auto* icon = new QLabel(this);
    setIconPixmap(icon, deviceIcon(device.platform), 24);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(space::xs);
    auto* name = new QLabel(this);
    name->setObjectName(QStringLiteral("deviceName"));
    // The name is free text from the device record. Without the plain format, QLabel would guess
    // the format and could render a name containing tags as rich text.
    name->setTextFormat(Qt::PlainText);
    // The label gets a name cut to 420 pixels, so a long one cannot push the buttons out of the
    // row. The tooltip and the accessible name keep the full name.
    name->setText(name->fontMetrics().elidedText(device.name, Qt::ElideRight, 420));
    name->setToolTip(device.name);
    column->addWidget(name);
    if (thisDevice || pending) {
        // There is room for one pill, and "This device" wins when the device is also pending. The
        // accessible name further down mentions both.
        auto* pill = new Pill(thisDevice ? QStringLiteral("This device") : QStringLiteral("Waiting for approval"), this,
                              {}, thisDevice ? QStringLiteral("tertiary") : QStringLiteral("primary"));
        column->addWidget(pill, 0, Qt::AlignLeft);
    }
    auto* detail = new QLabel(this);
    detail->setObjectName(QStringLiteral("deviceDetail"));
    detail->setTextFormat(Qt::PlainText);
    detail->setWordWrap(true);
    QFont mono = monospaceFont(11);
    mono.setPointSizeF(11.5 * 0.75);
    detail->setFont(mono);
    detail->setProperty("textStyle", QStringLiteral("muted"));
    detail->setText(QStringLiteral("Key ") + key + u'\n' +
                    (mismatch ? QStringLiteral("Warning: the server lists a different key for this device.")
                              : QStringLiteral("Last seen ") + age));
    column->addWidget(detail);
    row->addLayout(column, 1);

    // The tile of this device has no button: leaving the account from here goes through signOut().
    // Another device gets one button, approve while it is pending and revoke in any other status.
    if (!thisDevice) {
        if (pending) {
            auto* approveButton = new QToolButton(this);
            approveButton->setObjectName(QStringLiteral("approveDeviceButton"));
            approveButton->setIcon(tintedIcon(Icon::check, approveButton));
            approveButton->setText(QStringLiteral("✓"));
            approveButton->setToolTip(QStringLiteral("Approve ") + device.name);
            approveButton->setAccessibleName(approveButton->toolTip());
            connect(approveButton, &QToolButton::clicked, this, [this] { startViewTask(this, approve()); });
            row->addWidget(approveButton);
        } else {
            auto* revokeButton = new QToolButton(this);
            revokeButton->setObjectName(QStringLiteral("revokeDeviceButton"));
            revokeButton->setIcon(tintedIcon(Icon::block, revokeButton));
            revokeButton->setText(QStringLiteral("⊘"));
            revokeButton->setToolTip(QStringLiteral("Revoke ") + device.name);
            revokeButton->setAccessibleName(revokeButton->toolTip());
            connect(revokeButton, &QToolButton::clicked, this, [this] { startViewTask(this, revoke()); });
            row->addWidget(revokeButton);
        }
    }

    // The accessible name repeats the visible facts in one sentence, with the key passed through
    // spellOut() because it is meant to be compared character by character. It uses the same key,
    // age and mismatch values as the labels, so sight and speech agree.
    QStringList spoken{device.name};
    if (thisDevice)
        spoken << QStringLiteral("This device");
    if (pending)
        spoken << QStringLiteral("Waiting for approval");
    spoken << QStringLiteral("Key ") + spellOut(key);
    spoken << (mismatch ? QStringLiteral("Warning: the server lists a different key for this device")
                        : QStringLiteral("Last seen ") + age);
    setAccessibleName(spoken.join(QStringLiteral(", ")));
}

// Two questions come before anything is sent: first the key comparison, then the local password or
// PIN. Cancelling either one ends the coroutine with nothing changed.
QCoro::Task<> DeviceTile::approve() {
    QPointer<DeviceTile> self = this;
    // The record is copied into the coroutine because a refresh can replace the tile while a
    // dialog is open. The approval then concerns exactly the device whose key the user compared,
    // even if the list has changed meanwhile.
    const Device device = _device;
    auto asking = confirm(this, QStringLiteral("Approve"),
                          QStringLiteral("Only approve a device you are setting up yourself. Check that this key "
                                         "matches the one shown on it:\n\n") +
                              AccountDevices::deviceKeyId(device) +
                              QStringLiteral("\n\nApproving gives it the keys to your vault."),
                          QStringLiteral("Approve \"") + device.name + QStringLiteral("\"?"), false);
    const bool yes = co_await asking;
    // The order of these tests matters. The answer is checked first, then the guarded pointer, and
    // only when the tile still exists may "this" be handed to isStillShown().
    if (!yes || !self || !isStillShown(this))
        co_return;
    // A plain pointer to the state is captured from here on instead of "this". The lambdas stay
    // valid if the tile is deleted while the prompt or the approval is running, as long as the
    // state itself lives on.
    AppState* state = &_state;
    auto prompting = promptLocalPassword(
        this, [state] { return state->localSecretKind; }, QStringLiteral("Approve"),
        QStringLiteral("Approving a device gives it the keys to your whole vault."),
        QStringLiteral("Confirm with your local password"));
    const std::optional<QString> secret = co_await prompting;
    if (!secret || !self || !isStillShown(this))
        co_return;
    const QString entered = *secret;
    auto guarded = guard(
        this, [state, device, entered] { return state->part<AccountDevices>().approveDevice(device, entered); },
        device.name + QStringLiteral(" approved"));
    co_await guarded;
}

// Follows the same pattern as approve(), but one confirmation is enough and no local password is
// asked for. The last argument of confirm() is true here and false for approving.
QCoro::Task<> DeviceTile::revoke() {
    QPointer<DeviceTile> self = this;
    const Device device = _device;
    auto asking = confirm(this, QStringLiteral("Revoke"),
                          QStringLiteral("It will be signed out and can no longer open your vault."),
                          QStringLiteral("Revoke \"") + device.name + QStringLiteral("\"?"), true);
    const bool yes = co_await asking;
    if (!yes || !self || !isStillShown(this))
        co_return;
    AppState* state = &_state;
    // The id is copied before the request starts, as a successful revocation may change the device
    // list and with it remove this very tile.
    const QString id = device.id;
    auto guarded = guard(this, [state, id] { return state->part<AccountDevices>().revokeDevice(id); });
    co_await guarded;
}

// ---- Settings page ----

QString SettingsPage::avatarText(const QString& name) {
    if (name.isEmpty())
        return QStringLiteral("?");
    // The first letter is taken as a whole grapheme, not as one QChar, so a letter with a
    // combining accent or a surrogate pair is not cut in half. For "anna" the boundary is 1 and
    // the result is "A"; for an "e" followed by a combining accent it is 2 and both units are
    // kept.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    const qsizetype end = graphemes.toNextBoundary();
    // toNextBoundary() returns -1 when it finds no boundary. Passing that to left() would return
    // the whole name, so one unit is taken instead.
    return name.left(end > 0 ? end : 1).toUpper();
}

// With no open alert the row explains what the log is for; otherwise it says what to do. 1 gives
// "1 secret should be changed." and 3 gives "3 secrets should be changed."
QString SettingsPage::alertsText(std::size_t openAlerts) {
    if (openAlerts == 0)
        return QStringLiteral("Which device received which secret, and when.");
    return QString::number(openAlerts) + u' ' +
           (openAlerts == 1 ? QStringLiteral("secret") : QStringLiteral("secrets")) +
           QStringLiteral(" should be changed.");
}

// Open terminal sessions take priority: if there is at least one, the question is about closing
// them. The text about erasing keys is used when the count is 0.
QString SettingsPage::signOutMessage(std::size_t openSessions) {
    if (openSessions > 0)
        return QStringLiteral("This closes ") +
               countedWords(static_cast<long long>(openSessions), u"open terminal session") + u'.';
    return QStringLiteral("This erases the keys stored on this device and removes it from your account.");
}

SettingsPage::SettingsPage(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state) {
    setObjectName(QStringLiteral("settingsPage"));
    setProperty("page", true);
    setAttribute(Qt::WA_StyledBackground, true);
    _build();
}

// Runs once, from the constructor. The order of the addChild() calls is the order on the page.
// Widgets kept in members are those _refresh() needs later; the others are fixed after this and
// belong to their parents.
void SettingsPage::_build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    outer->setSpacing(space::none);
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("topBar"));
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(space::l, space::m, space::l, space::s);
    auto* title = new Heading(QStringLiteral("Settings"), bar);
    title->setProperty("textStyle", QStringLiteral("title"));
    barRow->addWidget(title);
    outer->addWidget(bar);
    auto* body = new PageBody(this);
    body->setObjectName(QStringLiteral("settingsBody"));
    outer->addWidget(body, 1);
    QWidget* column = body->column();
    // The cast is unchecked: it relies on PageBody giving its column a QVBoxLayout. A different
    // layout type there would have to be matched here.
    static_cast<QVBoxLayout*>(column->layout())->setSpacing(space::s);

    // 1. The account header.
    auto* header = new SettingsCard(column);
    header->setObjectName(QStringLiteral("accountHeader"));
    auto* headerRow = new QWidget(header);
    auto* headerLayout = new QHBoxLayout(headerRow);
    headerLayout->setContentsMargins(margins(space::l, space::m));
    headerLayout->setSpacing(space::l);
    _avatar = new QLabel(headerRow);
    _avatar->setObjectName(QStringLiteral("avatar"));
    _avatar->setFixedSize(40, 40);
    _avatar->setAlignment(Qt::AlignCenter);
    _avatar->setAccessibleName(QString());
    _avatar->setStyleSheet(QStringLiteral("border-radius: 20px; border: 1px solid palette(mid); font-weight: 600;"));
    headerLayout->addWidget(_avatar);
    auto* names = new QVBoxLayout;
    _name = settingsLabel(QString(), headerRow, QStringLiteral("subtitle"));
    _name->setObjectName(QStringLiteral("userName"));
    _email = settingsLabel(QString(), headerRow, QStringLiteral("muted"));
    _email->setObjectName(QStringLiteral("userEmail"));
    names->addWidget(_name);
    names->addWidget(_email);
    headerLayout->addLayout(names, 1);
    header->addRow(headerRow);
    body->addChild(header);

    // 2. The account key.
    _accountKey = settingsLabel(QString(), column, QStringLiteral("muted"));
    _accountKey->setObjectName(QStringLiteral("accountKeyText"));
    _accountKey->setContentsMargins(space::xs, space::s + space::xxs, space::xs, space::none);
    body->addChild(_accountKey);

    // 3. Devices.
    body->addChild(new SectionTitle(QStringLiteral("Devices"), column));
    _devices = new SettingsCard(column);
    _devices->setObjectName(QStringLiteral("devicesCard"));
    body->addChild(_devices);

    // 4, 5. Security and account.
    body->addChild(new SectionTitle(QStringLiteral("Security"), column));
    _security = new SecurityCard(_state, column);
    body->addChild(_security);
    body->addChild(new SectionTitle(QStringLiteral("Account"), column));
    body->addChild(new AccountSecurityCard(column));

    // 6. Password health.
    body->addChild(new SectionTitle(QStringLiteral("Password health"), column));
    body->addChild(new VaultHealthSettingsCard(column));

    // 7. Export.
    body->addChild(new SectionTitle(QStringLiteral("Export"), column));
    body->addChild(new ExportSettingsCard(column));

    // 8. Alerts and access log (not in the demo).
    _alertsBox = new QWidget(column);
    auto* alertsColumn = new QVBoxLayout(_alertsBox);
    alertsColumn->setContentsMargins(space::none, space::s, space::none, space::none);
    auto* alertsCard = new SettingsCard(_alertsBox);
    _alerts = new SettingsRow(Icon::list, QStringLiteral("Alerts and access log"), QString(), alertsCard);
    _alerts->setObjectName(QStringLiteral("alertsRow"));
    _alerts->setAction([this] { startViewTask(this, openActivityScreen(this)); });
    alertsCard->addRow(_alerts);
    alertsColumn->addWidget(alertsCard);
    body->addChild(_alertsBox);

    // 9. Browser extension.
    body->addChild(new SectionTitle(QStringLiteral("Browser extension"), column));
    body->addChild(new BrowserCard(_state, column));

    // 10. Passkeys (not in the demo).
    _passkeysBox = new QWidget(column);
    _passkeysBox->setObjectName(QStringLiteral("passkeysSection"));
    auto* passkeysColumn = new QVBoxLayout(_passkeysBox);
    passkeysColumn->setContentsMargins(margins(space::none));
    passkeysColumn->addWidget(new SectionTitle(QStringLiteral("Passkeys"), _passkeysBox));
    passkeysColumn->addWidget(makePasskeySettingsCard(_state, _passkeysBox));
    // The second passkey card is added on Windows alone. The platform is asked once while
    // building, as it cannot change during a run.
    if (_state.platform().platformWord() == QLatin1String("windows"))
        passkeysColumn->addWidget(makeWindowsPasskeyCard(_state, _passkeysBox));
    body->addChild(_passkeysBox);

    // 11. Updates.
    body->addChild(new SectionTitle(QStringLiteral("Updates"), column));
    body->addChild(new UpdatesSettingsCard(_state, column));
    body->addChild(makeQuickAccessSettingsSection(column));

    // 12. Appearance.
    body->addChild(new SectionTitle(QStringLiteral("Appearance"), column));
    auto* appearance = new SettingsCard(column);
    appearance->setObjectName(QStringLiteral("appearanceCard"));
    auto* segments = new QWidget(appearance);
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(margins(space::m));
    segmentRow->setSpacing(space::none);
    _theme = new QButtonGroup(this);
    _theme->setExclusive(true);
    const std::pair<ThemeMode, const char*> modes[] = {
        {ThemeMode::system, "System"}, {ThemeMode::light, "Light"}, {ThemeMode::dark, "Dark"}};
    for (const auto& [mode, label] : modes) {
        auto* button = new QPushButton(QString::fromLatin1(label), segments);
        button->setObjectName(QStringLiteral("theme") + QString::fromLatin1(label));
        button->setCheckable(true);
        setAccessibleRole(button, QAccessible::RadioButton);
        button->setProperty("outlined", true);
        // The button's id in the group is the index of its mode. The click handler turns the id
        // back into a mode and _refresh() uses it to find the button to check, so both directions
        // must go through the same pair of functions.
        _theme->addButton(button, themeModeIndex(mode));
        segmentRow->addWidget(button, 1);
    }
    // idClicked comes from clicks, not from setChecked(). _refresh() can therefore check a button
    // without writing the mode back to the state.
    connect(_theme, &QButtonGroup::idClicked, this, [this](int id) {
        if (const auto mode = themeModeFromIndex(id))
            _state.setThemeMode(*mode);
    });
    appearance->addRow(segments);
    body->addChild(appearance);

    // 13. Terminal.
    body->addChild(new SectionTitle(QStringLiteral("Terminal"), column));
    auto* terminal = new SettingsCard(column);
    terminal->setObjectName(QStringLiteral("terminalCard"));
    auto* sizeRow = new SettingsRow(Icon::none, QStringLiteral("Text size"), QString(), terminal);
    _fontSize = new QSlider(Qt::Horizontal, sizeRow);
    _fontSize->setObjectName(QStringLiteral("terminalTextSize"));
    // The range is set before valueChanged is connected. A new slider stands at 0, so this call
    // moves it to 9, and with the handler already attached that 9 would overwrite the stored text
    // size.
    _fontSize->setRange(9, 28);
    _fontSize->setSingleStep(1);
    _fontSize->setPageStep(1);
    _fontSize->setMinimumWidth(160);
    _fontSize->setAccessibleName(QStringLiteral("Terminal text size"));
    connect(_fontSize, &QSlider::valueChanged, this, [this](int value) {
        _fontSize->setAccessibleDescription(QString::number(value) + QStringLiteral(" point"));
        _state.setTerminalFontSize(value);
    });
    _fontSizeText = new QLabel(sizeRow);
    _fontSizeText->setObjectName(QStringLiteral("terminalTextSizeValue"));
    _fontSizeText->setFont(monospaceFont(11));
    _fontSizeText->setMinimumWidth(48);
    sizeRow->addTrailing(_fontSize);
    sizeRow->addTrailing(_fontSizeText);
    terminal->addRow(sizeRow);
    terminal->addDivider(space::l);
    _keyBar = new SettingsSwitchRow(Icon::none, QStringLiteral("Extra keys on desktop"),
                                    QStringLiteral("Show the Esc / Ctrl / arrows row even with a hardware keyboard. It "
                                                   "is always shown on phones."),
                                    terminal);
    _keyBar->setObjectName(QStringLiteral("keyBarRow"));
    connect(_keyBar, &SettingsSwitchRow::toggled, this, [this](bool on) { _state.setKeyBarOnDesktop(on); });
    terminal->addRow(_keyBar);
    terminal->addDivider(space::l);
    auto* shortcuts = new SettingsRow(Icon::none, QStringLiteral("Keyboard shortcuts"), QString(), terminal);
    shortcuts->setObjectName(QStringLiteral("shortcutsRow"));
    shortcuts->setAction([this] { showShortcutHelp(this); });
    terminal->addRow(shortcuts);
    terminal->addDivider(space::l);
    auto* clear = new SettingsRow(Icon::history, QStringLiteral("Clear command history"),
                                  QStringLiteral("Autocomplete learns from commands you run. They are stored encrypted "
                                                 "on this device only."),
                                  terminal);
    clear->setObjectName(QStringLiteral("clearHistoryRow"));
    clear->setAction([this] { startViewTask(this, clearHistory()); }, false);
    terminal->addRow(clear);
    body->addChild(terminal);

    // 14. Sign out.
    auto* signOutButton = withIcon(new QPushButton(QStringLiteral("Sign out"), column), Icon::signOut);
    signOutButton->setObjectName(QStringLiteral("signOutButton"));
    signOutButton->setProperty("outlined", true);
    signOutButton->setProperty("destructive", true);
    connect(signOutButton, &QPushButton::clicked, this, [this] { startViewTask(this, signOut()); });
    body->addChild(signOutButton);

    // This has to stay at the end of _build(), since _refresh() uses the widgets made above
    // without null checks. The direct call below fills in the texts that were created empty,
    // without waiting for the first change of the state.
    new RefreshCoalescer(_state, this, [this] { _refresh(); });
    _refresh();
}

// Safe to repeat: apart from the device tiles it creates nothing and just sets values on existing
// widgets. The user, the keyring and this device's record may each be absent, and each is tested
// before it is read.
void SettingsPage::_refresh() {
    const QString userName = _state.user ? _state.user->name : QString();
    _avatar->setText(avatarText(userName));
    _name->setText(userName);
    _email->setText((_state.user ? _state.user->email : QString()) +
                    (_state.isDemo() ? QStringLiteral("\nDemo data, nothing is saved") : QString()));
    // The avatar has an empty accessible name and the row speaks for the whole header. This must
    // follow the two setText() calls, because it reads the name and the email back from the
    // labels.
    _name->parentWidget()->setAccessibleName(_name->text() + QStringLiteral(", ") + _email->text());

    const bool hasAccount = _state.keyringData && _state.keyringData->account;
    _accountKey->setVisible(hasAccount);
    // The account key is read only when the keyring holds an account; otherwise the hidden label
    // keeps its former text. The spoken version differs from the visible one just in the
    // spelled-out id.
    if (hasAccount) {
        const QString id = QString::fromStdString(_state.keyringData->account->box.id());
        const QString tail = QStringLiteral(". It is the same on all your devices: if a newly approved device shows a "
                                            "different one, revoke it.");
        _accountKey->setText(QStringLiteral("Account key ") + id + tail);
        _accountKey->setAccessibleName(QStringLiteral("Account key ") + spellOut(id) + tail);
    }

    // The device list is rebuilt only when what it shows changed.
    QStringList signature;
    const QString thisId = _state.device ? _state.device->id : QString();
    // The age goes in as the text the tile shows, not as a time. A new lastSeenAt that reads the
    // same leaves the tiles alone, while the passing of time alone causes a rebuild once the
    // wording changes.
    for (const Device& device : _state.devices)
        signature << device.id + u'|' + device.name + u'|' + QString::number(static_cast<int>(device.status)) + u'|' +
                         device.publicEncryptionKey + u'|' + settingsAge(device.lastSeenAt, _state.clock().now());
    signature << thisId;
    const QString joined = signature.join(u'\n');
    // The count covers the first run without devices. With no device and no id of this one, the
    // joined text is empty, just like the initial _devicesShown, and without the second test the
    // "No devices registered." row would not be created.
    if (joined != _devicesShown || _devices->column()->count() == 0) {
        _devicesShown = joined;
        _devices->clear();
        if (_state.devices.empty()) {
            auto* none = new SettingsRow(Icon::none, QStringLiteral("No devices registered."), QString(), _devices);
            _devices->addRow(none);
        }
        for (std::size_t i = 0; i < _state.devices.size(); ++i) {
            if (i > 0)
                _devices->addDivider(space::xxl + space::xl);
            const Device& device = _state.devices[i];
            // The test for an empty id matters while this device is unknown: a record with an
            // empty id would otherwise be taken for this device and lose its button.
            _devices->addRow(new DeviceTile(_state, device, !thisId.isEmpty() && device.id == thisId, _devices));
        }
        // The tiles are made after the cards below them: Tab reaches them first all the same.
        placeTabStopsBefore(_security, {_devices});
    }

    _alertsBox->setVisible(!_state.isDemo());
    _passkeysBox->setVisible(!_state.isDemo());
    if (!_state.isDemo()) {
        const std::size_t open = _state.part<Alerts>().openAlerts().size();
        _alerts->setIcon(open > 0 ? Icon::warning : Icon::list);
        _alerts->setText(alertsText(open));
    }

    if (QAbstractButton* chosen = _theme->button(themeModeIndex(_state.themeMode)))
        chosen->setChecked(true);
    {
        // Signals are blocked because setValue() would call the valueChanged handler and store the
        // rounded number. A size of 12.5 is shown as 13, and without the blocker merely refreshing
        // the page would turn the stored 12.5 into 13.
        const QSignalBlocker block(_fontSize);
        _fontSize->setValue(static_cast<int>(std::lround(_state.terminalFontSize)));
    }
    _fontSizeText->setText(QString::number(std::lround(_state.terminalFontSize)) + QStringLiteral(" pt"));
    _keyBar->setChecked(_state.keyBarOnDesktop);
}

QCoro::Task<> SettingsPage::clearHistory() {
    QPointer<SettingsPage> self = this;
    auto asking = confirm(this, QStringLiteral("Clear"),
                          QStringLiteral("Suggestions from past commands will be removed for every server."),
                          QStringLiteral("Clear command history?"), true);
    const bool yes = co_await asking;
    if (!yes || !self)
        co_return;
    // A QCoro task starts running when it is called, not when it is awaited. The list in memory is
    // therefore emptied before notify(), and views can drop the old suggestions at once instead of
    // waiting for the stored copy to be removed.
    auto clearing = _state.part<ServerConnections>().clearCommandHistory();
    _state.notify();
    try {
        co_await clearing;
    } catch (...) {
        // The list in memory is empty already; a stored copy that could not be removed is read again on unlock.
    }
    // The page may have gone while the stored copy was being removed, so the message needs both
    // tests again, the pointer first.
    if (self && isStillShown(this))
        showMessage(this, QStringLiteral("Command history cleared."));
}

QCoro::Task<> SettingsPage::signOut() {
    QPointer<SettingsPage> self = this;
    auto asking =
        confirm(this, QStringLiteral("Sign out"), signOutMessage(_state.part<ServerConnections>().sessions().size()),
                QStringLiteral("Sign out?"), true);
    const bool yes = co_await asking;
    if (!yes || !self)
        co_return;
    // Signing out can take this page down before logout() has finished. The lambda therefore holds
    // the state and not the page, and nothing after the wait touches a member.
    AppState* state = &_state;
    auto guarded = guard(this, [state] { return state->part<UnlockLock>().logout(); });
    co_await guarded;
}

// ---- Settings screen ----

SettingsScreen::SettingsScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _navigator(nullptr)
    , _page(nullptr) {
    setObjectName(QStringLiteral("settingsScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::none));
    // The page is created without a parent and handed to the navigator, which is made second
    // because it needs the page. Further pages open over this one through the navigator.
    _page = new SettingsPage(state);
    _navigator = new SettingsNavigator(_page, this);
    layout->addWidget(_navigator);
    // Pages opened over the settings may show secrets (recovery codes, a setup key): they close with the vault.
    connect(&state, &AppState::changed, this, [this, &state] {
        if (state.stage != AppStage::ready)
            _navigator->closeAll();
    });
}

} // namespace zelvon
