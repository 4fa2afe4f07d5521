/*
 * Shows one vault item in full and runs the actions on it: editing, moving to another vault,
 * deleting, adding a two-factor code and asking for access. The constructor builds the sections
 * once and registers refresh() with the AppScope; refresh() looks the item up by its id, sets
 * texts and visibility again, and rebuilds the rows of the fields card only when their key has
 * changed. Secret rows hold loader functions instead of values, so nothing is revealed until a
 * tile calls its loader. The actions are coroutines: they copy what they need out of the state
 * before they suspend, and check afterwards that the view is still there. ItemDetailPage puts a
 * back bar above the detail and shows an empty state once the item is gone.
 */
#include "features/vault/item_detail.h"

#include <algorithm>
#include <utility>

#include <QCheckBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app_state/access_requests.h"
#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/authenticators.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "features/vault/item_editor.h"
#include "features/vault/secret_history_section.h"
#include "features/vault/trash_screen.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/approval_gate.h"
#include "widgets/dialogs.h"
#include "widgets/field_tiles.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/share_sheet.h"
#include "widgets/snack_bar.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// Which value of the revealed item a secret tile shows.
enum class DetailField { password, privateKey, passphrase, notes, secretField };

// Reveals the item (a release lease recorded on the server) and answers one of its values.
QCoro::Task<std::optional<QString>> detailRevealField(AppState* state, QString itemId, DetailField field,
                                                      QString label) {
    auto revealing = state->part<ItemSave>().reveal(itemId);
    const VaultItem item = co_await revealing;
    // The tile shows the text and wipes it when it hides it.
    switch (field) {
    case DetailField::password:
        co_return item.password.toQString();
    case DetailField::privateKey:
        co_return item.privateKey.toQString();
    case DetailField::passphrase:
        co_return item.passphrase.toQString();
    case DetailField::notes:
        co_return item.notes.toQString();
    case DetailField::secretField:
        // Only secret fields are searched, and the first with the label answers. With a plain
        // "PIN" followed by a secret "PIN", the plain one is passed over and the second gives the
        // value.
        for (const CustomField& custom : item.fields)
            if (custom.secret && custom.label == label)
                co_return custom.value.toQString();
        // No secret field carries the label any more, for example because the item was changed
        // since the tile was made. The tile then gets an empty text, not an empty optional.
        co_return QString();
    }
    // Reached only by a value outside the enumerators above, as each of those cases returns by
    // itself.
    co_return QString();
}

// Binds what a tile needs for a later load; nothing is revealed here. The id and the label are
// copied into the closure and again into the coroutine's parameters, so a load under way depends
// neither on the closure nor on the caller's references. The state is kept as a bare pointer and
// has to outlive the tile.
SecretTile::Load detailLoader(AppState& state, const QString& itemId, DetailField field, const QString& label = {}) {
    AppState* statePointer = &state;
    return [statePointer, itemId, field, label] { return detailRevealField(statePointer, itemId, field, label); };
}

// Exactly one of the two style properties is set, so a button is either tonal or outlined. The
// visible text doubles as the accessible name.
QPushButton* detailButton(const QString& text, const char* objectName, Icon icon, bool tonal, QWidget* parent) {
    auto* button = withIcon(new QPushButton(text, parent), icon);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setProperty(tonal ? "tonal" : "outlined", true);
    button->setAccessibleName(text);
    return button;
}

// Shared by the password, secret field and two-factor code rows of a login whose canView is false,
// so that they read alike.
const QString kDetailFillOnlyText = QStringLiteral("Hidden. Sign in with the browser extension to fill it.");
const QString kDetailFillOnlyTip = QStringLiteral("Your organization lets you use this, not see it");

// What the fields card shows of the item: the card is rebuilt only when this changes, so a shown secret stays
// shown across other notifications.
QString detailFieldsKey(const VaultItem& item, bool mayOpen, const VaultItem* linkedLogin,
                        const VaultItem* authenticator) {
    // Starts from the item's metadata and adds what decides the rows or comes from other items. A
    // row that depends on anything else needs an entry here too, or it stays stale until some
    // other part of the key changes.
    Json key = item.metadata();
    key["type"] = int(item.type);
    key["open"] = mayOpen;
    key["view"] = item.canView;
    // The linked login goes in by name because its row shows the name: renaming it from "Mail" to
    // "Work mail" changes the key and rebuilds the card. The authenticator goes in by id, since
    // its row only loads a code by that id.
    key["linked"] = linkedLogin ? linkedLogin->name.toStdString() : std::string();
    key["authenticator"] = authenticator ? authenticator->id.toStdString() : std::string();
    return QString::fromStdString(key.dump());
}

// The current code of an authenticator item, as the detail shows it.
QCoro::Task<std::optional<QString>> detailTotpCode(AppState* state, QString totpItemId) {
    auto computing = state->part<Authenticators>().totpCode(totpItemId, QStringLiteral("display"));
    const TotpCode code = co_await computing;
    co_return code.code;
}

