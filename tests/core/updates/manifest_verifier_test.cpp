/*
 * Builds update manifests as JSON, signs their exact text and hands both to a verifier, which
 * either returns the parsed manifest or throws a refusal with a kind and a message. The fixture's
 * valid manifest is the shared starting point: a test changes something in it, signs the result
 * afresh and compares the answer. The tests also pin the order of the checks: size, then
 * signature, then parsing. Time comes from a manual clock, so the validity limits can be tested
 * exactly. The last tests cover version comparison and date parsing without any signature.
 */
#include <functional>

#include <gtest/gtest.h>

#include <date/date.h>
#include <sodium.h>

#include "base/json.h"
#include "core/updates/manifest_verifier.h"
#include "crypto/keys.h"

using namespace zelvon;
using namespace std::chrono_literals;

namespace {

constexpr auto kDay = std::chrono::seconds(86'400);

// The seconds are printed with the fraction the time point can hold, six digits here, so a
// difference of one microsecond survives in the text.
std::string isoTime(TimePoint t) {
    return date::format("%FT%TZ", t);
}

// A SHA-256 is 32 bytes, hence 64 hex digits. The fill is not checked, which lets the refusal
// cases pass an upper-case letter or one that is no hex digit.
std::string sha256Hex(char fill) {
    return std::string(64, fill);
}

class ManifestVerifierTest : public testing::Test {
protected:
    // Stands still until a test advances it. The manifest dates and the time given to the verifier
    // are both read from it, so they cannot drift apart during a test.
    ManualClock clock;
    // The seeds are fixed and Ed25519 signing is deterministic, so the same text gets the same
    // signature in each run. The first two keys are the ones the verifier accepts; the third is
    // left out of its list to play a foreign signer.
    SignKeyPair releaseKey = SignKeyPair::fromSeed(Bytes(32, 1));
    SignKeyPair secondKey = SignKeyPair::fromSeed(Bytes(32, 2));
    SignKeyPair strangerKey = SignKeyPair::fromSeed(Bytes(32, 3));
    UpdatePlatform linuxX64{"linux", "x64"};
    UpdatePlatform windowsX64{"windows", "x64"};

    TimePoint now() const { return clock.now(); }

    // A complete manifest for linux-x64 on the stable channel, issued an hour ago, valid for 30 days.
    Json manifest() const {
        Json m;
        m["schema"] = 1;
        m["product"] = "zelvon";
        m["platform"] = "linux";
        m["arch"] = "x64";
        m["channel"] = "stable";
        m["issued_at"] = isoTime(now() - 1h);
        // Counted from the issue time, so the manifest runs out 30 days less one hour after now.
        m["expires_at"] = isoTime(now() - 1h + 30 * kDay);
        m["version"] = "1.5.0";
        m["build"] = 150;
        m["artifacts"] = Json::array({artifact("deb")});
        return m;
    }

    // The defaults pass the URL, size and hash rules, which leaves a test to spoil just the member
    // it is about. The kind is not checked here, so that installers of other platforms can be made
    // too.
    static Json artifact(const std::string& kind, const std::string& url = "https://dl.example.org/zelvon.bin") {
        return Json{{"url", url}, {"size", 1234}, {"sha256", sha256Hex('a')}, {"kind", kind}};
    }

    // Signs the bytes exactly as given, so the text must not be changed or dumped again
    // afterwards. The result is one line of unpadded base64url without a line feed; callers add
    // that where they need it.
    static std::string signLine(const SignKeyPair& key, const std::string& bytes) {
        // libsodium writes the full signature length into this buffer, and the null length pointer
        // below is allowed because that length is fixed.
        Bytes signature(crypto_sign_BYTES);
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             bytes.size(), key.privateKey().data());
        return toBase64Url(signature);
    }

    // A signature from either of the two keys is enough. The channel is fixed to "stable", and the
    // platform decides which manifests match and which installers are kept.
    ManifestVerifier verifier(const UpdatePlatform& platform) const {
        return ManifestVerifier({releaseKey.bytes(), secondKey.bytes()}, platform, "stable");
    }

    // Takes the text and the signature file separately, so a test can pair a manifest with a
    // signature that does not belong to it. The newest time is the issue time of the latest
    // manifest already seen; without one, nothing counts as stale.
    UpdateManifest verifyText(const std::string& text, const std::string& signatureFile,
                              std::optional<TimePoint> newest = std::nullopt) const {
        return verifier(linuxX64).verify(asBytes(text), asBytes(signatureFile), newest, now());
    }
    // Signs the text as it is now, after the test's changes, so a refusal is about the content and
    // not about the signature. Texts that are not JSON at all go through this overload.
    UpdateManifest verifySigned(const std::string& text, std::optional<TimePoint> newest = std::nullopt) const {
        return verifyText(text, signLine(releaseKey, text) + "\n", newest);
    }
    UpdateManifest verifySigned(const Json& m, std::optional<TimePoint> newest = std::nullopt) const {
        return verifySigned(m.dump(), newest);
    }
};

// Runs the check and answers the refusal it raised; fails the test when it passed.
template <typename F> std::optional<UpdateRefused> manifestRefusalOf(F&& check) {
    // Only UpdateRefused counts as a refusal. Another exception passes through and fails the test,
    // so an unexpected error is not mistaken for a proper refusal.
    try {
        check();
    } catch (const UpdateRefused& refused) {
        return refused;
    }
    // Records the failure without leaving the test, so a table of cases runs on to its end. The
    // empty answer then makes the macro skip its comparisons.
    ADD_FAILURE() << "the manifest was accepted";
    return std::nullopt;
}

// The check is an expression that runs inside a lambda, so its exception is raised where it can be
// caught. The do-while makes the macro a single statement, which lets it stand as a branch of an
// if and else without braces. The refusal's own text is printed when the kind differs.
#define EXPECT_REFUSED(check, expectedKind, expectedMessage)                                                           \
    do {                                                                                                               \
        const std::optional<UpdateRefused> refused = manifestRefusalOf([&] { (void)(check); });                        \
        if (refused) {                                                                                                 \
            EXPECT_EQ(refused->kind(), expectedKind) << refused->what();                                               \
            EXPECT_EQ(refused->message(), QString::fromUtf8(expectedMessage));                                         \
        }                                                                                                              \
    } while (false)

const char* kMalformedPrefix = "The update information is malformed (";

// The word in brackets names the member or the rule that failed: malformed("arch") gives "The
// update information is malformed (arch)."
std::string malformed(const std::string& word) {
    return kMalformedPrefix + word + ").";
}

} // namespace

