/*
 * Runs PasskeyAuthenticator through passkey creation and sign-in with the user, the vault, the
 * signing key, the clock and the random bytes replaced by test doubles. The fixture answers the
 * consent prompt and the choice between passkeys, and records what was asked and offered. Because
 * those records, the vault and the signer belong to the fixture, they outlast each authenticator,
 * and tests check both the result and which steps were reached before a refusal.
 */
#include "core/passkeys/passkey_authenticator.h"

#include <gtest/gtest.h>

#include "core/passkeys/webauthn.h"
#include "passkey_test_support.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;

using namespace passkey_test;
using test::runTask;

const Bytes clientDataHash32(32, 0x33);

class PasskeyAuthenticatorTest : public ::testing::Test {
protected:
    // Each call makes a new authenticator over the same vault, signer and clock. The random source
    // fills its bytes with 0x42, so the credential id of a new passkey is known beforehand.
    PasskeyAuthenticator make() {
        return PasskeyAuthenticator([this](std::vector<VaultItem> items) { return chooseFrom(this, std::move(items)); },
                                    u"Test PC"_s, signer, vault,
                                    [this](QString reason) { return answer(this, std::move(reason)); }, clock,
                                    [](std::size_t n) { return Bytes(n, 0x42); });
    }

    static QCoro::Task<bool> answer(PasskeyAuthenticatorTest* self, QString reason) {
        self->reasons.push_back(reason);
        // Locking happens after the request has passed its first checks and before consent comes
        // back, the moment at which an authenticator that checks the lock just once would miss it.
        if (self->lockWhileAsking)
            self->vault.unlocked = false;
        co_return self->agree;
    }
    static QCoro::Task<std::optional<VaultItem>> chooseFrom(PasskeyAuthenticatorTest* self,
                                                            std::vector<VaultItem> items) {
        std::vector<QString> ids;
        for (const VaultItem& item : items)
            ids.push_back(item.id);
        self->offered.push_back(ids);
        if (items.empty())
            co_return std::nullopt;
        // Picks the last item, so a test can tell a real choice from an authenticator that simply
        // takes the first match.
        co_return items.back();
    }

    // A request that is accepted as it stands; each test changes the one field it is about.
    PasskeyCreateRequest createRequest() {
        PasskeyCreateRequest request;
        request.rpId = u"example.com"_s;
        request.rpName = u"Example"_s;
        request.userHandle = Bytes{1, 2, 3};
        request.userName = u"alice"_s;
        request.clientDataHash = clientDataHash32;
        return request;
    }

    // Turns the outcome into one text, "code: message", or "(none)" on success. Only PasskeyError
    // is caught, so another exception still reaches the test.
    std::string failureOf(PasskeyCreateRequest request) {
        try {
            runTask(make().create(std::move(request)));
            return "(none)";
        } catch (const PasskeyError& e) {
            return e.error() + ": " + e.message().toStdString();
        }
    }

    std::string failureOf(PasskeyGetRequest request) {
        try {
            runTask(make().get(std::move(request)));
            return "(none)";
        } catch (const PasskeyError& e) {
            return e.error() + ": " + e.message().toStdString();
        }
    }

    // The fixed date appears in the createdOn text, which the creation test compares literally.
    ManualClock clock{TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 7)) + std::chrono::hours(12)};
    MemoryPasskeyVault vault;
    FixedKeySigner signer;
    bool agree = true;
    bool lockWhileAsking = false;
    std::vector<QString> reasons;
    std::vector<std::vector<QString>> offered;
};

