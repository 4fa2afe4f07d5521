// The vault screen's list: which items pass the search and the filters, the model over them and the way a row
// is drawn.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QStyledItemDelegate>

#include "core/records/server_records.h"
#include "core/records/vault_item.h"

namespace zelvon {

class AppState;

// The kind filter of the list, in the order its chips are shown.
enum class VaultKindFilter { all, logins, sshKeys, secrets, notes, shared };
inline constexpr VaultKindFilter allVaultKindFilters[] = {VaultKindFilter::all,     VaultKindFilter::logins,
                                                          VaultKindFilter::sshKeys, VaultKindFilter::secrets,
                                                          VaultKindFilter::notes,   VaultKindFilter::shared};
// "All", "Logins", "SSH keys", "Secrets", "Notes", "Shared".
QString vaultKindFilterLabel(VaultKindFilter filter);

// What the list is narrowed by.
struct VaultListFilters {
    QString query{};
    VaultKindFilter kind = VaultKindFilter::all;
    // None: every organization; the empty text: the personal vault only; else an organization id.
    std::optional<QString> organizationId{};
    // None: every group; else a group id (ignored when the chosen organization has no such group).
    std::optional<QString> groupId{};
};

// Where a vault belongs: its group (when one is known) and its organization.
struct VaultPlace {
    std::optional<QString> groupId{};
    std::optional<QString> organizationId{};
};

// Every listed vault but the personal one with its organization, then every group's vault with its group and
// organization (replacing the first entry).
std::map<QString, VaultPlace> vaultPlaces(const AppState& state);
// The organizations of the list in which the user is more than invited, in list order.
std::vector<const Organization*> filterableOrganizations(const AppState& state);
// The filterable organization the filter names, or null.
const Organization* selectedOrganization(const AppState& state, const std::optional<QString>& organizationId);

// The banners over the list: items that came back older than this device has seen, shared vaults whose key failed
// verification. Empty for a count of 0.
QString rolledBackBannerText(long long count);
QString unreadableBannerText(long long count);

// The positions in the state's items that pass the filters, in list order. The query goes through the state's
// search index.
std::vector<std::size_t> visibleItemPositions(AppState& state, const VaultListFilters& filters);

// The rows of the list: the positions of the visible items in the state's list, read afresh for every paint.
class VaultItemModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        ItemIdRole = Qt::UserRole + 1,
        SubtitleRole,
        KindRole,
        // "Exempt", "By vault rule", "Needs approval" or an empty text.
        ApprovalMarkerRole,
        // "Shared with " and the vault's label, for an item outside the personal vault; else empty.
        SharedRole,
    };

    explicit VaultItemModel(AppState& state, QObject* parent = nullptr);

    // Takes the new visible positions: a reset when the rows changed, else one change of every row. With
    // keepOrder the items already shown keep their order and the new ones follow them, so that a row does not move
    // away under the pointer; the next call without it puts the list in its own order.
    void setPositions(std::vector<std::size_t> positions, bool keepOrder = false);
    // Whether the rows are in a kept order that differs from the list's own.
    bool holdsOrder() const { return _holdsOrder; }
    // The row of the item, or -1.
    int rowOf(const QString& itemId) const;
    const QString& itemIdAt(int row) const { return _ids.at(std::size_t(row)); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    const VaultItem* _itemAt(int row) const;

    AppState& _state;
    std::vector<std::size_t> _positions;
    std::vector<QString> _ids;
    bool _holdsOrder = false;
};

// Draws a row: the kind's symbol in a circle, the name over the subtitle (each on one line, cut with an
// ellipsis), then the approval marker and the shared mark.
class VaultItemDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int rowHeight = 60;
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace zelvon
