// Signed statements: small JSON bodies in a byte-exact canonical form, signed with Ed25519 and carried as
// one line of text "znt1.<type>.<body>.<signature>". Everything organizations trust is written this way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "crypto/keys.h"

namespace zelvon {

// The known statement types. Signing or parsing any other type fails.
namespace statement_type {
inline constexpr std::string_view deviceProof = "device-proof";
inline constexpr std::string_view accountKeys = "account-keys";
inline constexpr std::string_view memberCert = "member-cert";
inline constexpr std::string_view roster = "roster";
inline constexpr std::string_view orgPin = "org-pin";
inline constexpr std::string_view orgRotation = "org-rotation";
inline constexpr std::string_view totpEscrowKey = "totp-escrow-key";
} // namespace statement_type

bool isKnownStatementType(std::string_view type);

// The largest integer a statement may carry: 2^53 - 1.
inline constexpr std::int64_t kMaxStatementInteger = 9007199254740991;
// The longest statement text that is parsed.
inline constexpr std::size_t kMaxStatementLength = 4194304;

// A parsed statement. Its signature is not verified by parsing: verify it before trusting any field.
struct ParsedStatement {
    std::string type;
    Json body;               // the decoded body object
    std::string bodySegment; // segment 3 exactly as received; the signature covers it, never a re-encoding
    Bytes signature;         // 64 bytes

    // The member as an integer with min <= value <= 2^53 - 1, else malformed
    // "Statement field "<name>" must be an integer >= <min>".
    std::int64_t integer(std::string_view name, std::int64_t min = 0) const;
    // The member as text (empty allowed), else malformed "Statement field "<name>" must be a string".
    std::string string(std::string_view name) const;
    // The signer's key id (body "by").
    std::string signerId() const;
};

// The canonical JSON text of a value: texts of [A-Za-z0-9._:@-]{0,128}, integers 0 .. 2^53 - 1, arrays, and
// non-empty objects with keys [a-z][a-z0-9_]{0,31} written in ascending key order; at most depth 6; no white
// space. Anything else fails with invalid_argument and the sentence for the first offending value.
std::string canonicalJson(const Json& value);

// Signs a body as a statement of the given type. The body must be an object (null counts as empty) without
// "t" or "by"; both are added here ("by" = the signer's key id).
std::string signStatement(std::string_view type, const Json& body, const SignKeyPair& signer);

// Unpadded base64url of the 32-byte BLAKE2b of "znt1-hash\n" + the whole statement text (43 characters).
std::string statementHash(std::string_view text);

// Parses a statement text, optionally requiring its type. Proves nothing about the signer.
ParsedStatement parseStatement(std::string_view text, std::optional<std::string_view> expectedType = std::nullopt);
// A value read from JSON: anything but a string (null included) is malformed "Statement must be a string".
ParsedStatement parseStatement(const Json& value, std::optional<std::string_view> expectedType = std::nullopt);
inline ParsedStatement parseStatement(const std::string& text,
                                      std::optional<std::string_view> expectedType = std::nullopt) {
    return parseStatement(std::string_view(text), expectedType);
}
inline ParsedStatement parseStatement(const char* text, std::optional<std::string_view> expectedType = std::nullopt) {
    return parseStatement(std::string_view(text), expectedType);
}

// Checks that the statement names the key as signer and that the signature verifies; answers the statement.
// signature_invalid "Statement is not signed by the expected key" / "Statement signature does not verify".
const ParsedStatement& verifyStatement(const ParsedStatement& statement, const PublicKey& key);
ParsedStatement verifyStatement(ParsedStatement&& statement, const PublicKey& key);

} // namespace zelvon
