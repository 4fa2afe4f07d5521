// Authenticator codes on the demo server with a manual clock: client-kept codes match the published TOTP test
// vectors and end with their time step; an owner's first server-kept code vouches for the organization's escrow
// key and its codes come from the server; a plain member is refused before anything is created; and adding an
// authenticator refuses what cannot get one.
#include <gtest/gtest.h>

#include "crypto/key_wrap.h"
#include "requests_fixture.h"

namespace zelvon {
namespace {

using test::RequestsFixture;
using test::runTask;

// Turns a Unix time in seconds into a TimePoint, so the same helper can set the manual clock and
// state when a code should run out: totpTestAt(120) is the end of the 30-second step that begins
// at 90.
TimePoint totpTestAt(std::int64_t unixSeconds) {
    return TimePoint(std::chrono::seconds(unixSeconds));
}

class RequestsTotpTest : public RequestsFixture {
protected:
    // Returns the item that saveItem answers with, not the draft, because the tests go on to use
    // its id and vault. Without a vaultId the login lands in the personal vault, which the refusal
    // of a server-kept code for "Mail" relies on.
    VaultItem savedLogin(AppState& state, const QString& name, const std::optional<QString>& vaultId = std::nullopt) {
        return runTask(
            saving(state).saveItem(login(name, QStringLiteral("pw"), QStringLiteral("https://mail.example")), vaultId));
    }

    // Reads the demo server's copy instead of the app's list, so a test sees what was really
    // sealed. The item must exist on the server, and both its vault key and its own id are needed
    // to open the metadata.
    Json storedMetadata(const QString& itemId, const SymmetricKey& vaultKey) {
        return decryptItemMetadata(server().items.find(itemId)->encryptedMetadata.toStdString(), vaultKey,
                                   itemId.toStdString());
    }

    // Looks through the items of every vault on the server, so an authenticator left behind in the
    // wrong vault would be noticed too.
    bool serverHasTotpItem() {
        return std::any_of(server().items.begin(), server().items.end(),
                           [](const auto& entry) { return entry.second.type == VaultItemType::totp; });
    }
};

TEST_F(RequestsTotpTest, ClientCodesMatchTheTestVectorsAndLastUntilTheEndOfTheirStep) {
    AppState& state = openItems();
    // One row of the table: the time is in Unix seconds, and the code is text because a number
    // would lose the leading zero of "07081804".
    struct Vector {
        const char* algorithm;
        QString secret;
        std::int64_t at;
        const char* code;
    };
    // Each algorithm has a seed of its own length, written in base32 without padding. A character
    // carries 5 bits, so these 32 characters make 160 bits, or 20 bytes.
    const QString sha1 = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    const QString sha256 = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA");
    const QString sha512 =
        QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQO"
                       "JQGEZDGNBVGY3TQOJQGEZDGNA");
    const Vector vectors[] = {
        {"SHA1", sha1, 59, "94287082"},
        {"SHA1", sha1, 1111111109, "07081804"},
        {"SHA1", sha1, 2000000000, "69279037"},
        {"SHA256", sha256, 59, "46119246"},
        {"SHA256", sha256, 1234567890, "91819424"},
        {"SHA512", sha512, 59, "90693936"},
        {"SHA512", sha512, 2000000000, "38618901"},
    };
    // Maps each algorithm to the id of its authenticator item. The first loop fills it and the
    // second reads it, so one authenticator is asked for codes at several times.
    std::map<std::string, QString> totpOf;
    for (const char* algorithm : {"SHA1", "SHA256", "SHA512"}) {
        // The name is wrapped in std::string because == on two const char pointers would compare
        // addresses and not the letters.
        const QString secret = std::string(algorithm) == "SHA1"     ? sha1
                               : std::string(algorithm) == "SHA256" ? sha256
                                                                    : sha512;
        const VaultItem mail = savedLogin(state, QStringLiteral("Mail %1").arg(QLatin1String(algorithm)));
        // The link has to ask for 8 digits because the vectors have eight; a bare secret gives
        // six, as the next test shows.
        const QString link = QStringLiteral("otpauth://totp/Example:alice@example.com?secret=%1&issuer=Example"
                                            "&algorithm=%2&digits=8&period=30")
                                 .arg(secret, QLatin1String(algorithm));
        const VaultItem added = runTask(authenticators(state).addAuthenticator(mail, link));
        EXPECT_EQ(added.type, VaultItemType::totp);
        ASSERT_TRUE(added.totp.has_value());
        EXPECT_FALSE(added.totp->issued());
        // The login is looked up again by name, since `mail` is the copy from before the
        // authenticator was added.
        EXPECT_EQ(authenticators(state).totpFor(listed(state, mail.name))->id, added.id);
        const Json metadata = storedMetadata(added.id, personalKey);
        // The item's name is built from the login's name plus " code", while the user name and
        // issuer below are taken from the link's label and parameters.
        EXPECT_EQ(metadata["name"], "Mail " + std::string(algorithm) + " code");
        EXPECT_EQ(metadata["username"], "alice@example.com");
        EXPECT_EQ(metadata["issuer"], "Example");
        totpOf[algorithm] = added.id;
    }

