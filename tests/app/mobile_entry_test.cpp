/*
 * Plays a phone that starts the program once per system request, with the demo server and the
 * device's stores carrying over from run to run. The account is first put on the server and in a
 * keyring; each run then builds a new engine, reads the request left in a simulated service,
 * unlocks with the PIN, confirms, and leaves its answer in that service's record of calls.
 * Confirming also locks the state, so each run has to unlock for itself. A second test checks only
 * which app is chosen for which platform request.
 */
#include <gtest/gtest.h>

#include "app/app_engine.h"
#include "app/mobile_entry.h"
#include "core/app_state/device_platform.h"
#include "core/app_state/item_save.h"
#include "core/demo/mock_zelvon_api_core.h"
#include "crypto/account_keys.h"
#include "crypto/key_wrap.h"
#include "features/passkeys/entry_app_fixture.h"

namespace zelvon::test {
namespace {

// The entry functions as the program's entry runs them: an engine of their own, a state that boots from the
// device's keyring, the state's own vaults over the demo server, and the simulated services of the phones.
class MobileEntryTest : public EntryAppTest {
protected:
    std::unique_ptr<AppEngine> engine;

    // The demo user signed in on this device, with account keys and the personal vault key on the demo server, and
    // the device's keyring that holds them.
    void holdAccount() {
        KeySet account = KeySet::generate();
        KeySet device = KeySet::generate();
        const DeviceRegistration registration{QStringLiteral("Phone"), QStringLiteral("android"),
                                              QString::fromStdString(device.box.encoded()),
                                              QString::fromStdString(device.sign.encoded())};
        const AuthResult signedIn = demo->core().login(registration, QStringLiteral("login password"), std::nullopt);
        const QString deviceId = signedIn.device.id;
        const std::string userId = demoUserId.toStdString();
        // The server gets the public half and a copy wrapped for this device. The last two
        // arguments are plain marker texts, as the runs here unlock through the device's keyring
        // and PIN.
        demo->core().createAccountKeys(account.exportPublic(),
                                       QString::fromStdString(createAccountKeyStatement(account, userId)), deviceId,
                                       QString::fromStdString(wrapAccountKeyForDevice(
                                           account, device.box, deviceId.toStdString(), device.sign, userId)),
                                       QStringLiteral("master-password-copy"), QStringLiteral("recovery-code-copy"));
        SymmetricKey personal = SymmetricKey::generate(demoPersonalVaultId.toStdString(), 1);
        // The user is the sole member: the vault key is wrapped to the account's own box key and
        // signed with the account's own signing key.
        const std::string grant = wrapVaultKeyForMember(personal, account.box, account.sign, userId);
        demo->core().putVaultKeys(demoPersonalVaultId, personal.version(),
                                  {MemberKey{demoUserId, QString::fromStdString(grant)}}, std::nullopt);
        // From here the test keeps only the wrapped grant, so a run has to open the vault through
        // the account key.
        personal.wipeKey();
        // Built on the same two stores that entryOptions hands to each run, which is how a new
        // state finds this account when it boots.
        Keyring keyring(secrets, biometrics, KeyringOptions{.masterKeyMemory = 8192, .clock = &clock});
        KeyringData data{.user = signedIn.user,
                         .token = signedIn.token,
                         .deviceId = deviceId,
                         .device = std::move(device),
                         .baseUrl = QStringLiteral("demo")};
        data.account = std::move(account);
        runTask(keyring.create(std::move(data), LocalSecretKind::pin, kEntryPin));
    }

    // The run is taken down before the base fixture, whose clock, stores and services it still
    // uses.
    void TearDown() override {
        endRun();
        EntryAppTest::TearDown();
    }

    // The app is a page of the engine, so it is released before the engine. Calling this with no
    // run active does nothing.
    void endRun() {
        app.reset();
        engine.reset();
    }

    // Without the demo's sample data.
    AppStateOptions entryOptions() {
        const QString path = profile.filePath(QStringLiteral("settings.ini"));
        return AppStateOptions{
            .clock = &clock,
            .secretStore = secrets,
            .biometricStore = biometrics,
            .openSettings = [path] { return std::make_unique<FileSettingsStore>(path); },
            .keyringMasterKeyMemory = 8192,
            .seedDemoData = false,
        };
    }

