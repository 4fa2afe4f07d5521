/*
 * Hands an authenticator seed over in a form that only the holder of the escrow private key can
 * open, and ties that escrow key to an organization. signEscrowKeyStatement() makes the signed
 * statement, verifyEscrowKey() checks one and returns the EscrowKey, and sealSeedForEscrow() seals
 * to the key it is given without looking at a statement. A caller therefore verifies first and
 * seals second.
 */
#include "crypto/totp_escrow.h"

#include "base/clock.h"
#include "base/json.h"
#include "crypto/envelope.h"
#include "crypto/statements.h"

namespace zelvon {

std::string sealSeedForEscrow(const OtpauthLink& link, const EscrowKey& escrowKey, const std::string& itemId,
                              const std::string& organizationId) {
    checkTotpSecret(link.secret.size());
    checkTotpParams(link.digits, link.period);
    std::string secret = toBase64Url(link.secret);
    std::string plain;
    // Room for the whole text up front, so that no reallocation frees an unwiped buffer with part
    // of the seed in it. Apart from the secret the text needs at most 64 characters: the checks
    // above hold the digits to one character and the period to three, and the longest algorithm
    // name has six.
    plain.reserve(secret.size() + 80);
    plain.append(R"({"v":1,"secret":")")
        .append(secret)
        .append(R"(","algorithm":")")
        .append(totpAlgorithmName(link.algorithm))
        .append(R"(","digits":)")
        .append(std::to_string(link.digits))
        .append(R"(,"period":)")
        .append(std::to_string(link.period))
        .append("}");
    wipe(secret);
    struct WipeText {
        std::string& text;
        ~WipeText() { wipe(text); }
    } wipePlain{plain};
    return boxSeal({{"item", itemId}, {"org", organizationId}, {"tek", escrowKey.keyId}}, asBytes(plain),
                   purposes::totpEscrow, escrowKey.publicKey);
}

std::string signEscrowKeyStatement(const OrgIdentity& identity, const std::string& escrowKeyId,
                                   const std::string& escrowPublicKey) {
    if (!identity.keyPair())
        fail(CryptoErrorCode::invalidArgument, "The identity private key is needed");
    const Bytes key = fromBase64Url(escrowPublicKey);
    // verifyEscrowKey() makes the same two tests, so a statement that would fail them there is not
    // signed here.
    if (key.size() != 32 || fingerprint(key) != escrowKeyId)
        fail(CryptoErrorCode::keyMismatch, "The escrow key id is not the fingerprint of its public key");
    Json body = Json::object();
    body["org"] = identity.organizationId();
    body["kid"] = escrowKeyId;
    body["pk"] = escrowPublicKey;
    body["iv"] = identity.version();
    body["iat"] = Clock::defaultClock().nowSeconds();
    return signStatement(statement_type::totpEscrowKey, body, *identity.keyPair());
}

EscrowKey verifyEscrowKey(const OrgIdentity& identity, const std::string& escrowKeyId,
                          const std::string& organizationId, const std::string& escrowPublicKey,
                          const std::optional<std::string>& statement) {
    if (!statement || statement->empty())
        fail(CryptoErrorCode::untrusted,
             "The escrow key has no organisation statement yet; an owner or admin must vouch for it");
    const ParsedStatement parsed = verifyStatement(parseStatement(*statement, statement_type::totpEscrowKey), identity);
    const std::string publicKeyText = parsed.string("pk");
    Bytes key = fromBase64Url(publicKeyText);

    const Json& body = parsed.body;
    // A missing field or one that is not a string gives nothing, which equals no string and so
    // ends as a mismatch below.
    const auto text = [&](const char* name) -> std::optional<std::string> {
        const auto it = body.find(name);
        if (it == body.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    const auto iv = body.find("iv");
    // The order counts: iv is dereferenced only after the end test and read as a number only after
    // the type test.
    const bool matches = text("org") == organizationId && text("kid") == escrowKeyId &&
                         publicKeyText == escrowPublicKey && iv != body.end() && iv->is_number_integer() &&
                         iv->get<std::int64_t>() >= 1 && iv->get<std::int64_t>() == identity.version() &&
                         key.size() == 32 && fingerprint(key) == escrowKeyId;
    if (!matches)
        fail(CryptoErrorCode::keyMismatch, "The escrow key does not match the organisation statement");
    return EscrowKey{escrowKeyId, PublicKey(std::move(key))};
}

} // namespace zelvon