// Follows the same lifetime rules as detailLoader(). Each call asks for the code again, so a tile
// that loads twice does not depend on the code it got before.
SecretTile::Load detailCodeLoader(AppState& state, const QString& totpItemId) {
    AppState* statePointer = &state;
    return [statePointer, totpItemId] { return detailTotpCode(statePointer, totpItemId); };
}

// Like the two tasks below, this one owns its arguments by value for the whole await and drops the
// answer of the call. Nothing is caught, so a failure passes on to whoever awaits the task.
QCoro::Task<> detailAddAuthenticator(AppState* state, VaultItem login, QString keyText, bool issued) {
    auto adding = state->part<Authenticators>().addAuthenticator(std::move(login), std::move(keyText), issued);
    co_await adding;
}

QCoro::Task<> detailRequestAccess(AppState* state, QString itemId, QString reason) {
    auto asking = state->part<AccessRequests>().requestAccess(std::move(itemId), std::move(reason));
    co_await asking;
}

QCoro::Task<> detailRefreshRequests(AppState* state) {
    auto polling = state->part<AccessRequests>().refreshRequests();
    co_await polling;
}

// Asks for the setup key of a new authenticator; the switch is offered only when the server can keep the key.
class DetailAuthenticatorDialog final : public QDialog {
public:
    // The checkbox and its note exist only when issuable is true. Otherwise both pointers stay
    // null and keepOnServer() answers false, so the key is added as one that is not kept by the
    // server alone.
    DetailAuthenticatorDialog(QWidget* parent, bool issuable)
        : QDialog(parent) {
        setObjectName(QStringLiteral("addAuthenticatorDialog"));
        const QString title = QStringLiteral("Add two-factor code");
        setWindowTitle(title);
        setAccessibleName(title);
        auto* layout = new QVBoxLayout(this);
        auto* heading = new Heading(title, this);
        heading->setProperty("textStyle", QStringLiteral("titleMedium"));
        layout->addWidget(heading);
        auto* text =
            plainTextLabel(QStringLiteral("Paste the otpauth:// link, or the setup key the site shows under its "
                                          "QR code. Zelvon then fills the code after the password. The key is "
                                          "never shown again."),
                           this, "addAuthenticatorText");
        text->setMaximumWidth(420);
        layout->addWidget(text);
        layout->addSpacing(space::m);
        auto* caption = new QLabel(QStringLiteral("Setup key"), this);
        layout->addWidget(caption);
        _key = new SecretField(this);
        _key->setObjectName(QStringLiteral("setupKeyField"));
        _key->setAccessibleName(QStringLiteral("Setup key"));
        _key->setSecretNoun(QStringLiteral("setup key"));
        caption->setBuddy(_key);
        layout->addWidget(_key);
        if (issuable) {
            _keep = new QCheckBox(QStringLiteral("Keep the key on the server"), this);
            _keep->setObjectName(QStringLiteral("keepKeyOnServer"));
            _keep->setChecked(true);
            _keepNote = plainTextLabel(QString(), this, "keepKeyOnServerNote");
            _keepNote->setProperty("textStyle", QStringLiteral("muted"));
            _keepNote->setMaximumWidth(420);
            layout->addWidget(_keep);
            layout->addWidget(_keepNote);
            connect(_keep, &QCheckBox::toggled, this, [this] { _describeKeep(); });
            // The box was checked before the signal was connected, so that change reached no one.
            // This call gives the note its first text; later changes arrive through the
            // connection.
            _describeKeep();
        }
        auto* add = new QPushButton(QStringLiteral("Add"), this);
        add->setObjectName(QStringLiteral("confirmButton"));
        add->setDefault(true);
        layout->addLayout(dialogButtonRow(dialogCancelButton(this), add));
        connect(add, &QPushButton::clicked, this, [this] {
            // Taken before the dialog hides: the field forgets its text when it is hidden.
            _answer = _key->text();
            _key->clear();
            accept();
        });
        _key->setFocus();
    }

    // The key typed when Add was pressed; the field itself is already empty.
    QString takeKey() {
        // Clearing here covers Cancel and closing the dialog, where the handler of Add never ran
        // and the field may still hold text.
        _key->clear();
        // The answer is handed out once: the exchange leaves the member empty, so a second call
        // gives an empty text. After a cancel it was never set and is empty as well.
        return std::exchange(_answer, QString());
    }
    bool keepOnServer() const { return _keep && _keep->isChecked(); }

private:
    // Uses both pointers without a test, so it may be called only when the checkbox and the note
    // were made.
    void _describeKeep() {
        _keepNote->setText(_keep->isChecked()
                               ? QStringLiteral("Members get one code at a time, each logged, and never the key. "
                                                "Nobody has to re-enrol when someone leaves.")
                               : QStringLiteral("The key is shared with every device that fills a code. Re-enrol it "
                                                "at the site when someone leaves."));
    }

    SecretField* _key;
    QCheckBox* _keep = nullptr;
    QLabel* _keepNote = nullptr;
    QString _answer;
};

} // namespace