TEST_F(PasskeyAuthenticatorTest, CreateNormalisesTheRelyingPartyAndStoresThePasskey) {
    PasskeyCreateRequest request = createRequest();
    request.rpId = u"  Example.COM "_s;
    request.vaultId = u"team-vault"_s;
    const PasskeyCreateResult result = runTask(make().create(request));

    EXPECT_EQ(reasons, std::vector<QString>{u"Save a passkey for example.com"_s});
    EXPECT_EQ(result.recordId, u"item-1"_s);
    EXPECT_EQ(result.credentialId, Bytes(16, 0x42));
    // The expected bytes are built from the tidied name. Authenticator data begins with a hash of
    // the relying party's id, so hashing "  Example.COM " as it came would not match.
    EXPECT_EQ(result.authenticatorData,
              authenticatorData("example.com", authFlagsDefault, result.credentialId, coseEs256Key(fixedX, fixedY)));
    EXPECT_EQ(result.attestationObject, noneAttestationObject(result.authenticatorData));
    EXPECT_EQ(result.x, fixedX);
    EXPECT_EQ(result.y, fixedY);

    ASSERT_EQ(vault.items.size(), 1u);
    const PasskeyInfo& info = *vault.items.front().passkey;
    EXPECT_EQ(info.rpId, u"example.com"_s);
    // Sixteen bytes of 0x42 in base64url: 128 bits at 6 per character give 22 characters, with no
    // padding.
    EXPECT_EQ(info.credentialId, u"QkJCQkJCQkJCQkJCQkJCQg"_s);
    EXPECT_EQ(info.userHandle, u"AQID"_s);
    // -7 is the COSE number of ES256.
    EXPECT_EQ(info.algorithm, -7);
    EXPECT_EQ(info.createdOn, u"Test PC, 2026-03-07"_s);
    EXPECT_EQ(vault.savedInto.front(), std::optional<QString>(u"team-vault"_s));
}

TEST_F(PasskeyAuthenticatorTest, CreateRefusesBadRequestsBeforeAskingTheUser) {
    // The sizes sit right at the limits: a user handle of 65 bytes is refused here and one of 64
    // is accepted below, while a hash one byte short of 32 fails.
    const struct {
        const char* name;
        std::function<void(PasskeyCreateRequest&)> change;
        std::string failure;
    } cases[] = {
        {"blank rp id", [](auto& r) { r.rpId = u"  "_s; }, "not_allowed: Bad request."},
        {"empty user handle", [](auto& r) { r.userHandle.clear(); }, "not_allowed: Bad request."},
        {"user handle of 65 bytes", [](auto& r) { r.userHandle = Bytes(65, 1); }, "not_allowed: Bad request."},
        {"client data hash of 31 bytes", [](auto& r) { r.clientDataHash = Bytes(31, 1); }, "not_allowed: Bad request."},
        {"only RS256", [](auto& r) { r.algorithms = {-257}; },
         "not_supported: This website asks for a key type Zelvon does not make."},
        {"locked", [this](auto&) { vault.unlocked = false; }, "locked: Open Zelvon and unlock your vault."},
    };
    for (const auto& c : cases) {
        // Undoes what the "locked" case changes in the shared vault, so that the order of the
        // cases does not matter.
        vault.unlocked = true;
        PasskeyCreateRequest request = createRequest();
        c.change(request);
        EXPECT_EQ(failureOf(request), c.failure) << c.name;
    }
    // Checked once after the loop: none of the refusals reached the prompt or left an item behind.
    EXPECT_TRUE(reasons.empty());
    EXPECT_TRUE(vault.items.empty());
    vault.unlocked = true;

    const struct {
        const char* name;
        // An empty algorithm list sets no limit. With several, it is enough that ES256 is among
        // them, even behind RS256.
        std::function<void(PasskeyCreateRequest&)> change;
    } accepted[] = {
        {"user handle of 64 bytes", [](auto& r) { r.userHandle = Bytes(64, 1); }},
        {"no algorithms", [](auto& r) { r.algorithms = {}; }},
        {"RS256 and ES256",
         [](auto& r) {
             r.algorithms = {-257, -7};
         }},
    };
    // The fixed random bytes give these passkeys the same credential id. That is no conflict here,
    // because the requests exclude nothing.
    for (const auto& c : accepted) {
        PasskeyCreateRequest request = createRequest();
        c.change(request);
        EXPECT_EQ(failureOf(request), "(none)") << c.name;
    }
}

