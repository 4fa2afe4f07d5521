/*
 * Issues and checks the signed statements that tie an organization's identity key to accounts,
 * members and successor keys. The creating functions fill a JSON body and hand it to
 * signStatement; the verifying ones parse the text, check signature and context, and return typed
 * values. An account signs its own keys, the identity signs certificates and rosters, and an
 * outgoing identity signs the next one, so a holder of an old pin can walk forward to the current
 * key. Refusals go through fail with a CryptoErrorCode, but a wrong invite proof is answered with
 * false. Key wraps, invite proofs and safety numbers complete the set.
 */
#include "crypto/org_identity.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

#include <sodium.h>

#include "base/clock.h"
#include "base/text_space.h"
#include "crypto/envelope.h"

namespace zelvon {

namespace {

// Counted in raw bytes before base64url; inviteMac refuses a code that decodes to any other
// length.
constexpr std::size_t kInviteCodeLength = 16;
// BLAKE2b mixes the output length into its state, so another value here would change the whole MAC
// and not just shorten it.
constexpr std::size_t kInviteMacLength = 32;

// Issue time: whole seconds since the Unix epoch, truncated.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::defaultClock().now().time_since_epoch()).count();
}

// Gate for the operations that need the organization's private key: issuing certificates and
// rosters, rotating, and wrapping the key. An identity that holds only its public half is refused
// here.
const SignKeyPair& signerOf(const OrgIdentity& identity) {
    if (!identity.keyPair())
        fail(CryptoErrorCode::invalidArgument, "The identity private key is required");
    return *identity.keyPair();
}

// The member of a body, or null when it is missing.
const Json& bodyMember(const Json& object, const char* name) {
    // The null value is static because a reference to it is returned. A non-object gets it too, so
    // a malformed roster element ends in the caller's type test.
    static const Json missing;
    if (!object.is_object())
        return missing;
    const auto it = object.find(name);
    return it == object.end() ? missing : *it;
}

const Json& bodyMember(const ParsedStatement& statement, const char* name) {
    return bodyMember(statement.body, name);
}

// A 32-byte public key member of a body; the member name is the label of the failure.
PublicKey publicKeyMember(const ParsedStatement& statement, const char* name) {
    return PublicKey(readKeyBytes(bodyMember(statement, name), QString::fromLatin1(name)));
}

// A missing member or one of another type counts as unequal, so callers report it as a mismatch
// and need no separate test.
bool memberEquals(const ParsedStatement& statement, const char* name, const std::string& expected) {
    const Json& value = bodyMember(statement, name);
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The four key members of an account-keys or member-cert body.
AccountPublicKeys readAccountKeys(const ParsedStatement& statement) {
    PublicKey encryption = publicKeyMember(statement, "epk");
    PublicKey signing = publicKeyMember(statement, "spk");
    // The ids repeat what the keys already say. They are recomputed from the keys and compared, so
    // a statement cannot name one key and carry another.
    if (!memberEquals(statement, "ek", encryption.id()) || !memberEquals(statement, "sk", signing.id()))
        fail(CryptoErrorCode::keyMismatch, "Key id does not match key");
    return AccountPublicKeys{std::move(encryption), std::move(signing)};
}

// Identity versions are held as int; a larger value is refused like any out-of-range integer.
int identityVersion(const ParsedStatement& statement, const char* name) {
    const std::int64_t value = statement.integer(name, 1);
    // The test must come before the cast: 2147483648 fits the 64-bit value but not an int.
    if (value > INT_MAX)
        fail(CryptoErrorCode::malformed,
             QStringLiteral("Statement field \"%1\" must be an integer >= 1").arg(QString::fromLatin1(name)));
    return static_cast<int>(value);
}

// The writing side of readAccountKeys; the four names and the way the ids are derived must stay
// the same in both.
Json accountKeyMembers(const AccountPublicKeys& keys) {
    Json body = Json::object();
    body["ek"] = keys.encryption.id();
    body["epk"] = keys.encryption.encoded();
    body["sk"] = keys.signing.id();
    body["spk"] = keys.signing.encoded();
    return body;
}

// The context of an identity key wrap: the organization, the identity version and the recipient.
EnvelopeContext identityWrapContext(const OrgIdentity& identity, const std::string& userId) {
    // Wrapping and unwrapping both build their context here, so the two sides agree as long as
    // organization, version and user are the same.
    return EnvelopeContext{
        {"kv", std::int64_t{identity.version()}}, {"org", identity.organizationId()}, {"user", userId}};
}

Bytes inviteMac(std::string_view code, std::string_view statement, std::string_view organizationId) {
    // Trimming lets a code pasted with spaces or a line break around it give the same key.
    Bytes key = fromBase64Url(trimTextSpace(textOf(code)));
    // Set up right after decoding, so the key bytes are also wiped when the length check below
    // fails.
    WipeOnExit wipeKey{&key};
    if (key.size() != kInviteCodeLength)
        fail(CryptoErrorCode::invalidArgument, "Invalid invite code");
    // The prefix keeps this MAC apart from other uses of the key. The newline after the
    // organization id marks where it ends: without it, "ab" with statement "c" would give the same
    // input as "a" with "bc".
    std::string message = "znt1-invite\n";
    message += organizationId;
    message += '\n';
    message += statement;
    Bytes mac(kInviteMacLength);
    withKey(key, [&](ByteView guarded) {
        // Keyed BLAKE2b; the 16-byte code is exactly the shortest key libsodium recommends for it.
        crypto_generichash(mac.data(), mac.size(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), guarded.data(), guarded.size());
    });
    return mac;
}

// Turns a hash of the label and parts into eight groups of five digits. The 47 characters reserved
// are 40 digits and 7 spaces.
std::string safetyNumber(std::string_view label, std::initializer_list<ByteView> parts) {
    std::string head = "znt1-fp\n";
    head += label;
    head += '\n';
    Bytes input(head.begin(), head.end());
    // The parts are joined without lengths, so callers must make the borders plain: they end the
    // id with a newline and follow it with keys of fixed size.
    for (ByteView part : parts)
        input.insert(input.end(), part.begin(), part.end());
    const Bytes hash = blake2b(input, 64);
    std::string out;
    out.reserve(47);
    for (int i = 0; i < 8; ++i) {
        std::uint64_t group = 0;
        // Five bytes are read as one big-endian 40-bit number and reduced to five digits. Bytes 00
        // 00 01 86 A1 make 100001, which prints as 00001. The eight groups use the first 40 of the
        // 64 hash bytes.
        for (int j = 0; j < 5; ++j)
            group = (group << 8) | hash[static_cast<std::size_t>(5 * i + j)];
        char digits[6];
        std::snprintf(digits, sizeof digits, "%05u", static_cast<unsigned>(group % 100000));
        if (i > 0)
            out += ' ';
        out += digits;
    }
    return out;
}

} // namespace

bool isOrgRole(std::string_view role) {
    return role == org_role::owner || role == org_role::admin || role == org_role::member;
}

// Narrower than isOrgRole: a plain member has a valid role but is not a manager.
bool isManagerRole(std::string_view role) {
    return role == org_role::owner || role == org_role::admin;
}

// Null when the user is not listed. Otherwise the pointer leads into this roster and must not be
// used after the roster is gone.
const RosterEntry* Roster::entry(const std::string& userId) const {
    const auto it = members.find(userId);
    return it == members.end() ? nullptr : &it->second;
}

// Account keys -------------------------------------------------------------------------------------------------

std::string createAccountKeyStatement(const KeySet& keys, const std::string& userId) {
    Json body = accountKeyMembers(AccountPublicKeys{keys.box, keys.sign});
    body["user"] = userId;
    body["akv"] = 1;
    body["iat"] = now();
    // Signed with the same key that the body lists as "spk", so verifyAccountKeyStatement needs no
    // other key. This proves possession of the signing key, not who the user is.
    return signStatement(statement_type::accountKeys, body, keys.sign);
}

AccountPublicKeys verifyAccountKeyStatement(std::string_view text, const std::string& userId) {
    const ParsedStatement statement = parseStatement(text, statement_type::accountKeys);
    if (statement.string("user") != userId)
        fail(CryptoErrorCode::contextMismatch, "Statement is for another user");
    // The key that checks the signature comes from the body itself, so it is read before the
    // signature is verified. Nothing is returned until verifyStatement has accepted it.
    AccountPublicKeys keys = readAccountKeys(statement);
    verifyStatement(statement, keys.signing);
    // Called for its check alone; the value is not passed on.
    statement.integer("akv", 1);
    return keys;
}

std::string createDeviceProof(const KeySet& keys, const std::string& deviceId, const std::string& deviceFingerprint,
                              const std::string& userId) {
    // The body carries no public key, so whoever checks the proof must already hold the account's
    // signing key.
    Json body = Json::object();
    body["user"] = userId;
    body["device"] = deviceId;
    body["fp"] = deviceFingerprint;
    body["iat"] = now();
    return signStatement(statement_type::deviceProof, body, keys.sign);
}

// Member certificates and rosters ------------------------------------------------------------------------------

std::string issueMemberCertificate(const OrgIdentity& identity, const AccountPublicKeys& keys, std::string_view role,
                                   std::int64_t serial, const std::string& userId, std::int64_t accountKeyVersion) {
    // verifyMemberCertificate applies the same rules to role and serial, so a certificate that
    // broke them would be signed but never accepted.
    if (!isOrgRole(role))
        fail(CryptoErrorCode::invalidArgument, "Unknown role");
    if (serial < 1)
        fail(CryptoErrorCode::invalidArgument, "serial must be positive");
    Json body = accountKeyMembers(keys);
    body["org"] = identity.organizationId();
    body["user"] = userId;
    body["role"] = std::string(role);
    body["akv"] = accountKeyVersion;
    body["serial"] = serial;
    body["iv"] = identity.version();
    body["iat"] = now();
    return signStatement(statement_type::memberCert, body, signerOf(identity));
}

MemberCertificate verifyMemberCertificate(std::string_view text, const OrgIdentity& identity,
                                          const std::string& userId) {
    // The signature is checked first, so the fields read below are ones the identity has signed.
    const ParsedStatement statement = verifyStatement(parseStatement(text, statement_type::memberCert), identity);
    if (statement.string("org") != identity.organizationId())
        fail(CryptoErrorCode::contextMismatch, "Certificate is for another organisation");
    // A rotation therefore retires the old certificates: once the identity is at version 3, one
    // issued with "iv" 2 is refused and has to be issued again.
    if (statement.integer("iv", 1) != identity.version())
        fail(CryptoErrorCode::contextMismatch, "Certificate is for another identity key version");
    if (statement.string("user") != userId)
        fail(CryptoErrorCode::contextMismatch, "Certificate is for another user");
    std::string role = statement.string("role");
    if (!isOrgRole(role))
        fail(CryptoErrorCode::malformed, "Unknown role");
    AccountPublicKeys keys = readAccountKeys(statement);
    statement.integer("akv", 1);
    const std::int64_t serial = statement.integer("serial", 1);
    // The hash covers the exact text, as in createRoster, so it can be compared with the hash of
    // the user's roster entry.
    return MemberCertificate{std::move(keys), userId, std::move(role), serial, statementHash(text), std::string(text)};
}

std::string createRoster(const OrgIdentity& identity, const std::vector<std::string>& certificates,
                         std::int64_t version, const std::optional<std::string>& previous,
                         const std::optional<PublicKey>& recoveryKey) {
    if (version < 1)
        fail(CryptoErrorCode::invalidArgument, "version must be positive");
    // Version 1 may start without a predecessor; later versions must name one, whose hash goes
    // into "prev" and links the rosters into a chain.
    if (version > 1 && !previous)
        fail(CryptoErrorCode::invalidArgument, "previous roster is required after version 1");
    if (certificates.empty())
        fail(CryptoErrorCode::invalidArgument, "A roster lists at least one certificate");

    struct Entry {
        std::string user;
        std::int64_t serial;
        std::string hash;
    };
    std::vector<Entry> entries;
    entries.reserve(certificates.size());
    for (const std::string& certificate : certificates) {
        const ParsedStatement statement = parseStatement(certificate, statement_type::memberCert);
        if (statement.string("org") != identity.organizationId())
            fail(CryptoErrorCode::invalidArgument, "Certificate is for another organisation");
        std::string user = statement.string("user");
        // A second certificate for a user is refused and not merged: verifyRoster would reject a
        // list that names a user twice.
        if (std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.user == user; }))
            fail(CryptoErrorCode::invalidArgument, QStringLiteral("Two certificates for user %1").arg(textOf(user)));
        const std::int64_t serial = statement.integer("serial", 1);
        entries.push_back(Entry{std::move(user), serial, statementHash(certificate)});
    }
    // verifyRoster demands this order and compares the same strings with the same operator.
    // Certificates given for "bob" and then "amy" are listed as amy, bob.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.user < b.user; });

    Json members = Json::array();
    for (const Entry& e : entries)
        members.push_back(Json{{"u", e.user}, {"s", e.serial}, {"h", e.hash}});
    Json body = Json::object();
    body["org"] = identity.organizationId();
    body["v"] = version;
    body["iv"] = identity.version();
    // A missing predecessor or recovery key is written as an empty string, so both members exist
    // in every roster, and verifyRoster reads an empty "rk" as no recovery key.
    body["prev"] = previous ? statementHash(*previous) : std::string();
    body["rk"] = recoveryKey ? recoveryKey->encoded() : std::string();
    body["members"] = std::move(members);
    body["iat"] = now();
    return signStatement(statement_type::roster, body, signerOf(identity));
}