TEST_F(ManifestVerifierTest, AcceptsASignedManifestAndReadsEveryField) {
    Json m = manifest();
    m["minimum_supported_build"] = 120;
    m["minimum_os"] = "5.10";
    m["critical"] = true;
    m["release_notes"] = "Fixes.\n<b>not markup</b>";
    // The first host is listed twice on purpose; the verified hosts are a set, so three entries
    // become two.
    m["allowed_hosts"] = Json::array({"cdn.example.org", "mirror-2.example.net", "cdn.example.org"});
    // The kept installers stay in this order. The last one is exactly 1 GiB, the largest size
    // allowed; one byte more is refused in the table of bad release fields.
    m["artifacts"] = Json::array({artifact("msi"), artifact("appimage", "https://dl.example.org:8443/a?x=1"),
                                  Json{{"url", "https://dl.example.org/z.deb"},
                                       {"size", 1'073'741'824},
                                       {"sha256", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
                                       {"kind", "deb"}}});
    // An unknown member does not refuse the manifest, so later manifests can carry more than this
    // build understands.
    m["unknown_member"] = Json::object({{"ignored", true}});

    const UpdateManifest verified = verifySigned(m);
    EXPECT_EQ(verified.version(), "1.5.0");
    EXPECT_EQ(verified.build(), 150);
    EXPECT_EQ(verified.minimumSupportedBuild(), 120);
    EXPECT_EQ(verified.minimumOs(), "5.10");
    EXPECT_TRUE(verified.critical());
    EXPECT_EQ(verified.issuedAt(), now() - 1h);
    EXPECT_EQ(verified.releaseNotes(), QStringLiteral("Fixes.\n<b>not markup</b>"));
    EXPECT_EQ(verified.allowedHosts(), (std::set<std::string>{"cdn.example.org", "mirror-2.example.net"}));
    ASSERT_EQ(verified.artifacts().size(), 2u); // the Windows installer is dropped
    EXPECT_EQ(verified.artifacts()[0].kind, "appimage");
    EXPECT_EQ(verified.artifacts()[0].url.toString(), QStringLiteral("https://dl.example.org:8443/a?x=1"));
    EXPECT_EQ(verified.artifacts()[0].size, 1234);
    // Each pair of "a" digits in the default hash is one byte of 0xaa.
    EXPECT_EQ(verified.artifacts()[0].sha256, Bytes(32, 0xaa));
    EXPECT_EQ(verified.artifacts()[1].size, 1'073'741'824);
    EXPECT_EQ(toHex(verified.artifacts()[1].sha256),
              "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

    // Optional members absent or null take their defaults.
    Json plain = manifest();
    // The list of artifacts is left out altogether while the other optional members are set to
    // null, so both forms of "not given" are covered.
    plain.erase("artifacts");
    plain["minimum_supported_build"] = nullptr;
    plain["minimum_os"] = nullptr;
    plain["critical"] = nullptr;
    plain["release_notes"] = nullptr;
    plain["allowed_hosts"] = nullptr;
    const UpdateManifest bare = verifySigned(plain);
    EXPECT_EQ(bare.minimumSupportedBuild(), 0);
    EXPECT_EQ(bare.minimumOs(), "");
    EXPECT_FALSE(bare.critical());
    EXPECT_TRUE(bare.releaseNotes().isEmpty());
    EXPECT_TRUE(bare.artifacts().empty());
    EXPECT_TRUE(bare.allowedHosts().empty());
}

TEST_F(ManifestVerifierTest, SizeLimitsComeFirst) {
    const std::string base = manifest().dump();
    // JSON allows blanks after the value, so the padding changes the size and nothing else. The
    // signature is made over the padded text, so it stays valid.
    const std::string exact = base + std::string(ManifestVerifier::kMaxManifestBytes - base.size(), ' ');
    ASSERT_EQ(exact.size(), 65'536u);
    EXPECT_NO_THROW(verifySigned(exact));

    // One byte over the limit, and signed correctly in the first check, so the size is the sole
    // reason for the refusal.
    const std::string over = exact + " ";
    EXPECT_REFUSED(verifySigned(over), UpdateRefusal::tooLarge, "The update manifest is too large.");
    // Reported even though the signature is not valid.
    EXPECT_REFUSED(verifyText(over, "not a signature"), UpdateRefusal::tooLarge, "The update manifest is too large.");

    const std::string line = signLine(releaseKey, base) + "\n";
    // Empty lines are ignored in a signature file, so line feeds can fill it to the limit without
    // adding a signature to try. The file has its own limit but shares the refusal with the
    // manifest.
    const std::string fullFile = line + std::string(ManifestVerifier::kMaxSignatureBytes - line.size(), '\n');
    EXPECT_NO_THROW(verifyText(base, fullFile));
    EXPECT_REFUSED(verifyText(base, fullFile + "\n"), UpdateRefusal::tooLarge, "The update manifest is too large.");
}

TEST_F(ManifestVerifierTest, SignatureFileRules) {
    const std::string text = manifest().dump();
    const std::string good = signLine(releaseKey, text);
    const std::string junk = toBase64Url(Bytes(64, 9)); // a well-formed signature that does not verify
    // Turns the good signature into the other base64 alphabet, again without padding. It keeps its
    // length and differs only where base64url writes - or _ for + or /.
    const Bytes goodBytes = fromBase64Url(good);
    const QByteArray goodRaw(reinterpret_cast<const char*>(goodBytes.data()), qsizetype(goodBytes.size()));
    const std::string standardAlphabet = goodRaw.toBase64(QByteArray::OmitTrailingEquals).toStdString();
    // Without such a character the case below would present the good signature itself and be
    // accepted. The signature depends on the manifest's text, so a change to the fixture's
    // manifest can make this assertion fail.
    ASSERT_NE(standardAlphabet, good); // the signature holds a character that the two alphabets write differently
    struct Case {
        const char* name;
        std::string file;
        bool signedOk;
    };
    // Up to four non-empty lines are tried and one good signature among them is enough; a line
    // that is not base64 uses up a place but does no other harm. Blanks around a line are dropped,
    // but what remains must be a single unpadded base64url signature. Invalid UTF-8 is different:
    // it refuses the whole file, even with a good first line.
    const Case cases[] = {
        {"first line", good, true},
        {"second release key", signLine(secondKey, text), true},
        {"crlf line ends and surrounding blanks", "  " + good + " \r\n", true},
        {"fourth non-empty line", junk + "\n" + junk + "\nnot base64\n" + good + "\n", true},
        {"blank lines do not count", "\n \n\r\n" + junk + "\n\n" + junk + "\n" + junk + "\n\t\n" + good, true},
        {"fifth non-empty line is never read", junk + "\n" + junk + "\n" + junk + "\n" + junk + "\n" + good, false},
        {"another key", signLine(strangerKey, text), false},
        {"other bytes", signLine(releaseKey, text + " "), false},
        {"padded base64url", good + "==", false},
        {"standard base64 alphabet", standardAlphabet, false},
        {"63 bytes", toBase64Url(ByteView(goodBytes).first(63)), false},
        {"two signatures on one line", good + " " + good, false},
        {"invalid UTF-8", good + "\n\xff", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        // Adds the name of the case to failures reported inside the loop, where the line number is
        // the same for the whole table.
        SCOPED_TRACE(c.name);
        if (c.signedOk)
            EXPECT_NO_THROW(verifyText(text, c.file));
        else
            EXPECT_REFUSED(verifyText(text, c.file), UpdateRefusal::badSignature,
                           "The update information is not signed by Zelvon's release key.");
    }

    // Keys of the wrong length are never used.
    const ManifestVerifier shortKey({Bytes(31, 1), Bytes()}, linuxX64, "stable");
    // The signature itself is good, but a 31-byte key and an empty one leave nothing to check it
    // with. The answer is the ordinary refusal for a bad signature, not an error of its own.
    EXPECT_REFUSED(shortKey.verify(asBytes(text), asBytes(good), std::nullopt, now()), UpdateRefusal::badSignature,
                   "The update information is not signed by Zelvon's release key.");
}

TEST_F(ManifestVerifierTest, SignatureIsCheckedBeforeParsing) {
    // The same broken text is refused for its signature when a foreign key signed it, and for its
    // syntax when the release key did. The two answers together show which check runs first.
    const std::string notJson = "{\"schema\": 1,";
    EXPECT_REFUSED(verifyText(notJson, signLine(strangerKey, notJson)), UpdateRefusal::badSignature,
                   "The update information is not signed by Zelvon's release key.");
    EXPECT_REFUSED(verifySigned(notJson), UpdateRefusal::malformed, malformed("not JSON"));
    // A byte order mark in front is refused, although the JSON after it is valid.
    EXPECT_REFUSED(verifySigned(std::string("\xEF\xBB\xBF") + manifest().dump()), UpdateRefusal::malformed,
                   malformed("not JSON"));
    // C3 starts a two-byte character, but the closing quote follows, so the text is not valid
    // UTF-8.
    EXPECT_REFUSED(verifySigned(std::string("{\"product\": \"zel\xC3\"}")), UpdateRefusal::malformed,
                   malformed("not JSON"));
    // An empty array is valid JSON, so this gets past the parser and fails on the shape. The
    // argument is a std::string so that the text overload takes it as raw text.
    EXPECT_REFUSED(verifySigned(std::string("[]")), UpdateRefusal::malformed, malformed("not an object"));
}

TEST_F(ManifestVerifierTest, RefusesWrongStructureAndTarget) {
    using Change = std::function<void(Json&)>;
    struct Case {
        const char* name;
        Change change;
        UpdateRefusal kind;
        std::string message;
    };
    // Platform, architecture and channel share one message. The product has its own, and a missing
    // product is treated like a different one, while a missing architecture counts as malformed.
    const std::string otherTarget = "The update is for another platform or channel.";
    const std::string otherProduct = "The update is for another product.";
    // Names are compared exactly, so "Zelvon" is another product than "zelvon". A text member may
    // have 2048 code units, which makes 2049 malformed instead of merely another platform.
    const Case cases[] = {
        {"schema 2", [](Json& m) { m["schema"] = 2; }, UpdateRefusal::malformed, malformed("unknown schema")},
        {"schema text", [](Json& m) { m["schema"] = "1"; }, UpdateRefusal::malformed, malformed("unknown schema")},
        {"no schema", [](Json& m) { m.erase("schema"); }, UpdateRefusal::malformed, malformed("unknown schema")},
        {"other product", [](Json& m) { m["product"] = "Zelvon"; }, UpdateRefusal::wrongTarget, otherProduct},
        {"no product", [](Json& m) { m.erase("product"); }, UpdateRefusal::wrongTarget, otherProduct},
        {"no arch", [](Json& m) { m.erase("arch"); }, UpdateRefusal::malformed, malformed("arch")},
        {"platform null", [](Json& m) { m["platform"] = nullptr; }, UpdateRefusal::malformed, malformed("platform")},
        {"channel number", [](Json& m) { m["channel"] = 1; }, UpdateRefusal::malformed, malformed("channel")},
        {"over-long platform", [](Json& m) { m["platform"] = std::string(2049, 'l'); }, UpdateRefusal::malformed,
         malformed("platform")},
        // Members are read in order: a missing channel is reported before another platform.
        {"other platform, no channel",
         [](Json& m) {
             m["platform"] = "windows";
             m.erase("channel");
         },
         UpdateRefusal::malformed, malformed("channel")},
        {"other platform", [](Json& m) { m["platform"] = "windows"; }, UpdateRefusal::wrongTarget, otherTarget},
        {"other arch", [](Json& m) { m["arch"] = "arm64"; }, UpdateRefusal::wrongTarget, otherTarget},
        {"other channel", [](Json& m) { m["channel"] = "beta"; }, UpdateRefusal::wrongTarget, otherTarget},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a fresh manifest, so the change of one case does not carry over to the next.
        // Signing comes after the change.
        Json m = manifest();
        c.change(m);
        EXPECT_REFUSED(verifySigned(m), c.kind, c.message);
    }

    Json floatSchema = manifest();
    // The schema is compared by its numeric value, so 1.0 passes although the text "1" does not.
    // The build number is stricter: 150.0 is refused there.
    floatSchema["schema"] = 1.0;
    EXPECT_NO_THROW(verifySigned(floatSchema));
    // A platform text of exactly 2048 UTF-16 code units (1024 characters outside the basic plane) is valid text.
    Json longText = manifest();
    // Each character is four bytes in UTF-8 and two units in UTF-16. The result is 4096 bytes but
    // 2048 units, so a limit counted in bytes would refuse it.
    std::string astral;
    for (int i = 0; i < 1024; ++i)
        astral += "\xF0\x9F\x90\xA2";
    longText["platform"] = astral;
    EXPECT_REFUSED(verifySigned(longText), UpdateRefusal::wrongTarget, otherTarget);
    // Now 2049 units, one over the limit, so the refusal changes from wrong target to malformed.
    longText["platform"] = astral + "a";
    EXPECT_REFUSED(verifySigned(longText), UpdateRefusal::malformed, malformed("platform"));
}

TEST_F(ManifestVerifierTest, DatesAndValidity) {
    struct Case {
        const char* name;
        std::string issued;
        std::string expires;
        // Empty when no manifest has been seen before.
        std::optional<TimePoint> newest;
        // Empty when the manifest is expected to be accepted.
        std::optional<std::pair<UpdateRefusal, std::string>> refusal;
    };
    const TimePoint t = now();
    const std::string expired = "The update information has expired. Check your clock, or try again later.";
    const std::string future = "The update information is dated in the future. Check your clock.";
    const std::string stale = "The update server sent older information than this device has already seen.";
    using R = std::pair<UpdateRefusal, std::string>;
    // Most cases come in pairs on both sides of a limit. A validity of exactly 90 days passes, and
    // the expiry must be later than the issue time. At the expiry itself the manifest has already
    // expired. An issue time may lie up to one day ahead, and beyond that the kind is still
    // "expired", with a message about the clock. An issue time equal to the newest one seen is
    // accepted, so the same manifest can be read again.
    const Case cases[] = {
        {"90 days of validity", isoTime(t - 1h), isoTime(t - 1h + 90 * kDay), {}, {}},
        {"90 days and a second",
         isoTime(t - 1h),
         isoTime(t - 1h + 90 * kDay + 1s),
         {},
         R{UpdateRefusal::malformed, malformed("bad validity period")}},
        {"equal times",
         isoTime(t - 1h),
         isoTime(t - 1h),
         {},
         R{UpdateRefusal::malformed, malformed("bad validity period")}},
        {"expires before issue",
         isoTime(t - 1h),
         isoTime(t - 2h),
         {},
         R{UpdateRefusal::malformed, malformed("bad validity period")}},
        {"expires now", isoTime(t - kDay), isoTime(t), {}, R{UpdateRefusal::expired, expired}},
        {"expires a microsecond from now", isoTime(t - kDay), isoTime(t + 1us), {}, {}},
        {"issued one day ahead", isoTime(t + kDay), isoTime(t + 2 * kDay), {}, {}},
        {"issued one day and a second ahead",
         isoTime(t + kDay + 1s),
         isoTime(t + 2 * kDay),
         {},
         R{UpdateRefusal::expired, future}},
        {"issued when seen before", isoTime(t - 1h), isoTime(t + kDay), t - 1h, {}},
        {"issued a second before seen", isoTime(t - 1h - 1s), isoTime(t + kDay), t - 1h,
         R{UpdateRefusal::stale, stale}},
        {"offset instead of Z",
         "2027-01-15T06:00:00+00:00",
         isoTime(t + kDay),
         {},
         R{UpdateRefusal::malformed, malformed("issued_at")}},
        {"lower-case z",
         "2027-01-15T06:00:00z",
         isoTime(t + kDay),
         {},
         R{UpdateRefusal::malformed, malformed("issued_at")}},
        {"no time", "2027-01-15Z", isoTime(t + kDay), {}, R{UpdateRefusal::malformed, malformed("issued_at")}},
        {"30 February",
         "2027-02-30T06:00:00Z",
         isoTime(t + kDay),
         {},
         R{UpdateRefusal::malformed, malformed("issued_at")}},
        {"hour 24", "2027-01-15T24:00:00Z", isoTime(t + kDay), {}, R{UpdateRefusal::malformed, malformed("issued_at")}},
        {"ten fraction digits",
         "2027-01-15T06:00:00.0000000000Z",
         isoTime(t + kDay),
         {},
         R{UpdateRefusal::malformed, malformed("issued_at")}},
        {"bad expiry", isoTime(t - 1h), "tomorrow", {}, R{UpdateRefusal::malformed, malformed("expires_at")}},
        {"fraction digits", "2027-01-15T06:00:00.5Z", "2027-01-16T06:00:00.123456789Z", {}, {}},
    };
    ASSERT_EQ(isoTime(t), "2027-01-15T08:00:00.000000Z"); // the clock's start, which the fixed texts assume
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json m = manifest();
        // Both dates are replaced, so the fixture's 30 days play no part in these cases.
        m["issued_at"] = c.issued;
        m["expires_at"] = c.expires;
        if (c.refusal)
            EXPECT_REFUSED(verifySigned(m, c.newest), c.refusal->first, c.refusal->second);
        else
            EXPECT_NO_THROW(verifySigned(m, c.newest));
    }

    Json m = manifest();
    m["issued_at"] = "2027-01-15T06:00:00.5Z";
    // 06:00 is two hours before the clock's start at 08:00, and the fraction .5 adds 500 ms.
    EXPECT_EQ(verifySigned(m).issuedAt(), t - 2h + 500ms);
    m.erase("issued_at");
    EXPECT_REFUSED(verifySigned(m), UpdateRefusal::malformed, malformed("issued_at"));

    // Time moves on: the same manifest expires once the clock passes its expiry.
    const std::string text = manifest().dump();
    EXPECT_NO_THROW(verifySigned(text));
    // The text was made before this step, because manifest() takes its dates from the clock and
    // would otherwise move along. The expiry is 30 days less an hour after the start, so the clock
    // now stands exactly on it, which already counts as expired.
    clock.advance(30 * kDay - 1h);
    EXPECT_REFUSED(verifySigned(text), UpdateRefusal::expired, expired);
}

TEST_F(ManifestVerifierTest, RefusesBadReleaseFields) {
    using Change = std::function<void(Json&)>;
    struct Case {
        const char* name;
        Change change;
        std::optional<std::pair<UpdateRefusal, std::string>> refusal;
    };
    using R = std::pair<UpdateRefusal, std::string>;
    const auto bad = [](const std::string& word) { return R{UpdateRefusal::malformed, malformed(word)}; };
    const R insecure{UpdateRefusal::insecureUrl, "The update download address is not a secure (https) address."};
    const R tooLarge{UpdateRefusal::tooLarge, "The update is too large."};
    // The returned change runs later, from the table, so it keeps its own copy of the artifact.
    const auto withArtifact = [](Json a) { return [a](Json& m) { m["artifacts"] = Json::array({a}); }; };
    // Replaces one member of the fixture's single artifact. The key is kept as a pointer, which
    // works for the string literals passed here because they live as long as the program.
    const auto changedArtifact = [](const char* key, Json value) {
        return [key, value](Json& m) { m["artifacts"][0][key] = value; };
    };
    const Json nineHosts = Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i"});
    // A version has up to four numbers and at most one suffix of 1 to 32 characters, started by -
    // or +; a suffix may hold dots and dashes but no second plus. A build is a positive integer
    // that fits a signed 64-bit number, so 2^64 - 1 is refused, while the minimum build may be
    // negative. The over-long URL has 23 + 2030 = 2053 characters, above the 2048 allowed for a
    // text. Plain http, a user name, a missing host and a relative address share the insecure
    // refusal.
    const Case cases[] = {
        {"four-number version with suffix", [](Json& m) { m["version"] = "1.2.3.4-rc.1-b.7"; }, {}},
        {"five numbers", [](Json& m) { m["version"] = "1.2.3.4.5"; }, bad("version")},
        {"two suffixes", [](Json& m) { m["version"] = "1.2.3-rc.1+7"; }, bad("version")},
        {"32-character build suffix", [](Json& m) { m["version"] = "1.2+" + std::string(32, 'Z'); }, {}},
        {"empty suffix", [](Json& m) { m["version"] = "1.2.3-"; }, bad("version")},
        {"33-character suffix", [](Json& m) { m["version"] = "1.2+" + std::string(33, 'a'); }, bad("version")},
        {"leading v", [](Json& m) { m["version"] = "v1.2"; }, bad("version")},
        {"final line feed", [](Json& m) { m["version"] = "1.2\n"; }, bad("version")},
        {"version number", [](Json& m) { m["version"] = 1; }, bad("version")},
        {"no build", [](Json& m) { m.erase("build"); }, bad("build")},
        {"build 0", [](Json& m) { m["build"] = 0; }, bad("build")},
        {"build text", [](Json& m) { m["build"] = "150"; }, bad("build")},
        {"build fraction", [](Json& m) { m["build"] = 150.0; }, bad("build")},
        {"build beyond 64 bits", [](Json& m) { m["build"] = 18'446'744'073'709'551'615ull; }, bad("build")},
        {"negative minimum build", [](Json& m) { m["minimum_supported_build"] = -1; }, {}},
        {"minimum build text", [](Json& m) { m["minimum_supported_build"] = "1"; }, bad("minimum_supported_build")},
        {"empty minimum os", [](Json& m) { m["minimum_os"] = ""; }, {}},
        {"minimum os pattern", [](Json& m) { m["minimum_os"] = "10.x"; }, bad("minimum_os")},
        {"minimum os five numbers", [](Json& m) { m["minimum_os"] = "1.2.3.4.5"; }, bad("minimum_os")},
        {"critical text", [](Json& m) { m["critical"] = "yes"; }, bad("critical")},
        {"release notes number", [](Json& m) { m["release_notes"] = 5; }, bad("release_notes")},
        {"long release notes", [](Json& m) { m["release_notes"] = std::string(50'000, 'n'); }, {}},
        {"eight hosts",
         [&](Json& m) {
             // Eight hosts are the most allowed; the next case adds a ninth.
             m["allowed_hosts"] = Json::array({"a", "b", "c", "d", "e", "f", "g", "h"});
         },
         {}},
        {"nine hosts", [&](Json& m) { m["allowed_hosts"] = nineHosts; }, bad("allowed_hosts")},
        {"upper-case host", [](Json& m) { m["allowed_hosts"] = Json::array({"CDN.example.org"}); },
         bad("allowed_hosts")},
        {"host with port", [](Json& m) { m["allowed_hosts"] = Json::array({"cdn.example.org:443"}); },
         bad("allowed_hosts")},
        {"hosts object", [](Json& m) { m["allowed_hosts"] = Json::object(); }, bad("allowed_hosts")},
        {"nine artifacts",
         [](Json& m) {
             // The entries are numbers, not objects, yet the refusal names the list and not an
             // artifact: the count is checked before the entries are read.
             m["artifacts"] = Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9});
         },
         bad("artifacts")},
        {"artifacts object", [](Json& m) { m["artifacts"] = Json::object(); }, bad("artifacts")},
        {"artifact text", withArtifact("https://dl.example.org/z.deb"), bad("artifact")},
        {"no url", [](Json& m) { m["artifacts"][0].erase("url"); }, bad("url")},
        {"url number", changedArtifact("url", 7), bad("url")},
        {"over-long url", changedArtifact("url", "https://dl.example.org/" + std::string(2030, 'a')), bad("url")},
        {"http url", changedArtifact("url", "http://dl.example.org/z.deb"), insecure},
        {"url with user", changedArtifact("url", "https://me@dl.example.org/z.deb"), insecure},
        {"url without host", changedArtifact("url", "https:///z.deb"), insecure},
        {"relative url", changedArtifact("url", "/z.deb"), insecure},
        {"insecure after a good artifact",
         [](Json& m) { m["artifacts"].push_back(artifact("deb", "http://dl.example.org/z.deb")); }, insecure},
        {"size 0", changedArtifact("size", 0), bad("size")},
        {"size text", changedArtifact("size", "1234"), bad("size")},
        {"size over 1 GiB", changedArtifact("size", 1'073'741'825), tooLarge},
        {"upper-case sha256", changedArtifact("sha256", sha256Hex('A')), bad("sha256")},
        {"short sha256", changedArtifact("sha256", sha256Hex('a').substr(1)), bad("sha256")},
        {"sha256 not hex", changedArtifact("sha256", sha256Hex('g')), bad("sha256")},
        {"no kind", [](Json& m) { m["artifacts"][0].erase("kind"); }, bad("kind")},
        // A bad member of a dropped artifact still refuses the manifest.
        {"bad size of another platform's artifact",
         [](Json& m) {
             // Linux does not keep "msi", so this entry would not be in the result even with a
             // good size.
             Json a = artifact("msi");
             a["size"] = -1;
             m["artifacts"].push_back(a);
         },
         bad("size")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json m = manifest();
        c.change(m);
        if (c.refusal)
            EXPECT_REFUSED(verifySigned(m), c.refusal->first, c.refusal->second);
        else
            EXPECT_NO_THROW(verifySigned(m));
    }
}

TEST_F(ManifestVerifierTest, KeepsOnlyTheInstallersOfTheBuildsPlatform) {
    Json m = manifest();
    // Has to match the verifier used below, or the manifest would be refused as one for another
    // platform before its installers matter.
    m["platform"] = "windows";
    // Neither entry is for Windows. That is no reason to refuse the manifest; it is accepted with
    // an empty list.
    m["artifacts"] = Json::array({artifact("dmg"), artifact("dmg")});
    // The fixture's helpers verify for Linux, so this one signs and checks for Windows itself. The
    // text is dumped once and used for both, because the signature covers those exact bytes.
    const auto verifyWindows = [&](const Json& j) {
        const std::string text = j.dump();
        return verifier(windowsX64).verify(asBytes(text), asBytes(signLine(releaseKey, text)), std::nullopt, now());
    };
    EXPECT_TRUE(verifyWindows(m).artifacts().empty());

    // Kinds are compared with their case, so "MSI" is dropped like the Linux "deb". The two that
    // remain keep their order.
    m["artifacts"] = Json::array({artifact("MSI"), artifact("exe"), artifact("deb"), artifact("msix")});
    const UpdateManifest verified = verifyWindows(m);
    ASSERT_EQ(verified.artifacts().size(), 2u);
    EXPECT_EQ(verified.artifacts()[0].kind, "exe");
    EXPECT_EQ(verified.artifacts()[1].kind, "msix");

    EXPECT_EQ(installerKinds("linux"), (std::vector<std::string>{"appimage", "deb", "rpm"}));
    // A platform without installers gives an empty list, not an error.
    EXPECT_TRUE(installerKinds("ios").empty());
    EXPECT_TRUE(installerKinds("android").empty());
}

TEST_F(ManifestVerifierTest, CutsLongReleaseNotes) {
    Json m = manifest();
    // One character over the limit of 8000. Long notes are shortened and do not refuse the
    // manifest, unlike the other over-long members.
    m["release_notes"] = std::string(8001, 'n');
    EXPECT_EQ(verifySigned(m).releaseNotes(), QString(8000, QLatin1Char('n')));

    m["release_notes"] = std::string(8000, 'n');
    EXPECT_EQ(verifySigned(m).releaseNotes().size(), 8000);

    // A character outside the basic plane that would be cut in half is left out whole.
    m["release_notes"] = std::string(7999, 'n') + "\xF0\x9F\x90\xA2" + "tail";
    // The last character takes two UTF-16 units, 7999 + 2 = 8001, so the limit falls between its
    // halves. It is dropped whole, which leaves 7999 units, and the text after it does not move up
    // to fill the gap.
    EXPECT_EQ(verifySigned(m).releaseNotes(), QString(7999, QLatin1Char('n')));
}

TEST(UpdateManifest, NewerAndRequired) {
    // Fills the fields directly, since these comparisons need neither JSON nor a signature. The
    // minimum build of 0 is also what a manifest without that member gets.
    const auto release = [](const char* version, std::int64_t build, std::int64_t minimum = 0) {
        UpdateManifest::Fields f;
        f.version = version;
        f.build = build;
        f.minimumSupportedBuild = minimum;
        return UpdateManifest(f);
    };
    struct Case {
        const char* name;
        UpdateManifest manifest;
        AppVersion running;
        bool newer;
    };
    // The build number has to be higher and the version must not be lower: build 120 of 1.3.0 is
    // not newer than build 110 of 1.4.0. A running build of 0 means not known, and then nothing is
    // offered, however high the release.
    const Case cases[] = {
        {"higher build, higher version", release("1.5.0", 120), {"1.4.0", 110}, true},
        {"higher build, same version", release("1.4.0", 111), {"1.4.0", 110}, true},
        {"higher build, lower version", release("1.3.0", 120), {"1.4.0", 110}, false},
        {"same build", release("1.5.0", 110), {"1.4.0", 110}, false},
        {"lower build", release("1.5.0", 100), {"1.4.0", 110}, false},
        {"running version not known", release("9.0.0", 999), AppVersion::unknown(), false},
        {"running build not known", release("9.0.0", 999), {"1.4.0", 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.manifest.isNewerThan(c.running), c.newer);
    }

    // Build 150 is below the minimum of 200 and must update, while build 200 just meets it. An
    // unknown running version is not forced to update, because it cannot be shown to be too old.
    EXPECT_TRUE(release("2.0.0", 300, 200).requiresUpdate({"1.0.0", 150}));
    EXPECT_FALSE(release("2.0.0", 300, 200).requiresUpdate({"1.0.0", 200}));
    EXPECT_FALSE(release("2.0.0", 300, 200).requiresUpdate(AppVersion::unknown()));
    EXPECT_FALSE(release("2.0.0", 300).requiresUpdate({"1.0.0", 1}));
}

TEST(UpdateTime, ReadsUtcDateTimes) {
    const TimePoint base = TimePoint(date::sys_days(date::year{2027} / 1 / 15));
    EXPECT_EQ(parseUpdateTime("2027-01-15T00:00:00Z"), base);
    // One microsecond before the next midnight, the last moment of the day that can be represented
    // here.
    EXPECT_EQ(parseUpdateTime("2027-01-15T23:59:59.999999Z"), base + 24h - 1us);
    // The digits beyond the sixth are cut off, not rounded: .1234569 would otherwise become 123457
    // microseconds.
    EXPECT_EQ(parseUpdateTime("2027-01-15T00:00:00.1234569Z"), base + 123456us); // kept to the microsecond
    EXPECT_EQ(parseUpdateTime("2024-02-29T12:00:00Z"), TimePoint(date::sys_days(date::year{2024} / 2 / 29)) + 12h);
    // Covers dates that do not exist, such as 29 February in a year that is not a leap year, and
    // values one past their range, such as second 60. The rest break the fixed layout: a blank for
    // the T, a point without digits, a comma, a one-digit month, a sign, a missing or doubled Z,
    // and empty text. Each gives an empty result and no exception.
    for (const char* text :
         {"2023-02-29T12:00:00Z", "2027-01-15T00:00:60Z", "2027-01-15T00:60:00Z", "2027-13-01T00:00:00Z",
          "2027-00-01T00:00:00Z", "2027-01-15 00:00:00Z", "2027-01-15T00:00:00.Z", "2027-01-15T00:00:00,5Z",
          "2027-1-15T00:00:00Z", "+2027-01-15T00:00:00Z", "2027-01-15T00:00:00", "2027-01-15T00:00:00ZZ", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseUpdateTime(text).has_value());
    }
}
