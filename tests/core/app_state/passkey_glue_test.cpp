/*
 * Tests how passkeys are saved, matched by relying-party id, lent out for signing and published to
 * the operating system's identity list, against a mock server. A use asks the server for a
 * release, hands the opened key to a callback as a LentKey, and returns the bytes the callback
 * produced. ReleaseCountingApi counts those requests, which lets a test tell a refusal made
 * locally (count 0) from one made after asking the server (count 1). The fixture installs that
 * server in SetUp, so it is in place when a test body opens the account. The closing OsIdentities
 * test needs no account: it calls the list-building functions directly.
 */
#include "core/app_state/passkey_glue.h"
#include "core/app_state/passkey_vaults.h"

#include <gtest/gtest.h>

#include "core/api/api_exception.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/unlock_lock.h"
#include "core/passkeys/os_identities.h"
#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "items_fixture.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;
using test::runTask;

// The demo server, counting the passkey releases it answers. With gateAssertions it refuses the assertion of an
// item that needs approval as the HTTPS server does, with the demo's own refusal of that item's release.
class ReleaseCountingApi final : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;
    // A plain function, not a coroutine: the count goes up at the call itself, before the gate is
    // looked at, so a request that ends in a refusal is counted too.
    QCoro::Task<ItemRelease> passkeyAssertion(QString itemId, Bytes clientDataHash) override {
        ++releases;
        if (gateAssertions)
            return gatedAssertion(std::move(itemId), std::move(clientDataHash));
        return MockZelvonApi::passkeyAssertion(std::move(itemId), std::move(clientDataHash));
    }
    int releases = 0;
    // Off by default, so a test can save and refresh first and switch the refusals on just before
    // the use it checks.
    bool gateAssertions = false;

private:
    // The release is awaited only for its refusal, and its result is dropped. If it throws, the
    // exception leaves here and the assertion is never requested. The id is moved only into the
    // second call, because the first still needs it.
    QCoro::Task<ItemRelease> gatedAssertion(QString itemId, Bytes clientDataHash) {
        auto checking = releaseItem(itemId);
        co_await checking;
        auto releasing = MockZelvonApi::passkeyAssertion(std::move(itemId), std::move(clientDataHash));
        ItemRelease release = co_await releasing;
        co_return release;
    }
};

// Signs with a copy of the lent key through the program's signer, or fails first when told to.
QCoro::Task<Bytes> signWithLentKey(LentKey key, bool fail) {
    // Thrown inside a coroutine, so the failure is stored in the task and reaches whoever awaits
    // it, not the code that merely called this function.
    if (fail)
        throw ApiException(u"The signer failed."_s);
    SoftwarePasskeySigner signer;
    // The signer gets its own copy of the key bytes, separate from the lent buffer. The
    // parentheses in Bytes(32, 5) matter: they make 32 bytes of value 5, where braces would make
    // the two bytes 32 and 5.
    auto signing = signer.sign(Bytes(key.bytes().begin(), key.bytes().end()), Bytes(32, 5));
    Bytes signature = co_await signing;
    co_return signature;
}

// The credential id and user handle are the same for each passkey made here, so tests tell
// passkeys apart by relying-party id or by the id of the saved item.
PasskeyInfo passkeyFor(const QString& rpId, const QString& rpName = u"Example"_s) {
    PasskeyInfo info;
    info.rpId = rpId;
    info.rpName = rpName;
    info.credentialId = u"Y3JlZA"_s;
    info.userHandle = u"dXNlcg"_s;
    info.userName = u"alice"_s;
    info.userDisplayName = u"Alice"_s;
    info.createdOn = u"Test PC, 2027-01-15"_s;
    return info;
}

// Answers the message of an ApiException, or an empty string when the task succeeds. Another kind
// of exception is not caught and fails the test that called this.
QString failureOf(QCoro::Task<Bytes>&& task) {
    try {
        runTask(std::move(task));
    } catch (const ApiException& failure) {
        return failure.message();
    }
    return {};
}

