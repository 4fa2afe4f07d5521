/*
 * Builds, reads and checks signed statement texts. Signing adds the type and signer id to a copy
 * of the body, writes it canonically and signs the base64url text of those bytes. Parsing goes the
 * other way: it splits the text, decodes the body and writes it again to prove that the received
 * form was canonical, but leaves the signature unchecked. A parsed statement therefore has to go
 * through verifyStatement, which rebuilds the signed message from the kept type and body segment.
 * Signing and verifying share signingMessage, so a change there invalidates existing signatures.
 */
#include "crypto/statements.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <sodium.h>

#include "base/json_parse.h"
#include "base/utf8.h"

namespace zelvon {

namespace {

constexpr std::string_view kPrefix = "znt1";
// The outermost value has depth 0, so a number inside six nested arrays is at depth 6 and
// accepted; a seventh array around it is refused.
constexpr int kMaxDepth = 6;
constexpr std::size_t kMaxStringLength = 128;
constexpr std::size_t kMaxKeyLength = 32;
constexpr std::size_t kSignatureLength = crypto_sign_BYTES;

constexpr std::array<std::string_view, 7> kKnownTypes{
    statement_type::deviceProof, statement_type::accountKeys, statement_type::memberCert,    statement_type::roster,
    statement_type::orgPin,      statement_type::orgRotation, statement_type::totpEscrowKey,
};

[[noreturn]] void failPayloadNotCanonicalJson() {
    fail(CryptoErrorCode::malformed, "Statement payload is not canonical JSON");
}

bool isLowerOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^[A-Za-z0-9._:@-]{0,128}$
bool matchesStringPattern(const std::string& value) {
    // The empty string passes. None of the allowed characters needs escaping in JSON, so
    // writeCanonical can put the text between quotes unchanged.
    if (value.size() > kMaxStringLength)
        return false;
    return std::all_of(value.begin(), value.end(), [](char c) {
        return isLowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == ':' || c == '@' || c == '-';
    });
}

// ^[a-z][a-z0-9_]{0,31}$
bool matchesKeyPattern(const std::string& key) {
    if (key.empty() || key.size() > kMaxKeyLength || key[0] < 'a' || key[0] > 'z')
        return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return isLowerOrDigit(c) || c == '_'; });
}

// Validates and writes in one pass; the first offending value (keys in sorted order) decides the failure.
void writeCanonical(const Json& value, int depth, std::string& out) {
    if (depth > kMaxDepth)
        fail(CryptoErrorCode::invalidArgument, "Statement nests too deeply");
    switch (value.type()) {
    case Json::value_t::string: {
        const auto& s = value.get_ref<const std::string&>();
        if (!matchesStringPattern(s))
            fail(CryptoErrorCode::invalidArgument, "Statement string has characters outside the allowed set");
        out += '"';
        out += s;
        out += '"';
        return;
    }
    // Json keeps signed and unsigned integers as separate kinds, depending on how the number was
    // made. Both cases must write the same digits for the same value, or signer and reader would
    // disagree.
    case Json::value_t::number_integer: {
        const std::int64_t n = value.get<std::int64_t>();
        if (n < 0 || n > kMaxStatementInteger)
            fail(CryptoErrorCode::invalidArgument, "Statement numbers must be non-negative integers");
        out += std::to_string(n);
        return;
    }
    case Json::value_t::number_unsigned: {
        const std::uint64_t n = value.get<std::uint64_t>();
        // The limit is cast to unsigned; casting n to signed could turn a huge value negative and
        // let it slip under the limit.
        if (n > static_cast<std::uint64_t>(kMaxStatementInteger))
            fail(CryptoErrorCode::invalidArgument, "Statement numbers must be non-negative integers");
        out += std::to_string(n);
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& element : value) {
            if (!first)
                out += ',';
            first = false;
            writeCanonical(element, depth + 1, out);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        // Pointers are sorted instead of the members, which copies no subtree. They stay valid
        // because the value does not change during the call.
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            members.emplace_back(&it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        if (members.empty())
            fail(CryptoErrorCode::invalidArgument, "Statement objects must not be empty");
        out += '{';
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!matchesKeyPattern(*key))
                fail(CryptoErrorCode::invalidArgument,
                     QStringLiteral("Invalid statement key \"%1\"").arg(QString::fromStdString(*key)));
            if (!first)
                out += ',';
            first = false;
            out += '"';
            out += *key;
            out += "\":";
            writeCanonical(*member, depth + 1, out);
        }
        out += '}';
        return;
    }
    default:
        fail(CryptoErrorCode::invalidArgument, "Statement values must be strings, integers, arrays or objects");
    }
}