Roster verifyRoster(std::string_view text, const OrgIdentity& identity, std::int64_t minVersion,
                    std::optional<std::int64_t> pinnedVersion, const std::optional<std::string>& pinnedHash) {
    const ParsedStatement statement = verifyStatement(parseStatement(text, statement_type::roster), identity);
    if (statement.string("org") != identity.organizationId())
        fail(CryptoErrorCode::contextMismatch, "Roster is for another organisation");
    if (statement.integer("iv", 1) != identity.version())
        fail(CryptoErrorCode::contextMismatch, "Roster is for another identity key version");
    const std::int64_t version = statement.integer("v", 1);
    // Guards against a rollback. With a minimum of 5, version 4 is stale while 5 and 6 pass.
    if (version < minVersion)
        fail(CryptoErrorCode::stale,
             QStringLiteral("Roster version %1 is older than the pinned version %2").arg(version).arg(minVersion));
    std::string hash = statementHash(text);
    // Two different rosters with one version number mean a fork. A newer version rightly has
    // another hash, so the hashes are compared only at the pinned version, and only when both
    // pinned values are given.
    if (pinnedHash && pinnedVersion && version == *pinnedVersion && !equalBytes(asBytes(hash), asBytes(*pinnedHash)))
        fail(CryptoErrorCode::keyMismatch, "A different roster exists for the pinned version (fork)");
    statement.string("prev");

    const Json& members = bodyMember(statement, "members");
    if (!members.is_array() || members.empty())
        fail(CryptoErrorCode::malformed, "Roster has no members");
    Roster roster;
    // Points into the parsed body, which outlives the loop, so no name is copied.
    const std::string* previousUser = nullptr;
    for (const Json& element : members) {
        const Json& u = bodyMember(element, "u");
        const Json& s = bodyMember(element, "s");
        const Json& h = bodyMember(element, "h");
        // Canonical bodies hold no integer above 2^53 - 1, so s fits.
        if (!u.is_string() || !s.is_number_integer() || s.get<std::int64_t>() <= 0 || !h.is_string())
            fail(CryptoErrorCode::malformed, "Invalid roster entry");
        const std::string& user = u.get_ref<const std::string&>();
        // One strict comparison with the neighbour catches both wrong order and duplicates: "amy"
        // after "amy" fails because it is not greater. The emplace below therefore never meets a
        // user already present.
        if (previousUser && !(user > *previousUser))
            fail(CryptoErrorCode::malformed, "Roster members are not sorted and unique");
        previousUser = &user;
        roster.members.emplace(user, RosterEntry{h.get<std::string>(), s.get<std::int64_t>()});
    }

    const std::string recoveryKey = statement.string("rk");
    statement.integer("iat", 0);
    // Only a non-empty value is decoded as a key; otherwise the roster's recoveryKey keeps its
    // initial state.
    if (!recoveryKey.empty())
        roster.recoveryKey = publicKeyMember(statement, "rk");
    roster.version = version;
    roster.hash = std::move(hash);
    roster.token = std::string(text);
    return roster;
}

