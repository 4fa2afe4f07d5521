// The work that waits for an organization's owners and admins, shown at the top of its card: people who signed
// in and wait to be admitted (alone or all together), members' new devices, and members waiting for a group's key.
// Every decision shows what to compare (the safety number, or the answer to the invite code) before anything is
// signed.
#pragma once

#include <vector>

#include <QCoroTask>
#include <QDialog>
#include <QFrame>
#include <QIcon>
#include <QString>

#include "core/app_state/groups.h"
#include "core/app_state/invitations.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QToolButton;

namespace zelvon {

// The common look of a waiting decision: an icon, one line of text and "Review".
class RequestTile : public QFrame {
    Q_OBJECT
public:
    RequestTile(const QIcon& icon, const QString& text, QWidget* parent);
    QPushButton* reviewButton() const { return _review; }

protected:
    virtual QCoro::Task<> review() = 0;

private:
    QPushButton* _review;
};

class AdmissionTile final : public RequestTile {
    Q_OBJECT
public:
    AdmissionTile(PendingAdmission admission, QWidget* parent);
    QCoro::Task<> review() override;

private:
    PendingAdmission _admission;
};

class AdmitAllTile final : public RequestTile {
    Q_OBJECT
public:
    AdmitAllTile(Organization organization, std::vector<PendingAdmission> admissions, QWidget* parent);
    QCoro::Task<> review() override;

private:
    Organization _organization;
    std::vector<PendingAdmission> _admissions;
};

class DeviceRequestTile final : public RequestTile {
    Q_OBJECT
public:
    DeviceRequestTile(OrgDeviceRequest request, QString organizationName, QWidget* parent);
    QCoro::Task<> review() override;

private:
    OrgDeviceRequest _request;
    QString _organizationName;
};

class PendingGrantTile final : public RequestTile {
    Q_OBJECT
public:
    PendingGrantTile(PendingGrant grant, QWidget* parent);
    QCoro::Task<> review() override;

private:
    PendingGrant _grant;
};

// Whom to invite, as which role, and whether with an invite code.
class InviteDialog final : public QDialog {
    Q_OBJECT
public:
    InviteDialog(QWidget* parent, bool codesOffered);
    QString email() const;
    OrgRole role() const;
    bool withCode() const;
    // Closes with the answer when the address has an at sign; else shows the error and stays open.
    void submit();

private:
    QLineEdit* _email;
    QLabel* _error;
    QRadioButton* _member;
    QRadioButton* _admin;
    QCheckBox* _code = nullptr;
};

// Invites a person to the organization; shows the invite code when one was made.
QCoro::Task<> inviteToOrganization(QWidget* view, Organization organization);
// The invite code, shown once, with "Copy" (as a secret) and "Done".
QCoro::Task<> showInviteCode(QWidget* context, QString email, QString code);

// An invitation nobody has answered yet, for the organization's owners and admins: the address, its role, and the
// button that withdraws it.
class PendingInvitationRow final : public QFrame {
    Q_OBJECT
public:
    PendingInvitationRow(Organization organization, PendingInvitation invitation, QWidget* parent);
    QToolButton* withdrawButton() const { return _withdraw; }
    const PendingInvitation& invitation() const { return _invitation; }
    // Asks first; withdraws on yes.
    QCoro::Task<> withdraw();

private:
    Organization _organization;
    PendingInvitation _invitation;
    QToolButton* _withdraw;
};

} // namespace zelvon