    for (const Vector& vector : vectors) {
        SCOPED_TRACE(std::string(vector.algorithm) + " at " + std::to_string(vector.at));
        // Time also jumps backwards here: the SHA1 rows end at 2000000000 and the SHA256 rows
        // start again at 59, so a code may depend on nothing but the current clock.
        clock.set(totpTestAt(vector.at));
        const TotpCode code =
            runTask(authenticators(state).totpCode(totpOf.at(vector.algorithm), QStringLiteral("display")));
        EXPECT_EQ(code.code, QString::fromLatin1(vector.code));
        // Integer division finds the step and the next one's start is the expiry. For 59 that is
        // (1 + 1) * 30 = 60; for 1111111109 it is 1111111110, so that code lasts a single second.
        EXPECT_EQ(code.validUntil, totpTestAt((vector.at / 30 + 1) * 30));
    }
}

TEST_F(RequestsTotpTest, ABareSecretGivesASixDigitCodeUnderTheLoginsUserName) {
    AppState& state = openItems();
    const VaultItem mail = savedLogin(state, QStringLiteral("Mail"));
    // The key is given in lower case and in groups of four, the way sites often print it, and must
    // be accepted like the compact upper-case form.
    const VaultItem added = runTask(
        authenticators(state).addAuthenticator(mail, QStringLiteral("gezd gnbv gy3t qojq gezd gnbv gy3t qojq")));
    const Json metadata = storedMetadata(added.id, personalKey);
    // A bare key names no account, so the user name and address are the login's own.
    EXPECT_EQ(metadata["username"], "ada");
    EXPECT_EQ(metadata["url"], "https://mail.example");
    // With no issuer known the member is left out altogether, not written as an empty text.
    EXPECT_FALSE(metadata.contains("issuer"));

    // 95 / 30 = 3, so this is five seconds into the step that runs from 90 to 120.
    clock.set(totpTestAt(95));
    const TotpCode code = runTask(authenticators(state).totpCode(added.id, QStringLiteral("autofill")));
    // SHA1, 6 digits, 30 seconds: the last six digits of the eight-digit vector for that step.
    OtpauthLink expected = parseAuthenticatorKey(QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
    // The expected secret is parsed from the compact upper-case spelling, so equal codes also show
    // that case and spaces made no difference.
    EXPECT_EQ(code.code, hotp(expected.secret, TotpAlgorithm::sha1, 3, 6));
    EXPECT_EQ(code.code.size(), 6);
    EXPECT_EQ(code.validUntil, totpTestAt(120));
}

TEST_F(RequestsTotpTest, AnOwnersFirstServerKeptCodeVouchesForTheEscrowKeyAndCodesComeFromTheServer) {
    AppState& state = openItems();
    addTeamVault(state);
    const VaultItem vpn = savedLogin(state, QStringLiteral("VPN"), groupVault);
    // Both logins belong to the same user and differ in their vault: the team vault allows
    // server-kept codes, the personal one does not.
    EXPECT_TRUE(authenticators(state).canIssueTotp(vpn));
    EXPECT_FALSE(authenticators(state).canIssueTotp(savedLogin(state, QStringLiteral("Home"))));
    // Without this starting point, finding the statement after the add would not prove that the
    // add created it.
    ASSERT_FALSE(server().escrowStatements.contains(teamId));

    // The last argument asks for a code kept by the server; the calls that leave it out get a
    // client-kept one.
    const VaultItem added =
        runTask(authenticators(state).addAuthenticator(vpn, QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), true));
    ASSERT_TRUE(added.totp.has_value());
    EXPECT_TRUE(added.totp->issued());
    EXPECT_TRUE(server().escrowStatements.contains(teamId));
    // The server holds the very seed, opened with its escrow key.
    const OtpauthLink* escrowed = server().enrolledSeeds.find(added.id);
    ASSERT_NE(escrowed, nullptr);
    EXPECT_EQ(std::string(escrowed->secret.begin(), escrowed->secret.end()), "12345678901234567890");
    EXPECT_EQ(authenticators(state).totpFor(listed(state, QStringLiteral("VPN")))->id, added.id);

    // One period forward always lands in the following step, whatever time the clock started at.
    // The expected step is therefore worked out from clock.now() and not written as a number.
    clock.advance(std::chrono::seconds(30));
    const TotpCode code = runTask(authenticators(state).totpCode(added.id, QStringLiteral("display")));
    const std::int64_t step = totpStep(clock.now(), 30);
    // The expected code is computed from the seed the server holds, so app and server must agree
    // on seed, step and digits.
    EXPECT_EQ(code.code, hotp(escrowed->secret, TotpAlgorithm::sha1, step, 6));
    EXPECT_EQ(code.validUntil, totpTestAt((step + 1) * 30));
    // Nothing was opened on this device for it.
    EXPECT_FALSE(state._leases.contains(added.id));
}

TEST_F(RequestsTotpTest, APlainMemberIsRefusedServerKeptCodesBeforeAnythingIsCreated) {
    AppState& state = openItems();
    const QString familyId = api->addForeignOrganization();
    // The first refresh makes the new organization known to the app before it is accepted; the
    // second brings in what membership opens, such as the "Streaming" login.
    refresh(state);
    runTask(state.part<Organizations>().acceptOrganization(familyId));
    refresh(state);
    const VaultItem streaming = listed(state, QStringLiteral("Streaming"));
    try {
        runTask(authenticators(state).addAuthenticator(streaming, QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"),
                                                       true));
        // ADD_FAILURE records the failure and lets the test run on, so the checks below still tell
        // whether anything was created.
        ADD_FAILURE() << "a member vouched for the escrow key";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(),
                  QStringLiteral("An owner or admin of Family has to confirm the organization's code key first. They "
                                 "do it by adding a server-kept code once, in the desktop app."));
    }
    // Neither an authenticator item nor an escrow statement may remain, so the refusal must come
    // ahead of both writes.
    EXPECT_FALSE(serverHasTotpItem());
    EXPECT_FALSE(server().escrowStatements.contains(familyId));
}

