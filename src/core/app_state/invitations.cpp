/*
 * Carries an organization membership from invitation to signed roster entry: it talks to the
 * server, keeps invite codes in the keyring and signs certificates with the organization identity.
 * A code made when inviting is held under organization and address; the invitee's proof is later
 * checked against it, both when listing who waits and again before signing. Admission builds one
 * new roster from the still valid old entries plus the fresh certificates, and promotion to admin
 * goes through the same path. The operations share the application state, so after a suspension
 * they check that it still exists before touching it. Changes become visible through a
 * notification or a refresh at the end.
 */
#include "core/app_state/invitations.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"
#include "crypto/org_identity.h"

namespace zelvon {

namespace {

std::string invitesText(const QString& text) {
    return text.toStdString();
}

QString invitesQText(const std::string& text) {
    return QString::fromStdString(text);
}

// Being noreturn, it lets callers dereference an optional or iterator straight after the check
// that refuses.
[[noreturn]] void invitesRefuse(const char* sentence) {
    throw ApiException(QString::fromUtf8(sentence));
}

// Wipes the organization identity's private key when the admission ends, however it ends.
struct InvitesIdentityWipe {
    std::optional<OrgIdentity>* identity;
    ~InvitesIdentityWipe() {
        if (identity->has_value())
            (*identity)->wipeKey();
    }
};

// The name a sentence uses for a member.
QString invitesNameOf(const Member& member) {
    // A name of only spaces counts as missing, so the e-mail is used next, and a fixed phrase when
    // that is blank too.
    if (!member.name.trimmed().isEmpty())
        return member.name.trimmed();
    if (!member.email.trimmed().isEmpty())
        return member.email.trimmed();
    return QStringLiteral("That person");
}

// The pointer refers into the organization passed in and is valid only as long as that object;
// null means the user is not listed.
const Member* invitesListedMember(const Organization& organization, const std::string& userId) {
    for (const Member& member : organization.members) {
        if (invitesText(member.id) == userId)
            return &member;
    }
    return nullptr;
}

} // namespace

// ---- Operations ----

QCoro::Task<std::optional<QString>> Invitations::inviteMember(QString organizationId, QString email, OrgRole role,
                                                              bool withCode) {
    // The state can be destroyed while the coroutine is suspended, and _state is a plain
    // reference. The QPointer turns null in that case, so it is tested after a co_await before any
    // member is used again.
    QPointer<AppState> self(&_state);
    std::optional<QString> code;
    if (withCode) {
        _state._requireUnlocked();
        code = invitesQText(createInviteCode());
        // The code is stored and saved before the server hears of the invitation, so no invitation
        // goes out whose code this device failed to keep. Inviting the same address again with a
        // code replaces the earlier one.
        _state.keyringData->inviteCodes[_inviteKey(organizationId, email)] = *code;
        auto save = _saveKeyring();
        co_await save;
        if (!self)
            invitesRefuse(kVaultLockedSentence);
    }
    // The local shared pointer keeps the API object alive across the suspension, whatever happens
    // to the state meanwhile.
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto invite = api->inviteMember(organizationId, email, role);
    Organization answered = co_await invite;
    if (!self)
        invitesRefuse(kVaultLockedSentence);
    _organizations._putOrg(std::move(answered));
    _state.notify();
    co_return std::optional<QString>(code);
}

QCoro::Task<> Invitations::withdrawInvitation(QString organizationId, PendingInvitation invitation) {
    QPointer<AppState> self(&_state);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto withdraw = api->withdrawInvitation(organizationId, invitation.id);
    Organization answered = co_await withdraw;
    if (!self)
        co_return;
    _organizations._putOrg(std::move(answered));
    // The code is dropped only after the server accepted the withdrawal, and the keyring is
    // written only if there was a code to erase.
    if (_state.keyringData && _state.keyringData->inviteCodes.erase(_inviteKey(organizationId, invitation.email))) {
        auto save = _saveKeyring();
        co_await save;
        if (!self)
            co_return;
    }
    _state.notify();
}

QCoro::Task<> Invitations::acceptInvitation(QString organizationId, QString code) {
    QPointer<AppState> self(&_state);
    const QString trimmed = code.trimmed();
    std::shared_ptr<ZelvonApi> api = _state.api;
    std::optional<QString> proof;
    // A blank code skips the whole key check and leaves the proof empty. Otherwise the proof is
    // made over the statement the server publishes, so that statement must first be shown to hold
    // this account's own keys.
    if (!trimmed.isEmpty()) {
        auto read = api->ownAccountStatement();
        std::optional<QString> published = co_await read;
        if (!self)
            invitesRefuse(kVaultLockedSentence);
        _state._requireUnlocked();
        if (!_state.keyringData->account)
            invitesRefuse(kVaultLockedSentence);
        const std::string statement = published ? invitesText(*published) : std::string();
        std::optional<AccountPublicKeys> keys;
        try {
            keys = verifyAccountKeyStatement(statement, invitesText(_state.keyringData->user.id));
        } catch (const CryptoError&) {
            invitesRefuse(kNoAccountKeysOnServerSentence);
        }
        // This is a reference into the keyring data, so there must be no co_await between here and
        // its last use.
        const KeySet& account = *_state.keyringData->account;
        // Both key ids must match. A proof over a statement with even one foreign key would vouch
        // to the admitter for keys this account does not hold.
        if (keys->encryption.id() != PublicKey(account.box).id() || keys->signing.id() != PublicKey(account.sign).id())
            invitesRefuse(kOtherAccountKeysSentence);
        try {
            proof = invitesQText(createInviteProof(invitesText(trimmed), statement, invitesText(organizationId)));
        } catch (const CryptoError&) {
            invitesRefuse(kInvalidInviteCodeSentence);
        }
    }
    auto accept = api->acceptInvitation(organizationId, proof);
    co_await accept;
    if (!self)
        co_return;
    auto refresh = _refreshCycle.refresh(true);
    co_await refresh;
}

QCoro::Task<> Invitations::declineInvitation(QString organizationId) {
    QPointer<AppState> self(&_state);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto decline = api->declineInvitation(organizationId);
    co_await decline;
    if (!self)
        co_return;
    // The organization is removed from the local list at once, without a refresh.
    std::vector<Organization> next;
    for (const Organization& organization : _state.organizations) {
        if (organization.id != organizationId)
            next.push_back(organization);
    }
    _state.organizations = std::move(next);
    ++_state._localWrites;
    _state.notify();
}

QCoro::Task<> Invitations::admitMembers(Organization organization, std::vector<Member> members) {
    QPointer<AppState> self(&_state);
    const auto trustFound = _state.trusts.find(organization.id);
    if (trustFound == _state.trusts.end())
        invitesRefuse(kOrgNotVerifiedSentence);
    const OrganizationTrust trust = trustFound->second;

    // Every statement is verified before anything is signed, so one that fails ends the whole
    // batch. The order is kept: verified[i] belongs to members[i].
    std::vector<AccountPublicKeys> verified;
    verified.reserve(members.size());
    for (const Member& member : members) {
        const std::string statement = member.accountKeyStatement ? invitesText(*member.accountKeyStatement) : "";
        verified.push_back(verifyAccountKeyStatement(statement, invitesText(member.id)));
    }
    // A code this device made for the address must match the proof the member gave: else the server may be
    // presenting another person's keys for the invitee.
    for (const Member& member : members) {
        // Only a definite false stops the admission. An empty answer, meaning no code or no proof,
        // passes, and the comparison of fingerprints is then left to the people.
        if (_inviteVerified(organization, member) == std::optional<bool>(false))
            throw ApiException(invitesNameOf(member) + QString::fromUtf8(kInviteProofMismatchSuffix));
    }

    if (!_state.keyringData || !_state.keyringData->account)
        invitesRefuse(kVaultLockedSentence);
    std::optional<OrgIdentity> identity = _organizations._identityKey(organization, trust);
    // Declared after the identity, so it is destroyed before it and still finds the key to wipe on
    // a return or an exception.
    InvitesIdentityWipe wipe{&identity};
    const std::int64_t version = trust.roster().version;
    const KeySet account = *_state.keyringData->account;

    std::set<std::string> admitted;
    TrustUpload upload;
    std::vector<std::string> fresh;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member& member = members[i];
        const std::string userId = invitesText(member.id);
        // Certificates and roster must carry the same next version: with a current roster of
        // version 7, both are made for 8.
        const std::string certificate =
            issueMemberCertificate(*identity, verified[i], enumName(member.role), version + 1, userId);
        admitted.insert(userId);
        fresh.push_back(certificate);
        upload.certificates.emplace_back(member.id, invitesQText(certificate));
        // Owners and admins also receive the organization's identity key, wrapped for their
        // verified encryption key, since managing the roster means signing with it.
        if (member.role == OrgRole::owner || member.role == OrgRole::admin) {
            upload.identityWraps.emplace_back(member.id, invitesQText(wrapOrganizationIdentityKey(
                                                             *identity, verified[i].encryption, account.sign, userId)));
        }
    }
    std::vector<std::string> entries;
    // Old entries are carried over unchanged, except for members who are no longer listed,
    // inactive or not trusted. Someone being admitted again, as in a promotion, is skipped here so
    // that the fresh certificate replaces the old entry instead of standing beside it.
    for (const auto& [userId, entry] : trust.roster().members) {
        if (admitted.contains(userId))
            continue;
        const Member* listed = invitesListedMember(organization, userId);
        if (!listed || !listed->active || !trust.isMember(userId))
            continue;
        entries.push_back(trust.member(userId).token);
    }
    entries.insert(entries.end(), fresh.begin(), fresh.end());
    const std::string roster =
        createRoster(*identity, entries, version + 1, trust.roster().token, trust.roster().recoveryKey);

