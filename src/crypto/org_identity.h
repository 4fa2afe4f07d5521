// Organization identity material: account key announcements, device proofs, member certificates, rosters,
// pins, identity rotations, identity key wraps, invite codes and safety numbers. Everything here is
// stateless: each operation depends only on its arguments, the clock and the random source.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "crypto/statements.h"

namespace zelvon {

// Member roles. Owners and admins are the managers: only they hold the identity key.
namespace org_role {
inline constexpr std::string_view owner = "owner";
inline constexpr std::string_view admin = "admin";
inline constexpr std::string_view member = "member";
} // namespace org_role

bool isOrgRole(std::string_view role);
bool isManagerRole(std::string_view role);

// The public keys a user announced.
struct AccountPublicKeys {
    PublicKey encryption; // X25519: vault keys and shares are sealed to it
    PublicKey signing;    // Ed25519: signs the user's statements, grants and pins
};

// A verified member certificate: the certified account keys with the member's place in the organization.
struct MemberCertificate : AccountPublicKeys {
    std::string userId;
    std::string role;        // "owner", "admin" or "member"
    std::int64_t serial = 0; // the roster version the certificate was issued for (>= 1)
    std::string hash;        // statementHash of token
    std::string token;       // the certificate statement text
};

struct RosterEntry {
    std::string hash; // statementHash of the member's certificate text
    std::int64_t serial = 0;
};

// A verified roster.
struct Roster {
    std::int64_t version = 0;
    // In the statement's order, which is ascending user id.
    std::map<std::string, RosterEntry> members;
    // The organization recovery public key (X25519), when one was published.
    std::optional<PublicKey> recoveryKey;
    std::string hash;  // statementHash of token
    std::string token; // the roster statement text

    const RosterEntry* entry(const std::string& userId) const;
};

// A verified pin: which identity key and roster a member has accepted.
struct OrgPin {
    OrgIdentity identity; // public part only
    std::int64_t rosterVersion = 0;
    std::string rosterHash;
    std::string token; // the pin statement text
};

// The successor of an identity, with the org-rotation statement the outgoing key signed.
struct RotatedIdentity {
    OrgIdentity identity; // holds its private key; the caller wipes it when done
    std::string rotation;
};

// Account keys -------------------------------------------------------------------------------------------------

// An account-keys statement, signed by the account signing key itself (akv 1).
std::string createAccountKeyStatement(const KeySet& keys, const std::string& userId);
// Proves only that the statement's author holds the announced signing key.
AccountPublicKeys verifyAccountKeyStatement(std::string_view text, const std::string& userId);
// A device-proof statement, signed by the account signing key.
std::string createDeviceProof(const KeySet& keys, const std::string& deviceId, const std::string& deviceFingerprint,
                              const std::string& userId);

// Member certificates and rosters ------------------------------------------------------------------------------

std::string issueMemberCertificate(const OrgIdentity& identity, const AccountPublicKeys& keys, std::string_view role,
                                   std::int64_t serial, const std::string& userId, std::int64_t accountKeyVersion = 1);
MemberCertificate verifyMemberCertificate(std::string_view text, const OrgIdentity& identity,
                                          const std::string& userId);

// Members are written in ascending user id whatever the order of the certificates. The certificates'
// signatures are not checked here; they are checked against the roster when used.
std::string createRoster(const OrgIdentity& identity, const std::vector<std::string>& certificates,
                         std::int64_t version, const std::optional<std::string>& previous = std::nullopt,
                         const std::optional<PublicKey>& recoveryKey = std::nullopt);
// A roster below minVersion is stale; one of the pinned version with another hash is a fork.
Roster verifyRoster(std::string_view text, const OrgIdentity& identity, std::int64_t minVersion = 0,
                    std::optional<std::int64_t> pinnedVersion = std::nullopt,
                    const std::optional<std::string>& pinnedHash = std::nullopt);

// Pins ---------------------------------------------------------------------------------------------------------

std::string createOrganizationPin(const SignKeyPair& signer, const OrgIdentity& identity, const std::string& rosterHash,
                                  std::int64_t rosterVersion, const std::string& userId);
OrgPin verifyOrganizationPin(std::string_view text, const PublicKey& signingKey, const std::string& organizationId,
                             const std::string& userId);

// Identity rotation --------------------------------------------------------------------------------------------

// A fresh identity of version + 1 and the org-rotation statement signed by the outgoing key.
RotatedIdentity rotateOrganizationIdentity(const OrgIdentity& identity);
// The successor (public key only) named by a rotation that the trusted identity signed.
OrgIdentity verifyIdentityRotation(std::string_view text, const OrgIdentity& identity);
// Walks the rotations from the pinned identity to the current one; answers the identity reached.
OrgIdentity followIdentityRotations(const OrgIdentity& pinned, const std::vector<std::string>& rotations,
                                    const OrgIdentity& current);

// Identity key wraps -------------------------------------------------------------------------------------------

// Seals the identity's 32-byte seed to a member (purpose "org-identity-key"), signed by the wrapping member.
std::string wrapOrganizationIdentityKey(const OrgIdentity& identity, const PublicKey& recipient,
                                        const SignKeyPair& signer, const std::string& userId);
// Opens a wrap made for the user; the envelope must be signed by the verifier and the seed must give the
// trusted identity's key. The caller wipes the returned identity's private key when done.
OrgIdentity unwrapOrganizationIdentityKey(std::string_view envelope, const BoxKeyPair& own, const OrgIdentity& identity,
                                          const std::string& userId, const PublicKey& verifier);

// Invite codes -------------------------------------------------------------------------------------------------

// 16 random bytes as unpadded base64url (22 characters), handed over outside the server.
std::string createInviteCode();
// Binds the code to the organization and the exact account-keys statement text of the invitee.
std::string createInviteProof(std::string_view code, std::string_view accountKeyStatement,
                              std::string_view organizationId);
// A proof that does not decode or does not match answers false; an unusable code fails.
bool verifyInviteProof(std::string_view proof, std::string_view code, std::string_view accountKeyStatement,
                       std::string_view organizationId);

// Safety numbers: eight groups of five digits separated by spaces (47 characters) -----------------------------

std::string accountFingerprint(std::string_view userId, const AccountPublicKeys& keys);
std::string organizationFingerprint(std::string_view organizationId, const PublicKey& identityKey);

} // namespace zelvon
