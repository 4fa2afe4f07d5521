// Statement parsing and verification must refuse or accept every input with a CryptoError at most, and
// whatever is accepted must be canonical. The first input byte picks the mode:
//  0: the rest is a statement text, checked by every verifier against fixed keys (the seeds are signed by them);
//  1: the rest is a JSON body (after one byte choosing the type), signed and then read back by its verifier;
//  2: the rest is an invite code and proof;
//  3: the rest is an envelope, checked as a grant and as an identity key wrap against a fixed trust.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "crypto/envelope.h"
#include "crypto/org_trust.h"
#include "crypto/sodium.h"
#include "crypto/statements.h"

using namespace zelvon;

namespace {

Bytes counting(int from, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<std::uint8_t>(from + i));
    return out;
}

// Account keys of user "u1" (X25519 private key 00..1f, Ed25519 seed 20..3f) and the identity of organization
// "o1" (seed 40..5f), the keys the seed statements were made with.
struct Fixture {
    KeySet keys = KeySet::deserialize(concatBytes({Bytes{1}, counting(0, 64)}));
    OrgIdentity identity = OrgIdentity::fromSeed("o1", 1, counting(64, 32));
    OrgIdentity publicIdentity = OrgIdentity::import(identity.id(), "o1", Json(identity.encoded()), 1);
    std::string ownerCertificate =
        issueMemberCertificate(identity, AccountPublicKeys{keys.box, keys.sign}, "owner", 1, "u1");
    std::string roster = createRoster(identity, {ownerCertificate}, 1);
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <typename F> void refusedOrDone(F&& action) {
    try {
        action();
    } catch (const CryptoError&) {
    }
}

std::string textMember(const Json& body, const char* name, const char* fallback) {
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Runs the verifier of the statement's kind (and the trust opening on top of rosters).
void checkAsEveryKind(const std::string& text, const Json& body) {
    Fixture& f = fixture();
    const std::string user = textMember(body, "user", "u1");
    refusedOrDone([&] { verifyAccountKeyStatement(text, user); });
    refusedOrDone([&] { verifyMemberCertificate(text, f.publicIdentity, user); });
    refusedOrDone([&] { verifyRoster(text, f.publicIdentity, 1, 1, statementHash(text)); });
    refusedOrDone([&] { verifyOrganizationPin(text, f.keys.sign, textMember(body, "org", "o1"), user); });
    refusedOrDone([&] { verifyIdentityRotation(text, f.publicIdentity); });
    refusedOrDone([&] { followIdentityRotations(f.publicIdentity, {text}, f.publicIdentity); });
    refusedOrDone([&] {
        const OrganizationTrust trust = openOrganizationTrust(true, {{"u1", f.ownerCertificate}}, f.publicIdentity,
                                                              "o1", {text}, text, {text}, f.keys, "u1");
        for (const auto& [member, entry] : trust.roster().members)
            trust.isMember(member);
        trust.nextPin();
    });
}

void parseAndVerify(std::string_view input) {
    ParsedStatement parsed;
    try {
        parsed = parseStatement(input);
    } catch (const CryptoError&) {
        return;
    }
    // Whatever parses is canonical: writing the body again gives the received segment.
    if (toBase64Url(asBytes(canonicalJson(parsed.body))) != parsed.bodySegment)
        std::abort();
    if (statementHash(input).size() != 43)
        std::abort();
    refusedOrDone([&] { verifyStatement(parsed, fixture().keys.sign); });
    checkAsEveryKind(std::string(input), parsed.body);
}

void signAndReadBack(std::string_view input) {
    if (input.empty())
        return;
    static constexpr std::string_view types[] = {
        statement_type::deviceProof, statement_type::accountKeys, statement_type::memberCert,   statement_type::roster,
        statement_type::orgPin,      statement_type::orgRotation, statement_type::totpEscrowKey};
    const std::string_view type = types[static_cast<std::uint8_t>(input[0]) % 7];
    const Json body = Json::parse(input.substr(1), nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded())
        return;
    Fixture& f = fixture();
    const bool byIdentity = type == statement_type::memberCert || type == statement_type::roster ||
                            type == statement_type::orgRotation || type == statement_type::totpEscrowKey;
    const SignKeyPair& signer = byIdentity ? *f.identity.keyPair() : f.keys.sign;
    std::string text;
    try {
        text = signStatement(type, body, signer);
    } catch (const CryptoError&) {
        return;
    }
    // A statement just signed always parses and verifies, with the caller's members unchanged.
    const ParsedStatement parsed = verifyStatement(parseStatement(text, type), signer);
    for (auto it = body.begin(); it != body.end(); ++it)
        if (canonicalJson(parsed.body.at(it.key())) != canonicalJson(it.value()))
            std::abort();
    checkAsEveryKind(text, parsed.body);
}

void invite(std::string_view input) {
    const std::size_t split = input.find('|');
    const std::string_view code = input.substr(0, split);
    const std::string_view proof = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    refusedOrDone([&] { verifyInviteProof(proof, code, "statement", "o1"); });
    refusedOrDone([&] {
        if (!verifyInviteProof(createInviteProof(code, proof, "o1"), code, proof, "o1"))
            std::abort();
    });
}

void grant(std::string_view input) {
    Fixture& f = fixture();
    const OrganizationTrust trust = openOrganizationTrust(true, {{"u1", f.ownerCertificate}}, f.publicIdentity, "o1",
                                                          {}, f.roster, {}, f.keys, "u1");
    refusedOrDone([&] { trust.signerOf(input); });
    refusedOrDone([&] {
        const PublicKey verifier = trust.verifierForGrant(input);
        OrgIdentity opened = unwrapOrganizationIdentityKey(input, f.keys.box, f.publicIdentity, "u1", verifier);
        if (!opened.sameKeyAs(f.identity))
            std::abort();
        opened.wipeKey();
    });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!loadSodiumNow())
        std::abort();
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        parseAndVerify(input);
        break;
    case 1:
        signAndReadBack(input);
        break;
    case 2:
        invite(input);
        break;
    default:
        grant(input);
        break;
    }
    return 0;
}
