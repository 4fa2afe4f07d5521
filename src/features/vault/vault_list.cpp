/*
 * Decides which vault items the list shows and draws them. visibleItemPositions() turns the search
 * and the filters into positions in the state's items; VaultItemModel::setPositions() takes these
 * and remembers each item's id beside its position. The model copies no item data: data() finds
 * the item in the state at each call, and the id guards against a position that has gone stale.
 * VaultItemDelegate paints a row purely from the model's roles, where an empty string means that a
 * mark is absent.
 */
#include "features/vault/vault_list.h"

#include <algorithm>

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include "base/counted_words.h"
#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "widgets/approval_gate.h"
#include "widgets/symbols.h"

namespace zelvon {

namespace {

// Empty while the keyring data is not there or names no personal vault.
QString vaultListPersonalId(const AppState& state) {
    return state.keyringData && state.keyringData->personalVaultId ? *state.keyringData->personalVaultId : QString();
}

bool vaultListKindPasses(AppState& state, const VaultItem& item, VaultKindFilter filter) {
    switch (filter) {
    case VaultKindFilter::all:
        return true;
    // One-time codes and passkeys count as logins too.
    case VaultKindFilter::logins:
        return item.type == VaultItemType::login || item.type == VaultItemType::totp ||
               item.type == VaultItemType::passkey;
    case VaultKindFilter::sshKeys:
        return item.type == VaultItemType::sshKey;
    case VaultKindFilter::secrets:
        return item.type == VaultItemType::apiKey;
    case VaultKindFilter::notes:
        return item.type == VaultItemType::note;
    case VaultKindFilter::shared:
        return state.part<ItemQueries>().isShared(item);
    }
    // Reached just for a value outside the enumeration, which then filters nothing.
    return true;
}

} // namespace

QString vaultKindFilterLabel(VaultKindFilter filter) {
    switch (filter) {
    case VaultKindFilter::all:
        return QStringLiteral("All");
    case VaultKindFilter::logins:
        return QStringLiteral("Logins");
    case VaultKindFilter::sshKeys:
        return QStringLiteral("SSH keys");
    case VaultKindFilter::secrets:
        return QStringLiteral("Secrets");
    case VaultKindFilter::notes:
        return QStringLiteral("Notes");
    case VaultKindFilter::shared:
        return QStringLiteral("Shared");
    }
    return {};
}

// Maps a vault id to its organization and, where there is one, its group. The personal vault is
// skipped in the first pass. The group pass comes second so that it overwrites: a vault V of
// organization O starts without a group and becomes {G, O} when group G names V.
std::map<QString, VaultPlace> vaultPlaces(const AppState& state) {
    std::map<QString, VaultPlace> places;
    const QString personal = vaultListPersonalId(state);
    for (const Vault& vault : state.vaults)
        if (vault.id != personal)
            places[vault.id] = VaultPlace{std::nullopt, vault.organizationId};
    for (const Organization& org : state.organizations)
        for (const Group& group : org.groups)
            places[group.vaultId] = VaultPlace{group.id, org.id};
    return places;
}

// The pointers lead into state.organizations and hold until that list changes. Organizations the
// user is merely invited to are left out.
std::vector<const Organization*> filterableOrganizations(const AppState& state) {
    std::vector<const Organization*> orgs;
    for (const Organization& org : state.organizations)
        if (!org.invited)
            orgs.push_back(&org);
    return orgs;
}

// No id and an empty id both give null; visibleItemPositions() tells them apart and reads the
// empty one as "personal vault only". An id that is unknown or belongs to an invitation gives null
// as well, and the list is then not narrowed by organization.
const Organization* selectedOrganization(const AppState& state, const std::optional<QString>& organizationId) {
    if (!organizationId || organizationId->isEmpty())
        return nullptr;
    for (const Organization* org : filterableOrganizations(state))
        if (org->id == *organizationId)
            return org;
    return nullptr;
}

// Empty for zero or less. The count also picks the wording of the second sentence, "it" or "them".
QString rolledBackBannerText(long long count) {
    if (count <= 0)
        return {};
    return countedWords(count, u"item") +
           (count == 1 ? QStringLiteral(" came back from the server in an older version than this device has already "
                                        "seen. Check it before relying on it.")
                       : QStringLiteral(" came back from the server in an older version than this device has already "
                                        "seen. Check them before relying on them."));
}

QString unreadableBannerText(long long count) {
    if (count <= 0)
        return {};
    return countedWords(count, u"shared vault") +
           (count == 1 ? QStringLiteral(" could not be opened: its key failed verification. Ask an admin to grant "
                                        "access again.")
                       : QStringLiteral(" could not be opened: their key failed verification. Ask an admin to grant "
                                        "access again."));
}

// Keeps the order searchItems() delivers and just drops what the filters exclude. The positions
// index state.items and lose their meaning when that list changes.
std::vector<std::size_t> visibleItemPositions(AppState& state, const VaultListFilters& filters) {
    const std::vector<std::size_t> matching = state.part<ItemQueries>().searchItems(filters.query);
    const bool personalOnly = filters.organizationId && filters.organizationId->isEmpty();
    const QString personal = vaultListPersonalId(state);
    const Organization* org = selectedOrganization(state, filters.organizationId);
    // Set only if the group belongs to the selected organization. A group id left over from
    // another organization is thus ignored, and the whole organization is shown instead of an
    // empty list.
    std::optional<QString> groupId;
    if (org && filters.groupId)
        for (const Group& group : org->groups)
            if (group.id == *filters.groupId)
                groupId = group.id;
    // Filled only for an organization filter, the one case that reads it.
    std::map<QString, VaultPlace> places;
    if (org)
        places = vaultPlaces(state);

    std::vector<std::size_t> visible;
    visible.reserve(matching.size());
    for (const std::size_t position : matching) {
        if (position >= state.items.size())
            continue;
        const VaultItem& item = state.items[position];
        if (personalOnly && item.vaultId != personal)
            continue;
        if (org) {
            // A vault without a known place, the personal one for example, cannot belong to the
            // organization, so its items are dropped.
            const auto place = places.find(item.vaultId);
            if (place == places.end() || place->second.organizationId != org->id)
                continue;
            // Both sides are optionals: a vault that has no group differs from any chosen group
            // and is left out.
            if (groupId && place->second.groupId != groupId)
                continue;
        }
        if (!vaultListKindPasses(state, item, filters.kind))
            continue;
        visible.push_back(position);
    }
    return visible;
}

// Keeps a reference to the state, which therefore has to outlive the model.
VaultItemModel::VaultItemModel(AppState& state, QObject* parent)
    : QAbstractListModel(parent)
    , _state(state) {}

// Each position must be valid in the state's items, since they are indexed here without a check.
// With keepOrder, rows already shown keep their relative order and new ones go to the end.
void VaultItemModel::setPositions(std::vector<std::size_t> positions, bool keepOrder) {
    _holdsOrder = false;
    if (keepOrder && !_ids.empty()) {
        std::map<QString, std::size_t> shownRank;
        for (std::size_t i = 0; i < _ids.size(); ++i)
            shownRank.emplace(_ids[i], i);
        // A new item ranks behind all shown ones, and the stable sort leaves several new ones in
        // their own order. With A, B, C on show, the positions for C, D, A rank 2, 3, 0 and become
        // A, C, D.
        const auto rank = [&](std::size_t position) {
            const auto found = shownRank.find(_state.items[position].id);
            return found == shownRank.end() ? _ids.size() : found->second;
        };
        const std::vector<std::size_t> own = positions;
        std::stable_sort(positions.begin(), positions.end(),
                         [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
        // True only if keeping the old order really changed something; when both orders agree,
        // nothing is being held.
        _holdsOrder = positions != own;
    }
    std::vector<QString> ids;
    ids.reserve(positions.size());
    for (const std::size_t position : positions)
        ids.push_back(_state.items[position].id);
    // The same ids in the same order need no reset, so the view keeps its selection and scroll
    // position. The positions are still replaced, as items may have moved in the state, and
    // dataChanged repaints names or marks that changed.
    if (ids == _ids) {
        _positions = std::move(positions);
        if (!_ids.empty())
            Q_EMIT dataChanged(index(0), index(int(_ids.size()) - 1));
        return;
    }
    // Positions and ids must change together between these two calls, because rows are read
    // through both by the same index.
    beginResetModel();
    _positions = std::move(positions);
    _ids = std::move(ids);
    endResetModel();
}

int VaultItemModel::rowOf(const QString& itemId) const {
    for (std::size_t i = 0; i < _ids.size(); ++i)
        if (_ids[i] == itemId)
            return int(i);
    return -1;
}

// A flat list: rows have no children, so a valid parent answers 0.
int VaultItemModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_ids.size());
}

// Null for a row out of range or an item that has left the state. The pointer leads into the
// state's list, so use it at once and do not keep it.
const VaultItem* VaultItemModel::_itemAt(int row) const {
    if (row < 0 || std::size_t(row) >= _ids.size())
        return nullptr;
    const std::size_t position = _positions[std::size_t(row)];
    // The state's list may have changed since the last refresh: the position is used only while it still names
    // the same item.
    if (position < _state.items.size() && _state.items[position].id == _ids[std::size_t(row)])
        return &_state.items[position];
    // The item moved, so it is searched by id; this slower path lasts until the next
    // setPositions().
    for (const VaultItem& item : _state.items)
        if (item.id == _ids[std::size_t(row)])
            return &item;
    return nullptr;
}

QVariant VaultItemModel::data(const QModelIndex& index, int role) const {
    const VaultItem* item = _itemAt(index.row());
    if (!item)
        return {};
    // data() has to be const, while the queries below are called on a mutable state. The cast is
    // sound because the constructor took a non-const reference.
    auto& state = const_cast<AppState&>(_state);
    switch (role) {
    case Qt::DisplayRole:
        return item->name;
    case ItemIdRole:
        return item->id;
    case SubtitleRole:
        return item->subtitle();
    case KindRole:
        return int(item->type);
    case Qt::DecorationRole:
        return itemKindIcon(item->type);
    case ApprovalMarkerRole:
        // No marker becomes an empty string, which the delegate reads as "draw nothing".
        return state.part<ApprovalPolicy>().approvalMarker(*item).value_or(QString());
    // One text serves both roles: the delegate tests it for being empty to place the shared mark,
    // and the view shows it as the tooltip.
    case SharedRole:
    case Qt::ToolTipRole:
        return state.part<ItemQueries>().isShared(*item)
                   ? QStringLiteral("Shared with ") + state.part<ItemQueries>().vaultLabel(item->vaultId)
                   : QString();
    // Spells out what the row otherwise shows by symbols: name, subtitle, then the approval marker
    // and the sharing where they apply.
    case Qt::AccessibleTextRole: {
        QString text = item->name + QStringLiteral(", ") + item->subtitle();
        const QString marker = approvalMarkerDescription(state, *item);
        if (!marker.isEmpty())
            text += QStringLiteral(", ") + marker;
        if (state.part<ItemQueries>().isShared(*item))
            text += QStringLiteral(", Shared with ") + state.part<ItemQueries>().vaultLabel(item->vaultId);
        return text;
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> VaultItemModel::roleNames() const {
    // Starts from the base names so that the standard roles keep theirs.
    auto names = QAbstractListModel::roleNames();
    names[ItemIdRole] = "itemId";
    names[SubtitleRole] = "subtitle";
    names[KindRole] = "kind";
    names[ApprovalMarkerRole] = "approvalMarker";
    names[SharedRole] = "shared";
    return names;
}

// Draws the row from scratch: background, symbol, marks from the right edge inwards, then the text
// in what is left. The marks must come before the text, because each one moves the right limit the
// text is cut to.
void VaultItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QPalette& palette = opt.palette;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect rect = opt.rect.adjusted(4, 2, -4, -2);
    const bool selected = opt.state & QStyle::State_Selected;
    if (selected || (opt.state & QStyle::State_MouseOver)) {
        QColor fill = palette.color(QPalette::Highlight);
        // A selected row under the mouse gets the stronger selection tint, not both.
        fill.setAlpha(selected ? 60 : 24);
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(rect, 10, 10);
    }

    // The kind's symbol in a circle.
    const QRect avatar(rect.left() + 8, rect.center().y() - 18, 36, 36);
    QColor circle = palette.color(QPalette::Highlight);
    circle.setAlpha(40);
    painter->setPen(Qt::NoPen);
    painter->setBrush(circle);
    painter->drawEllipse(avatar);
    const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
    // The inset of 8 on each side leaves a 20-pixel symbol in the 36-pixel circle.
    icon.paint(painter, avatar.adjusted(8, 8, -8, -8));

    // Trailing marks, from the end.
    int right = rect.right() - 10;
    const QString shared = index.data(VaultItemModel::SharedRole).toString();
    if (!shared.isEmpty()) {
        const QRect mark(right - 18, rect.center().y() - 9, 18, 18);
        symbolIcon(Symbol::group, opt.widget).paint(painter, mark, Qt::AlignCenter, QIcon::Disabled);
        // The next mark or the text ends 8 pixels before this one. In a row 300 wide starting at 0
        // the limit is 285, and 259 after the shared mark.
        right = mark.left() - 8;
    }
    // The approval marker's symbol, 18 pixels, then a 6-pixel gap.
    const QString marker = index.data(VaultItemModel::ApprovalMarkerRole).toString();
    if (!marker.isEmpty()) {
        const QRect symbol(right - 18, rect.center().y() - 9, 18, 18);
        approvalMarkerIcon(marker).paint(painter, symbol);
        right = symbol.left() - 6;
    }

    // Name over subtitle, each cut with an ellipsis.
    const int textLeft = avatar.right() + 14;
    // In that 300-pixel row the text starts at 61 and has 224 pixels without marks, 174 with both.
    // In a very narrow row the difference turns negative, hence the lower bound of 0.
    const int textWidth = std::max(0, right - textLeft);
    QFont nameFont = opt.font;
    nameFont.setWeight(QFont::DemiBold);
    const QFontMetrics nameMetrics(nameFont);
    const QFontMetrics subMetrics(opt.font);
    // Both lines and the 2-pixel gap are centred as one block: heights of 18 and 16 make 36, so
    // the name starts 18 above the middle.
    const int total = nameMetrics.height() + 2 + subMetrics.height();
    const int top = rect.center().y() - total / 2;
    painter->setFont(nameFont);
    painter->setPen(palette.color(QPalette::Text));
    painter->drawText(QRect(textLeft, top, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textWidth));
    painter->setFont(opt.font);
    painter->setPen(palette.color(QPalette::PlaceholderText));
    painter->drawText(
        QRect(textLeft, top + nameMetrics.height() + 2, textWidth, subMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter,
        subMetrics.elidedText(index.data(VaultItemModel::SubtitleRole).toString(), Qt::ElideRight, textWidth));
    painter->restore();
}

QSize VaultItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    (void)option;
    (void)index;
    // Rows take the list's width, whatever it is now: a width carried over from a wider layout would make the
    // list scroll sideways after the window narrows the column.
    return QSize(1, rowHeight);
}

} // namespace zelvon