// Builds the exact bytes that are signed: for type roster, "znt1-sig", a line feed, "roster", a
// line feed, then the base64url body. The "-sig" tag keeps them apart from the "-hash" input of
// statementHash.
Bytes signingMessage(std::string_view type, std::string_view bodySegment) {
    std::string message;
    message.reserve(kPrefix.size() + 6 + type.size() + bodySegment.size());
    message += kPrefix;
    message += "-sig\n";
    message += type;
    message += '\n';
    message += bodySegment;
    return Bytes(message.begin(), message.end());
}

// Keeps empty segments: "a..b" gives three and an empty text gives one. The views point into the
// given text and must not outlive it.
std::vector<std::string_view> splitAtDots(std::string_view value) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = value.find('.', start);
        if (dot == std::string_view::npos) {
            segments.push_back(value.substr(start));
            return segments;
        }
        segments.push_back(value.substr(start, dot - start));
        start = dot + 1;
    }
}

const Json* member(const Json& body, std::string_view name) {
    if (!body.is_object())
        return nullptr;
    const auto it = body.find(std::string(name));
    return it == body.end() ? nullptr : &*it;
}

} // namespace

bool isKnownStatementType(std::string_view type) {
    return std::find(kKnownTypes.begin(), kKnownTypes.end(), type) != kKnownTypes.end();
}

std::int64_t ParsedStatement::integer(std::string_view name, std::int64_t min) const {
    const Json* value = member(body, name);
    if (value) {
        // Asked first because is_number_integer is true for unsigned numbers too. The upper limit
        // is tested before the cast, so min is compared with the true value.
        if (value->is_number_unsigned()) {
            const std::uint64_t n = value->get<std::uint64_t>();
            if (n <= static_cast<std::uint64_t>(kMaxStatementInteger) && static_cast<std::int64_t>(n) >= min)
                return static_cast<std::int64_t>(n);
        } else if (value->is_number_integer()) {
            const std::int64_t n = value->get<std::int64_t>();
            if (n >= min && n <= kMaxStatementInteger)
                return n;
        }
    }
    fail(CryptoErrorCode::malformed,
         QStringLiteral("Statement field \"%1\" must be an integer >= %2").arg(textOf(name)).arg(min));
}

std::string ParsedStatement::string(std::string_view name) const {
    const Json* value = member(body, name);
    if (!value || !value->is_string())
        fail(CryptoErrorCode::malformed, QStringLiteral("Statement field \"%1\" must be a string").arg(textOf(name)));
    return value->get<std::string>();
}

std::string ParsedStatement::signerId() const {
    return string("by");
}

std::string canonicalJson(const Json& value) {
    std::string out;
    writeCanonical(value, 0, out);
    return out;
}

std::string signStatement(std::string_view type, const Json& body, const SignKeyPair& signer) {
    if (!isKnownStatementType(type))
        fail(CryptoErrorCode::invalidArgument, "Unknown statement type");
    if (!body.is_null() && !body.is_object())
        fail(CryptoErrorCode::invalidArgument, "Statement body must be an object");
    if (body.is_object() && (body.contains("t") || body.contains("by")))
        fail(CryptoErrorCode::invalidArgument, "Statement body must not set t or by");

    // The caller's body stays unchanged. With type roster and signer id k1, {"n":1} is written as
    // {"by":"k1","n":1,"t":"roster"}.
    Json copy = body.is_object() ? body : Json::object();
    copy["t"] = std::string(type);
    copy["by"] = signer.id();
    // This also validates the whole body: a value outside the allowed set raises here, before
    // anything is signed.
    const std::string canonical = canonicalJson(copy);
    const std::string bodySegment = toBase64Url(asBytes(canonical));

    const Bytes message = signingMessage(type, bodySegment);
    Bytes signature(kSignatureLength);
    // The secret key is lent for this one call, so its pointer must not leave the lambda.
    withKey(signer.secret(), [&](ByteView secretKey) {
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secretKey.data());
    });

    std::string out;
    // Three dots and the 86 base64url characters of a 64-byte signature make 89, so 90 is enough
    // and the text never has to grow.
    out.reserve(kPrefix.size() + type.size() + bodySegment.size() + 90);
    out += kPrefix;
    out += '.';
    out += type;
    out += '.';
    out += bodySegment;
    out += '.';
    out += toBase64Url(signature);
    return out;
}

std::string statementHash(std::string_view statement) {
    std::string input;
    input.reserve(kPrefix.size() + 6 + statement.size());
    input += kPrefix;
    input += "-hash\n";
    input += statement;
    return toBase64Url(blake2b(asBytes(input), 32));
}

