/*
 * Runs the mobile entry apps from a native request to the answer sent back. A test boots the
 * state, puts a request into a simulated native service and items into the in-memory vault, and
 * then shows an app, which reads both while the fixture settles. It then drives the widgets by
 * object name and checks what the service received over the messenger, along with the stage of the
 * state. State, vault and services outlive a single app, so tests that show several apps reset the
 * request, the recorded calls or the lock in between. The last two tests exercise the unlock
 * tracker and the channels without an app.
 */
#include <gtest/gtest.h>

#include "core/app_state/fill_unlock_tracker.h"
#include "crypto/encoding.h"
#include "entry_app_fixture.h"
#include "features/passkeys/entry/android_fill_app.h"
#include "features/passkeys/entry/android_passkey_app.h"
#include "features/passkeys/entry/ios_fill_app.h"

namespace zelvon::test {
namespace {

using mobile_test::loginItem;
using mobile_test::storedPasskey;

// One id serves three roles that must agree: the passkey stored in the vault, the id expected in
// the sign-in response, and the excluded credential that makes the iOS save fail.
const Bytes entryCredential(16, 0x5A);

// The options travel as JSON text inside the channel map, not as nested channel values. The two
// modes differ in shape: "get" carries the site as a top-level rpId, "create" nests it under rp
// and adds a user. The origin is the caller's to choose, so a test can vary it while the site
// stays example.com.
ChannelValue passkeyRequestMap(const std::string& origin, const std::string& mode = "get") {
    Json options{{"challenge", "AQID"}, {"rpId", "example.com"}};
    if (mode == "create")
        options = Json{{"challenge", "AQID"},
                       {"rp", {{"id", "example.com"}}},
                       {"user", {{"id", "BAU"}, {"name", "ada@example.com"}}}};
    return ChannelMap{{"mode", mode},
                      {"requestJson", options.dump()},
                      {"packageName", "com.browser"},
                      {"webOrigin", origin},
                      {"publicSuffixes", ChannelList{"com"}}};
}

std::string textIn(const ChannelValue& map, const char* key) {
    const ChannelValue* value = map.find(key);
    const std::string* text = value ? value->getIf<std::string>() : nullptr;
    return text ? *text : std::string("<none>");
}

TEST_F(EntryAppTest, AndroidPasskeySignInUnlocksConfirmsAndLocksAgain) {
    boot();
    // Items and request have to be in place before show(), which returns only after the app has
    // left its opening and loading screens.
    vault.items = {storedPasskey("p1", "example.com", entryCredential, "ada")};
    credentials.request = passkeyRequestMap("https://example.com");
    auto* passkeys = show(std::make_unique<AndroidPasskeyApp>(*state, *program, vault));

    EXPECT_EQ(textOf("fillUnlockTitle"), QStringLiteral("Unlock to sign in"));
    EXPECT_EQ(textOf("fillUnlockExplanation"),
              QStringLiteral("Zelvon will sign in to example.com with a passkey, for the website example.com."));
    EXPECT_EQ(textOf("fillUnlockFieldLabel"), QStringLiteral("PIN"));
    // An empty field asks for the secret and calls nothing; the Android view does not announce it.
    click("fillUnlockButton");
    EXPECT_EQ(textOf("fillUnlockError"), QStringLiteral("Enter your PIN."));
    // The wrong PIN leaves the stage locked, empties the field and shows an error. The announcer
    // check below covers both this error and the earlier one for the empty field.
    unlockWith(QStringLiteral("000000"));
    EXPECT_EQ(state->stage, AppStage::locked);
    EXPECT_TRUE(find<SecretField>("fillUnlockField")->text().isEmpty());
    EXPECT_FALSE(textOf("fillUnlockError").isEmpty());
    EXPECT_TRUE(announcer.messages().isEmpty()) << announcer.messages().join(QStringLiteral(" | ")).toStdString();

    unlockWith(kEntryPin);
    // Asserted, not just expected, because the steps below look for widgets of the confirmation,
    // which appears only once the state is ready.
    ASSERT_EQ(state->stage, AppStage::ready);
    EXPECT_TRUE(passkeys->unlockedHere());
    EXPECT_EQ(textOf("fillConfirmTitle"), QStringLiteral("Sign in to example.com?"));
    EXPECT_EQ(textOf("fillConfirmBody"), QStringLiteral("Zelvon will sign in as ada with the passkey \"example.com\", "
                                                        "for the website example.com. This is recorded in your "
                                                        "access log."));
    click("fillConfirmAction");
    ASSERT_TRUE(passkeys->finished());
    EXPECT_EQ(state->stage, AppStage::locked);
    // The size is asserted before the first element is read. The answer holds the response as JSON
    // text, so it is parsed again here, and its id must be the base64url form of the stored
    // credential bytes.
    const std::vector<ChannelValue> completed = credentials.argumentsOf("complete");
    ASSERT_EQ(completed.size(), 1u);
    const Json response = Json::parse(textIn(completed[0], "json"));
    EXPECT_EQ(response["id"], toBase64Url(entryCredential));
    EXPECT_TRUE(response["response"].contains("clientDataJSON"));
    EXPECT_TRUE(credentials.argumentsOf("fail").empty());
}

// Four apps run in turn on one state. Each show() destroys the app before it, so a pointer such as
// "refused" must not be used after the next show().
TEST_F(EntryAppTest, AndroidPasskeyRefusalsAndMissingPresenceReachThePlatform) {
    // A refused caller shows its sentence even while locked; "Close" sends the mapped code.
    boot();
    // The host matches the rpId, so the plain http scheme is the only ground for the refusal.
    credentials.request = passkeyRequestMap("http://example.com");
    auto* refused = show(std::make_unique<AndroidPasskeyApp>(*state, *program, vault));
    EXPECT_EQ(textOf("fillMessageText"), QStringLiteral("Passkeys work only on secure (https) websites."));
    click("fillMessageClose");
    EXPECT_TRUE(refused->finished());
    ASSERT_EQ(credentials.argumentsOf("fail").size(), 1u);
    EXPECT_EQ(textIn(credentials.argumentsOf("fail")[0], "error"), "security");
    EXPECT_EQ(textIn(credentials.argumentsOf("fail")[0], "message"), "Passkeys work only on secure (https) websites.");

    // A vault that was open before the app started never counts as unlocked here: the sign-in is cancelled and
    // only "Close" is left, which reports the failure.
    credentials.received.clear();
    credentials.request = passkeyRequestMap("https://example.com");
    // The keyring was created with a PIN, so the PIN is what unlockWithPassword takes here. It
    // must run before the app is made: the app then finds the state ready and has no unlock of its
    // own to count.
    runTask(state->part<UnlockLock>().unlockWithPassword(kEntryPin));
    vault.items = {storedPasskey("p1", "example.com", entryCredential, "ada")};
    auto* absent = show(std::make_unique<AndroidPasskeyApp>(*state, *program, vault));
    EXPECT_FALSE(absent->unlockedHere());
    click("fillConfirmAction");
    EXPECT_EQ(find<QLabel>("fillConfirmError")->text(), QStringLiteral("Cancelled."));
    EXPECT_EQ(find<QPushButton>("fillConfirmAction")->text(), QStringLiteral("Close"));
    EXPECT_FALSE(find<QPushButton>("fillConfirmCancel")->isVisible());
    // The same button now reads "Close". The recorded calls were cleared above, so the count of
    // one below shows that the two clicks together report the failure only once.
    click("fillConfirmAction");
    ASSERT_EQ(credentials.argumentsOf("fail").size(), 1u);
    EXPECT_EQ(textIn(credentials.argumentsOf("fail")[0], "error"), "not_allowed");
    EXPECT_EQ(textIn(credentials.argumentsOf("fail")[0], "message"), "Cancelled.");

    // Leaving the unlock view (closing the app's window) cancels and leaves the vault locked.
    credentials.received.clear();
    // The part before left the vault open; without this lock the new app would start at the
    // confirmation and the unlock view could not be closed.
    state->part<UnlockLock>().lock();
    auto* leaving = show(std::make_unique<AndroidPasskeyApp>(*state, *program, vault));
    ASSERT_EQ(leaving->screenKey(), QStringLiteral("unlock"));
    leaving->close();
    settle();
    EXPECT_TRUE(leaving->finished());
    EXPECT_EQ(state->stage, AppStage::locked);
    EXPECT_EQ(textIn(credentials.argumentsOf("fail").at(0), "error"), "cancel");

    // No request: "Close" cancels.
    credentials.received.clear();
    // An empty channel value stands for a native side that has no request to hand over.
    credentials.request = ChannelValue();
    auto* expired = show(std::make_unique<AndroidPasskeyApp>(*state, *program, vault));
    EXPECT_EQ(textOf("fillMessageText"), QStringLiteral("This request has expired. Go back and try again."));
    click("fillMessageClose");
    EXPECT_TRUE(expired->finished());
    EXPECT_EQ(textIn(credentials.argumentsOf("fail").at(0), "error"), "cancel");
}

TEST_F(EntryAppTest, AndroidFillConfirmsThenHandsOverTheLogin) {
    boot();
    vault.items = {loginItem("web", "Example", "ada", "https://example.com/login")};
    autofill.request = ChannelMap{
        {"recordId", "web"}, {"packageName", "com.browser"}, {"browser", true}, {"webDomain", "example.com"}};
    auto* fill = show(std::make_unique<AndroidFillApp>(*state, *program, vault));
    EXPECT_EQ(textOf("fillUnlockTitle"), QStringLiteral("Unlock to fill"));
    EXPECT_EQ(textOf("fillUnlockExplanation"),
              QStringLiteral("Zelvon will fill a saved login into the page example.com."));
    unlockWith(kEntryPin);
    EXPECT_EQ(textOf("fillConfirmTitle"), QStringLiteral("Fill Example?"));
    EXPECT_EQ(textOf("fillConfirmBody"), QStringLiteral("The username ada and its password will be filled into the "
                                                        "page example.com. This is recorded in your access log."));
    // Locking meanwhile brings the unlock view back; a new unlock brings the confirmation back.
    state->part<UnlockLock>().lock();
    // Lets the app react to the lock before the test looks at it; the unlock made earlier no
    // longer counts afterwards.
    settle();
    EXPECT_FALSE(fill->unlockedHere());
    unlockWith(kEntryPin);
    click("fillConfirmAction");
    EXPECT_TRUE(fill->finished());
    EXPECT_EQ(state->stage, AppStage::locked);
    const std::vector<ChannelValue> completed = autofill.argumentsOf("complete");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(textIn(completed[0], "user"), "ada");
    EXPECT_EQ(textIn(completed[0], "password"), "hunter2");
    // Comparing the whole list shows that the vault was told to forget this record exactly once,
    // although the run went through two unlocks.
    EXPECT_EQ(vault.forgotten, std::vector<QString>{QStringLiteral("web")});

    // A gated login cannot be filled; "Cancel" sends "Cancelled.".
    autofill.received.clear();
    // The request from the first part is still set and names the same record, so only the gate
    // differs. The fill above ended locked, hence the new unlock, which is made before show() so
    // that the app opens directly on the confirmation.
    vault.gated.insert(QStringLiteral("web"));
    runTask(state->part<UnlockLock>().unlockWithPassword(kEntryPin));
    show(std::make_unique<AndroidFillApp>(*state, *program, vault));
    EXPECT_EQ(textOf("fillConfirmTitle"), QStringLiteral("Cannot fill"));
    EXPECT_EQ(textOf("fillConfirmBody"),
              QStringLiteral("This login needs approval. Open it in Zelvon to ask for access."));
    EXPECT_FALSE(find<QPushButton>("fillConfirmAction")->isVisible());
    click("fillConfirmCancel");
    EXPECT_EQ(textIn(autofill.argumentsOf("cancel").at(0), "message"), "Cancelled.");
}

TEST_F(EntryAppTest, IosFillListsLoginsAndEndsOnRefusedPasskeys) {
    boot();
    vault.items = {loginItem("l1", "Example", "ada", "https://example.com"),
                   loginItem("l2", "Example admin", "root", "https://example.com/admin")};
    extension.request = ChannelMap{
        {"kind", "list"}, {"services", ChannelList{ChannelMap{{"serviceType", "domain"}, {"service", "example.com"}}}}};
    // The app takes the vault in two roles, and the one in-memory vault fills both.
    auto* ios = show(std::make_unique<IosFillApp>(*state, *program, vault, vault));
    EXPECT_EQ(textOf("fillUnlockTitle"), QStringLiteral("Unlock to fill"));
    EXPECT_EQ(textOf("fillUnlockExplanation"), QStringLiteral("Zelvon will fill a saved login on example.com."));
    // The iOS view announces its errors.
    click("fillUnlockButton");
    EXPECT_TRUE(announcer.messages().contains(QStringLiteral("Enter your PIN.")));
    unlockWith(kEntryPin);
    EXPECT_TRUE(ios->tracker().unlockedHere());
    EXPECT_EQ(textOf("fillConfirmTitle"), QStringLiteral("Choose a login"));
    EXPECT_FALSE(find<QPushButton>("fillConfirmAction")->isVisible());
    // Cards are numbered from zero, so fillConfirmCard1 is the second login, l2 with the user
    // root. Pressing a card completes the request by itself, which is why the action button is
    // hidden.
    auto* second = find<QPushButton>("fillConfirmCard1");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->accessibleName(), QStringLiteral("Example admin, root"));
    QTest::mouseClick(second, Qt::LeftButton);
    settle();
    EXPECT_TRUE(ios->finished());
    EXPECT_EQ(state->stage, AppStage::locked);
    ASSERT_EQ(extension.argumentsOf("complete").size(), 1u);
    const ChannelValue answer = extension.argumentsOf("complete").at(0);
    EXPECT_EQ(textIn(answer, "kind"), "password");
    EXPECT_EQ(textIn(answer, "user"), "root");