// Pins ---------------------------------------------------------------------------------------------------------

std::string createOrganizationPin(const SignKeyPair& signer, const OrgIdentity& identity, const std::string& rosterHash,
                                  std::int64_t rosterVersion, const std::string& userId) {
    Json body = Json::object();
    body["org"] = identity.organizationId();
    body["user"] = userId;
    body["iv"] = identity.version();
    body["ikid"] = identity.id();
    // The full key is stored beside its id, so verifyOrganizationPin can rebuild the identity from
    // the pin alone.
    body["ipk"] = identity.encoded();
    body["rv"] = rosterVersion;
    body["rh"] = rosterHash;
    body["iat"] = now();
    // Signed by the given signer and not by the identity, so the pin can be checked without first
    // trusting the key it names.
    return signStatement(statement_type::orgPin, body, signer);
}

OrgPin verifyOrganizationPin(std::string_view text, const PublicKey& signingKey, const std::string& organizationId,
                             const std::string& userId) {
    const ParsedStatement statement = verifyStatement(parseStatement(text, statement_type::orgPin), signingKey);
    if (statement.string("org") != organizationId || statement.string("user") != userId)
        fail(CryptoErrorCode::contextMismatch, "Pin is for another organisation or user");
    const PublicKey identityKey = publicKeyMember(statement, "ipk");
    if (!memberEquals(statement, "ikid", identityKey.id()))
        fail(CryptoErrorCode::keyMismatch, "Pinned key id does not match key");
    statement.integer("iat", 0);
    const int version = identityVersion(statement, "iv");
    // Imported from the public key alone: the result can check statements, but signerOf would
    // refuse to sign with it.
    OrgIdentity identity = OrgIdentity::import(std::nullopt, organizationId, Json(identityKey.encoded()), version);
    const std::int64_t rosterVersion = statement.integer("rv", 1);
    std::string rosterHash = statement.string("rh");
    return OrgPin{std::move(identity), rosterVersion, std::move(rosterHash), std::string(text)};
}