ParsedStatement parseStatement(std::string_view value, std::optional<std::string_view> expectedType) {
    // The limit counts UTF-16 units. UTF-8 text never has more of those than bytes, so the
    // costlier count runs only when the byte length exceeds the limit.
    if (value.size() > kMaxStatementLength && utf16Length(value) > kMaxStatementLength)
        fail(CryptoErrorCode::malformed, "Statement must be a string");
    // The prefix is looked at before the segments are counted.
    if (value.substr(0, value.find('.')) != kPrefix)
        fail(CryptoErrorCode::unsupported, "Unknown statement prefix");
    const std::vector<std::string_view> segments = splitAtDots(value);
    if (segments.size() != 4)
        fail(CryptoErrorCode::malformed, "Wrong number of statement segments");
    const std::string_view type = segments[1];
    if (!isKnownStatementType(type))
        fail(CryptoErrorCode::unsupported, "Unknown statement type");
    if (expectedType && type != *expectedType)
        fail(CryptoErrorCode::contextMismatch, QStringLiteral("Expected a %1 statement").arg(textOf(*expectedType)));

    std::string decoded;
    try {
        decoded = utf8String(fromBase64Url(segments[2]));
    } catch (const CryptoError&) {
        failPayloadNotCanonicalJson();
    }
    Json body = parseJson(decoded);
    if (body.is_discarded())
        failPayloadNotCanonicalJson();
    std::string canonical;
    // canonicalJson reports bad values as an invalid argument; here the received text is at fault,
    // so the error becomes malformed.
    try {
        canonical = canonicalJson(body);
    } catch (const CryptoError&) {
        failPayloadNotCanonicalJson();
    }
    // Only the bytes that signing would produce are accepted. {"b":1,"a":2} is written again with
    // a before b and so differs, as does a text with white space or needless escapes.
    if (canonical != decoded)
        fail(CryptoErrorCode::malformed, "Statement payload is not canonical");
    if (!body.is_object())
        fail(CryptoErrorCode::malformed, "Statement payload is not an object");
    const Json* t = member(body, "t");
    if (!t || !t->is_string() || t->get_ref<const std::string&>() != type)
        fail(CryptoErrorCode::malformed, "Statement type does not match its payload");
    const Json* by = member(body, "by");
    if (!by || !by->is_string() || by->get_ref<const std::string&>().empty())
        fail(CryptoErrorCode::malformed, "Statement has no signer id");
    Bytes signature = fromBase64Url(segments[3]);
    if (signature.size() != kSignatureLength)
        fail(CryptoErrorCode::malformed, "Invalid statement signature length");

    // The segments are views into the caller's text, so the result takes copies that can outlive
    // it.
    ParsedStatement parsed;
    parsed.type = std::string(type);
    parsed.body = std::move(body);
    parsed.bodySegment = std::string(segments[2]);
    parsed.signature = std::move(signature);
    return parsed;
}

ParsedStatement parseStatement(const Json& value, std::optional<std::string_view> expectedType) {
    if (!value.is_string())
        fail(CryptoErrorCode::malformed, "Statement must be a string");
    return parseStatement(std::string_view(value.get_ref<const std::string&>()), expectedType);
}

const ParsedStatement& verifyStatement(const ParsedStatement& statement, const PublicKey& key) {
    const Json* by = member(statement.body, "by");
    if (!by || !by->is_string() || by->get_ref<const std::string&>() != key.id())
        fail(CryptoErrorCode::signatureInvalid, "Statement is not signed by the expected key");
    requireSodium();
    const Bytes message = signingMessage(statement.type, statement.bodySegment);
    // Both lengths are tested first because libsodium takes bare pointers and reads 64 and 32
    // bytes from them. It answers 0 for a good signature.
    const bool verifies =
        statement.signature.size() == kSignatureLength && key.bytes().size() == crypto_sign_PUBLICKEYBYTES &&
        crypto_sign_verify_detached(statement.signature.data(), message.data(), message.size(), key.bytes().data()) ==
            0;
    if (!verifies)
        fail(CryptoErrorCode::signatureInvalid, "Statement signature does not verify");
    return statement;
}

// Returns a value, so the result of verifyStatement(parseStatement(text), key) can be kept
// although the argument was a temporary. The check runs before the move.
ParsedStatement verifyStatement(ParsedStatement&& statement, const PublicKey& key) {
    verifyStatement(static_cast<const ParsedStatement&>(statement), key);
    return std::move(statement);
}

} // namespace zelvon
