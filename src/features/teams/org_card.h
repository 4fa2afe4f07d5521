// The card of an organization whose trust this device verified: its header, the organization fingerprint, the
// groups with their members and approval rules, the members with their state and role and the actions on them,
// leaving, and the ways to the recovery page and the SSH certificate authority. Owners and admins get the
// controls that manage people and groups; plain members a reduced, collapsed card.
#pragma once

#include <optional>
#include <vector>

#include <QCoroTask>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QString>

#include "core/records/server_records.h"

class QCheckBox;
class QListView;
class QPushButton;
class QVBoxLayout;

namespace zelvon {

class AppState;
class MemberListModel;

// A one-line label that cuts its text with an ellipsis at the end when it does not fit.
class TeamsElidedLabel final : public QLabel {
    Q_OBJECT
public:
    explicit TeamsElidedLabel(const QString& text, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return _full; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _elide();
    QString _full;
};

// The members of a group to tick: the organization's members in order; an uncertified member can be taken out
// but not put in. Answers the ticked ids in the order they were ticked.
class GroupMembersDialog final : public QDialog {
    Q_OBJECT
public:
    GroupMembersDialog(QWidget* parent, const QString& organizationId, const Group& group);
    const std::vector<QString>& chosen() const { return _ids; }
    QCheckBox* checkFor(const QString& memberId) const;

private:
    void refresh();

    QString _organizationId;
    Group _group;
    std::vector<QString> _ids;
    QVBoxLayout* _rows;
    std::vector<std::pair<QString, QCheckBox*>> _checks;
};

class OrgCard final : public QFrame {
    Q_OBJECT
public:
    OrgCard(const QString& organizationId, QWidget* parent);

    const QString& organizationId() const { return _organizationId; }
    bool isExpanded() const { return _expanded; }
    void setExpanded(bool expanded);
    MemberListModel* memberModel() const { return _model; }
    // The rows of the members, in the model's order, each made from the model's row.
    QWidget* memberList() const { return _memberList; }
    QWidget* memberRow(const QString& memberId) const;
    void refresh();

    QCoro::Task<> newGroup();
    QCoro::Task<> editGroup(QString groupId);
    QCoro::Task<> sshAuthority();
    QCoro::Task<> openRecovery();

    // "You manage this" or "Member", " · ", the member count, " members · ", the group count and " groups".
    static QString subtitleFor(const Organization& organization, bool manager);

private:
    void _rebuildSections(AppState& state, const Organization& organization);
    void _rebuildMemberRows(AppState& state, const Organization& organization);
    QWidget* _groupRow(AppState& state, const Organization& organization, const Group& group, bool manager,
                       QWidget* parent);

    QString _organizationId;
    bool _expanded = false;
    bool _expansionDecided = false;
    QWidget* _header = nullptr;
    QLabel* _title;
    QLabel* _subtitle;
    QWidget* _content;
    QWidget* _top = nullptr;
    QWidget* _membersTitle = nullptr;
    QWidget* _memberList;
    QVBoxLayout* _memberRows;
    MemberListModel* _model;
    QWidget* _bottom = nullptr;
    QVBoxLayout* _contentLayout;
    QString _signature;
    std::vector<QString> _rowKeys;
    std::vector<QWidget*> _rowWidgets;
};

} // namespace zelvon