TEST_F(PasskeyAuthenticatorTest, CreateAsksFirstAndFailsSafely) {
    vault.items.push_back(passkeyItem("old", "example.com", Bytes(16, 7), Bytes{1}, "alice"));
    PasskeyCreateRequest excluded = createRequest();
    excluded.excludeCredentials = {Bytes(16, 7)};
    agree = false;
    // The passkey exists, but a user who declines gives the site the plain "Cancelled.", so it
    // does not learn about the existing one.
    EXPECT_EQ(failureOf(excluded), "not_allowed: Cancelled.");
    agree = true;
    EXPECT_EQ(failureOf(excluded), "invalid_state: You already have a passkey for this account in Zelvon.");
    // One prompt for each of the two calls, including the one that ended in invalid_state.
    EXPECT_EQ(reasons.size(), 2u) << "the user is asked before the exclusion is reported";

    lockWhileAsking = true;
    EXPECT_EQ(failureOf(createRequest()), "locked: Open Zelvon and unlock your vault.");
    // The user agreed, but the vault was locked by then. The lock is checked again after the
    // prompt and before a key is made.
    EXPECT_EQ(signer.generated, 0);

    lockWhileAsking = false;
    // Needed because answer() cleared the flag during the previous call.
    vault.unlocked = true;
    vault.failSave = true;
    // The vault's own exception passes through unchanged. failureOf() would not catch it, so the
    // call is made directly.
    EXPECT_THROW(runTask(make().create(createRequest())), ApiException);
    EXPECT_EQ(vault.items.size(), 1u) << "nothing new is stored";
}

TEST_F(PasskeyAuthenticatorTest, GetFindsChoosesAndSigns) {
    // Two passkeys for example.com with one for example.org between them, which must never be
    // offered.
    vault.items.push_back(passkeyItem("a", "example.com", Bytes(16, 1), Bytes{0xA}, "alice"));
    vault.items.push_back(passkeyItem("other-site", "example.org", Bytes(16, 2), Bytes{0xB}, "alice"));
    vault.items.push_back(passkeyItem("b", "example.com", Bytes(16, 3), Bytes{0xC}, "bob"));

    PasskeyGetRequest request;
    request.rpId = u" EXAMPLE.com"_s;
    request.clientDataHash = clientDataHash32;
    const PasskeyGetResult chosen = runTask(make().get(request));
    EXPECT_EQ(offered, (std::vector<std::vector<QString>>{{u"a"_s, u"b"_s}}));
    EXPECT_EQ(chosen.recordId, u"b"_s);
    // The prompt names bob, the user of the passkey picked by chooseFrom(), so the choice comes
    // before the consent.
    EXPECT_EQ(reasons.back(), u"Sign in to example.com as bob"_s);
    EXPECT_EQ(chosen.credentialId, Bytes(16, 3));
    EXPECT_EQ(chosen.userHandle, Bytes{0xC});
    // 37 bytes are the 32-byte hash of the relying party's id, one byte of flags and a 4-byte
    // counter. A sign-in carries no key data after them.
    ASSERT_EQ(chosen.authenticatorData.size(), 37u);
    // The signature covers the authenticator data followed by the client data hash, in that order.
    EXPECT_TRUE(
        opensslVerifyDer(fixedX, fixedY, concatBytes({chosen.authenticatorData, clientDataHash32}), chosen.signature));
    EXPECT_EQ(vault.releasedFor.back(), clientDataHash32);

    // The first id is unknown and is passed over. The second leaves one candidate, a, although
    // chooseFrom() would have picked b.
    request.allowCredentials = {Bytes(16, 9), Bytes(16, 1)};
    EXPECT_EQ(runTask(make().get(request)).recordId, u"a"_s);
    EXPECT_EQ(offered.size(), 1u) << "one candidate needs no choice";

    // An empty allow list means no restriction, so the record id alone narrows the search to a.
    request.allowCredentials = {};
    request.recordId = u"a"_s;
    EXPECT_EQ(runTask(make().get(request)).recordId, u"a"_s);

    request.recordId = std::nullopt;
    // This credential is in the vault, but for example.org; an allowed id does not lift the match
    // on the relying party.
    request.allowCredentials = {Bytes(16, 2)};
    EXPECT_EQ(failureOf(request), "not_allowed: Zelvon has no passkey for this website.");
    request.allowCredentials = {Bytes(16, 1)};
    agree = false;
    EXPECT_EQ(failureOf(request), "not_allowed: Cancelled.");
    // agree is still false, yet the answer is "Bad request." and not "Cancelled.": the hash length
    // is checked before the user is asked.
    request.clientDataHash = Bytes(33, 0);
    EXPECT_EQ(failureOf(request), "not_allowed: Bad request.");
}

} // namespace
} // namespace zelvon