// Makes the widgets for every type of item, from top to bottom, mostly with empty texts; which of
// them show is left to refresh(). Only the item's id is kept, never a pointer to the item, because
// the item may be replaced or removed between notifications.
ItemDetail::ItemDetail(const QString& itemId, std::function<void()> onRemoved, QWidget* parent)
    : QWidget(parent)
    , _itemId(itemId)
    , _onRemoved(std::move(onRemoved))
    , _busy(new BusyState(this))
    , _body(new PageBody(this, maxWidth)) {
    setObjectName(QStringLiteral("itemDetail"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    outer->addWidget(_body);
    QWidget* column = _body->column();

    auto* header = new QWidget(column);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(margins(space::none));
    headerRow->setSpacing(space::m + space::xxs);
    _avatar = new QLabel(header);
    _avatar->setObjectName(QStringLiteral("itemAvatar"));
    _avatar->setFixedSize(48, 48);
    _avatar->setAlignment(Qt::AlignCenter);
    headerRow->addWidget(_avatar, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(space::xxs);
    _name = new Heading(QString(), header);
    _name->setObjectName(QStringLiteral("itemName"));
    _name->setTextFormat(Qt::PlainText);
    _name->setWordWrap(true);
    _name->setProperty("textStyle", QStringLiteral("titleLarge"));
    titles->addWidget(_name);
    _kind = plainTextLabel(QString(), header, "itemKind");
    _kind->setProperty("textStyle", QStringLiteral("muted"));
    titles->addWidget(_kind);
    // The pill sits in a host of its own, so refresh() can hide it together with the margin above
    // it.
    _markerHost = new QWidget(header);
    auto* markerRow = new QHBoxLayout(_markerHost);
    markerRow->setContentsMargins(space::none, space::xxs, space::none, space::none);
    markerRow->addWidget(new ApprovalPill(itemId, _markerHost));
    markerRow->addStretch(1);
    titles->addWidget(_markerHost);
    headerRow->addLayout(titles, 1);
    _body->addChild(header);

    _actions = new QWidget(column);
    auto* actionRow = new QHBoxLayout(_actions);
    actionRow->setContentsMargins(margins(space::none, space::xs));
    actionRow->setSpacing(space::s);
    _edit = detailButton(QStringLiteral("Edit"), "editItemButton", Icon::edit, true, _actions);
    _addTotp = detailButton(QStringLiteral("Add two-factor code"), "addTotpButton", Icon::add, false, _actions);
    _share = detailButton(QStringLiteral("Share"), "shareItemButton", Icon::people, true, _actions);
    _delete = detailButton(QStringLiteral("Delete"), "deleteItemButton", Icon::trash, false, _actions);
    // All four buttons, and the request button further down, are registered with the same
    // BusyState, so the actions share one busy state instead of each having its own.
    for (QPushButton* button : {_edit, _addTotp, _share, _delete}) {
        actionRow->addWidget(button);
        _busy->addControl(button);
    }
    actionRow->addStretch(1);
    connect(_edit, &QPushButton::clicked, this, [this] { startViewTask(this, edit()); });
    connect(_addTotp, &QPushButton::clicked, this, [this] { startViewTask(this, addAuthenticator()); });
    // Sharing means moving the item into another vault, which is why this button runs move().
    connect(_share, &QPushButton::clicked, this, [this] { startViewTask(this, move()); });
    connect(_delete, &QPushButton::clicked, this, [this] { startViewTask(this, remove()); });
    _body->addChild(_actions);

    _approvalCard = new QFrame(column);
    _approvalCard->setObjectName(QStringLiteral("approvalCard"));
    _approvalCard->setProperty("card", true);
    _approvalCard->setFrameShape(QFrame::StyledPanel);
    auto* approval = new QVBoxLayout(_approvalCard);
    approval->setContentsMargins(margins(space::l, space::m));
    approval->setSpacing(space::s);
    auto* titleHost = new QWidget(_approvalCard);
    auto* titleRow = new QHBoxLayout(titleHost);
    titleRow->setContentsMargins(margins(space::none));
    titleRow->setSpacing(space::s + space::xxs);
    _approvalSymbol = new QLabel(titleHost);
    _approvalSymbol->setFixedSize(22, 22);
    titleRow->addWidget(_approvalSymbol);
    _approvalTitle = plainTextLabel(QString(), titleHost, "approvalTitle");
    _approvalTitle->setProperty("textStyle", QStringLiteral("titleMedium"));
    titleRow->addWidget(_approvalTitle, 1);
    // The live region wraps the symbol and the title. refresh() gives it the same text as the
    // visible title, so the two have to be changed together.
    _approvalLive = new LiveRegion(titleHost, QString(), false, _approvalCard);
    approval->addWidget(_approvalLive);
    _approvalBody = plainTextLabel(QString(), _approvalCard, "approvalBody");
    approval->addWidget(_approvalBody);
    _checkNow = withIcon(new QPushButton(QStringLiteral("Check now"), _approvalCard), Icon::refresh);
    _checkNow->setObjectName(QStringLiteral("checkNowButton"));
    _checkNow->setProperty("flat", true);
    approval->addWidget(_checkNow, 0, Qt::AlignLeft);
    // Polling goes through guard() and not through the BusyState, so it is not counted as one of
    // the item's actions. The state is looked up at the click and captured as a pointer, not as a
    // reference to the local.
    connect(_checkNow, &QPushButton::clicked, this, [this] {
        AppState& state = AppScope::read(this);
        AppState* statePointer = &state;
        startViewTask(this, guard(this, [statePointer] { return detailRefreshRequests(statePointer); }));
    });
    _askHost = new QWidget(_approvalCard);
    auto* ask = new QVBoxLayout(_askHost);
    ask->setContentsMargins(space::none, space::xs, space::none, space::none);
    ask->setSpacing(space::xs + space::xxs);
    auto* reasonCaption = new QLabel(QStringLiteral("Why do you need it?"), _askHost);
    ask->addWidget(reasonCaption);
    _reason = approvalReasonField(_askHost);
    reasonCaption->setBuddy(_reason);
    ask->addWidget(_reason);
    _request = withIcon(new QPushButton(QStringLiteral("Request access"), _askHost), Icon::send);
    _request->setObjectName(QStringLiteral("requestAccessButton"));
    _request->setProperty("filled", true);
    _busy->addControl(_request);
    connect(_request, &QPushButton::clicked, this, [this] { startViewTask(this, requestAccess()); });
    ask->addWidget(_request, 0, Qt::AlignLeft);
    approval->addWidget(_askHost);
    _body->addChild(_approvalCard);

    _fieldsCard = new QFrame(column);
    _fieldsCard->setObjectName(QStringLiteral("itemFields"));
    _fieldsCard->setProperty("card", true);
    _fieldsCard->setFrameShape(QFrame::StyledPanel);
    _fieldsLayout = new QVBoxLayout(_fieldsCard);
    _fieldsLayout->setContentsMargins(margins(space::m, space::xs));
    _fieldsLayout->setSpacing(space::none);
    _body->addChild(_fieldsCard);

    // Shown while the item may be opened and its history seen; made once, as the detail is made for every item.
    _history = new PasswordHistorySection(itemId, column);
    _body->addChild(_history);

    auto* who = new SectionTitle(QStringLiteral("Who can use this"), column);
    _body->addChild(who);
    _badgeHost = new QWidget(column);
    auto* badgeRow = new QHBoxLayout(_badgeHost);
    badgeRow->setContentsMargins(margins(space::none));
    _body->addChild(_badgeHost);

    _note = plainTextLabel(QString(), column, "itemNote");
    _note->setProperty("textStyle", QStringLiteral("muted"));
    _body->addChild(_note);

    // The first refresh has to come last: it fills the texts left empty above and touches widgets
    // made all the way down to the note. The registration only covers later changes of the state.
    AppScope::of(this, [this] { refresh(); });
    refresh();
}

// Puts a divider before every row but the first, so three rows give five layout entries. This
// relies on the layout being empty when a rebuild begins; a leftover entry would put a divider at
// the top.
void ItemDetail::_addRow(QWidget* row) {
    if (_fieldsLayout->count() > 0) {
        auto* divider = new QFrame(_fieldsCard);
        divider->setFrameShape(QFrame::HLine);
        divider->setObjectName(QStringLiteral("fieldDivider"));
        _fieldsLayout->addWidget(divider);
    }
    _fieldsLayout->addWidget(row);
}

// Empties the card and adds the rows in the order they are read. Rows with open values depend only
// on the item having them, while those that reveal something also need mayOpen; the passkey row is
// fixed text and needs neither.
void ItemDetail::_rebuildFields(AppState& state, const VaultItem& item, bool mayOpen) {
    // The notes tile is among the widgets deleted below, and not every type gets a new one.
    // Without this reset, refresh() would go on to use a pointer to a deleted tile.
    _notes = nullptr;
    while (QLayoutItem* child = _fieldsLayout->takeAt(0)) {
        if (QWidget* widget = child->widget()) {
            // Taking an entry out of a layout does not remove its widget. The widget is hidden at
            // once so that it does not lie among the new rows, and deleted only from the event
            // loop, because this rebuild may have been caused by something the old row itself
            // started.
            widget->hide();
            widget->deleteLater();
        }
        delete child;
    }
    QWidget* card = _fieldsCard;
    // Only logins can be fill-only. For the other types a false canView does not change which kind
    // of tile is used here.
    const bool fillOnly = item.type == VaultItemType::login && !item.canView;
    const auto secret = [&](const QString& label, DetailField field, bool multiline, const QString& fieldLabel = {}) {
        // A fill-only tile gets no loader at all, so no reveal can be started from it.
        if (fillOnly)
            _addRow(new FillOnlyTile(label, kDetailFillOnlyText, kDetailFillOnlyTip, card));
        else
            _addRow(
                new SecretTile(label, detailLoader(state, item.id, field, fieldLabel), multiline, card, state.clock()));
    };

    if (item.type == VaultItemType::passkey && item.passkey) {
        const PasskeyInfo& passkey = *item.passkey;
        _addRow(new ValueTile(QStringLiteral("Website"), passkey.rpId, false, false, card));
        // The display name is left out when it equals the username, which gets a row of its own
        // below. With "anna" for both, only that row shows.
        if (!passkey.userDisplayName.isEmpty() && passkey.userDisplayName != item.username)
            _addRow(new ValueTile(QStringLiteral("Name"), passkey.userDisplayName, false, false, card));
        if (!passkey.createdOn.isEmpty())
            _addRow(new ValueTile(QStringLiteral("Created"), passkey.createdOn, false, false, card));
        auto* tile = new FillOnlyTile(
            QStringLiteral("Passkey"),
            QStringLiteral("Sign in on the website and choose Zelvon when your computer asks for a passkey."),
            QStringLiteral("Nobody can see or copy a passkey, owners included"), card);
        _addRow(tile);
    }
    if (!item.username.isEmpty()) {
        const QString label = item.type == VaultItemType::apiKey ? QStringLiteral("Key ID or account")
                              : item.type == VaultItemType::totp ? QStringLiteral("Account")
                                                                 : QStringLiteral("Username");
        _addRow(new ValueTile(label, item.username, false, false, card));
    }
    if (mayOpen && item.type == VaultItemType::totp)
        _addRow(new SecretTile(QStringLiteral("Code"), detailCodeLoader(state, item.id), false, card, state.clock()));
    // The row is left out when the linked login cannot be found, so a link to a missing item shows
    // nothing rather than an empty value.
    if (item.type == VaultItemType::totp && item.totp && item.totp->linkedItemId) {
        if (const VaultItem* login = state.part<ItemQueries>().itemById(*item.totp->linkedItemId))
            _addRow(new ValueTile(QStringLiteral("Filled after"), login->name, false, false, card));
    }
    // The two-factor code stands above the password and is optional; the password row is always
    // added. The code belongs to a separate authenticator item, so its tile loads by that item's
    // id, and the secret() helper, which loads from the login, does not fit.
    if (mayOpen && item.type == VaultItemType::login) {
        if (const VaultItem* authenticator = state.part<Authenticators>().totpFor(item)) {
            if (fillOnly)
                _addRow(
                    new FillOnlyTile(QStringLiteral("Two-factor code"), kDetailFillOnlyText, kDetailFillOnlyTip, card));
            else
                _addRow(new SecretTile(QStringLiteral("Two-factor code"), detailCodeLoader(state, authenticator->id),
                                       false, card, state.clock()));
        }
        secret(QStringLiteral("Password"), DetailField::password, false);
    }
    // An API key keeps its secret in the password field, so this row loads that field under
    // another label and as multi-line text.
    if (mayOpen && item.type == VaultItemType::apiKey)
        _addRow(new SecretTile(QStringLiteral("Secret"), detailLoader(state, item.id, DetailField::password), true,
                               card, state.clock()));
    if (!item.url.isEmpty())
        _addRow(new ValueTile(item.type == VaultItemType::login ? QStringLiteral("Website") : QStringLiteral("Used at"),
                              item.url, false, false, card));
    if (!item.publicKey.isEmpty())
        _addRow(new ValueTile(QStringLiteral("Public key"), item.publicKey, true, true, card));
    if (mayOpen && item.type == VaultItemType::sshKey) {
        _addRow(new SecretTile(QStringLiteral("Private key"), detailLoader(state, item.id, DetailField::privateKey),
                               true, card, state.clock()));
        _addRow(new SecretTile(QStringLiteral("Passphrase"), detailLoader(state, item.id, DetailField::passphrase),
                               false, card, state.clock()));
    }
    // Custom fields that are not secret show their value straight from the item, even while it may
    // not be opened. An empty label is shown as "Field".
    for (const CustomField& custom : item.fields)
        if (!custom.secret)
            _addRow(new ValueTile(custom.label.isEmpty() ? QStringLiteral("Field") : custom.label,
                                  custom.value.toQString(), false, false, card));
    // The caption and the label used for the lookup are passed separately. A secret field without
    // a label is captioned "Secret field" but looked up under the empty label it really has;
    // looking it up by the caption would find nothing.
    if (mayOpen)
        for (const QString& label : item.currentSecretLabels())
            secret(label.isEmpty() ? QStringLiteral("Secret field") : label, DetailField::secretField, false, label);
    // Authenticators and passkeys get no notes row, so _notes stays null for them and refresh()
    // has to test it before use.
    if (mayOpen && item.type != VaultItemType::totp && item.type != VaultItemType::passkey) {
        _notes = new SecretTile(QStringLiteral("Notes"), detailLoader(state, item.id, DetailField::notes), true, card,
                                state.clock());
        _notes->setObjectName(QStringLiteral("notesTile"));
        _notes->setEmptyText(QStringLiteral("No notes"));
        _addRow(_notes);
    }
    // A card without rows would show as an empty frame.
    _fieldsCard->setVisible(_fieldsLayout->count() > 0);
    // The rows are made after the sections below them: Tab reaches them first all the same.
    placeTabStopsBefore(_history, {_fieldsCard});
}

// May run any number of times: texts and visibility are set again, while the fields card and the
// vault badge are remade only when _fieldsKey or _badgeVault no longer match. The check on the
// released item comes after the rebuild because it works on the tiles then in place.
void ItemDetail::refresh() {
    AppState& state = AppScope::read(this);
    const VaultItem* found = state.part<ItemQueries>().itemById(_itemId);
    if (!found) {
        // The item went: the page or the pane that holds this view takes it away.
        return;
    }
    // Works on a copy, so the values stay the same to the end of the call whatever happens to the
    // entry behind the pointer.
    const VaultItem item = *found;
    auto& rules = state.part<ApprovalPolicy>();
    auto& queries = state.part<ItemQueries>();
    const bool mayOpen = rules.canOpenNow(item);
    const bool approver = state.part<AccessRequests>().canApprove(item);
    const std::optional<QString> marker = rules.approvalMarker(item);

    setIconPixmap(_avatar, itemKindIcon(item.type, _avatar), 28);
    _name->setText(item.name);
    _kind->setText(vaultItemTypeDisplayName(item.type));
    _markerHost->setVisible(marker.has_value());

    // Approval can come from the item itself or from a rule. Either one shows the approval card
    // and takes the Share button away.
    const bool gated = item.onRequest || item.approvalByRule;
    // Without canUpdate the row never shows; with it, an ungated item needs nothing more. An item
    // gated only by a rule also shows the actions to someone who may change approval in its vault.
    // One that is on request shows them to approvers alone, even if a rule applies as well.
    const bool showActions =
        item.canUpdate &&
        (!gated || approver || (item.approvalByRule && !item.onRequest && rules.mayChangeApproval(item.vaultId)));
    _actions->setVisible(showActions);
    // Delete has no condition of its own and shows whenever the row does. An authenticator
    // therefore offers only Delete, and a passkey without approval offers Share and Delete.
    _edit->setVisible(item.type != VaultItemType::totp && item.type != VaultItemType::passkey);
    _share->setVisible(!gated && item.type != VaultItemType::totp);
    _addTotp->setVisible(item.type == VaultItemType::login && item.canView && !item.onRequest &&
                         !state.part<Authenticators>().hasTotpFor(item));

    _approvalCard->setVisible(gated);
    if (gated) {
        const ApprovalDescription approval = describeApproval(state, item);
        const QColor tone = currentTheme().color(approval.tone);
        _approvalSymbol->setPixmap(symbolIcon(approval.symbol, this, tone).pixmap(22, 22));
        _approvalTitle->setText(approval.title);
        _approvalTitle->setStyleSheet(QStringLiteral("color: %1;").arg(tone.name()));
        _approvalLive->setMessage(approval.title);
        _approvalBody->setText(approval.body);
        _checkNow->setVisible(approval.waiting);
        // An approver is not offered the request form, even when the description says that asking
        // is possible.
        _askHost->setVisible(approval.canAsk && !approver);
    }

    // These lookups serve the key only; _rebuildFields() repeats them when it makes the rows. The
    // two have to follow the same conditions, or the key would miss a change that a row shows.
    const VaultItem* linkedLogin = nullptr;
    if (item.type == VaultItemType::totp && item.totp && item.totp->linkedItemId)
        linkedLogin = state.part<ItemQueries>().itemById(*item.totp->linkedItemId);
    const VaultItem* authenticator =
        item.type == VaultItemType::login ? state.part<Authenticators>().totpFor(item) : nullptr;
    const QString key = detailFieldsKey(item, mayOpen, linkedLogin, authenticator);
    if (key != _fieldsKey) {
        _fieldsKey = key;
        _rebuildFields(state, item, mayOpen);
    }

    // A secret is shown only while its lease holds.
    const std::optional<VaultItem> released = state.part<ItemSave>().released(_itemId);
    // Empty notes read as such once a release of the item has shown them empty, not as hidden dots.
    if (_notes)
        _notes->setKnownEmpty(released && released->notes.empty());
    // With no release in force, every tile still showing its text is closed. The isRevealed() test
    // is essential: toggle() works both ways, so calling it on a hidden tile would start a new
    // reveal.
    if (!released)
        for (SecretTile* tile : _fieldsCard->findChildren<SecretTile*>())
            if (tile->isRevealed())
                startViewTask(this, tile->toggle());

    // The badge is made for one vault, so it is replaced when the item's vault differs from the
    // one last shown, for example after move(). Other notifications leave it alone.
    if (_badgeVault != item.vaultId) {
        _badgeVault = item.vaultId;
        auto* row = _badgeHost->layout();
        while (QLayoutItem* child = row->takeAt(0)) {
            delete child->widget();
            delete child;
        }
        row->addWidget(new VaultBadge(item.vaultId, _badgeHost));
    }

    // The first case that fits decides the note. A current release comes before everything else,
    // so an on-request item that has been opened reads as decrypted; a fill-only login gets the
    // fill text even if the user may change it.
    const bool fillOnly = item.type == VaultItemType::login && !item.canView;
    QString note;
    if (released)
        note = QStringLiteral(
            "Decrypted on this device. The secret is forgotten again when its lease ends or the vault locks.");
    else if (item.onRequest)
        note =
            QStringLiteral("End-to-end encrypted. Only approvers hold the key to this one; everyone else asks first.");
    // The demo server records no release, so the demo does not say that one is recorded.
    else if (fillOnly)
        note =
            QStringLiteral("End-to-end encrypted. Your organization lets you sign in with this login but not see its "
                           "password: use the Zelvon browser extension to fill it.") +
            (state.isDemo() ? QString() : QStringLiteral(" Each fill is recorded on the server."));
    else if (item.canUpdate)
        note = state.isDemo()
                   ? QStringLiteral("End-to-end encrypted. The demo server records nothing you show or copy.")
                   : QStringLiteral("End-to-end encrypted. Showing or copying a secret is recorded on the "
                                    "server.");
    else
        note = QStringLiteral("End-to-end encrypted. You can use this item but not change it.");
    _note->setText(note);
    (void)queries;
}

QCoro::Task<> ItemDetail::addAuthenticator() {
    QPointer<ItemDetail> self = this;
    AppState& state = AppScope::read(this);
    const VaultItem* found = state.part<ItemQueries>().itemById(_itemId);
    if (!found)
        co_return;
    // The copy is needed because the dialog may stay open for long, and the entry behind the
    // pointer may be gone when it closes.
    const VaultItem login = *found;
    const bool issuable = state.part<Authenticators>().canIssueTotp(login);
    auto* dialog = new DetailAuthenticatorDialog(dialogParent(this), issuable);
    QPointer<DetailAuthenticatorDialog> alive = dialog;
    auto shown = awaitDialog(dialog);
    const int result = co_await shown;
    // The key leaves the field whatever the answer.
    const QString keyText = alive ? alive->takeKey() : QString();
    // If the dialog was destroyed while it was open, this is false and the key is empty, so the
    // test below ends the action.
    const bool issued = alive && alive->keepOnServer();
    // self is tested before isStillShown(this), so a view that has been deleted is not touched. A
    // key of nothing but spaces ends the action without a message, just like Cancel.
    if (result != QDialog::Accepted || keyText.trimmed().isEmpty() || !self || !isStillShown(this))
        co_return;
    AppState* statePointer = &state;
    // The closure holds copies and hands them to a free coroutine, so the work does not rely on
    // locals or on the dialog. Trimming served only the test above: the key is passed on as it was
    // typed.
    auto running = _busy->run(
        [statePointer, login, keyText, issued] { return detailAddAuthenticator(statePointer, login, keyText, issued); },
        issued ? QStringLiteral("Two-factor code added. Only the server keeps its key.")
               : QStringLiteral("Two-factor code added"));
    co_await running;
}

QCoro::Task<> ItemDetail::requestAccess() {
    QPointer<ItemDetail> self = this;
    const QString reason = _reason->toPlainText();
    // Counts characters without the surrounding spaces: " ok " has two and is refused, "ok?" has
    // three and passes. What is sent is the text as typed, spaces included.
    if (reason.trimmed().size() < 3) {
        showMessage(this, QStringLiteral("Say briefly why you need it."), true);
        co_return;
    }
    AppState& state = AppScope::read(this);
    AppState* statePointer = &state;
    const QString itemId = _itemId;
    auto running =
        _busy->run([statePointer, itemId, reason] { return detailRequestAccess(statePointer, itemId, reason); },
                   QStringLiteral("Request sent to the approvers"));
    const bool sent = co_await running;
    // The reason is cleared only after a request that went through, so after a failure the user
    // can try again without retyping it.
    if (sent && self)
        _reason->clear();
}

QCoro::Task<> ItemDetail::edit() {
    QPointer<ItemDetail> self = this;
    AppState& state = AppScope::read(this);
    const QString itemId = _itemId;
    std::optional<VaultItem> revealed;
    // The revealed item is written through a pointer to a local of edit(), which stays valid
    // because edit() is suspended in the await below while the task runs. The inner lambda
    // captures nothing and takes everything as parameters, so its coroutine does not depend on a
    // closure that is already gone.
    auto running = _busy->run([&state, itemId, &revealed]() -> QCoro::Task<> {
        return [](AppState* s, QString id, std::optional<VaultItem>* out) -> QCoro::Task<> {
            auto revealing = s->part<ItemSave>().reveal(id);
            *out = co_await revealing;
        }(&state, itemId, &revealed);
    });
    const bool ok = co_await running;
    // The editor opens only with a revealed item in hand; after a failed reveal, or once the view
    // has gone, the action ends here.
    if (!self || !ok || !revealed)
        co_return;
    auto editing = showItemEditor(this, *revealed);
    co_await editing;
}

QCoro::Task<> ItemDetail::move() {
    QPointer<ItemDetail> self = this;
    AppState& state = AppScope::read(this);
    const VaultItem* item = state.part<ItemQueries>().itemById(_itemId);
    if (!item)
        co_return;
    // The vault's id is copied before the picker opens, and the item pointer is not used after the
    // await.
    const QString vaultId = item->vaultId;
    auto picking = showVaultPicker(this, vaultId, QStringLiteral("Share \"") + item->name + QStringLiteral("\""));
    const std::optional<QString> chosen = co_await picking;
    // Choosing the vault the item is already in counts as no choice, so nothing is moved and no
    // message appears.
    if (!self || !chosen || *chosen == vaultId || !isStillShown(this))
        co_return;
    const QString itemId = _itemId;
    const QString target = *chosen;
    // The success message is put together before the move runs, with the label the target vault
    // has at that moment.
    auto running = _busy->run([&state, itemId, target] { return state.part<ItemSave>().moveItem(itemId, target); },
                              QStringLiteral("Now in ") + state.part<ItemQueries>().vaultLabel(target));
    co_await running;
}

QCoro::Task<> ItemDetail::remove() {
    QPointer<ItemDetail> self = this;
    AppState& state = AppScope::read(this);
    const VaultItem* item = state.part<ItemQueries>().itemById(_itemId);
    if (!item)
        co_return;
    // Only the wording depends on this: for a shared item the question names the vault whose
    // members lose access. The deletion itself is the same.
    const bool shared = state.part<ItemQueries>().isShared(*item);
    const QString message =
        shared ? QStringLiteral("Everyone in ") + state.part<ItemQueries>().vaultLabel(item->vaultId) +
                     QStringLiteral(" will lose access. It stays in Trash, where it can be restored, until the server "
                                    "removes it for good.")
               : QStringLiteral("It stays in Trash, where you can restore it, until the server removes it for good.");
    // The name is needed for the undo message after the deletion, when the item pointer can no
    // longer be used.
    const QString name = item->name;
    auto asking = confirm(this, QStringLiteral("Delete"), message,
                          QStringLiteral("Delete \"") + name + QStringLiteral("\"?"), true);
    const bool confirmed = co_await asking;
    if (!self || !confirmed || !isStillShown(this))
        co_return;
    const QString itemId = _itemId;
    // The window shows the message after the page has closed.
    QPointer<QWidget> messageHost = window();
    auto deleting = guard(this, [&state, itemId] { return state.part<ItemSave>().deleteItem(itemId); });
    const bool ok = co_await deleting;
    // After a failure the view stays open and neither the undo message nor the callback follows.
    if (!ok)
        co_return;
    if (messageHost)
        showDeletedWithUndo(messageHost, state, itemId, name);
    // The deletion can take this view away while it is awaited, so window and view are tested
    // separately: the message can still appear when the view is gone. self comes first in the test
    // because _onRemoved is a member of the view.
    if (self && _onRemoved)
        _onRemoved();
}

ItemDetailPage::ItemDetailPage(const QString& itemId, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , _itemId(itemId)
    , _onClose(std::move(onClose)) {
    setObjectName(QStringLiteral("itemDetailPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::none);
    const PageBar bar = makePageBar(
        this, symbolIcon(Symbol::back, this), QString(),
        [this] {
            // The same callback serves the back button here and the detail after a deletion, so
            // both ways out close the page alike. It may be empty, and then Back does nothing.
            if (_onClose)
                _onClose();
        },
        QStringLiteral("titleLarge"));
    bar.back->setText(QStringLiteral("Back"));
    bar.back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _title = bar.title;
    layout->addWidget(bar.bar);
    AppState& state = AppScope::of(this, [this] { refresh(); });
    // When the item is already gone, no detail is made, and the refresh() at the end shows the
    // empty state in its place.
    if (state.part<ItemQueries>().itemById(itemId)) {
        _detail = new ItemDetail(itemId, _onClose, this);
        layout->addWidget(_detail, 1);
    }
    refresh();
}

void ItemDetailPage::refresh() {
    AppState& state = AppScope::read(this);
    const VaultItem* item = state.part<ItemQueries>().itemById(_itemId);
    _title->setText(item ? vaultItemTypeDisplayName(item->type) : QString());
    // The empty state is made once. Without the test on _removed, every further notification would
    // add another one to the layout.
    if (item || _removed)
        return;
    // The detail is hidden and not deleted. A deletion started from it may still be waiting for
    // its answer, and it can report back through its callback only while the detail exists.
    if (_detail)
        _detail->hide();
    _removed = new EmptyState(tintedIcon(Icon::trash), QStringLiteral("Item removed"),
                              QStringLiteral("This item no longer exists."), this);
    layout()->addWidget(_removed);
}

} // namespace zelvon
