// The organization side of the state: creating an organization with its identity key, first roster and the
// creator's pin; opening the trust of every organization after each refresh; accepting an organization on first
// contact after the user compared its safety number; and the queries about trust, roles, safety numbers and the
// member names this device pinned.
//
// Trust is never taken from the server's word: an organization is trusted only when its roster verifies under
// the identity this user pinned (following signed identity rotations) and it certifies exactly this account's
// keys. Pins only move forward; later data that does not follow from a pin becomes a problem entry.
#pragma once

#include <optional>
#include <set>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/follow_ups.h"
#include "core/app_state/group_vault_keys.h"
#include "core/records/server_records.h"
#include "crypto/encoding.h"
#include "crypto/org_trust.h"

namespace zelvon {

inline constexpr const char* kOrgStaleSentence =
    "The server presented an older member list than this device has already seen.";
inline constexpr const char* kOrgKeyMismatchSentence =
    "The organization's key or member list is not the one this device trusted before.";
inline constexpr const char* kOrgUntrustedSentence = "You are not on the organization's signed member list.";
inline constexpr const char* kOrgSignatureSentence = "Its member list is not properly signed.";
inline constexpr const char* kOrgUnverifiedSentence = "Its trust information could not be verified.";
inline constexpr const char* kOrgAwaitingClearanceSentence =
    "An owner or admin has to approve this device for the organization before its vaults open here.";
inline constexpr const char* kOrgNoKeysSentence = "Its keys have not been set up yet.";
inline constexpr const char* kOnlyManagersSentence = "Only an owner or admin can do this.";
inline constexpr const char* kOrgNotVerifiedSentence = "This organization is not verified.";
inline constexpr const char* kOrgNotListedSentence = "This organization is not listed any more. Refresh and try again.";

// A member label pinned on first contact.
struct PinnedMember {
    QString name;
    QString email;
};

// The name to show for a member and, when the server's name does not match the pinned one, a warning.
struct MemberIdentity {
    QString name;
    std::optional<QString> warning;
};

class Organizations final : public QObject, public AppStatePart {
    Q_OBJECT
public:
    static constexpr int kFloor = 4;

    Organizations(AppState& state, GroupVaultKeys& groupVaultKeys)
        : _state(state)
        , _groupVaultKeys(groupVaultKeys) {}

    // ---- Operations ----

    // Creates the organization on the server with a new identity, the first roster (this user as owner) and
    // this user's pin, then makes its group keys. Answers the organization as the server lists it.
    QCoro::Task<Organization> createOrganization(QString name);
    // Accepts the organization on first use, after the user compared its safety number; then refreshes.
    // A CryptoError of the verification reaches the caller.
    QCoro::Task<> acceptOrganization(QString organizationId);
    QCoro::Task<SshAuthority> sshAuthority(QString organizationId);

    // ---- Queries ----

    bool isTrusted(const Organization& organization) const;
    // The trust exists and this user is an owner or admin in it.
    bool canManage(const Organization& organization) const;
    bool isCertified(const Organization& organization, const Member& member) const;
    // The safety number of this account; nothing without keyring data or account keys.
    std::optional<QString> accountSafetyNumber() const;
    // With trust, the organization's safety number; else the one awaiting the user's acceptance; else nothing.
    std::optional<QString> orgFingerprint(const QString& organizationId) const;
    // The safety number of a member's certified keys; nothing without trust or a verified certificate.
    std::optional<QString> memberFingerprint(const Organization& organization, const Member& member) const;
    std::optional<PinnedMember> pinnedMember(const QString& organizationId, const QString& userId) const;
    MemberIdentity memberIdentity(const QString& organizationId, const QString& userId, const QString& shown) const;
    // The safety number of the member's published account-keys statement; nothing when it does not verify.
    std::optional<QString> statementFingerprint(const Member& member) const;

    // ---- Used by the groups that change keys and rosters ----

    // The trust when this user is an owner or admin in it; else "Only an owner or admin can do this.".
    OrganizationTrust _managedTrust(const QString& organizationId) const;
    // The trust whatever the role; else "This organization is not verified.".
    OrganizationTrust _managedOrAdminTrust(const QString& organizationId) const;
    // The listed organization with the id; an ApiException when none is listed.
    const Organization& _org(const QString& organizationId) const;
    // Replaces the listed organization with the same id, or appends it.
    void _putOrg(Organization organization);
    // Opens the organization's trust from its trust data and the held pins.
    OrganizationTrust _verifyOrg(const Organization& organization, bool acceptFirstUse) const;
    // The organization identity with its private key, for owners and admins that hold a wrap of it. The
    // caller wipes it when done.
    OrgIdentity _identityKey(const Organization& organization, const OrganizationTrust& trust) const;
    // The member's name trimmed, a line feed, and the e-mail address trimmed and in lower case.
    static QString _labelOf(const Member& member);
    // Pins the member's label on first contact; a pinned label is never overwritten.
    QCoro::Task<> _pinMemberLabel(QString organizationId, Member member);
    // Rebuilds trusts, pendingOrgFingerprints and orgProblems from the listed organizations.
    QCoro::Task<> _openTrust();
    // Puts the organization just made into the state, opens its trust and makes its groups' keys, from the vaults
    // listed after it was made.
    QCoro::Task<> _keyCreated(Organization answered, std::vector<Vault> listed);
    // The sentence shown for an organization whose trust failed with the code.
    static QString _trustProblem(CryptoErrorCode code);

Q_SIGNALS:
    // What this part changed on the server changes what the vault shows (full: the organizations' details too).
    // The refresh answers it.
    void changedOnServer(bool full, FollowUps& followUps);

private:
    AppState& _state;
    GroupVaultKeys& _groupVaultKeys;
};

} // namespace zelvon
