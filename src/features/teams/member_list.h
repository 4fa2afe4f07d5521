// The members of one organization as a list model: one row per member in the organization's order, with what
// the member row shows (name, e-mail, state pill and tooltip, role) and what a screen reader hears.
#pragma once

#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QString>

#include "core/records/server_records.h"

namespace zelvon {

class AppState;

// The state pill of a member, decided from the flags, the account-key statement and the certification.
struct MemberStatus {
    QString pill;
    // The theme's colour role of the pill: "error", "muted" or "primary".
    QString role;
    QString tooltip;
    QString spoken;
};

// Nothing for an active, certified member.
std::optional<MemberStatus> teamsMemberStatus(const Member& member, bool certified);

struct MemberListRow {
    Member member;
    std::optional<MemberStatus> status;
    bool certified = false;

    friend bool operator==(const MemberListRow& a, const MemberListRow& b) {
        return a.member.id == b.member.id && a.member.name == b.member.name && a.member.email == b.member.email &&
               a.member.role == b.member.role && a.member.active == b.member.active &&
               a.member.invited == b.member.invited && a.member.accountKeyStatement == b.member.accountKeyStatement &&
               a.certified == b.certified;
    }
};

class MemberListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        idRole = Qt::UserRole + 1,
        emailRole,
        statusRole,
        statusTipRole,
        statusColourRole,
        roleLabelRole,
    };

    explicit MemberListModel(QObject* parent = nullptr);

    // Takes the organization's members as the state sees them now: rows that stay and only change emit
    // dataChanged, rows that come or go reset the model. Answers whether anything changed.
    bool setOrganization(AppState& state, const Organization& organization);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    const MemberListRow& rowAt(int row) const { return _rows.at(static_cast<std::size_t>(row)); }

    // The name, e-mail, status text and role label that are not empty, joined by ", ".
    static QString spokenText(const MemberListRow& row);

private:
    std::vector<MemberListRow> _rows;
};

} // namespace zelvon