    // Starts a new engine, runs the entry in it over the demo server and lets the app read its request.
    AppState& run(AppState& (*runEntry)(AppEngine&, AppStateOptions)) {
        endRun();
        engine = std::make_unique<AppEngine>(std::vector<std::string>{}, QSize(600, 800));
        // Each side learns the other's port before the entry starts, so that calls can pass in
        // both directions from the beginning.
        native->connectPeer(engine->messenger().port());
        engine->messenger().connectPeer(native->port());
        AppState& made = runEntry(*engine, entryOptions());
        // The demo server replaces the state's own connection before any events are settled here.
        made.api = demo;
        engine->view()->show();
        app.reset(engine->rootPage());
        settle();
        return made;
    }

    // The pointers lead into the server's own items, so call this again after a change instead of
    // keeping the result.
    std::vector<const MockItem*> passkeysOnTheServer() {
        std::vector<const MockItem*> found;
        for (const auto& [id, item] : demo->core().state().items)
            if (item.type == VaultItemType::passkey)
                found.push_back(&item);
        return found;
    }
};

// A desktop platform that was started for one of the phones' requests, as a phone's would be.
class StartedForRequest final : public DevicePlatform {
public:
    explicit StartedForRequest(int which)
        : _which(which) {}
    QString defaultDeviceName() const override { return QStringLiteral("Phone"); }
    QString platformWord() const override { return QStringLiteral("android"); }
    QString updatePlatform() const override { return QString(); }
    // The number picks one request: 0 is an Android passkey, 1 Android autofill and 2 iOS
    // autofill. With 1, for example, only the second of these three answers true.
    bool startedForAndroidPasskey() const override { return _which == 0; }
    bool startedForAndroidAutofill() const override { return _which == 1; }
    bool startedForIosAutofill() const override { return _which == 2; }

private:
    int _which;
};

// The two modes name the site differently: signing in has a flat rpId, while creating nests it
// under rp and adds the user. Any mode other than "create" gets the sign-in form.
ChannelValue entryPasskeyRequest(const std::string& mode) {
    Json options{{"challenge", "AQID"}, {"rpId", "example.com"}};
    if (mode == "create")
        options = Json{{"challenge", "AQID"},
                       {"rp", {{"id", "example.com"}}},
                       {"user", {{"id", "BAU"}, {"name", "ada@example.com"}}}};
    return ChannelMap{{"mode", mode},
                      {"requestJson", options.dump()},
                      {"packageName", "com.browser"},
                      {"webOrigin", "https://example.com"},
                      {"publicSuffixes", ChannelList{"com"}}};
}

std::string entryText(const ChannelValue& map, const char* key) {
    const ChannelValue* value = map.find(key);
    const std::string* text = value ? value->getIf<std::string>() : nullptr;
    return text ? *text : std::string("<none>");
}

TEST_F(MobileEntryTest, EachEntryAnswersItsRequestFromTheStatesOwnVault) {
    holdAccount();

    // A new passkey lands in the personal vault on the server.
    credentials.request = entryPasskeyRequest("create");
    AppState& first = run(runAndroidPasskey);
    EXPECT_EQ(app->objectName(), QStringLiteral("androidPasskeyApp"));
    EXPECT_EQ(textOf("fillUnlockTitle"), QStringLiteral("Unlock to save a passkey"));
    unlockWith(kEntryPin);
    ASSERT_EQ(first.stage, AppStage::ready);
    // A login for the fills below, saved while this state is open.
    VaultItem login;
    login.type = VaultItemType::login;
    login.name = QStringLiteral("Old forum account");
    login.username = QStringLiteral("demo_user");
    login.password = SecretText(QStringLiteral("password123"));
    login.url = QStringLiteral("https://forum.example.org");
    // This has to happen before the confirmation below, which locks the state. The id is kept
    // because both autofill runs ask for this record by it.
    const QString forumId = runTask(first.part<ItemSave>().saveItem(login)).id;
    EXPECT_EQ(textOf("fillConfirmTitle"), QStringLiteral("Save a passkey for example.com?"));
    click("fillConfirmAction");
    EXPECT_EQ(first.stage, AppStage::locked);
    ASSERT_EQ(credentials.argumentsOf("complete").size(), 1u) << textOf("fillConfirmError").toStdString();
    // The id is taken from the answer given to the system, so that the next run can be held to the
    // same passkey.
    const std::string credentialId = Json::parse(entryText(credentials.argumentsOf("complete")[0], "json"))["id"];
    ASSERT_EQ(passkeysOnTheServer().size(), 1u);
    EXPECT_EQ(passkeysOnTheServer()[0]->vaultId, demoPersonalVaultId);

    // A later run signs in with it: the server releases it for the assertion and the key signs.
    credentials.received.clear();
    credentials.request = entryPasskeyRequest("get");
    AppState& second = run(runAndroidPasskey);
    unlockWith(kEntryPin);
    EXPECT_EQ(textOf("fillConfirmTitle"), QStringLiteral("Sign in to example.com?"));
    click("fillConfirmAction");
    EXPECT_EQ(second.stage, AppStage::locked);
    ASSERT_EQ(credentials.argumentsOf("complete").size(), 1u) << textOf("fillConfirmError").toStdString();
    const Json signedIn = Json::parse(entryText(credentials.argumentsOf("complete")[0], "json"));
    // The engine and state are new, so a matching id shows that the passkey was found again in the
    // vault and not made anew.
    EXPECT_EQ(signedIn["id"], credentialId);
    EXPECT_FALSE(signedIn["response"]["signature"].get<std::string>().empty());

    // Android's autofill hands over the picked login.
    autofill.request = ChannelMap{{"recordId", forumId.toStdString()},
                                  {"packageName", "com.browser"},
                                  {"browser", true},
                                  {"webDomain", "forum.example.org"}};
    AppState& third = run(runAndroidFill);
    EXPECT_EQ(app->objectName(), QStringLiteral("androidFillApp"));
    unlockWith(kEntryPin);
    EXPECT_EQ(textOf("fillConfirmTitle"), QStringLiteral("Fill Old forum account?"));
    click("fillConfirmAction");
    EXPECT_EQ(third.stage, AppStage::locked);
    ASSERT_EQ(autofill.argumentsOf("complete").size(), 1u);
    EXPECT_EQ(entryText(autofill.argumentsOf("complete")[0], "user"), "demo_user");
    EXPECT_EQ(entryText(autofill.argumentsOf("complete")[0], "password"), "password123");

    // The iOS extension fills the same login's password.
    extension.request = ChannelMap{{"kind", "password"},
                                   {"recordId", forumId.toStdString()},
                                   {"serviceType", "domain"},
                                   {"service", "forum.example.org"}};
    AppState& fourth = run(runIosFill);
    EXPECT_EQ(app->objectName(), QStringLiteral("iosFillApp"));
    unlockWith(kEntryPin);
    EXPECT_EQ(textOf("fillConfirmTitle"), QStringLiteral("Fill Old forum account?"));
    click("fillConfirmAction");
    EXPECT_EQ(fourth.stage, AppStage::locked);
    ASSERT_EQ(extension.argumentsOf("complete").size(), 1u) << textOf("fillConfirmError").toStdString();
    const ChannelValue filled = extension.argumentsOf("complete")[0];
    EXPECT_EQ(entryText(filled, "kind"), "password");
    EXPECT_EQ(entryText(filled, "user"), "demo_user");
    EXPECT_EQ(entryText(filled, "password"), "password123");
}

TEST_F(MobileEntryTest, TheEntryRunsTheAppOfThePlatformsRequestOnly) {
    AppEngine desktop({}, QSize(600, 800));
    // A platform with no phone request gets false and no root page, which leaves the engine free
    // for the normal program.
    EXPECT_FALSE(runPlatformEntry(desktop, LinuxDevicePlatform(), entryOptions()));
    EXPECT_EQ(desktop.rootPage(), nullptr);

    const char* apps[] = {"androidPasskeyApp", "androidFillApp", "iosFillApp"};
    // The index picks both the platform's request and the expected name, so the list above must
    // keep the order of StartedForRequest: 1 gives Android autofill and "androidFillApp".
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(apps[which]);
        AppEngine phone({}, QSize(600, 800));
        EXPECT_TRUE(runPlatformEntry(phone, StartedForRequest(which), entryOptions()));
        ASSERT_NE(phone.rootPage(), nullptr);
        EXPECT_EQ(phone.rootPage()->objectName(), QString::fromLatin1(apps[which]));
        // Lets work queued by the entry run while its engine still exists, as the engine ends with
        // this pass of the loop.
        processEvents();
    }
}

} // namespace
} // namespace zelvon::test