// Identity rotation --------------------------------------------------------------------------------------------

RotatedIdentity rotateOrganizationIdentity(const OrgIdentity& identity) {
    // Fetched first, so an identity without its private key is refused before a new key is
    // generated.
    const SignKeyPair& outgoing = signerOf(identity);
    // At INT_MAX the version + 1 below would overflow a signed int.
    if (identity.version() < 1 || identity.version() == INT_MAX)
        fail(CryptoErrorCode::invalidArgument, "The next identity must be the same organisation, version + 1");
    OrgIdentity next = OrgIdentity::generate(identity.organizationId(), identity.version() + 1);
    // From here next holds a fresh private key. If building or signing the statement throws, the
    // handler wipes that key before passing the error on.
    try {
        if (next.organizationId() != identity.organizationId() || next.version() != identity.version() + 1)
            fail(CryptoErrorCode::invalidArgument, "The next identity must be the same organisation, version + 1");
        Json body = Json::object();
        body["org"] = identity.organizationId();
        body["ov"] = identity.version();
        body["okid"] = identity.id();
        body["nv"] = next.version();
        body["nkid"] = next.id();
        body["npk"] = next.encoded();
        body["iat"] = now();
        // The outgoing key vouches for the new one, which is what lets someone who trusts only the
        // old key accept its successor.
        std::string rotation = signStatement(statement_type::orgRotation, body, outgoing);
        return RotatedIdentity{std::move(next), std::move(rotation)};
    } catch (...) {
        next.wipeKey();
        throw;
    }
}