    std::shared_ptr<ZelvonApi> api = _state.api;
    std::optional<ApiFailure> mismatch;
    try {
        auto put = api->putOrganizationTrust(organization.id, invitesQText(roster), std::move(upload));
        co_await put;
    } catch (const ApiException& failure) {
        // Only the roster mismatch gets its own sentence, keeping status and code; other failures
        // pass through unchanged.
        if (failure.code() != std::optional<std::string>(kRosterMembersMismatchCode))
            throw;
        mismatch = ApiFailure{.status = failure.status(), .code = failure.code()};
    }
    if (mismatch)
        throw ApiException(QString::fromUtf8(kAdmitTogetherSentence), *mismatch);
    if (!self)
        co_return;
    // Wiped now instead of at the return, so the key does not stay in memory while the keyring is
    // saved and the state refreshed.
    identity->wipeKey();

    // If the keyring data went away during the upload, the local bookkeeping is skipped, but the
    // refresh still runs.
    if (_state.keyringData) {
        for (const Member& member : members) {
            _state.keyringData->inviteCodes.erase(_inviteKey(organization.id, member.email));
            if (member.id == _state.keyringData->user.id)
                continue;
            const QString labelKey = organization.id + QLatin1Char('/') + member.id;
            // A label already held is kept, so a later admission of the same member does not
            // overwrite it.
            if (!_state.keyringData->memberLabels.contains(labelKey))
                _state.keyringData->memberLabels[labelKey] = Organizations::_labelOf(member);
        }
        auto save = _saveKeyring();
        co_await save;
        if (!self)
            co_return;
    }
    auto refresh = _refreshCycle.refresh();
    co_await refresh;
}

