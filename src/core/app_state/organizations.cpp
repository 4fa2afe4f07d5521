/*
 * Decides which of the listed organizations this device trusts, by checking the trust data the
 * server sends against pins held in the keyring. _openTrust rebuilds the shared maps of opened
 * trusts, of fingerprints awaiting acceptance and of problem sentences, and the queries answer
 * from those maps without asking the server. createOrganization and acceptOrganization store a pin
 * in the keyring before the trust is next opened, because opening takes no organization on first
 * use by itself. The state can be gone or locked after a wait, so operations that go on using it
 * check a QPointer first.
 */
#include "core/app_state/organizations.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QLoggingCategory>
#include <QPointer>

#include "base/await_all.h"
#include "core/api/api_exception.h"
#include "core/app_state/group_vault_keys.h"
#include "crypto/org_identity.h"

namespace zelvon {

Q_LOGGING_CATEGORY(orgTrustLog, "zelvon.state.organizations")

namespace {

std::string orgsText(const QString& text) {
    return text.toStdString();
}

QString orgsQText(const std::string& text) {
    return QString::fromStdString(text);
}

// Sends a pin without the caller waiting; a refusal only goes to the debug output.
QCoro::Task<> orgsSendPinDetached(std::shared_ptr<ZelvonApi> api, QString organizationId, QString pin) {
    // Nobody awaits this task, so a failure has to end here. The parameters are copies and the
    // shared pointer keeps the api alive after the caller has moved on.
    try {
        auto send = api->putOrganizationPin(organizationId, pin);
        co_await send;
    } catch (const std::exception& failure) {
        qCDebug(orgTrustLog, "The organisation pin was not sent: %s", failure.what());
    }
}

// Keyring and data are taken by value: the save works on a snapshot, and the keyring object lives
// until it ends even if the state lets go of it during the wait.
QCoro::Task<> orgsSaveKeyring(std::shared_ptr<Keyring> keyring, KeyringData data) {
    auto save = keyring->save(std::move(data));
    co_await save;
}

// Wipes an organization identity's private key when the operation ends, however it ends.
struct OrgsIdentityWipe {
    // Points at the caller's optional, which must be declared before this guard: locals are
    // destroyed in reverse order, so it is then still alive when the destructor runs.
    std::optional<OrgIdentity>* identity;
    // On createOrganization's good path the key has already been wiped by hand, so wipeKey runs a
    // second time here.
    ~OrgsIdentityWipe() {
        if (identity->has_value())
            (*identity)->wipeKey();
    }
};

// Takes only the public halves of the two key pairs, the form from which certificates and
// fingerprints are made.
AccountPublicKeys orgsPublicKeysOf(const KeySet& keys) {
    return AccountPublicKeys{PublicKey(keys.box), PublicKey(keys.sign)};
}

std::map<std::string, std::string> orgsCertificates(const OrgTrustData& data) {
    std::map<std::string, std::string> out;
    for (const auto& [userId, certificate] : data.certificates)
        out.emplace(orgsText(userId), orgsText(certificate));
    return out;
}

} // namespace

// ---- Operations ----

QCoro::Task<Organization> Organizations::createOrganization(QString name) {
    // Creates the organization on the server, then makes its identity here, certifies the user as
    // owner on a first roster and uploads the signed result. A state that is gone or locked after
    // a wait ends the operation with the locked sentence, though what the server took by then
    // stays there.
    QPointer<AppState> self(&_state);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto create = api->createOrganization(name);
    Organization created = co_await create;
    if (!self)
        throw ApiException(QString::fromUtf8(kVaultLockedSentence));
    // The keyring may have been locked during the request, so both it and the account are checked
    // again before any key is read.
    _state._requireUnlocked();
    if (!_state.keyringData->account)
        throw ApiException(QString::fromUtf8(kVaultLockedSentence));

    const KeySet account = *_state.keyringData->account;
    const std::string userId = orgsText(_state.keyringData->user.id);
    // The identity is bound to the id the server gave, so it can't be made before the create call
    // has answered.
    std::optional<OrgIdentity> identity = OrgIdentity::generate(orgsText(created.id), 1);
    OrgsIdentityWipe wipe{&identity};

    const std::string certificate =
        issueMemberCertificate(*identity, orgsPublicKeysOf(account), org_role::owner, 1, userId);
    const std::string roster = createRoster(*identity, {certificate}, 1);
    // The pin needs the roster's hash, which comes from the verified form and not from the signed
    // token itself.
    const Roster verified = verifyRoster(roster, *identity);
    const std::string pin = createOrganizationPin(account.sign, *identity, verified.hash, 1, userId);
    // Seals the identity's private key to the user's own box key. Once the local copy is wiped,
    // this wrap is what _identityKey opens to get the key back.
    const std::string identityWrap = wrapOrganizationIdentityKey(*identity, account.box, account.sign, userId);

    TrustUpload upload;
    upload.certificates = {{_state.keyringData->user.id, orgsQText(certificate)}};
    // Only the identity's id and public key go up readable; the private key travels in the wrap.
    upload.identity = Json{{"version", 1}, {"key_id", identity->id()}, {"public_key", identity->encoded()}};
    upload.identityWraps = {{_state.keyringData->user.id, orgsQText(identityWrap)}};
    // The vaults, the new group of all members' among them, are listed while the roster goes up: that vault's key
    // is made once the trust is open.
    Organization answered;
    std::vector<Vault> listed;
    {
        // Both results are written through pointers to locals declared outside this block, so
        // those must stay in place until awaitAll is done.
        std::vector<QCoro::Task<>> both;
        both.push_back(
            awaitInto(api->putOrganizationTrust(created.id, orgsQText(roster), std::move(upload)), &answered));
        both.push_back(awaitInto(api->vaults(), &listed));
        auto putAndList = awaitAll(std::move(both));
        co_await putAndList;
    }
    if (!self)
        throw ApiException(QString::fromUtf8(kVaultLockedSentence));
    _state._requireUnlocked();
    // The key has no further use once the upload is through, so it goes before the next waits; the
    // guard covers the paths that throw earlier.
    identity->wipeKey();

    // _verifyOrg reads the pin from this map. Without it _keyCreated would open the trust with no
    // pin from this device, and the user's own new organization could be left waiting for
    // acceptance.
    _state.keyringData->orgPins[created.id] = orgsQText(pin);
    auto save = orgsSaveKeyring(_state.keyringRef(), *_state.keyringData);
    co_await save;
    if (!self)
        throw ApiException(QString::fromUtf8(kVaultLockedSentence));
    // The pin is held on this device from here on, so the trust opens and the groups' keys are made while the
    // server stores it.
    std::vector<QCoro::Task<>> pinAndKeys;
    pinAndKeys.push_back(api->putOrganizationPin(created.id, orgsQText(pin)));
    // The organization is passed as a copy because it is still returned below; the vault list is
    // not needed again and is moved.
    pinAndKeys.push_back(_keyCreated(answered, std::move(listed)));
    auto both = awaitAll(std::move(pinAndKeys));
    co_await both;
    co_return answered;
}

QCoro::Task<> Organizations::_keyCreated(Organization answered, std::vector<Vault> listed) {
    QPointer<AppState> self(&_state);
    // The order matters: _openTrust walks the state's list, so the organization has to be in it
    // first, and the group keys are made only under an opened trust.
    _putOrg(answered);
    auto open = _openTrust();
    co_await open;
    if (!self)
        throw ApiException(QString::fromUtf8(kVaultLockedSentence));
    _state.notify();
    // The organization has just been created, so each of its groups counts as new and is handed
    // over for a key.
    std::set<QString> groupIds;
    for (const Group& group : answered.groups)
        groupIds.insert(group.id);
    auto keyGroups = _groupVaultKeys._keyNewGroups(answered, std::move(groupIds), std::move(listed));
    co_await keyGroups;
}

QCoro::Task<> Organizations::acceptOrganization(QString organizationId) {
    QPointer<AppState> self(&_state);
    const Organization organization = _org(organizationId);
    // Passing true is the user's consent to a first use. An organization that fails the check for
    // another reason still throws here, before anything is stored.
    const OrganizationTrust trust = _verifyOrg(organization, true);
    // Without a next pin there is nothing to store or send, and only the refresh below runs.
    if (const std::optional<std::string> next = trust.nextPin()) {
        _state._requireUnlocked();
        // The device's copy is saved before the server's. If the server refuses the pin, the
        // exception skips the refresh, but the next _openTrust already finds the pin in the
        // keyring.
        _state.keyringData->orgPins[organizationId] = orgsQText(*next);
        auto save = orgsSaveKeyring(_state.keyringRef(), *_state.keyringData);
        co_await save;
        if (!self)
            co_return;
        std::shared_ptr<ZelvonApi> api = _state.api;
        auto send = api->putOrganizationPin(organizationId, orgsQText(*next));
        co_await send;
        if (!self)
            co_return;
    }
    FollowUps followUps;
    // Receivers add their work to followUps while the signal is emitted, so finish is called only
    // afterwards, and acceptance ends when that work has.
    Q_EMIT changedOnServer(false, followUps);
    auto refreshed = followUps.finish();
    co_await refreshed;
}

QCoro::Task<SshAuthority> Organizations::sshAuthority(QString organizationId) {
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto call = api->sshAuthority(organizationId);
    SshAuthority authority = co_await call;
    co_return authority;
}

// ---- Queries ----

bool Organizations::isTrusted(const Organization& organization) const {
    // Only organizations that passed _openTrust are in this map; one that failed or awaits
    // acceptance is absent, not marked.
    return _state.trusts.contains(organization.id);
}

bool Organizations::canManage(const Organization& organization) const {
    const auto found = _state.trusts.find(organization.id);
    return found != _state.trusts.end() && found->second.isManager();
}

bool Organizations::isCertified(const Organization& organization, const Member& member) const {
    // Asks the opened trust and not the server's member list, so somebody the server lists without
    // a valid certificate answers false.
    const auto found = _state.trusts.find(organization.id);
    return found != _state.trusts.end() && found->second.isMember(orgsText(member.id));
}

std::optional<QString> Organizations::accountSafetyNumber() const {
    if (!_state.keyringData || !_state.keyringData->account)
        return std::nullopt;
    return orgsQText(
        accountFingerprint(orgsText(_state.keyringData->user.id), orgsPublicKeysOf(*_state.keyringData->account)));
}

std::optional<QString> Organizations::orgFingerprint(const QString& organizationId) const {
    // An opened trust comes first, then an organization waiting for acceptance. Both fingerprints
    // come from the same function, so the value compared before accepting is built like the one
    // shown afterwards. An organization with a trust problem has none.
    if (const auto found = _state.trusts.find(organizationId); found != _state.trusts.end())
        return orgsQText(organizationFingerprint(orgsText(organizationId), found->second.identity()));
    if (const auto pending = _state.pendingOrgFingerprints.find(organizationId);
        pending != _state.pendingOrgFingerprints.end())
        return pending->second;
    return std::nullopt;
}

std::optional<QString> Organizations::memberFingerprint(const Organization& organization, const Member& member) const {
    const auto found = _state.trusts.find(organization.id);
    if (found == _state.trusts.end())
        return std::nullopt;
    try {
        // The keys come from the certificate in the opened trust. A CryptoError from either call
        // gives no fingerprint instead of failing the caller.
        const MemberCertificate certificate = found->second.member(orgsText(member.id));
        return orgsQText(accountFingerprint(orgsText(member.id), certificate));
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

std::optional<PinnedMember> Organizations::pinnedMember(const QString& organizationId, const QString& userId) const {
    if (!_state.keyringData)
        return std::nullopt;
    // Labels are keyed by organization and user, so the same person is pinned separately in each
    // organization: user u3 in org7 is found under "org7/u3".
    const auto found = _state.keyringData->memberLabels.find(organizationId + QLatin1Char('/') + userId);
    if (found == _state.keyringData->memberLabels.end())
        return std::nullopt;
    const QString& label = found->second;
    const qsizetype cut = label.indexOf(QLatin1Char('\n'));
    // Splits what _labelOf joined. With a three-letter name cut is 3, so left(3) is the name and
    // mid(4) the e-mail; a label without a line break is all name.
    if (cut < 0)
        return PinnedMember{label, QString()};
    return PinnedMember{label.left(cut), label.mid(cut + 1)};
}

MemberIdentity Organizations::memberIdentity(const QString& organizationId, const QString& userId,
                                             const QString& shown) const {
    // Without a pinned label there is nothing to compare with, so the server's text is passed on
    // with no warning.
    const std::optional<PinnedMember> pinned = pinnedMember(organizationId, userId);
    if (!pinned)
        return MemberIdentity{shown, std::nullopt};
    const QString name = pinned->name.isEmpty() ? pinned->email : pinned->name;
    const QString trimmed = shown.trimmed();
    // The name must match exactly, while the e-mail may differ in case because _labelOf stores it
    // in lower case. A pinned "Ann" shown as "ann" therefore gives the warning.
    if (trimmed == pinned->name || trimmed.toLower() == pinned->email)
        return MemberIdentity{name, std::nullopt};
    const QString warning = QStringLiteral("The server shows this person as \"") + shown +
                            QStringLiteral("\". This device knows them as ") + name +
                            QStringLiteral(": the key goes to ") + name + QLatin1Char('.');
    return MemberIdentity{name, warning};
}

std::optional<QString> Organizations::statementFingerprint(const Member& member) const {
    // Unlike memberFingerprint this needs neither an opened trust nor a certificate: the keys come
    // from the member's own statement, checked against the member's id.
    if (!member.accountKeyStatement)
        return std::nullopt;
    try {
        const AccountPublicKeys keys =
            verifyAccountKeyStatement(orgsText(*member.accountKeyStatement), orgsText(member.id));
        return orgsQText(accountFingerprint(orgsText(member.id), keys));
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

// ---- Internal ----

OrganizationTrust Organizations::_managedTrust(const QString& organizationId) const {
    // An organization whose trust is not open and one the user does not manage give the same
    // sentence. The answer is a copy, so it stays valid when _openTrust clears the map while the
    // caller waits.
    const auto found = _state.trusts.find(organizationId);
    if (found == _state.trusts.end() || !found->second.isManager())
        throw ApiException(QString::fromUtf8(kOnlyManagersSentence));
    return found->second;
}

OrganizationTrust Organizations::_managedOrAdminTrust(const QString& organizationId) const {
    // Asks only for an opened trust, whatever the user's role in it; _managedTrust is the one that
    // requires a manager.
    const auto found = _state.trusts.find(organizationId);
    if (found == _state.trusts.end())
        throw ApiException(QString::fromUtf8(kOrgNotVerifiedSentence));
    return found->second;
}

const Organization& Organizations::_org(const QString& organizationId) const {
    // The reference points into the state's list and can dangle once that list is replaced. Copy
    // the organization before any wait, as acceptOrganization does.
    for (const Organization& organization : _state.organizations) {
        if (organization.id == organizationId)
            return organization;
    }
    throw ApiException(QString::fromUtf8(kOrgNotListedSentence));
}

void Organizations::_putOrg(Organization organization) {
    ++_state._localWrites;
    for (Organization& listed : _state.organizations) {
        if (listed.id == organization.id) {
            listed = std::move(organization);
            return;
        }
    }
    // Adding builds a new vector and moves it in, which ends references into the old list;
    // replacing above keeps the organization's place in the list.
    std::vector<Organization> next = _state.organizations;
    next.push_back(std::move(organization));
    _state.organizations = std::move(next);
}

OrganizationTrust Organizations::_verifyOrg(const Organization& organization, bool acceptFirstUse) const {
    // Two kinds of exception leave here: CryptoError for trust data that does not hold, which
    // _openTrust turns into a sentence or a first use, and ApiException for a locked vault.
    if (!organization.trust)
        fail(CryptoErrorCode::untrusted, "The organisation has no trust data yet");
    if (!_state.keyringData || !_state.keyringData->account)
        throw ApiException(QString::fromUtf8(kVaultLockedSentence));
    const OrgTrustData& data = *organization.trust;
    const std::optional<std::string> keyId =
        data.keyId ? std::optional<std::string>(orgsText(*data.keyId)) : std::nullopt;
    const OrgIdentity identity = OrgIdentity::import(keyId, orgsText(organization.id), Json(orgsText(data.publicKey)),
                                                     static_cast<int>(data.version));
    // Holds two entries in a fixed order, the pin the server returns and the one from this
    // keyring, with nullopt for a missing one. The device's pin thus takes part even when the
    // server sends none.
    std::vector<std::optional<std::string>> pins;
    pins.push_back(data.myPin ? std::optional<std::string>(orgsText(*data.myPin)) : std::nullopt);
    const auto held = _state.keyringData->orgPins.find(organization.id);
    pins.push_back(held != _state.keyringData->orgPins.end() ? std::optional<std::string>(orgsText(held->second))
                                                             : std::nullopt);
    // The rotations are passed on in the order the server gave them.
    std::vector<std::string> rotations;
    for (const QString& rotation : data.rotations)
        rotations.push_back(orgsText(rotation));
    return openOrganizationTrust(acceptFirstUse, orgsCertificates(data), identity, orgsText(organization.id), pins,
                                 orgsText(data.rosterToken), rotations, *_state.keyringData->account,
                                 orgsText(_state.keyringData->user.id));
}

OrgIdentity Organizations::_identityKey(const Organization& organization, const OrganizationTrust& trust) const {
    // A manager without a wrap of their own gets the same refusal as a member who is no manager.
    if (!organization.trust || !organization.trust->myIdentityWrap || !trust.isManager())
        throw ApiException(QString::fromUtf8(kOnlyManagersSentence));
    if (!_state.keyringData || !_state.keyringData->account)
        throw ApiException(QString::fromUtf8(kVaultLockedSentence));
    const std::string wrap = orgsText(*organization.trust->myIdentityWrap);
    // The wrap must fit the trust's identity, the user's id and the signer the trust names for it.
    // The result carries the private key, so the caller has to wipe it, as OrgsIdentityWipe does.
    return unwrapOrganizationIdentityKey(wrap, _state.keyringData->account->box, trust.identity(),
                                         orgsText(_state.keyringData->user.id), trust.verifierForGrant(wrap));
}

QString Organizations::_labelOf(const Member& member) {
    // pinnedMember splits at this line break and memberIdentity relies on the lower-case e-mail,
    // so the three have to change together.
    return member.name.trimmed() + QLatin1Char('\n') + member.email.trimmed().toLower();
}

QCoro::Task<> Organizations::_pinMemberLabel(QString organizationId, Member member) {
    if (!_state.keyringData || member.id == _state.keyringData->user.id)
        co_return;
    const QString key = organizationId + QLatin1Char('/') + member.id;
    // The first label stays. If "Ann" is pinned and the server later shows "Bob", overwriting it
    // here would silence the warning in memberIdentity.
    if (_state.keyringData->memberLabels.contains(key))
        co_return;
    _state.keyringData->memberLabels[key] = _labelOf(member);
    auto save = orgsSaveKeyring(_state.keyringRef(), *_state.keyringData);
    co_await save;
}

QString Organizations::_trustProblem(CryptoErrorCode code) {
    switch (code) {
    case CryptoErrorCode::stale:
        return QString::fromUtf8(kOrgStaleSentence);
    case CryptoErrorCode::keyMismatch:
        return QString::fromUtf8(kOrgKeyMismatchSentence);
    case CryptoErrorCode::untrusted:
        return QString::fromUtf8(kOrgUntrustedSentence);
    case CryptoErrorCode::signatureInvalid:
        return QString::fromUtf8(kOrgSignatureSentence);
    // Codes without a sentence of their own get the general one.
    default:
        return QString::fromUtf8(kOrgUnverifiedSentence);
    }
}

QCoro::Task<> Organizations::_openTrust() {
    // Trusts start empty, so an organization that no longer verifies drops out instead of keeping
    // its earlier trust.
    _state.trusts.clear();
    std::map<QString, QString> fingerprints;
    std::map<QString, QString> problems;
    bool keyringChanged = false;
    if (!_state.keyringData || !_state.keyringData->account) {
        _state.pendingOrgFingerprints.clear();
        _state.orgProblems.clear();
        co_return;
    }
    const KeySet account = *_state.keyringData->account;
    const std::string userId = orgsText(_state.keyringData->user.id);

    // No wait inside this loop: nobody sees the maps half rebuilt.
    for (const Organization& organization : _state.organizations) {
        // An invited organization gets neither a trust nor a problem sentence nor a fingerprint.
        if (organization.invited)
            continue;
        if (!organization.trust) {
            problems[organization.id] = QString::fromUtf8(
                organization.awaitingDeviceClearance ? kOrgAwaitingClearanceSentence : kOrgNoKeysSentence);
            continue;
        }
        try {
            OrganizationTrust trust = _verifyOrg(organization, false);
            std::optional<std::string> keep;
            // A next pin replaces the held one and is also sent to the server, without waiting, so
            // the loop stays unbroken. Otherwise the pin that was used is kept, which brings one
            // known only from the server into this keyring.
            if (const std::optional<std::string> next = trust.nextPin()) {
                keep = next;
                orgsSendPinDetached(_state.api, organization.id, orgsQText(*next));
            } else if (trust.pin()) {
                keep = trust.pin()->token;
            }
            if (keep) {
                const QString pin = orgsQText(*keep);
                // For an organization without a held pin the lookup adds a blank entry, which
                // differs from the pin and is filled. An equal pin leaves keyringChanged alone, so
                // an opening that changes nothing writes nothing.
                QString& held = _state.keyringData->orgPins[organization.id];
                if (held != pin) {
                    held = pin;
                    keyringChanged = true;
                }
            }
            _state.trusts.insert_or_assign(organization.id, std::move(trust));
        } catch (const CryptoError& failure) {
            // Only untrusted gets a second try as a first use. A stale roster or a changed key
            // must not be offered for acceptance, or the user could accept it as if it were new.
            if (failure.code() != CryptoErrorCode::untrusted) {
                problems[organization.id] = _trustProblem(failure.code());
                continue;
            }
            try {
                // This trust serves only to compute the fingerprint to compare and is then
                // dropped; the organization stays out of trusts until acceptOrganization has
                // stored a pin.
                const OrganizationTrust firstUse = _verifyOrg(organization, true);
                fingerprints[organization.id] =
                    orgsQText(organizationFingerprint(orgsText(organization.id), firstUse.identity()));
            } catch (const CryptoError& again) {
                problems[organization.id] = _trustProblem(again.code());
            }
        }
    }
    _state.pendingOrgFingerprints = std::move(fingerprints);
    _state.orgProblems = std::move(problems);
    // One save covers the pins of all organizations. It comes last, so whoever runs during this
    // wait sees the finished maps.
    if (keyringChanged && _state.keyringUnlocked()) {
        auto save = orgsSaveKeyring(_state.keyringRef(), *_state.keyringData);
        co_await save;
    }
}

} // namespace zelvon