    // Saving a passkey the account has already ends the request with "invalid_state".
    extension.received.clear();
    // The vault now holds the very credential that the request lists as excluded. The refusal
    // comes only on confirming: the save question is still shown first, and the cancel is then
    // sent without a further "Close".
    vault.items.push_back(storedPasskey("p1", "example.com", entryCredential, "ada"));
    extension.request = ChannelMap{{"kind", "create"},
                                   {"rpId", "example.com"},
                                   {"clientDataHash", toBase64Url(Bytes(32, 1))},
                                   {"userName", "ada"},
                                   {"userHandle", toBase64Url(Bytes{7, 7})},
                                   {"excludeCredentials", ChannelList{toBase64Url(entryCredential)}}};
    state->part<UnlockLock>().lock();
    show(std::make_unique<IosFillApp>(*state, *program, vault, vault));
    unlockWith(kEntryPin);
    EXPECT_EQ(textOf("fillConfirmTitle"), QStringLiteral("Save a passkey for example.com?"));
    click("fillConfirmAction");
    ASSERT_EQ(extension.argumentsOf("cancel").size(), 1u) << textOf("fillConfirmError").toStdString();
    EXPECT_EQ(textIn(extension.argumentsOf("cancel").at(0), "error"), "invalid_state");

    // A request without its service type is no request.
    extension.received.clear();
    // Record and service are given, so the absent serviceType alone makes the request unreadable.
    // Closing reports "cancelled" here, where the Android passkey app sends "cancel".
    extension.request = ChannelMap{{"kind", "password"}, {"recordId", "l1"}, {"service", "example.com"}};
    show(std::make_unique<IosFillApp>(*state, *program, vault, vault));
    EXPECT_EQ(textOf("fillMessageText"), QStringLiteral("This request has expired. Go back and try again."));
    click("fillMessageClose");
    EXPECT_EQ(textIn(extension.argumentsOf("cancel").at(0), "error"), "cancelled");
}

// No PIN is typed anywhere in this test, so reaching the ready stage proves that the view started
// the biometric unlock. That unlock counts as presence just as a typed PIN does.
TEST_F(EntryAppTest, WithBiometricUnlockOnTheUnlockViewStartsItByItself) {
    boot(true);
    ASSERT_TRUE(state->biometricEnabled);
    vault.items = {loginItem("web", "Example", "ada", "https://example.com/login")};
    autofill.request = ChannelMap{
        {"recordId", "web"}, {"packageName", "com.browser"}, {"browser", true}, {"webDomain", "example.com"}};
    auto* fill = show(std::make_unique<AndroidFillApp>(*state, *program, vault));
    settle();
    EXPECT_EQ(state->stage, AppStage::ready);
    EXPECT_TRUE(fill->unlockedHere());
    EXPECT_EQ(textOf("fillConfirmTitle"), QStringLiteral("Fill Example?"));
}

// Walks one tracker through ready, locked, ready and locked. Presence needs a lock seen first and
// an unlock after it: the vault open at the start does not count, nor does the lock alone, and the
// final lock takes presence away again. Events are processed after each change so that the tracker
// has heard of it before it is asked.
TEST_F(EntryAppTest, PresenceCountsOnlyAnUnlockSeenInThisRun) {
    boot();
    runTask(state->part<UnlockLock>().unlockWithPassword(kEntryPin));
    FillUnlockTracker tracker(*state);
    EXPECT_FALSE(tracker.sawLocked());
    EXPECT_FALSE(tracker.unlockedHere());
    state->part<UnlockLock>().lock();
    processEvents();
    EXPECT_TRUE(tracker.sawLocked());
    EXPECT_FALSE(tracker.unlockedHere());
    runTask(state->part<UnlockLock>().unlockWithPassword(kEntryPin));
    processEvents();
    EXPECT_TRUE(tracker.unlockedHere());
    state->part<UnlockLock>().lock();
    processEvents();
    EXPECT_FALSE(tracker.unlockedHere());
}

TEST_F(EntryAppTest, ChannelsReadNothingFromAMissingOrFailingNativeSide) {
    boot();
    AndroidPasskeyChannel passkeys(*program);
    credentials.requestError = "boom";
    EXPECT_FALSE(runTask(passkeys.request()));
    EXPECT_FALSE(runTask(passkeys.verifyApp(QStringLiteral("example.com"))));
    // The request error is still set, yet the check now succeeds, so verifyApp depends on the
    // listed sites and not on the failing request.
    credentials.listingSites.insert("example.com");
    EXPECT_TRUE(runTask(passkeys.verifyApp(QStringLiteral("example.com"))));

    // This messenger is never joined to a peer, so calls on it find no native side. Reads must
    // come back empty, and cancel must still run to its end.
    ChannelMessenger lonely;
    AndroidAutofillChannel nobody(lonely);
    EXPECT_FALSE(runTask(nobody.fillRequest()));
    runTask(nobody.cancel(QStringLiteral("Expired.")));
    IosAutofillChannel ios(lonely);
    EXPECT_FALSE(runTask(ios.fillRequest()));
    // A map with a key that is not text is no request.
    extension.request = ChannelMap{{ChannelValue(std::int64_t{1}), "x"}, {"kind", "list"}};
    // Uses the joined messenger, so the map really arrives from the simulated extension and is
    // turned down for its integer key, not for want of an answer.
    IosAutofillChannel joined(*program);
    EXPECT_FALSE(runTask(joined.fillRequest()));
}

} // namespace
} // namespace zelvon::test