OrgIdentity verifyIdentityRotation(std::string_view text, const OrgIdentity& identity) {
    const ParsedStatement statement = parseStatement(text, statement_type::orgRotation);
    if (statement.string("org") != identity.organizationId())
        fail(CryptoErrorCode::contextMismatch, "Rotation is for another organisation");
    // Both the version and the key id must match the trusted identity, so a rotation that starts
    // from another key of the same version does not fit.
    if (statement.integer("ov", 1) != identity.version() || statement.string("okid") != identity.id())
        fail(CryptoErrorCode::contextMismatch, "Rotation does not start from the trusted key");
    // Checked with the key already trusted, not with the one the statement introduces.
    verifyStatement(statement, identity);
    const PublicKey next = publicKeyMember(statement, "npk");
    if (!memberEquals(statement, "nkid", next.id()))
        fail(CryptoErrorCode::keyMismatch, "Rotation key id does not match key");
    // Ruling out INT_MAX first also keeps the int addition in the return below from overflowing.
    // From version 3 only "nv" 4 is accepted; 5 would skip a step.
    if (identity.version() == INT_MAX ||
        statement.integer("nv", 1) != static_cast<std::int64_t>(identity.version()) + 1)
        fail(CryptoErrorCode::malformed, "Rotation must advance the version by one");
    return OrgIdentity::import(std::nullopt, identity.organizationId(), Json(next.encoded()), identity.version() + 1);
}