QCoro::Task<> Invitations::admitMember(Organization organization, Member member) {
    auto admit = admitMembers(std::move(organization), {std::move(member)});
    co_await admit;
}

QCoro::Task<> Invitations::approveMemberDevice(OrgDeviceRequest request) {
    if (request.keyFingerprint.isEmpty())
        invitesRefuse(kNoDeviceFingerprintSentence);
    QPointer<AppState> self(&_state);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto approve = api->approveOrganizationDevice(request.organizationId, request.id);
    co_await approve;
    if (!self)
        co_return;
    // The organization records may still list the request, so its key, such as "o1:r5", is
    // remembered and orgDeviceRequests leaves it out.
    _handledDeviceRequests.insert(request.organizationId + QLatin1Char(':') + request.id);
    _state.notify();
}

QCoro::Task<> Invitations::promoteToAdmin(Organization organization, Member member) {
    QPointer<AppState> self(&_state);
    Organizations& orgs = _organizations;
    const OrganizationTrust trust = orgs._managedTrust(organization.id);
    // The member must already be in the trusted roster, and users cannot promote themselves.
    if (!trust.isMember(invitesText(member.id)) || (_state.keyringData && member.id == _state.keyringData->user.id))
        invitesRefuse(kOnlyAdmittedAdminSentence);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto update = api->updateMemberRole(organization.id, member.id, OrgRole::admin);
    Organization answered = co_await update;
    if (!self)
        invitesRefuse(kVaultLockedSentence);
    orgs._putOrg(std::move(answered));
    _state._requireUnlocked();

    // The role is set here because admitMembers takes it from this record for the certificate and
    // the key wrap. The invite proof is not copied, so no code check applies to this second
    // admission.
    Member admin;
    admin.id = member.id;
    admin.name = member.name;
    admin.email = member.email;
    admin.role = OrgRole::admin;
    admin.accountKeyStatement = member.accountKeyStatement;
    admin.active = true;
    admin.invited = false;
    // Read again after the update, so that the roster is built from the member list the server
    // just answered.
    const Organization current = orgs._org(organization.id);
    auto admit = admitMembers(current, {admin});
    co_await admit;
}

