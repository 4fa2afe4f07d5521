/*
 * Decides which organization identity and roster a user accepts, answers key lookups from that
 * state, and prepares the replacement of an identity key. Opening starts from the user's own
 * signed pin, follows rotations to the current identity, checks the roster under it and then the
 * user's own certificate; the trust object is handed out only when all of that has passed. Lookups
 * of other members go through member(), which ties a certificate to its roster entry and caches
 * the result. That cache is filled from const methods without a lock, so threads sharing one
 * object must synchronize.
 */
#include "crypto/org_trust.h"

#include <algorithm>
#include <utility>

#include "crypto/envelope.h"

namespace zelvon {

namespace {

// Candidates that fail to verify are skipped. A later pin wins when it is further along.
std::optional<OrgPin> choosePin(const std::vector<std::optional<std::string>>& candidates, const KeySet& keys,
                                const std::string& organizationId, const std::string& userId) {
    std::optional<OrgPin> chosen;
    for (const std::optional<std::string>& candidate : candidates) {
        if (!candidate)
            continue;
        // A CryptoError drops just this candidate, so one damaged copy does not hide a good one.
        // Other exceptions leave the function.
        try {
            OrgPin pin = verifyOrganizationPin(*candidate, keys.sign, organizationId, userId);
            // Identity version is compared before roster version: a pin at identity 3, roster 1
            // beats one at identity 2, roster 5. The comparisons are strict, so on a full tie the
            // earlier candidate stays.
            const bool further =
                !chosen || pin.identity.version() > chosen->identity.version() ||
                (pin.identity.version() == chosen->identity.version() && pin.rosterVersion > chosen->rosterVersion);
            if (further)
                chosen = std::move(pin);
        } catch (const CryptoError&) {
        }
    }
    return chosen;
}

} // namespace

OrganizationTrust openOrganizationTrust(bool acceptFirstUse, const std::map<std::string, std::string>& certificates,
                                        const OrgIdentity& identity, const std::string& organizationId,
                                        const std::vector<std::optional<std::string>>& candidatePins,
                                        const std::string& roster, const std::vector<std::string>& rotations,
                                        const KeySet& keys, const std::string& userId) {
    std::optional<OrgPin> pin = choosePin(candidatePins, keys, organizationId, userId);
    if (!pin && !acceptFirstUse)
        fail(CryptoErrorCode::untrusted, "No pinned organisation key; first use has not been accepted");
    // Called for its failure alone: it throws when the current identity cannot be reached from the
    // pinned one. It has to come before the roster check, which relies on that identity.
    if (pin)
        followIdentityRotations(pin->identity, rotations, identity);

    // The pinned version serves both as the minimum and as the version whose hash must match. With
    // a pin at roster 7, version 6 is stale, version 7 needs the pinned hash and version 8 is
    // accepted.
    Roster verified = pin ? verifyRoster(roster, identity, pin->rosterVersion, pin->rosterVersion, pin->rosterHash)
                          : verifyRoster(roster, identity);
    // The user's role is known only once the own certificate is verified, and verifying needs a
    // trust object. This temporary one carries the lowest role and is used just for member(),
    // which does not read the role. The roster is copied because it is needed again below.
    const OrganizationTrust provisional(organizationId, userId, identity, verified, std::string(org_role::member),
                                        certificates, keys, pin);
    const MemberCertificate own = provisional.member(userId);
    // Both keys must match: with a foreign encryption key, others would seal to a key this user
    // cannot open, and with a foreign signing key the user's signatures would not be recognized.
    if (!equalBytes(own.signing.bytes(), keys.sign.bytes()) || !equalBytes(own.encryption.bytes(), keys.box.bytes()))
        fail(CryptoErrorCode::keyMismatch, "The organisation certifies different keys for this account");
    // A certificate issued for version 5 cannot belong to a roster of version 4; equal numbers are
    // fine.
    if (own.serial > verified.version)
        fail(CryptoErrorCode::malformed, "Certificate serial is newer than the roster");
    // Built anew with the certified role, so its cache starts empty.
    return OrganizationTrust(organizationId, userId, identity, std::move(verified), own.role, certificates, keys,
                             std::move(pin));
}

// Checks nothing itself; it is private so that openOrganizationTrust, which does the checking, is
// the way in.
OrganizationTrust::OrganizationTrust(std::string organizationId, std::string userId, OrgIdentity identity,
                                     Roster roster, std::string role, std::map<std::string, std::string> certificates,
                                     KeySet keys, std::optional<OrgPin> pin)
    : _organizationId(std::move(organizationId))
    , _userId(std::move(userId))
    , _identity(std::move(identity))
    , _roster(std::move(roster))
    , _role(std::move(role))
    , _certificates(std::move(certificates))
    , _keys(std::move(keys))
    , _pin(std::move(pin)) {}

// Failures are not cached, so a user who fails is checked again on each call.
MemberCertificate OrganizationTrust::member(const std::string& userId) const {
    if (const auto cached = _verified.find(userId); cached != _verified.end())
        return cached->second;
    const RosterEntry* entry = _roster.entry(userId);
    if (!entry)
        fail(CryptoErrorCode::untrusted,
             QStringLiteral("User %1 is not on the organisation roster").arg(textOf(userId)));
    const auto certificate = _certificates.find(userId);
    if (certificate == _certificates.end())
        fail(CryptoErrorCode::untrusted, QStringLiteral("No certificate for user %1").arg(textOf(userId)));
    MemberCertificate verified = verifyMemberCertificate(certificate->second, _identity, userId);
    // A valid signature is not enough: an older certificate of the same user, signed by the same
    // identity, is refused because the roster names one exact text by hash and serial.
    if (verified.hash != entry->hash || verified.serial != entry->serial)
        fail(CryptoErrorCode::untrusted,
             QStringLiteral("The certificate for user %1 is not the one on the roster").arg(textOf(userId)));
    // Entries never go stale, since no method changes the identity, roster or certificates after
    // construction.
    _verified.emplace(userId, verified);
    return verified;
}

PublicKey OrganizationTrust::recipient(const std::string& userId) const {
    return member(userId).encryption;
}

bool OrganizationTrust::isMember(const std::string& userId) const {
    try {
        member(userId);
        return true;
    } catch (const CryptoError&) {
        return false;
    }
}

bool OrganizationTrust::isManager() const {
    return isManagerRole(_role);
}

// Scans the roster and returns the first member whose signing key has this id. An unknown signer
// costs a check of every delivered certificate, though verified ones come from the cache.
std::optional<MemberCertificate> OrganizationTrust::_certifiedSigner(const std::string& signerId) const {
    for (const auto& [userId, entry] : _roster.members) {
        if (!_certificates.contains(userId))
            continue;
        try {
            MemberCertificate certificate = member(userId);
            if (certificate.signing.id() == signerId)
                return certificate;
        } catch (const CryptoError&) {
        }
    }
    return std::nullopt;
}

// Accepts a signer of any role; callers that need a manager use verifierForGrant.
std::optional<MemberCertificate> OrganizationTrust::signerOf(std::string_view envelope) const {
    const ParsedEnvelope parsed = parseEnvelope(envelope);
    const std::optional<std::string_view>& signer = parsed.header().signer();
    if (!signer)
        return std::nullopt;
    return _certifiedSigner(std::string(*signer));
}

// The user's own key is accepted before the roster is searched and whatever the user's role, as
// opening the trust has already matched it to the certificate. Any other signer must be a
// certified manager.
PublicKey OrganizationTrust::verifierForGrant(std::string_view envelope) const {
    const ParsedEnvelope parsed = parseEnvelope(envelope);
    const std::optional<std::string_view>& signer = parsed.header().signer();
    if (!parsed.signature() || !signer)
        fail(CryptoErrorCode::signatureInvalid, "Grant is not signed");
    // A grant the user made for itself.
    if (*signer == _keys.sign.id())
        return PublicKey(_keys.sign.bytes());
    const std::optional<MemberCertificate> certificate = _certifiedSigner(std::string(*signer));
    if (!certificate)
        fail(CryptoErrorCode::untrusted, "The grant is not signed by a certified member of the organisation");
    // The role comes from the verified certificate, not from the envelope.
    if (!isManagerRole(certificate->role))
        fail(CryptoErrorCode::untrusted,
             QStringLiteral("The signer's role (%1) may not make this grant").arg(textOf(certificate->role)));
    return certificate->signing;
}

// Comparing versions is enough, because opening already required the pinned hash at the pinned
// roster version. The held pin is not updated here, so until the trust is reopened with the new
// pin, further calls make another statement.
std::optional<std::string> OrganizationTrust::nextPin() const {
    if (_pin && _pin->identity.version() == _identity.version() && _pin->rosterVersion == _roster.version)
        return std::nullopt;
    return createOrganizationPin(_keys.sign, _identity, _roster.hash, _roster.version, _userId);
}

IdentityRotation rotateOrganizationIdentityWithMembers(const OrgIdentity& identity,
                                                       const std::vector<MemberCertificate>& certificates,
                                                       const std::string& previousRoster,
                                                       const std::optional<PublicKey>& recoveryKey,
                                                       std::int64_t version, const SignKeyPair& signer) {
    // Both checks run before the new key exists, so failing here leaves nothing to wipe.
    if (certificates.empty())
        fail(CryptoErrorCode::invalidArgument, "A rotation re-certifies at least one member");
    if (std::none_of(certificates.begin(), certificates.end(),
                     [](const MemberCertificate& c) { return isManagerRole(c.role); }))
        fail(CryptoErrorCode::invalidArgument, "Nobody would hold the new identity key");

    RotatedIdentity rotated = rotateOrganizationIdentity(identity);
    // From here on a private key is held, so a failure in any later step must pass through the
    // catch block.
    try {
        // Filed by user id in the order given; a later certificate of the same user replaces an earlier one.
        std::vector<std::pair<std::string, std::string>> filed;
        std::map<std::string, std::string> wraps;
        for (const MemberCertificate& certificate : certificates) {
            std::string text = issueMemberCertificate(rotated.identity, certificate, certificate.role, version,
                                                      certificate.userId, certificateAccountKeyVersion(certificate));
            // Example: a user listed first as admin and then as member keeps the first position,
            // but the second text replaces the first and the wrap made for the admin entry is
            // erased.
            const auto same = std::find_if(filed.begin(), filed.end(),
                                           [&](const auto& entry) { return entry.first == certificate.userId; });
            if (same != filed.end())
                same->second = std::move(text);
            else
                filed.emplace_back(certificate.userId, std::move(text));
            // Only the holder of the final certificate's role gets the key.
            if (isManagerRole(certificate.role))
                wraps[certificate.userId] =
                    wrapOrganizationIdentityKey(rotated.identity, certificate.encryption, signer, certificate.userId);
            else
                wraps.erase(certificate.userId);
        }
        // The roster and the published map are built from the same texts, so the roster's hashes
        // match the certificates members will receive.
        std::vector<std::string> texts;
        std::map<std::string, std::string> byUser;
        for (const auto& [userId, text] : filed) {
            texts.push_back(text);
            byUser.emplace(userId, text);
        }
        std::string roster = createRoster(rotated.identity, texts, version, previousRoster, recoveryKey);
        return IdentityRotation{std::move(rotated.identity), std::move(rotated.rotation), std::move(roster),
                                std::move(byUser), std::move(wraps)};
    } catch (...) {
        // The caller never receives the identity on this path and could not wipe it.
        rotated.identity.wipeKey();
        throw;
    }
}

// MemberCertificate has no field for this number, so a rotation reads it from the old statement to
// carry it into the re-issued one.
std::int64_t certificateAccountKeyVersion(const MemberCertificate& certificate) {
    return parseStatement(certificate.token, statement_type::memberCert).integer("akv", 1);
}

} // namespace zelvon