OrgIdentity followIdentityRotations(const OrgIdentity& pinned, const std::vector<std::string>& rotations,
                                    const OrgIdentity& current) {
    if (current.version() < pinned.version())
        fail(CryptoErrorCode::stale, "The organisation key is older than the pinned key");
    // Keyed by the outgoing version, so the rotations may arrive in any order. The pointers lead
    // into the caller's vector, which outlives the map.
    std::map<std::int64_t, const std::string*> byVersion;
    for (const std::string& rotation : rotations) {
        const ParsedStatement statement = parseStatement(rotation, statement_type::orgRotation);
        const Json& outgoing = bodyMember(statement, "ov");
        // Only an index so far: the signature is checked when the walk uses the entry. Of two
        // rotations from the same version, the later in the list is kept.
        if (outgoing.is_number_integer())
            byVersion[outgoing.get<std::int64_t>()] = &rotation;
    }
    OrgIdentity reached = pinned;
    // Each pass advances exactly one version, so the walk ends. From pin 2 to current 4 it uses
    // the rotation from 2, then the one from 3, each checked with the key reached before it.
    while (reached.version() < current.version()) {
        const auto it = byVersion.find(reached.version());
        if (it == byVersion.end())
            fail(CryptoErrorCode::keyMismatch,
                 QStringLiteral("No cross-signed rotation from identity version %1").arg(reached.version()));
        reached = verifyIdentityRotation(*it->second, reached);
    }
    // Reaching the right version is not enough; the keys must match too. When pin and current have
    // equal versions the loop does not run, and this alone decides.
    if (!reached.sameKeyAs(current))
        fail(CryptoErrorCode::keyMismatch, "The organisation key is not the pinned key or a cross-signed successor");
    return reached;
}