// ---- Queries ----

std::vector<PendingAdmission> Invitations::pendingAdmissions() const {
    std::vector<PendingAdmission> out;
    const Organizations& orgs = _organizations;
    for (const Organization& organization : _state.organizations) {
        const auto trust = _state.trusts.find(organization.id);
        if (trust == _state.trusts.end() || !trust->second.isManager())
            continue;
        for (const Member& member : organization.members) {
            // Waiting means active, with a key statement, but not yet in the trusted roster.
            if (!member.active || !member.accountKeyStatement || trust->second.isMember(invitesText(member.id)))
                continue;
            const std::optional<QString> fingerprint = orgs.statementFingerprint(member);
            if (!fingerprint)
                continue;
            // A member whose proof failed is still listed, with verified set to false;
            // admitMembers is what refuses them.
            out.push_back(PendingAdmission{*fingerprint, member, organization, _inviteVerified(organization, member)});
        }
    }
    return out;
}

std::vector<OrgDeviceRequest> Invitations::orgDeviceRequests() const {
    std::vector<OrgDeviceRequest> out;
    for (const Organization& organization : _state.organizations) {
        const auto trust = _state.trusts.find(organization.id);
        if (trust == _state.trusts.end() || !trust->second.isManager())
            continue;
        for (const OrgDeviceRequest& request : organization.deviceRequests) {
            if (!_handledDeviceRequests.contains(request.organizationId + QLatin1Char(':') + request.id))
                out.push_back(request);
        }
    }
    return out;
}

std::optional<bool> Invitations::_inviteVerified(const Organization& organization, const Member& member) const {
    if (!_state.keyringData || !member.inviteProof)
        return std::nullopt;
    const auto code = _state.keyringData->inviteCodes.find(_inviteKey(organization.id, member.email));
    if (code == _state.keyringData->inviteCodes.end())
        return std::nullopt;
    const std::string statement = member.accountKeyStatement ? invitesText(*member.accountKeyStatement) : "";
    // The inputs mirror those of createInviteProof in acceptInvitation: code, statement and
    // organization id. A proof that raises a CryptoError counts as a mismatch, not as nothing to
    // check, so it blocks admission.
    try {
        return verifyInviteProof(invitesText(*member.inviteProof), invitesText(code->second), statement,
                                 invitesText(organization.id));
    } catch (const CryptoError&) {
        return false;
    }
}

QString Invitations::_inviteKey(const QString& organizationId, const QString& email) {
    // Storing and looking up must agree despite spacing and case: " X@Y " in organization "o1"
    // gives "o1:x@y".
    return organizationId + QLatin1Char(':') + email.trimmed().toLower();
}

QCoro::Task<> Invitations::_saveKeyring() {
    if (!_state.keyringData)
        invitesRefuse(kVaultLockedSentence);
    // The shared pointer keeps the keyring alive until the save has finished.
    std::shared_ptr<Keyring> keyring = _state.keyringRef();
    auto save = keyring->save(*_state.keyringData);
    co_await save;
}

} // namespace zelvon
