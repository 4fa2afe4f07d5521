#include "features/vault/item_detail.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/app_scope.h"
#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "features/vault/item_editor.h"
#include "features/vault/item_kind_view.h"
#include "features/vault/share_sheet.h"
#include "widgets/accessibility.h"
#include "widgets/dialogs.h"
#include "widgets/field_tiles.h"
#include "widgets/guard.h"
#include "widgets/page_parts.h"

namespace zelvon {

namespace {

// Which value of the revealed item a secret tile shows.
enum class DetailField { password, privateKey, passphrase, notes, secretField };

// Reveals the item (a release lease recorded on the server) and answers one of its values.
QCoro::Task<std::optional<QString>> detailRevealField(AppState* state, QString itemId, DetailField field,
                                                      QString label) {
    auto revealing = state->part<ItemSave>().reveal(itemId);
    const VaultItem item = co_await revealing;
    switch (field) {
    case DetailField::password:
        co_return item.password;
    case DetailField::privateKey:
        co_return item.privateKey;
    case DetailField::passphrase:
        co_return item.passphrase;
    case DetailField::notes:
        co_return item.notes;
    case DetailField::secretField:
        for (const CustomField& custom : item.fields)
            if (custom.secret && custom.label == label)
                co_return custom.value;
        co_return QString();
    }
    co_return QString();
}

SecretTile::Load detailLoader(AppState& state, const QString& itemId, DetailField field, const QString& label = {}) {
    AppState* statePointer = &state;
    return [statePointer, itemId, field, label] { return detailRevealField(statePointer, itemId, field, label); };
}

QLabel* detailText(const QString& text, QWidget* parent, const char* objectName) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QPushButton* detailButton(const QString& text, const char* objectName, const char* icon, bool tonal, QWidget* parent) {
    auto* button = new QPushButton(QIcon::fromTheme(QString::fromLatin1(icon)), text, parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setProperty(tonal ? "tonal" : "outlined", true);
    button->setAccessibleName(text);
    return button;
}

const QString kDetailFillOnlyText = QStringLiteral("Hidden. Sign in with the browser extension to fill it.");
const QString kDetailFillOnlyTip = QStringLiteral("Your organisation lets you use this, not see it");

// What the fields card shows of the item: the card is rebuilt only when this changes, so a shown secret stays
// shown across other notifications.
QString detailFieldsKey(const VaultItem& item, bool mayOpen, const VaultItem* linkedLogin) {
    Json key = item.metadata();
    key["type"] = int(item.type);
    key["open"] = mayOpen;
    key["view"] = item.canView;
    key["linked"] = linkedLogin ? linkedLogin->name.toStdString() : std::string();
    return QString::fromStdString(key.dump());
}

} // namespace

ItemDetail::ItemDetail(const QString& itemId, std::function<void()> onRemoved, QWidget* parent)
    : QWidget(parent)
    , _itemId(itemId)
    , _onRemoved(std::move(onRemoved))
    , _busy(new BusyState(this))
    , _body(new PageBody(this, maxWidth)) {
    setObjectName(QStringLiteral("itemDetail"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_body);
    QWidget* column = _body->column();

    auto* header = new QWidget(column);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(14);
    _avatar = new QLabel(header);
    _avatar->setObjectName(QStringLiteral("itemAvatar"));
    _avatar->setFixedSize(48, 48);
    _avatar->setAlignment(Qt::AlignCenter);
    headerRow->addWidget(_avatar, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    _name = new Heading(QString(), header);
    _name->setObjectName(QStringLiteral("itemName"));
    _name->setTextFormat(Qt::PlainText);
    _name->setWordWrap(true);
    _name->setProperty("textStyle", QStringLiteral("titleLarge"));
    titles->addWidget(_name);
    _kind = detailText(QString(), header, "itemKind");
    _kind->setProperty("textStyle", QStringLiteral("muted"));
    titles->addWidget(_kind);
    _markerHost = new QWidget(header);
    auto* markerRow = new QHBoxLayout(_markerHost);
    markerRow->setContentsMargins(0, 2, 0, 0);
    markerRow->addStretch(1);
    titles->addWidget(_markerHost);
    headerRow->addLayout(titles, 1);
    _body->addChild(header);

    _actions = new QWidget(column);
    auto* actionRow = new QHBoxLayout(_actions);
    actionRow->setContentsMargins(0, 4, 0, 4);
    actionRow->setSpacing(8);
    _edit = detailButton(QStringLiteral("Edit"), "editItemButton", "document-edit", true, _actions);
    _share = detailButton(QStringLiteral("Share"), "shareItemButton", "system-users", true, _actions);
    _delete = detailButton(QStringLiteral("Delete"), "deleteItemButton", "edit-delete", false, _actions);
    for (QPushButton* button : {_edit, _share, _delete}) {
        actionRow->addWidget(button);
        _busy->addControl(button);
    }
    actionRow->addStretch(1);
    connect(_edit, &QPushButton::clicked, this, [this] { edit(); });
    connect(_share, &QPushButton::clicked, this, [this] { move(); });
    connect(_delete, &QPushButton::clicked, this, [this] { remove(); });
    _body->addChild(_actions);

    _fieldsCard = new QFrame(column);
    _fieldsCard->setObjectName(QStringLiteral("itemFields"));
    _fieldsCard->setProperty("card", true);
    _fieldsCard->setFrameShape(QFrame::StyledPanel);
    _fieldsLayout = new QVBoxLayout(_fieldsCard);
    _fieldsLayout->setContentsMargins(12, 4, 12, 4);
    _fieldsLayout->setSpacing(0);
    _body->addChild(_fieldsCard);

    auto* who = new SectionTitle(QStringLiteral("Who can use this"), column);
    _body->addChild(who);
    _badgeHost = new QWidget(column);
    auto* badgeRow = new QHBoxLayout(_badgeHost);
    badgeRow->setContentsMargins(0, 0, 0, 0);
    _body->addChild(_badgeHost);

    _note = detailText(QString(), column, "itemNote");
    _note->setProperty("textStyle", QStringLiteral("muted"));
    _body->addChild(_note);

    AppScope::of(this, [this] { refresh(); });
    refresh();
}

void ItemDetail::_addRow(QWidget* row) {
    if (_fieldsLayout->count() > 0) {
        auto* divider = new QFrame(_fieldsCard);
        divider->setFrameShape(QFrame::HLine);
        divider->setObjectName(QStringLiteral("fieldDivider"));
        _fieldsLayout->addWidget(divider);
    }
    _fieldsLayout->addWidget(row);
}

void ItemDetail::_rebuildFields(AppState& state, const VaultItem& item, bool mayOpen) {
    while (QLayoutItem* child = _fieldsLayout->takeAt(0)) {
        if (QWidget* widget = child->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete child;
    }
    QWidget* card = _fieldsCard;
    const bool fillOnly = item.type == VaultItemType::login && !item.canView;
    const auto secret = [&](const QString& label, DetailField field, bool multiline, const QString& fieldLabel = {}) {
        if (fillOnly)
            _addRow(new FillOnlyTile(label, kDetailFillOnlyText, kDetailFillOnlyTip, card));
        else
            _addRow(
                new SecretTile(label, detailLoader(state, item.id, field, fieldLabel), multiline, card, state.clock()));
    };

    if (item.type == VaultItemType::passkey && item.passkey) {
        const PasskeyInfo& passkey = *item.passkey;
        _addRow(new ValueTile(QStringLiteral("Website"), passkey.rpId, false, false, card));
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
    if (item.type == VaultItemType::totp && item.totp && item.totp->linkedItemId) {
        if (const VaultItem* login = state.part<ItemSave>().itemById(*item.totp->linkedItemId))
            _addRow(new ValueTile(QStringLiteral("Filled after"), login->name, false, false, card));
    }
    if (mayOpen && item.type == VaultItemType::login)
        secret(QStringLiteral("Password"), DetailField::password, false);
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
    for (const CustomField& custom : item.fields)
        if (!custom.secret)
            _addRow(new ValueTile(custom.label.isEmpty() ? QStringLiteral("Field") : custom.label, custom.value, false,
                                  false, card));
    if (mayOpen)
        for (const QString& label : item.currentSecretLabels())
            secret(label.isEmpty() ? QStringLiteral("Secret field") : label, DetailField::secretField, false, label);
    if (mayOpen && item.type != VaultItemType::totp && item.type != VaultItemType::passkey)
        _addRow(new SecretTile(QStringLiteral("Notes"), detailLoader(state, item.id, DetailField::notes), true, card,
                               state.clock()));
    _fieldsCard->setVisible(_fieldsLayout->count() > 0);
}

void ItemDetail::refresh() {
    AppState& state = AppScope::read(this);
    const VaultItem* found = state.part<ItemSave>().itemById(_itemId);
    if (!found) {
        // The item went: the page or the pane that holds this view takes it away.
        return;
    }
    const VaultItem item = *found;
    auto& rules = state.part<ApprovalRulesApp>();
    auto& queries = state.part<ItemQueries>();
    const bool mayOpen = rules.canOpenNow(item);
    const bool approver = state.user && std::find(item.approverIds.begin(), item.approverIds.end(), state.user->id) !=
                                            item.approverIds.end();
    const std::optional<QString> marker = rules.approvalMarker(item);

    _avatar->setPixmap(itemKindIcon(item.type, this).pixmap(28, 28));
    _name->setText(item.name);
    _kind->setText(vaultItemTypeDisplayName(item.type));
    if (marker.value_or(QString()) != _markerText) {
        _markerText = marker.value_or(QString());
        auto* row = static_cast<QHBoxLayout*>(_markerHost->layout());
        while (row->count() > 1) {
            QLayoutItem* child = row->takeAt(0);
            delete child->widget();
            delete child;
        }
        if (marker)
            row->insertWidget(0, new Pill(*marker, _markerHost, QIcon::fromTheme(QStringLiteral("security-medium")),
                                          QStringLiteral("primary")));
    }
    _markerHost->setVisible(marker.has_value());

    const bool gated = item.onRequest || item.approvalByRule;
    const bool showActions =
        item.canUpdate &&
        (!gated || approver || (item.approvalByRule && !item.onRequest && rules.mayChangeApproval(item.vaultId)));
    _actions->setVisible(showActions);
    _edit->setVisible(item.type != VaultItemType::totp && item.type != VaultItemType::passkey);
    _share->setVisible(!gated && item.type != VaultItemType::totp);

    const VaultItem* linkedLogin = nullptr;
    if (item.type == VaultItemType::totp && item.totp && item.totp->linkedItemId)
        linkedLogin = state.part<ItemSave>().itemById(*item.totp->linkedItemId);
    const QString key = detailFieldsKey(item, mayOpen, linkedLogin);
    if (key != _fieldsKey) {
        _fieldsKey = key;
        _rebuildFields(state, item, mayOpen);
    }

    // A secret is shown only while its lease holds.
    const std::optional<VaultItem> released = state.part<ItemSave>().released(_itemId);
    if (!released)
        for (SecretTile* tile : _fieldsCard->findChildren<SecretTile*>())
            if (tile->isRevealed())
                tile->toggle();

    if (_badgeVault != item.vaultId) {
        _badgeVault = item.vaultId;
        auto* row = _badgeHost->layout();
        while (QLayoutItem* child = row->takeAt(0)) {
            delete child->widget();
            delete child;
        }
        row->addWidget(new VaultBadge(item.vaultId, _badgeHost));
    }

    const bool fillOnly = item.type == VaultItemType::login && !item.canView;
    QString note;
    if (released)
        note = QStringLiteral(
            "Decrypted on this device. The secret is forgotten again when its lease ends or the vault locks.");
    else if (item.onRequest)
        note =
            QStringLiteral("End-to-end encrypted. Only approvers hold the key to this one; everyone else asks first.");
    else if (fillOnly)
        note =
            QStringLiteral("End-to-end encrypted. Your organisation lets you sign in with this login but not see its "
                           "password: use the Zelvon browser extension to fill it. Each fill is recorded on the "
                           "server.");
    else if (item.canUpdate)
        note = QStringLiteral("End-to-end encrypted. Showing or copying a secret is recorded on the server.");
    else
        note = QStringLiteral("End-to-end encrypted. You can use this item but not change it.");
    _note->setText(note);
    (void)queries;
}

QCoro::Task<> ItemDetail::edit() {
    QPointer<ItemDetail> self = this;
    AppState& state = AppScope::read(this);
    const QString itemId = _itemId;
    std::optional<VaultItem> revealed;
    auto running = _busy->run([&state, itemId, &revealed]() -> QCoro::Task<> {
        return [](AppState* s, QString id, std::optional<VaultItem>* out) -> QCoro::Task<> {
            auto revealing = s->part<ItemSave>().reveal(id);
            *out = co_await revealing;
        }(&state, itemId, &revealed);
    });
    const bool ok = co_await running;
    if (!self || !ok || !revealed)
        co_return;
    auto editing = showItemEditor(this, *revealed);
    co_await editing;
}

QCoro::Task<> ItemDetail::move() {
    QPointer<ItemDetail> self = this;
    AppState& state = AppScope::read(this);
    const VaultItem* item = state.part<ItemSave>().itemById(_itemId);
    if (!item)
        co_return;
    const QString vaultId = item->vaultId;
    auto picking = showVaultPicker(this, vaultId, QStringLiteral("Share \"") + item->name + QStringLiteral("\""));
    const std::optional<QString> chosen = co_await picking;
    if (!self || !chosen || *chosen == vaultId || !isStillShown(this))
        co_return;
    const QString itemId = _itemId;
    const QString target = *chosen;
    auto running = _busy->run([&state, itemId, target] { return state.part<ItemQueries>().moveItem(itemId, target); },
                              QStringLiteral("Now in ") + state.part<ItemQueries>().vaultLabel(target));
    co_await running;
}

QCoro::Task<> ItemDetail::remove() {
    QPointer<ItemDetail> self = this;
    AppState& state = AppScope::read(this);
    const VaultItem* item = state.part<ItemSave>().itemById(_itemId);
    if (!item)
        co_return;
    const bool shared = state.part<ItemQueries>().isShared(*item);
    const QString message =
        shared ? QStringLiteral("Everyone in ") + state.part<ItemQueries>().vaultLabel(item->vaultId) +
                     QStringLiteral(" will lose access. It stays in Trash, where it can be restored, until the server "
                                    "removes it for good.")
               : QStringLiteral("It stays in Trash, where you can restore it, until the server removes it for good.");
    auto asking = confirm(this, QStringLiteral("Delete"), message,
                          QStringLiteral("Delete \"") + item->name + QStringLiteral("\"?"), true);
    const bool confirmed = co_await asking;
    if (!self || !confirmed || !isStillShown(this))
        co_return;
    const QString itemId = _itemId;
    auto deleting = guard(this, [&state, itemId] { return state.part<ItemQueries>().deleteItem(itemId); });
    const bool ok = co_await deleting;
    if (ok && self && _onRemoved)
        _onRemoved();
}

ItemDetailPage::ItemDetailPage(const QString& itemId, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , _itemId(itemId)
    , _onClose(std::move(onClose)) {
    setObjectName(QStringLiteral("itemDetailPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("appBar"));
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 16, 8);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("backButton"));
    back->setIcon(vaultGlyphIcon(VaultGlyph::back, this));
    back->setToolTip(QStringLiteral("Back"));
    back->setAccessibleName(QStringLiteral("Back"));
    back->setAutoRaise(true);
    back->setText(QStringLiteral("Back"));
    back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(back, &QToolButton::clicked, this, [this] {
        if (_onClose)
            _onClose();
    });
    barRow->addWidget(back);
    _title = new Heading(QString(), bar);
    _title->setObjectName(QStringLiteral("pageTitle"));
    _title->setProperty("textStyle", QStringLiteral("titleLarge"));
    barRow->addWidget(_title, 1);
    layout->addWidget(bar);
    AppState& state = AppScope::of(this, [this] { refresh(); });
    if (state.part<ItemSave>().itemById(itemId)) {
        _detail = new ItemDetail(itemId, _onClose, this);
        layout->addWidget(_detail, 1);
    }
    refresh();
}

void ItemDetailPage::refresh() {
    AppState& state = AppScope::read(this);
    const VaultItem* item = state.part<ItemSave>().itemById(_itemId);
    _title->setText(item ? vaultItemTypeDisplayName(item->type) : QString());
    if (item || _removed)
        return;
    if (_detail)
        _detail->hide();
    _removed = new EmptyState(QIcon::fromTheme(QStringLiteral("edit-delete")), QStringLiteral("Item removed"),
                              QStringLiteral("This item no longer exists."), this);
    layout()->addWidget(_removed);
}

} // namespace zelvon