// Identity key wraps -------------------------------------------------------------------------------------------

std::string wrapOrganizationIdentityKey(const OrgIdentity& identity, const PublicKey& recipient,
                                        const SignKeyPair& signer, const std::string& userId) {
    // Two key pairs take part: the identity's pair supplies the seed to be sealed, while signer
    // goes into the options as the sender. Unwrapping takes the sender's public key as verifier.
    const SignKeyPair& pair = signerOf(identity);
    // The seed is sealed straight from its guarded holder; no plain copy is made.
    return boxSeal(identityWrapContext(identity, userId), pair.seed(), purposes::orgIdentityKey, recipient,
                   BoxSealOptions{identity.version(), signer});
}

OrgIdentity unwrapOrganizationIdentityKey(std::string_view envelope, const BoxKeyPair& own, const OrgIdentity& identity,
                                          const std::string& userId, const PublicKey& verifier) {
    const ParsedEnvelope parsed = parseEnvelope(envelope);
    Bytes seed = boxOpen(parsed, identityWrapContext(identity, userId), own, purposes::orgIdentityKey,
                         BoxOpenOptions{identity.version(), verifier});
    // Placed right after opening, so the plain seed is wiped on return and on each failure below.
    WipeOnExit wipeSeed{&seed};
    if (seed.size() != crypto_sign_SEEDBYTES)
        fail(CryptoErrorCode::malformed, "Unwrapped identity key has the wrong length");
    OrgIdentity derived = OrgIdentity::fromSeed(identity.organizationId(), identity.version(), seed);
    // An envelope may open correctly and still hold the seed of another key, so the derived key is
    // compared with the trusted one. A wrong key is wiped before fail leaves the function.
    if (!derived.sameKeyAs(identity)) {
        derived.wipeKey();
        fail(CryptoErrorCode::keyMismatch, "Unwrapped identity key is not the trusted organisation key");
    }
    return derived;
}

// Invite codes -------------------------------------------------------------------------------------------------

std::string createInviteCode() {
    // These 128 random bits serve directly as the MAC key, so no password stretching is involved.
    return toBase64Url(randomBytes(kInviteCodeLength));
}

std::string createInviteProof(std::string_view code, std::string_view accountKeyStatement,
                              std::string_view organizationId) {
    // The MAC covers the account key statement and the organization, so a proof does not carry
    // over to other keys or another organization.
    return toBase64Url(inviteMac(code, accountKeyStatement, organizationId));
}

bool verifyInviteProof(std::string_view proof, std::string_view code, std::string_view accountKeyStatement,
                       std::string_view organizationId) {
    // Computed outside the try block on purpose of the result: a malformed code raises an error,
    // while a malformed proof only yields false.
    const Bytes mac = inviteMac(code, accountKeyStatement, organizationId);
    Bytes given;
    try {
        given = fromBase64Url(proof);
    } catch (const CryptoError&) {
        return false;
    }
    return equalBytes(given, mac);
}

// Safety numbers -----------------------------------------------------------------------------------------------

std::string accountFingerprint(std::string_view userId, const AccountPublicKeys& keys) {
    const std::string id = std::string(userId) + '\n';
    // The order, signing key before encryption key, is part of the number; swapping them would
    // change the digits people compare.
    return safetyNumber("account", {asBytes(id), keys.signing.bytes(), keys.encryption.bytes()});
}

std::string organizationFingerprint(std::string_view organizationId, const PublicKey& identityKey) {
    const std::string id = std::string(organizationId) + '\n';
    // The "org" label goes into the hash, so an organization and an account with the same id do
    // not hash the same input.
    return safetyNumber("org", {asBytes(id), identityKey.bytes()});
}

} // namespace zelvon
