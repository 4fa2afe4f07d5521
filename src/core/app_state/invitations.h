// Invitations and admissions. An owner or admin invites an e-mail address with a role, optionally with an invite
// code that is handed to the invitee outside the server; the invitee accepts with their own account, proving
// knowledge of the code over their account-key statement; an owner or admin then admits the member by certifying
// the member's keys in the next signed roster version. Also here: approving members' new devices for an
// organization, and making a member an admin (a new admission with the admin role).
//
// The admitter must be sure the keys the server shows are the invitee's: a held invite code is checked against
// the member's proof before anything is signed; without one, the people compare the member's safety number.
#pragma once

#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"
#include "core/records/server_records.h"

namespace zelvon {

inline constexpr const char* kNoAccountKeysOnServerSentence = "The server does not hold this account's keys.";
inline constexpr const char* kOtherAccountKeysSentence =
    "The server lists different keys for this account. Do not join; tell the person who invited you.";
inline constexpr const char* kInvalidInviteCodeSentence = "That is not a valid invite code.";
inline constexpr const char* kAdmitTogetherSentence =
    "More people are waiting to be admitted. Compare each fingerprint, then admit them together.";
inline constexpr const char* kOnlyAdmittedAdminSentence = "Only an admitted member can be made an admin.";
// A member's device whose key fingerprint the server does not show: there is nothing to compare with the member.
inline constexpr const char* kNoDeviceFingerprintSentence =
    "This device's fingerprint is not known yet, so there is nothing to compare. It can be approved once its "
    "fingerprint shows here.";
inline constexpr const char* kRosterMembersMismatchCode = "roster_members_mismatch";
// Follows the member's name when the member's invite proof does not match the code this device made.
inline constexpr const char* kInviteProofMismatchSuffix =
    " answered with an invite proof that does not match the code you gave. The server may be showing someone "
    "else's keys: do not admit them.";

// A member who accepted and waits to be certified, with the safety number of the keys the server shows and
// whether the invite proof matched the code this device made (nothing when there is nothing to check).
struct PendingAdmission {
    QString fingerprint;
    Member member;
    Organization org;
    std::optional<bool> verified;
};

class Invitations final : public AppStatePart {
public:
    static constexpr int kFloor = 10;

    Invitations(AppState& state, RefreshCycle& refreshCycle, Organizations& organizations)
        : _state(state)
        , _refreshCycle(refreshCycle)
        , _organizations(organizations) {}

    // ---- Operations ----

    // Invites the address; with withCode, makes an invite code, keeps it in the keyring and answers it.
    QCoro::Task<std::optional<QString>> inviteMember(QString organizationId, QString email, OrgRole role,
                                                     bool withCode);
    QCoro::Task<> withdrawInvitation(QString organizationId, PendingInvitation invitation);
    // Accepts with a proof of the code over this account's published keys; an empty code sends no proof.
    QCoro::Task<> acceptInvitation(QString organizationId, QString code);
    QCoro::Task<> declineInvitation(QString organizationId);
    // Certifies the members in one new roster version.
    QCoro::Task<> admitMembers(Organization organization, std::vector<Member> members);
    QCoro::Task<> admitMember(Organization organization, Member member);
    // Refused with kNoDeviceFingerprintSentence when the request shows no key fingerprint.
    QCoro::Task<> approveMemberDevice(OrgDeviceRequest request);
    QCoro::Task<> promoteToAdmin(Organization organization, Member member);

    // ---- Queries ----

    std::vector<PendingAdmission> pendingAdmissions() const;
    std::vector<OrgDeviceRequest> orgDeviceRequests() const;
    // True when the member's invite proof matches the code this device made for the address, false when it
    // does not, nothing when there is no code or no proof.
    std::optional<bool> _inviteVerified(const Organization& organization, const Member& member) const;
    // The keyring key of an invite code: the organization id, ":" and the e-mail trimmed and in lower case.
    static QString _inviteKey(const QString& organizationId, const QString& email);

    // The device approvals of organizations this device handled while the vault is open ("organization:request").
    std::set<QString> _handledDeviceRequests;

private:
    QCoro::Task<> _saveKeyring();

    AppState& _state;
    RefreshCycle& _refreshCycle;
    Organizations& _organizations;
};

} // namespace zelvon
