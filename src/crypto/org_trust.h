// The verified trust state one signed-in user has of one organization, and the identity rotation that
// replaces an organization's identity key and re-certifies the members who stay.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "crypto/org_identity.h"

namespace zelvon {

class OrganizationTrust;

// Opens the trust of an organization from the material the server delivers and the user's pins.
//  - candidatePins: pin texts in order of preference (the server's copy, the keyring's copy); absent entries
//    and pins that do not verify under the user's own signing key are skipped. The pin with the highest
//    identity version wins, then the highest roster version; on a tie the earlier one.
//  - Without a valid pin, acceptFirstUse must be true (untrusted otherwise); the roster is then accepted at
//    any version and the trust has no pin.
//  - With a pin, the current identity must be the pinned key or reached from it through the rotations, and
//    the roster must not be older than the pinned one nor differ from it at the pinned version.
//  - The user's own certificate must be on the roster and certify exactly the user's own keys.
OrganizationTrust openOrganizationTrust(bool acceptFirstUse, const std::map<std::string, std::string>& certificates,
                                        const OrgIdentity& identity, const std::string& organizationId,
                                        const std::vector<std::optional<std::string>>& candidatePins,
                                        const std::string& roster, const std::vector<std::string>& rotations,
                                        const KeySet& keys, const std::string& userId);

class OrganizationTrust {
public:
    const std::string& organizationId() const { return _organizationId; }
    const std::string& userId() const { return _userId; }
    // The organization's current identity (public key only).
    const OrgIdentity& identity() const { return _identity; }
    const Roster& roster() const { return _roster; }
    // The user's own role: "owner", "admin" or "member".
    const std::string& role() const { return _role; }
    // The certificates as delivered, by user id; each is verified on first use.
    const std::map<std::string, std::string>& certificates() const { return _certificates; }
    const KeySet& keys() const { return _keys; }
    // The pin chosen when the trust was opened; none when it was opened on first use.
    const std::optional<OrgPin>& pin() const { return _pin; }

    // The member's certificate, verified under the identity and matching the roster entry. Failures are
    // untrusted (not on the roster, no certificate, not the certificate on the roster) or those of
    // verifyMemberCertificate. Verified certificates are cached.
    MemberCertificate member(const std::string& userId) const;
    // The member's certified encryption key.
    PublicKey recipient(const std::string& userId) const;
    // True when member() succeeds.
    bool isMember(const std::string& userId) const;
    // True for owners and admins.
    bool isManager() const;

    // The certified member whose signing key signed the envelope, or none (unsigned, or no certified member
    // has that key). The signature itself is checked when the envelope is opened with that key.
    std::optional<MemberCertificate> signerOf(std::string_view envelope) const;
    // The key that must have signed a grant (an identity key wrap, a group vault key, a recovery share or a
    // recovery copy of a vault key): the user's own signing key, or a certified owner's or admin's.
    PublicKey verifierForGrant(std::string_view envelope) const;

    // A new org-pin statement for the current identity and roster, or none when the held pin is current.
    std::optional<std::string> nextPin() const;

private:
    friend OrganizationTrust openOrganizationTrust(bool, const std::map<std::string, std::string>&, const OrgIdentity&,
                                                   const std::string&, const std::vector<std::optional<std::string>>&,
                                                   const std::string&, const std::vector<std::string>&, const KeySet&,
                                                   const std::string&);

    OrganizationTrust(std::string organizationId, std::string userId, OrgIdentity identity, Roster roster,
                      std::string role, std::map<std::string, std::string> certificates, KeySet keys,
                      std::optional<OrgPin> pin);

    // Certified members in roster order, skipping those without a certificate or whose certificate fails.
    std::optional<MemberCertificate> _certifiedSigner(const std::string& signerId) const;

    std::string _organizationId;
    std::string _userId;
    OrgIdentity _identity;
    Roster _roster;
    std::string _role;
    std::map<std::string, std::string> _certificates;
    KeySet _keys;
    std::optional<OrgPin> _pin;
    mutable std::map<std::string, MemberCertificate> _verified;
};

// A prepared identity rotation, published in one call.
struct IdentityRotation {
    OrgIdentity identity;                             // the new identity (version + 1) with its private key
    std::string rotation;                             // org-rotation, signed by the outgoing key
    std::string roster;                               // the new roster, signed by the new key
    std::map<std::string, std::string> certificates;  // re-issued certificates by user id, signed by the new key
    std::map<std::string, std::string> identityWraps; // the new identity seed sealed to each owner and admin
};

// Rotates the identity and re-certifies the given members under the new key with serial = version, keeping
// their roles, keys and account key versions; wraps the new key for owners and admins (signed by signer) and
// signs the next roster (previous = previousRoster). On success the caller wipes the new identity's private key
// after publishing; on failure it is already wiped.
IdentityRotation rotateOrganizationIdentityWithMembers(const OrgIdentity& identity,
                                                       const std::vector<MemberCertificate>& certificates,
                                                       const std::string& previousRoster,
                                                       const std::optional<PublicKey>& recoveryKey,
                                                       std::int64_t version, const SignKeyPair& signer);

// The account key version (akv >= 1) of a certificate's statement, read without verifying it again.
std::int64_t certificateAccountKeyVersion(const MemberCertificate& certificate);

} // namespace zelvon
