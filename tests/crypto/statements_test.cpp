/*
 * Pins how signed statements are written, read and verified. A body goes through canonicalJson and
 * signStatement, which adds the members t and by and yields a text of four dot-separated segments:
 * prefix, type, body and signature. parseStatement checks that text and the exact form of the body
 * without looking at the signature's value; verifyStatement then compares the signer id and checks
 * the signature. Refusals are largely compared by error code and message, so rewording a message
 * breaks tests. The fixture supplies fixed keys and a clock that is installed as the default while
 * a test runs.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "crypto/statements.h"
#include "support/crypto_test_support.h"

using namespace zelvon;

namespace {

using test::Failure;
using test::failureOf;
// What failureOf yields when the action throws nothing, so accepted and refused rows of a table
// can share one comparison.
const Failure kStatementsAccepted = test::noFailure;

// The failure for a bad value handed over by a caller; the message must match to the letter.
Failure invalid(const std::string& message) {
    return {"invalid_argument", message};
}
// The failure for a text that was read and is badly formed, as against invalid_argument on the
// signing side.
Failure malformed(const std::string& message) {
    return {"malformed", message};
}

// Fixed account keys: X25519 private key 00..1f, Ed25519 seed 20..3f.
KeySet statementsFixedKeys() {
    // The leading byte 1 comes before the key material; the loop then appends 0 to 63, giving 65
    // bytes in all, 32 of them for each key. The bytes must stay as they are, because the expected
    // statement text and hash further down were computed for these keys.
    Bytes serialized{1};
    for (int i = 0; i < 64; ++i)
        serialized.push_back(static_cast<std::uint8_t>(i));
    return KeySet::deserialize(serialized);
}

// A statement text around a hand-written body; parsing does not look at the signature's value.
std::string rawStatement(const std::string& type, const std::string& body, const Bytes& signature = Bytes(64, 7)) {
    // The body is encoded exactly as given, without sorting or checking, so a test can put forms
    // into a statement that signStatement would refuse or rewrite. The default signature has the
    // required length of 64 bytes, which is enough for parsing.
    return "znt1." + type + "." + toBase64Url(asBytes(body)) + "." + toBase64Url(signature);
}

// Wraps innermost in depth pairs of brackets: depth 2 around 1 gives [[1]]. With an empty
// innermost text the last pair is itself the innermost value, so depth 7 gives an empty array
// inside six others.
std::string deepArray(int depth, const std::string& innermost) {
    std::string out;
    for (int i = 0; i < depth; ++i)
        out += '[';
    out += innermost;
    for (int i = 0; i < depth; ++i)
        out += ']';
    return out;
}

class Statements : public ::testing::Test {
protected:
    // The default clock points to a member of this fixture, so it must be taken back before the
    // fixture is destroyed. TearDown does that even when the test body has failed.
    void SetUp() override { Clock::setDefault(&clock); }
    void TearDown() override { Clock::setDefault(nullptr); }

    ManualClock clock;
    KeySet keys = statementsFixedKeys();
};

TEST_F(Statements, CanonicalJsonAcceptsOnlyTheAllowedValues) {
    const std::string text128(128, 'a');
    // One letter, 30 more and a digit make exactly 32 characters, the longest key accepted; a
    // later row adds one character to pass the limit.
    const std::string key32 = "k" + std::string(30, 'z') + "9";
    struct Case {
        const char* name;
        Json value;
        std::string canonical; // empty when refused
        Failure failure;
    };
    // Depth counts the containers around a value, from 0 at the root. deepArray(6, "1") puts the
    // integer at depth 6, the last one allowed, and deepArray(7, "1") puts it at depth 7.
    // deepArray(7, "") passes because its innermost empty array has only six arrays around it. The
    // fraction 1.0 is refused for its kind although its value is whole, while 2^53 and -1 are
    // integers and are refused for their range.
    const std::vector<Case> cases{
        {"keys sorted", Json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})", kStatementsAccepted},
        {"largest integer", Json(9007199254740991LL), "9007199254740991", kStatementsAccepted},
        {"zero", Json(0), "0", kStatementsAccepted},
        {"2^53", Json(9007199254740992ULL), "", invalid("Statement numbers must be non-negative integers")},
        {"negative", Json(-1), "", invalid("Statement numbers must be non-negative integers")},
        {"fraction", Json(1.0), "", invalid("Statement values must be strings, integers, arrays or objects")},
        {"boolean", Json(true), "", invalid("Statement values must be strings, integers, arrays or objects")},
        {"null", Json(nullptr), "", invalid("Statement values must be strings, integers, arrays or objects")},
        {"allowed characters", Json("Az09._:@-"), R"("Az09._:@-")", kStatementsAccepted},
        {"empty text", Json(""), R"("")", kStatementsAccepted},
        {"128 characters", Json(text128), "\"" + text128 + "\"", kStatementsAccepted},
        {"129 characters", Json(text128 + "a"), "", invalid("Statement string has characters outside the allowed set")},
        {"space", Json("a b"), "", invalid("Statement string has characters outside the allowed set")},
        {"plus", Json("a+b"), "", invalid("Statement string has characters outside the allowed set")},
        {"slash", Json("a/b"), "", invalid("Statement string has characters outside the allowed set")},
        {"non-ASCII", Json("\xc3\xa9"), "", invalid("Statement string has characters outside the allowed set")},
        {"empty array", Json::array(), "[]", kStatementsAccepted},
        {"array order kept", Json{3, 1, 2}, "[3,1,2]", kStatementsAccepted},
        {"empty object", Json::object(), "", invalid("Statement objects must not be empty")},
        {"nested empty object", Json{{"a", Json::array({Json::object()})}}, "",
         invalid("Statement objects must not be empty")},
        {"depth 6", Json::parse(deepArray(6, "1")), deepArray(6, "1"), kStatementsAccepted},
        {"depth 7 integer", Json::parse(deepArray(7, "1")), "", invalid("Statement nests too deeply")},
        {"depth 6 empty array", Json::parse(deepArray(7, "")), deepArray(7, ""), kStatementsAccepted},
        {"depth 7 empty array", Json::parse(deepArray(8, "")), "", invalid("Statement nests too deeply")},
        {"depth 7 object", Json{{"a", Json::parse(deepArray(6, R"({"b":1})"))}}, "",
         invalid("Statement nests too deeply")},
        {"32-character key", Json{{key32, 1}}, "{\"" + key32 + "\":1}", kStatementsAccepted},
        {"33-character key", Json{{key32 + "a", 1}}, "", invalid("Invalid statement key \"" + key32 + "a\"")},
        {"upper-case key", Json{{"aB", 1}}, "", invalid("Invalid statement key \"aB\"")},
        {"key starts with a digit", Json{{"1a", 1}}, "", invalid("Invalid statement key \"1a\"")},
        {"key starts with an underscore", Json{{"_a", 1}}, "", invalid("Invalid statement key \"_a\"")},
        {"key with a hyphen", Json{{"a-b", 1}}, "", invalid("Invalid statement key \"a-b\"")},
        // Keys are checked in sorted order, each before its value.
        {"first key in sorted order", Json{{"b", true}, {"B", 1}}, "", invalid("Invalid statement key \"B\"")},
        {"value before later key", Json{{"z", 1}, {"a", true}}, "",
         invalid("Statement values must be strings, integers, arrays or objects")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        // When canonicalJson throws, the assignment does not happen and out stays empty, which is
        // what a refused row expects. The accepted empty text is not mistaken for a refusal, since
        // its canonical form is two quote characters.
        EXPECT_EQ(failureOf([&] { out = canonicalJson(c.value); }), c.failure);
        EXPECT_EQ(out, c.canonical);
    }
}

// The integer range and fractions, as a signer and as a parser see them.
TEST_F(Statements, IntegerRangeIsEnforcedWhenSigningAndParsing) {
    const std::string by = keys.sign.id();
    struct Case {
        // The number as spelled in the JSON text, while value is the same number as a signer would
        // hold it. Both are needed because the spelling is lost once a number has been parsed.
        std::string literal;
        Json value;
        Failure whenSigning;
        Failure whenParsing;
    };
    // Signing tells a wrong range from a wrong kind, while parsing reports both as a payload that
    // is not canonical JSON.
    const std::vector<Case> cases{
        {"9007199254740991", Json(9007199254740991LL), kStatementsAccepted, kStatementsAccepted},
        {"9007199254740992", Json(9007199254740992ULL), invalid("Statement numbers must be non-negative integers"),
         malformed("Statement payload is not canonical JSON")},
        {"-1", Json(-1), invalid("Statement numbers must be non-negative integers"),
         malformed("Statement payload is not canonical JSON")},
        {"1.0", Json(1.0), invalid("Statement values must be strings, integers, arrays or objects"),
         malformed("Statement payload is not canonical JSON")},
        {"1e3", Json(1e3), invalid("Statement values must be strings, integers, arrays or objects"),
         malformed("Statement payload is not canonical JSON")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        // The body holds only n: signStatement adds by and t itself and refuses a body that sets
        // them.
        EXPECT_EQ(failureOf([&] { signStatement("roster", Json{{"n", c.value}}, keys.sign); }), c.whenSigning);
        // The statement is put together by hand because signStatement would not produce the
        // refused numbers. The members by, n and t are already in sorted order, so the number
        // alone decides the outcome.
        const std::string text =
            rawStatement("roster", R"({"by":")" + by + R"(","n":)" + c.literal + R"(,"t":"roster"})");
        EXPECT_EQ(failureOf([&] { parseStatement(text); }), c.whenParsing);
    }
    // The largest integer, 2^53 - 1, must come back unchanged after signing, parsing and
    // verifying, not merely be accepted.
    const ParsedStatement largest =
        verifyStatement(parseStatement(signStatement("roster", Json{{"n", 9007199254740991LL}}, keys.sign)), keys.sign);
    EXPECT_EQ(largest.integer("n"), 9007199254740991LL);
}

TEST_F(Statements, SigningWritesTheFixedVector) {
    // Computed independently (Python hashlib and PyNaCl) for the keys of statementsFixedKeys().
    const std::string expected =
        "znt1.account-keys."
        "eyJha3YiOjEsImJ5IjoiNVo2ZHdpMkJWdER5M0tzdXFSSmN6dyIsImVrIjoiTlhfUlgtSzJvMG5JZlVyT2p6RHo4ZyIsImVwayI6ImowREZy"
        "YmFQSldKSzViSVU2blo2YnNsTmdwMDllMTRhMGJwdlBpRTRLRjgiLCJpYXQiOjE4MDAwMDAwMDAsInNrIjoiNVo2ZHdpMkJWdER5M0tzdXFS"
        "SmN6dyIsInNwayI6IktheTY0VUc4eXZDeUxocVUwMDBMeHpZZVVtMExfaExJbDVTOGt5S1diZGMiLCJ0IjoiYWNjb3VudC1rZXlzIiwidXNl"
        "ciI6InUxIn0."
        "jNY_Pib7CZ82ioGUWUZnx8E3yrTB2ODTDI4zkhG3M03sCgQ2s4U-36yWvdOqRuBLEJQF5v1Sa25jOHUAsxlkDA";
    // Members given out of order; the canonical form sorts them.
    const Json body{{"user", "u1"},      {"spk", keys.sign.encoded()}, {"sk", keys.sign.id()},
                    {"iat", 1800000000}, {"epk", keys.box.encoded()},  {"ek", keys.box.id()},
                    {"akv", 1}};
    // Ed25519 signatures are deterministic, so the same keys and body give the same text on each
    // run and the whole text can be compared. The time in iat is an explicit member here and does
    // not come from the fixture's clock.
    const std::string text = signStatement("account-keys", body, keys.sign);
    EXPECT_EQ(text, expected);
    // The hash is taken over the finished text with its signature; its 43 characters are 32 bytes
    // in unpadded base64url.
    EXPECT_EQ(statementHash(text), "1JNhDy3fz7yyeNh_-X41ldhD6xllbwstCLOenLYhrYQ");

    const ParsedStatement parsed = verifyStatement(parseStatement(text, "account-keys"), keys.sign);
    EXPECT_EQ(parsed.type, "account-keys");
    EXPECT_EQ(parsed.signerId(), keys.sign.id());
    // The prefix znt1, the type account-keys and their two dots take 4 + 12 + 2 = 18 characters,
    // so the body starts at offset 18 and runs up to the last dot. bodySegment keeps it in encoded
    // form.
    EXPECT_EQ(parsed.bodySegment, text.substr(18, text.rfind('.') - 18));
    EXPECT_EQ(parsed.signature.size(), 64u);
    EXPECT_EQ(parsed.string("user"), "u1");
    EXPECT_EQ(parsed.integer("iat"), 1800000000);
}

TEST_F(Statements, SigningRefusesUnknownTypesAndReservedMembers) {
    // Type names must match exactly: member-cert is known, the longer member-certificate is not.
    EXPECT_EQ(failureOf([&] {
                  signStatement("member-certificate", Json{{"a", 1}}, keys.sign);
              }),
              invalid("Unknown statement type"));
    // The member t is refused even when it equals the type being signed, and by is refused below
    // even when it is the signer's own id. Both come from signStatement alone.
    EXPECT_EQ(failureOf([&] {
                  signStatement("roster", Json{{"t", "roster"}}, keys.sign);
              }),
              invalid("Statement body must not set t or by"));
    EXPECT_EQ(failureOf([&] {
                  signStatement("roster", Json{{"by", keys.sign.id()}}, keys.sign);
              }),
              invalid("Statement body must not set t or by"));
    // Failures of canonicalJson reach the caller of signStatement with their own code and message.
    EXPECT_EQ(failureOf([&] {
                  signStatement("roster", Json{{"a", Json::object()}}, keys.sign);
              }),
              invalid("Statement objects must not be empty"));
    // Every type of the system is known.
    for (const char* type :
         {"device-proof", "account-keys", "member-cert", "roster", "org-pin", "org-rotation", "totp-escrow-key"})
        EXPECT_EQ(parseStatement(signStatement(type, Json{{"a", 1}}, keys.sign), type).type, type);
    // A separate key set is wiped, so the fixture's keys stay usable. Only the error code is
    // compared here.
    KeySet wiped = KeySet::generate();
    wiped.wipeKeys();
    EXPECT_EQ(failureOf([&] { signStatement("roster", Json{{"a", 1}}, wiped.sign); }).first, "key_wiped");
}

TEST_F(Statements, ParsingChecksInOrder) {
    const std::string by = keys.sign.id();
    const std::string good = signStatement("roster", Json{{"v", 1}}, keys.sign);
    // The hand-written equivalent of good, with sorted members and no spaces. Many rows below are
    // this body with one change.
    const std::string goodBody = R"({"by":")" + by + R"(","t":"roster","v":1})";
    // If this baseline did not parse, the rows derived from it would fail for another reason than
    // the one they name, so the test stops here.
    ASSERT_EQ(failureOf([&] { parseStatement(rawStatement("roster", goodBody)); }), kStatementsAccepted);
    // Prefix, type and body, without the last dot and the signature.
    const std::string segments3 = good.substr(0, good.rfind('.'));
    // The padding brings the length to kMaxStatementLength + 1, one past the limit, and keeps four
    // segments because it only extends the signature. The subtraction is unsigned, so good must
    // not be longer than that.
    const std::string tooLong = good + std::string(kMaxStatementLength + 1 - good.size(), 'A');

    struct Case {
        const char* name;
        std::string text;
        // The type the caller asks for; without a value any known type will do.
        std::optional<std::string> expected;
        Failure failure;
    };
    // Rows with two faults fix the order of the checks. "znt2" also has too few segments, but the
    // prefix is reported. "znt1.roster.!!.AA" has a broken body, but the unexpected type comes
    // first. In "znt1.roster.a+b.AA" the signature is only one byte long, yet the body is
    // reported. A body must equal its canonical form byte for byte, so a repeated key, -0 or a
    // final line feed is refused though it is readable JSON. The signature AB has 12 bits, one
    // byte and four spare bits, and is refused because the spare bits are not zero.
    const std::vector<Case> cases{
        {"too long", tooLong, {}, malformed("Statement must be a string")},
        {"prefix alone", "znt1", {}, malformed("Wrong number of statement segments")},
        {"prefix and type", "znt1.roster", {}, malformed("Wrong number of statement segments")},
        {"three segments", segments3, {}, malformed("Wrong number of statement segments")},
        {"five segments", good + ".AA", {}, malformed("Wrong number of statement segments")},
        {"other prefix, four segments", "znt2" + good.substr(4), {}, {"unsupported", "Unknown statement prefix"}},
        {"other prefix, one segment", "znt2", {}, {"unsupported", "Unknown statement prefix"}},
        {"empty text", "", {}, {"unsupported", "Unknown statement prefix"}},
        {"unknown type", "znt1.group.AA.AA", {}, {"unsupported", "Unknown statement type"}},
        {"other type expected, broken body",
         "znt1.roster.!!.AA",
         "member-cert",
         {"context_mismatch", "Expected a member-cert statement"}},
        {"body not base64url", "znt1.roster.a+b.AA", {}, malformed("Statement payload is not canonical JSON")},
        {"body not UTF-8",
         "znt1.roster." + toBase64Url(Bytes{0x22, 0xc0, 0x80, 0x22}) + ".AA",
         {},
         malformed("Statement payload is not canonical JSON")},
        {"body not JSON", rawStatement("roster", "{\"by\":"), {}, malformed("Statement payload is not canonical JSON")},
        {"body with a boolean",
         rawStatement("roster", R"({"by":")" + by + R"(","ok":true,"t":"roster"})"),
         {},
         malformed("Statement payload is not canonical JSON")},
        {"body too deep",
         rawStatement("roster", deepArray(8, "")),
         {},
         malformed("Statement payload is not canonical JSON")},
        {"members out of order",
         rawStatement("roster", R"({"t":"roster","by":")" + by + R"(","v":1})"),
         {},
         malformed("Statement payload is not canonical")},
        {"space between tokens",
         rawStatement("roster", R"({"by": ")" + by + R"(","t":"roster","v":1})"),
         {},
         malformed("Statement payload is not canonical")},
        {"repeated key",
         rawStatement("roster", R"({"by":")" + by + R"(","t":"roster","v":1,"v":1})"),
         {},
         malformed("Statement payload is not canonical")},
        {"escaped character",
         rawStatement("roster", R"({"by":")" + by + R"(","t":"roste\u0072","v":1})"),
         {},
         malformed("Statement payload is not canonical")},
        {"negative zero",
         rawStatement("roster", R"({"by":")" + by + R"(","t":"roster","v":-0})"),
         {},
         malformed("Statement payload is not canonical")},
        {"trailing line feed",
         rawStatement("roster", goodBody + "\n"),
         {},
         malformed("Statement payload is not canonical")},
        {"array body", rawStatement("roster", R"(["roster"])"), {}, malformed("Statement payload is not an object")},
        {"text body", rawStatement("roster", R"("roster")"), {}, malformed("Statement payload is not an object")},
        {"t differs from the type",
         rawStatement("roster", R"({"by":")" + by + R"(","t":"org-pin","v":1})"),
         {},
         malformed("Statement type does not match its payload")},
        {"no t",
         rawStatement("roster", R"({"by":")" + by + R"(","v":1})"),
         {},
         malformed("Statement type does not match its payload")},
        {"no by", rawStatement("roster", R"({"t":"roster","v":1})"), {}, malformed("Statement has no signer id")},
        {"empty by",
         rawStatement("roster", R"({"by":"","t":"roster","v":1})"),
         {},
         malformed("Statement has no signer id")},
        {"numeric by",
         rawStatement("roster", R"({"by":5,"t":"roster","v":1})"),
         {},
         malformed("Statement has no signer id")},
        {"signature not canonical", segments3 + ".AB", {}, malformed("Non-canonical base64url string")},
        {"signature not base64url", segments3 + ".a=", {}, malformed("Invalid base64url string")},
        {"signature of 63 bytes",
         rawStatement("roster", goodBody, Bytes(63, 1)),
         {},
         malformed("Invalid statement signature length")},
        {"signature of 65 bytes",
         rawStatement("roster", goodBody, Bytes(65, 1)),
         {},
         malformed("Invalid statement signature length")},
        {"expected type matches", good, "roster", kStatementsAccepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The view points into the string held by the row, which lives in cases until the loop is
        // over. An absent value must stay nullopt, since an empty view would ask for a type with
        // an empty name.
        const std::optional<std::string_view> expected =
            c.expected ? std::optional<std::string_view>(*c.expected) : std::nullopt;
        EXPECT_EQ(failureOf([&] { parseStatement(c.text, expected); }), c.failure);
    }
    // A value taken from JSON must be a text.
    EXPECT_EQ(failureOf([&] { parseStatement(Json()); }), malformed("Statement must be a string"));
    // Null and a number get the same failure as an overlong text, while a JSON text is parsed like
    // a plain one.
    EXPECT_EQ(failureOf([&] { parseStatement(Json(5)); }), malformed("Statement must be a string"));
    EXPECT_EQ(parseStatement(Json(good)).type, "roster");
}

TEST_F(Statements, TamperingWithAnyCharacterIsRefused) {
    const std::string text = signStatement(
        "member-cert", Json{{"org", "o1"}, {"user", "u2"}, {"serial", 3}, {"list", Json{"a", 1}}}, keys.sign);
    const std::string hash = statementHash(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The first three replacements belong to the base64url alphabet, so a changed segment can
        // still decode, and a dot adds a segment. The signature's 64 bytes take 86 characters, the
        // last of which carries two data bits and four spare ones. There '_' (63) sets the spare
        // bits, while 'A' (0) and 'g' (32) leave them clear, so the signature check has to refuse
        // them.
        for (const char replacement : {'A', 'g', '_', '.'}) {
            // Replacing a character by itself changes nothing, and the text would rightly verify.
            if (text[i] == replacement)
                continue;
            std::string tampered = text;
            tampered[i] = replacement;
            SCOPED_TRACE(testing::Message() << "position " << i << " -> " << replacement);
            // Which check refuses depends on the position: prefix, type, segment count, body or
            // signature. The test therefore asks only that some failure occurs.
            EXPECT_NE(failureOf([&] { verifyStatement(parseStatement(tampered), keys.sign); }), kStatementsAccepted);
            EXPECT_NE(statementHash(tampered), hash);
        }
    }
    // The untouched text must pass, or the refusals above would prove nothing.
    EXPECT_EQ(failureOf([&] { verifyStatement(parseStatement(text), keys.sign); }), kStatementsAccepted);
}

TEST_F(Statements, VerificationNeedsTheNamedKeyAndAValidSignature) {
    const std::string text = signStatement("org-pin", Json{{"org", "o1"}, {"rv", 2}}, keys.sign);
    const ParsedStatement parsed = parseStatement(text);
    const Failure wrongKey{"signature_invalid", "Statement is not signed by the expected key"};
    const Failure badSignature{"signature_invalid", "Statement signature does not verify"};

    KeySet other = KeySet::generate();
    // The fresh key has another id than the one in by, so the comparison of ids refuses it.
    EXPECT_EQ(failureOf([&] { verifyStatement(parsed, other.sign); }), wrongKey);

    // Another body under the original signature: same encoding rules, different content.
    const std::string otherBody = R"({"by":")" + keys.sign.id() + R"(","org":"o1","rv":3,"t":"org-pin"})";
    // The part from the last dot on is reused, so the original signature stands behind a body with
    // rv 3 instead of 2. That body is canonical and parses, which leaves the refusal to the
    // signature check.
    const std::string forged = "znt1.org-pin." + toBase64Url(asBytes(otherBody)) + text.substr(text.rfind('.'));
    EXPECT_EQ(failureOf([&] { verifyStatement(parseStatement(forged), keys.sign); }), badSignature);

    // The same statement re-attributed to another signer is refused before the signature is checked.
    const std::string reattributed = R"({"by":")" + other.sign.id() + R"(","org":"o1","rv":2,"t":"org-pin"})";
    const std::string moved = "znt1.org-pin." + toBase64Url(asBytes(reattributed)) + text.substr(text.rfind('.'));
    EXPECT_EQ(failureOf([&] { verifyStatement(parseStatement(moved), keys.sign); }), wrongKey);
    // With the other key the signer id matches, but the signature was made with the first key.
    EXPECT_EQ(failureOf([&] { verifyStatement(parseStatement(moved), other.sign); }), badSignature);

    // The signature covers the type: the same body and signature under another type do not verify.
    ParsedStatement retyped = parsed;
    // The type is changed in the parsed value because parseStatement would already refuse a type
    // that differs from t in the body.
    retyped.type = "roster";
    EXPECT_EQ(failureOf([&] { verifyStatement(retyped, keys.sign); }), badSignature);
}

TEST_F(Statements, FieldAccessorsCheckKindAndRange) {
    const ParsedStatement parsed = parseStatement(signStatement(
        "roster", Json{{"v", 0}, {"big", 9007199254740991LL}, {"prev", ""}, {"rk", "x"}, {"list", Json::array()}},
        keys.sign));
    // Without a second argument the minimum is 0, so 0 passes; with a minimum of 1 the same field
    // is refused below.
    EXPECT_EQ(parsed.integer("v"), 0);
    EXPECT_EQ(parsed.integer("big", 1), 9007199254740991LL);
    // A text field may be empty here, although an empty by is refused while parsing.
    EXPECT_EQ(parsed.string("prev"), "");
    EXPECT_EQ(parsed.string("rk"), "x");
    EXPECT_EQ(parsed.signerId(), keys.sign.id());
    EXPECT_EQ(failureOf([&] { parsed.integer("v", 1); }), malformed("Statement field \"v\" must be an integer >= 1"));
    // A missing field is reported just like one of the wrong kind, so callers cannot tell the two
    // apart by the failure.
    EXPECT_EQ(failureOf([&] { parsed.integer("missing"); }),
              malformed("Statement field \"missing\" must be an integer >= 0"));
    EXPECT_EQ(failureOf([&] { parsed.integer("rk"); }), malformed("Statement field \"rk\" must be an integer >= 0"));
    EXPECT_EQ(failureOf([&] { parsed.string("v"); }), malformed("Statement field \"v\" must be a string"));
    EXPECT_EQ(failureOf([&] { parsed.string("list"); }), malformed("Statement field \"list\" must be a string"));
    EXPECT_EQ(failureOf([&] { parsed.string("missing"); }), malformed("Statement field \"missing\" must be a string"));
}

} // namespace