TEST_F(RequestsTotpTest, AddingIsRefusedForWhatCannotHaveAnAuthenticator) {
    AppState& state = openItems();
    const VaultItem mail = savedLogin(state, QStringLiteral("Mail"));
    const VaultItem withCode = savedLogin(state, QStringLiteral("Bank"));
    // "Bank" gets its authenticator here so that the table can try to add a second one.
    runTask(authenticators(state).addAuthenticator(withCode, QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ")));
    VaultItem unsaved = login(QStringLiteral("Draft"), QStringLiteral("pw"));
    // This note and the `elsewhere` login are copies of the saved "Mail" with one field changed,
    // so that field alone explains the refusal.
    VaultItem note = mail;
    note.type = VaultItemType::note;
    VaultItem elsewhere = mail;
    elsewhere.vaultId = QStringLiteral("v-unknown");
    struct Case {
        const char* what;
        VaultItem login;
        QString key;
        bool issued;
        const char* sentence;
    };
    const QString good = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    // "Bank" is fetched from the list again because `withCode` was returned before its
    // authenticator existed.
    const Case cases[] = {
        {"unsaved login", unsaved, good, false, kSaveLoginFirstSentence},
        {"not a login", note, good, false, kSaveLoginFirstSentence},
        {"has one already", listed(state, QStringLiteral("Bank")), good, false, kLoginHasAuthenticatorSentence},
        {"vault key not held", elsewhere, good, false, kNoVaultKeySentence},
        {"issued in the personal vault", mail, good, true, kIssuedNeedsOrgSentence},
        {"not a key", mail, QStringLiteral("https://example.com/totp"), false, kNotAnAuthenticatorKeySentence},
        {"too short", mail, QStringLiteral("GEZDGNBV"), false, kNotAnAuthenticatorKeySentence},
    };
    // Counted after the setup, which itself stores two logins and an authenticator, so that any
    // growth comes from the refused calls.
    const std::size_t itemsBefore = server().items.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            runTask(authenticators(state).addAuthenticator(c.login, c.key, c.issued));
            ADD_FAILURE() << "added";
        } catch (const ApiException& refusal) {
            // Comparing the whole sentence shows that each row failed for its own reason and not
            // for that of an earlier check.
            EXPECT_EQ(refusal.message(), QString::fromLatin1(c.sentence));
        }
    }
    // Every refusal came before the server was asked for an item.
    EXPECT_EQ(server().items.size(), itemsBefore);
    // A code of an item that is no authenticator is not available.
    EXPECT_THROW(runTask(authenticators(state).totpCode(mail.id, QStringLiteral("display"))), ApiException);
}

} // namespace
} // namespace zelvon
