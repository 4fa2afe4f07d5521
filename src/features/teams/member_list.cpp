/*
 * Turns an organization's members into list rows and tells views what changed. setOrganization
 * builds fresh rows with their certification and the status teamsMemberStatus derives, and
 * compares them with the held ones to choose between no signal, single row updates and a reset.
 * data() reads the held rows, so it reflects the last setOrganization call and not the live state.
 */
#include "features/teams/member_list.h"

#include <QSize>

#include "core/app_state/organizations.h"
#include "features/teams/teams_parts.h"

namespace zelvon {

// The first match wins, so the order matters: inactive and not invited is suspended, while
// inactive and invited falls through to "Invited". An active member with a key statement but
// certified false ends at "Not admitted".
std::optional<MemberStatus> teamsMemberStatus(const Member& member, bool certified) {
    if (!member.active && !member.invited)
        return MemberStatus{QStringLiteral("Suspended"), QStringLiteral("error"),
                            QStringLiteral("Suspended: can open nothing here."),
                            QStringLiteral("Suspended: can open nothing here")};
    if (member.invited)
        return MemberStatus{QStringLiteral("Invited"), QStringLiteral("muted"),
                            QStringLiteral("Has not accepted the invitation yet."),
                            QStringLiteral("Invited, has not accepted yet")};
    if (!member.accountKeyStatement)
        return MemberStatus{QStringLiteral("Invited"), QStringLiteral("muted"),
                            QStringLiteral("Has not signed in yet."), QStringLiteral("Invited, has not signed in yet")};
    if (!certified)
        return MemberStatus{QStringLiteral("Not admitted"), QStringLiteral("primary"),
                            QStringLiteral("Signed in, but an admin has not confirmed their keys yet."),
                            QStringLiteral("Not admitted: an admin has not confirmed their keys yet")};
    return std::nullopt;
}

MemberListModel::MemberListModel(QObject* parent)
    : QAbstractListModel(parent) {}

bool MemberListModel::setOrganization(AppState& state, const Organization& organization) {
    std::vector<MemberListRow> rows;
    rows.reserve(organization.members.size());
    for (const Member& member : organization.members) {
        const bool certified = state.part<Organizations>().isCertified(organization, member);
        rows.push_back(MemberListRow{member, teamsMemberStatus(member, certified), certified});
    }
    // Row equality leaves out status, which is derived from fields it does compare.
    if (rows == _rows)
        return false;
    // Ids are compared place by place, so two members swapping places also reset the model.
    bool sameIds = rows.size() == _rows.size();
    for (std::size_t i = 0; sameIds && i < rows.size(); ++i)
        sameIds = rows[i].member.id == _rows[i].member.id;
    if (!sameIds) {
        beginResetModel();
        _rows = std::move(rows);
        endResetModel();
        return true;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] == _rows[i])
            continue;
        _rows[i] = rows[i];
        const QModelIndex at = index(static_cast<int>(i));
        // Sent after the row is stored, since views may read data() during the signal. No roles
        // are named, so the whole row counts as changed.
        Q_EMIT dataChanged(at, at);
    }
    return true;
}

int MemberListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QString MemberListModel::spokenText(const MemberListRow& row) {
    QStringList parts;
    for (const QString& part : {row.member.name, row.member.email, row.status ? row.status->spoken : QString(),
                                teamsRoleLabel(row.member.role)})
        if (!part.isEmpty())
            parts.append(part);
    return parts.join(QStringLiteral(", "));
}

QVariant MemberListModel::data(const QModelIndex& index, int role) const {
    // Also rejects rows out of range and indexes of another model, which keeps the unchecked
    // access below in bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const MemberListRow& row = _rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return row.member.name;
    case Qt::AccessibleTextRole:
        return spokenText(row);
    case Qt::SizeHintRole:
        return QSize(0, 56);
    case idRole:
        return row.member.id;
    case emailRole:
        return row.member.email;
    case statusRole:
        return row.status ? row.status->pill : QString();
    case statusTipRole:
        return row.status ? row.status->tooltip : QString();
    case statusColourRole:
        return row.status ? row.status->role : QString();
    case roleLabelRole:
        return teamsRoleLabel(row.member.role);
    default:
        return {};
    }
}

} // namespace zelvon