class PasskeyGlueTest : public test::ItemsFixture {
protected:
    // Both pointers share one object: the state talks to it through api, while tests reach the
    // counter and the gate through counting, which keeps the derived type.
    void SetUp() override {
        counting = std::make_shared<ReleaseCountingApi>(clock, Microseconds::zero());
        api = counting;
    }

    PasskeyGlue& glue(AppState& state) { return state.part<PasskeyGlue>(); }

    // Passing no vault puts the item in the personal vault. The default key is just four bytes, so
    // a test that really signs has to pass a generated key instead.
    VaultItem save(AppState& state, const PasskeyInfo& info, Bytes key = Bytes{0x30, 0x81, 0x87, 0x02}) {
        return runTask(glue(state).savePasskey(info, std::move(key), std::nullopt));
    }

    std::shared_ptr<ReleaseCountingApi> counting;
};

TEST_F(PasskeyGlueTest, SavesAPasskeyItemAndSignsWithItsKey) {
    AppState& state = openItems();
    // Five bytes are chosen because their length is no multiple of three: they encode to eight
    // base64 characters ending in one \"=\", so the payload check below notices lost padding.
    const VaultItem saved = save(state, passkeyFor(u"example.com"_s, QString()), Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(saved.type, VaultItemType::passkey);
    // No relying-party name: the item is named after its id.
    EXPECT_EQ(saved.name, u"example.com"_s);
    EXPECT_EQ(saved.username, u"alice"_s);
    EXPECT_EQ(saved.url, u"https://example.com"_s);
    EXPECT_EQ(saved.vaultId, demoPersonalVaultId);
    // Standard base64 with its padding.
    EXPECT_EQ(serverPayload(saved.id, personalKey)["private_key"], "AQIDBAU=");

    Bytes seen;
    const Bytes answer =
        runTask(glue(state).usePasskeyKey(saved.id, Bytes(32, 7), [&seen](LentKey key) -> QCoro::Task<Bytes> {
            // The bytes are copied out while the callback runs, since the lent buffer is zeroed
            // once the call ends and a kept handle would show only zeros.
            seen.assign(key.bytes().begin(), key.bytes().end());
            co_return Bytes{9};
        }));
    EXPECT_EQ(answer, Bytes{9});
    EXPECT_EQ(seen, (Bytes{1, 2, 3, 4, 5}));
    // One use costs exactly one release, and saving the passkey added none.
    EXPECT_EQ(counting->releases, 1);
    EXPECT_EQ(glue(state).passkeys().size(), 1u);
}

TEST_F(PasskeyGlueTest, MatchesRelyingPartyIdsInLowerCaseAsGiven) {
    AppState& state = openItems();
    const VaultItem lower = save(state, passkeyFor(u"example.com"_s));
    // Saved so that a comparison ignoring case on both sides would show up: a search for
    // example.com would then return two ids instead of one.
    const VaultItem capital = save(state, passkeyFor(u"Example.com"_s));
    const VaultItem marked = save(state, passkeyFor(u"\uFEFFexample.com"_s));
    // The ids as read back from the server.
    refresh(state);
    // Collects ids in the order passkeysFor returns them. The comparison below is exact, so an
    // extra match fails a case just as a missing one does.
    const auto idsFor = [&](const QString& rpId) {
        std::vector<QString> ids;
        for (const VaultItem& item : glue(state).passkeysFor(rpId))
            ids.push_back(item.id);
        return ids;
    };
    const struct {
        QString asked;
        std::vector<QString> found;
    } cases[] = {
        {u"example.com"_s, {lower.id}},
        // Mixed case finds the passkey stored in lower case, never the one stored with a capital.
        {u"EXAMPLE.Com"_s, {lower.id}},
        // A byte order mark in front is part of the id: it neither falls away nor matches the id without it.
        {u"\uFEFFexample.com"_s, {marked.id}},
        {u"\uFEFFEXAMPLE.com"_s, {marked.id}},
        {u"example.com\uFEFF"_s, {}},
        {u"other.example"_s, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(idsFor(c.asked), c.found) << c.asked.toStdString();
    (void)capital;
}

TEST_F(PasskeyGlueTest, RefusesKeysThatCannotBeUsedWithoutAskingAgain) {
    AppState& state = openItems();
    // An empty key is accepted when saving; the refusal comes only at use, after the release.
    const VaultItem empty = save(state, passkeyFor(u"empty.example"_s), Bytes{});
    // Built by hand and saved through saveItem, because savePasskey takes raw bytes and encodes
    // them itself, so text that is not base64 could not get in that way.
    VaultItem notBase64;
    notBase64.type = VaultItemType::passkey;
    notBase64.name = u"Broken"_s;
    notBase64.passkey = passkeyFor(u"broken.example"_s);
    notBase64.privateKey = SecretText(std::string_view("not base64!"));
    const VaultItem broken = runTask(saving(state).saveItem(notBase64));
    const VaultItem changed = save(state, passkeyFor(u"changed.example"_s));
    // Replaces the payload on the server only. The state still lists the passkey, so the use
    // passes the local checks and fails when the released payload is opened.
    server().items.find(changed.id)->encryptedPayload = u"v1.AAAA.AAAA"_s;
    // The qualification is needed: the new variable is already in scope in its own initializer, so
    // a bare login would name the variable and not the fixture's function.
    const VaultItem login = runTask(saving(state).saveItem(ItemsFixture::login(u"Site"_s, u"pw"_s)));

    const struct {
        const char* name;
        QString itemId;
        const char* sentence;
        // Expected number of requests: 0 where the item is ruled out locally, 1 where the key
        // turns out unusable after release. A 2 would mean the glue had retried.
        int releases;
    } cases[] = {
        {"no such item", u"missing"_s, kPasskeyNotAvailableSentence, 0},
        {"not a passkey", login.id, kPasskeyNotAvailableSentence, 0},
        {"empty key", empty.id, kPasskeyDamagedSentence, 1},
        {"not base64", broken.id, kPasskeyDamagedSentence, 1},
        {"changed on the server", changed.id, kPasskeyUndecryptableSentence, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is shared by the whole test, so it starts again for each case.
        counting->releases = 0;
        bool used = false;
        const QString failure =
            failureOf(glue(state).usePasskeyKey(c.itemId, Bytes(32, 1), [&used](LentKey) -> QCoro::Task<Bytes> {
                used = true;
                co_return Bytes{};
            }));
        EXPECT_EQ(failure, QString::fromUtf8(c.sentence));
        // The callback must not run at all for an unusable key; checking the message alone would
        // not prove that.
        EXPECT_FALSE(used);
        EXPECT_EQ(counting->releases, c.releases);
    }
}

TEST_F(PasskeyGlueTest, AFailureOfUseReachesTheCallerAndNothingStaysOpen) {
    AppState& state = openItems();
    const VaultItem saved = save(state, passkeyFor(u"example.com"_s), Bytes{1, 2, 3});
    const QString failure =
        failureOf(glue(state).usePasskeyKey(saved.id, Bytes(32, 1), [](LentKey) -> QCoro::Task<Bytes> {
            // The co_return after the throw is never reached, but it makes the lambda a coroutine.
            // Without it the exception would leave the call directly instead of travelling in the
            // returned task.
            throw ApiException(u"The signer failed."_s);
            co_return Bytes{};
        }));
    EXPECT_EQ(failure, u"The signer failed."_s);
    // No lease or released copy of the passkey is kept: the next use asks the server again.
    EXPECT_FALSE(saving(state).released(saved.id));
    runTask(glue(state).usePasskeyKey(saved.id, Bytes(32, 1), [](LentKey key) -> QCoro::Task<Bytes> {
        co_return Bytes(key.bytes().begin(), key.bytes().end());
    }));
    // One release for the failed use and one for the use after it; a total of 1 would mean the
    // first release had been kept and reused.
    EXPECT_EQ(counting->releases, 2);
}

TEST_F(PasskeyGlueTest, TheOpenedKeyIsZeroWhenTheCallEndsWhicheverWayItEnds) {
    AppState& state = openItems();
    P256KeyPair pair = SoftwarePasskeySigner::generateKeyPair();
    // The key is copied into the call, not moved, so the pair still holds its own bytes and is
    // wiped separately on the next line.
    const VaultItem good = save(state, passkeyFor(u"good.example"_s), pair.pkcs8);
    pair.wipe();
    // Decodes from base64, but is no PKCS#8 key: the signer refuses it.
    const VaultItem damaged = save(state, passkeyFor(u"damaged.example"_s), Bytes{1, 2, 3, 4, 5});

    const struct {
        const char* name;
        QString itemId;
        bool failInUse;
        // The size the lent buffer must still have after the call: 138 bytes for the generated
        // PKCS#8 key, 5 for the damaged one.
        std::size_t keySize;
        bool signs;
    } cases[] = {
        {"signed", good.id, false, 138, true},
        {"the signer refuses a damaged key", damaged.id, false, 5, false},
        {"the callback fails", good.id, true, 138, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The callback keeps its handle past the call: what it sees then is what the glue left in its buffer.
        std::optional<LentKey> kept;
        const bool failInUse = c.failInUse;
        // This lambda is no coroutine: it stores the handle first and only then starts the signing
        // task, so kept is set even when signing fails at once.
        PasskeySignCallback use = [&kept, failInUse](LentKey key) {
            kept = key;
            return signWithLentKey(std::move(key), failInUse);
        };
        bool signedIt = false;
        // The failures come from different places, the signer and the callback, so the catch takes
        // std::exception. Which error it was does not matter here, only that no signature came
        // back.
        try {
            signedIt = !runTask(glue(state).usePasskeyKey(c.itemId, Bytes(32, 1), std::move(use))).empty();
        } catch (const std::exception&) {
        }
        EXPECT_EQ(signedIt, c.signs);
        ASSERT_TRUE(kept.has_value());
        // Checked before the zeros, because all_of is true for an empty range: a buffer that had
        // merely been emptied would otherwise pass as wiped.
        ASSERT_EQ(kept->bytes().size(), c.keySize);
        EXPECT_TRUE(std::all_of(kept->bytes().begin(), kept->bytes().end(), [](std::uint8_t b) { return b == 0; }));
    }
}

TEST_F(PasskeyGlueTest, AnItemThatNeedsApprovalIsRefusedBeforeAnyKeyIsOpened) {
    AppState& state = openItems();
    addTeamVault(state);
    const VaultItem saved = runTask(glue(state).savePasskey(passkeyFor(u"team.example"_s), Bytes{1, 2, 3}, groupVault));
    // A reference into the server's own record, so the edits below act on the server and reach the
    // state only through the refresh that follows.
    MockItem& stored = *server().items.find(saved.id);
    stored.onRequest = true;
    stored.wrappedItemKey.clear();
    refresh(state);
    counting->gateAssertions = true;
    // Set back after the setup, so that the count checked below covers the single use and nothing
    // before it.
    counting->releases = 0;

    AppPasskeyVault vault(state);
    bool used = false;
    std::exception_ptr failure;
    try {
        runTask(vault.usePasskeyKey(saved.id, Bytes(32, 1), [&used](LentKey) {
            used = true;
            // The empty key only gives the lambda a task to return. The callback is expected not
            // to run, and used would reveal it if it did.
            return signWithLentKey(LentKey(std::make_shared<const Bytes>()), false);
        }));
    } catch (...) {
        // Kept as a pointer so the same failure can be examined twice: by isApprovalRefusal, then
        // by rethrowing it to read its message and code.
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_TRUE(vault.isApprovalRefusal(failure));
    try {
        // A failure of another type would pass this handler by and fail the test, so the type is
        // checked along with the message and the code.
        std::rethrow_exception(failure);
    } catch (const ApprovalRequired& refusal) {
        EXPECT_EQ(refusal.message(), QString::fromLatin1(kApprovalRequiredSentence));
        EXPECT_EQ(refusal.code(), std::optional<std::string>(kApprovalRequiredCode));
    }
    EXPECT_FALSE(used);
    // The refusal came from the server: the request was made and counted, then refused before a
    // key was opened.
    EXPECT_EQ(counting->releases, 1);
    EXPECT_FALSE(saving(state).released(saved.id));
    // Any other failure is no approval refusal.
    EXPECT_FALSE(vault.isApprovalRefusal(std::make_exception_ptr(ApiException(u"Bad hash."_s))));
}

TEST_F(PasskeyGlueTest, TheIdentitySyncPushesChangesOnlyAndClearsOnceOnSignOut) {
    AppState& state = openItems();
    save(state, passkeyFor(u"example.com"_s));
    std::vector<std::vector<OsIdentity>> pushed;
    int cleared = 0;
    // Both callbacks capture locals by reference. Those locals are declared before the sync, so
    // they are destroyed after it and outlive any call it makes.
    PasskeyIdentitySync sync(
        state, PasskeyIdentitySync::forState(
                   state, [&](const std::vector<OsIdentity>& list) { pushed.push_back(list); }, [&] { ++cleared; }));
    sync.start();
    // start() pushes the current list at once, without waiting for a notification. The assertion
    // on the size stops the test before the indexing below could run past the end.
    ASSERT_EQ(pushed.size(), 1u);
    ASSERT_EQ(pushed[0].size(), 1u);
    EXPECT_EQ(pushed[0][0].kind, u"passkey"_s);
    EXPECT_EQ(pushed[0][0].userName, u"alice"_s);

    // Notifications without a change send nothing.
    state.notify();
    state.notify();
    EXPECT_EQ(pushed.size(), 1u);

    // A new login with an address adds its password identity.
    runTask(saving(state).saveItem(ItemsFixture::login(u"Site"_s, u"pw"_s, u"https://site.example/login"_s)));
    ASSERT_EQ(pushed.size(), 2u);
    // Each push carries the full list, not the difference: the passkey is still at index 0 and the
    // new password follows at index 1.
    ASSERT_EQ(pushed[1].size(), 2u);
    EXPECT_EQ(pushed[1][1].map(), (OsIdentityMap{{u"kind"_s, u"password"_s},
                                                 {u"recordId"_s, pushed[1][1].recordId},
                                                 {u"serviceType"_s, u"url"_s},
                                                 {u"service"_s, u"https://site.example/"_s},
                                                 {u"user"_s, u"ada"_s}}));

    // Locked: the operating system's list stays as it was.
    state.part<UnlockLock>().lock();
    // Locking must neither push an empty list nor clear, so both counters are checked.
    EXPECT_EQ(pushed.size(), 2u);
    EXPECT_EQ(cleared, 0);

    // Signed out: cleared once, then silence.
    runTask(state.part<UnlockLock>().logoutFromLock());
    EXPECT_EQ(state.stage, AppStage::signedOut);
    EXPECT_EQ(cleared, 1);
    // The state is still signed out at these notifications, so a sync that cleared on each one
    // would bring the count to 3.
    state.notify();
    state.notify();
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(pushed.size(), 2u);
}

// What the identity sync pushes for logins: the services of a login, its address first, then its targets, each
// service once; and for each service a password identity, followed by a code identity when the login has a code.
VaultItem identityLogin(const QString& id, const QString& name, const QString& url) {
    VaultItem item;
    item.id = id;
    item.type = VaultItemType::login;
    item.name = name;
    item.username = u"ada"_s;
    item.url = url;
    return item;
}

TEST(OsIdentities, ServicesFollowTheTargetsAndEachPasswordComesBeforeItsCode) {
    const VaultItem site = identityLogin(u"b"_s, u"Site"_s, u"site.example/login"_s);
    // The port is passed as Json so that a case can give it as a number (8080) or as text
    // (\"8443\"). A null port is left out of the target altogether.
    const auto host = [](const char* value, const char* protocol, Json port = Json()) {
        Json target{{"match_type", "host"}, {"value", value}, {"protocol", protocol}};
        if (!port.is_null())
            target["port"] = port;
        return std::optional<Json>(target);
    };
    const AutofillService address{u"url"_s, u"https://site.example/"_s};
    const struct {
        const char* name;
        // Optional entries, because a target can be absent; the last case checks that an absent
        // one adds no service.
        std::vector<std::optional<Json>> targets;
        std::vector<AutofillService> services;
    } cases[] = {
        {"the address alone", {}, {address}},
        {"a host over http on localhost",
         {host("LocalHost", "http", 8080)},
         {address, {u"url"_s, u"http://localhost:8080/"_s}}},
        {"a host over http elsewhere", {host("intranet.example", "http")}, {address}},
        {"a host with its port as text",
         {host("app.example", "https", "8443")},
         {address, {u"url"_s, u"https://app.example:8443/"_s}}},
        {"an exact address",
         {Json{{"match_type", "exact_url"}, {"value", " https://login.example/sign-in?next=1 "}}},
         {address, {u"url"_s, u"https://login.example/sign-in?next=1"_s}}},
        {"an exact address over http elsewhere",
         {Json{{"match_type", "exact_url"}, {"value", "http://a.example/"}}},
         {address}},
        {"the address again, as a host", {host("site.example", "https")}, {address}},
        {"a domain, sensitive or not",
         {Json{{"match_type", "domain"}, {"value", "Shop.Example"}},
          Json{{"match_type", "domain"}, {"value", "shop.example"}, {"sensitive", true}}},
         {address, {u"domain"_s, u"shop.example"_s}, {u"url"_s, u"https://shop.example/"_s}}},
        {"a pattern, a blank value and no target",
         {Json{{"match_type", "regex"}, {"value", ".*"}}, Json{{"match_type", "host"}, {"value", "  "}}, std::nullopt},
         {address}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(servicesOf(site, c.targets), c.services) << c.name;

    // Logins by id; the one with a code has its code identity after each of its passwords.
    const VaultItem coded = identityLogin(u"a"_s, u"Bank"_s, u"https://bank.example"_s);
    // The input order is b, 0, a, while the expected list starts with a, which shows the sorting
    // by id. The note has id 0 and would come first if notes were not left out.
    VaultItem plain = site;
    // A login without a username still gets its password identity, with empty text. That is why
    // the last expected string ends in a space.
    plain.username.clear();
    VaultItem note;
    note.id = u"0"_s;
    note.type = VaultItemType::note;
    const std::vector<VaultItem> items{plain, note, coded};
    const std::vector<OsIdentity> identities = autofillIdentitiesOf(
        items, [](const VaultItem& item) { return item.id == u"a"_s; },
        [](const VaultItem& item) {
            // An ordinary domain target adds a domain service only, so the bank gets no url
            // service for bank.test. In the table above, the url for shop.example comes from the
            // target marked sensitive.
            return item.id == u"a"_s
                       ? std::vector<std::optional<Json>>{Json{{"match_type", "domain"}, {"value", "bank.test"}}}
                       : std::vector<std::optional<Json>>{};
        });
    std::vector<QString> seen;
    // Flattens each identity to record id, kind, service and text, so one comparison covers both
    // the contents and the order: the address before the domain, and each password directly before
    // its code.
    for (const OsIdentity& identity : identities)
        seen.push_back(identity.recordId + u' ' + identity.kind + u' ' + identity.service.text() + u' ' +
                       identity.text);
    EXPECT_EQ(seen, (std::vector<QString>{
                        u"a password url:https://bank.example/ ada"_s,
                        u"a oneTimeCode url:https://bank.example/ Bank (ada)"_s, u"a password domain:bank.test ada"_s,
                        u"a oneTimeCode domain:bank.test Bank (ada)"_s, u"b password url:https://site.example/ "_s}));
}

} // namespace
} // namespace zelvon
