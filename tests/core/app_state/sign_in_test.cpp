// Signing in, creating an account, the demo entry, the server-key pins and signing in again: against a real
// HTTPS client talking to the loopback server that speaks the sealed channel, and against the demo server.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state_fixture.h"
#include "core/api/api_exception.h"
#include "core/app_state/sign_in.h"
#include "core/demo/mock_zelvon_api.h"
#include "core/demo/mock_zelvon_api_state.h"
#include "core/https/http_zelvon_api.h"
#include "support/loopback_server.h"

namespace zelvon::test {
namespace {

// The states take this object's address in their options, so it must outlive them, which its
// static lifetime ensures. It is the source of the name "Windows PC" and the platform "windows" in
// the tests.
const WindowsDevicePlatform kSignInWindows;

// What the loopback account server knows: one account, optionally with a second factor.
struct SignInAccount {
    // A sign-in with any other password gets the invalid_credentials answer.
    std::string password = "login pw";
    // While this is empty the server asks for no code; a test switches the second factor on by
    // giving it a value.
    std::optional<std::string> twoFactorCode;
    // Sent back as the user's id. Changing it makes the next answer look as if it came from
    // another account.
    std::string userId = "u7";
    // The device id the next sign-in is answered with.
    std::string deviceId = "d42";
};

class SignInTest : public AppStateFixture {
protected:
    LoopbackServer server;
    SignInAccount account;
    // The sign-in requests as the server opened them.
    std::vector<Json> signIns;
    // The other requests: "<method> <path>" and their bodies.
    std::vector<std::pair<std::string, Json>> others;
    // The pins each new client was made with.
    std::vector<std::vector<std::string>> clientPins;
    // Points at the state made in SetUp and does not own it. Tests that need other options make a
    // second state and leave this one alone.
    AppState* state = nullptr;

    void SetUp() override {
        // The handler is in place before the app state exists, so no request can arrive
        // unanswered.
        server.setHandler([this](const LoopbackRequest& request) { return answer(request); });
        AppState& made = makeState(AppStateOptions{.platform = &kSignInWindows, .serverAddress = server.baseUrl()});
        // The original factory is copied first and captured by value: the wrapper replaces the
        // member it came from, so calling that member from inside would call the wrapper itself
        // without end.
        auto inner = made.apiFactory;
        made.apiFactory = [this, inner](const QString& url, const std::vector<std::string>& pins) {
            clientPins.push_back(pins);
            return inner(url, pins);
        };
        runTask(made.boot());
        state = &made;
    }

    SignIn& signIn() { return state->part<SignIn>(); }

    // Plays the account server. Each sign-in is recorded, then checked for the reserved email, the
    // password and the second factor, in that order; the device is registered once all of them
    // pass. Requests to other paths are recorded in `others` and answered with an empty object.
    LoopbackReply answer(const LoopbackRequest& request) {
        // Without an opened request there is no method, path or body to read, and the lines below
        // dereference it.
        if (!request.opened)
            return LoopbackReply::refusal(404, "not_found");
        const Json body = request.json();
        const std::string& path = request.opened->path;
        if (path != "/api/v1/auth/sign-in") {
            others.emplace_back(request.opened->method + " " + path, body);
            return LoopbackServer::sealed(request, 200, Json::object());
        }
        // Recorded before the checks, so refused attempts are counted too. The token number is
        // taken from this count: after one earlier sign-in, refused or not, the next success gets
        // "token-2".
        signIns.push_back(body);
        // This address stands for an account the server turns down, whatever the password. The
        // reply carries a list of texts per field, which the client has to turn into field errors.
        if (body.value("email", "") == "taken@example.com") {
            return LoopbackServer::sealed(request, 422, Json::parse(R"({"error": {"code": "validation_failed",
                "message": "The given data was invalid.", "details": {"fields": {
                "device.name": ["That device name is already in use."], "email": ["Use your work address."]}}}})"));
        }
        if (body.value("password", "") != account.password)
            return LoopbackServer::sealed(
                request, 401,
                Json{{"error", {{"code", "invalid_credentials"}, {"message", "These credentials do not match."}}}});
        if (account.twoFactorCode) {
            // A missing code and a wrong code get different error codes, so the app can tell
            // whether to ask for a code or to report the one given.
            if (!body.contains("two_factor_code"))
                return LoopbackServer::sealed(
                    request, 401, Json{{"error", {{"code", "two_factor_required"}, {"message", "Enter your code."}}}});
            if (body["two_factor_code"] != *account.twoFactorCode)
                return LoopbackServer::sealed(
                    request, 401,
                    Json{{"error", {{"code", "invalid_two_factor_code"}, {"message", "That code is not valid."}}}});
        }
        const Json& device = body["device"];
        // The signing key is stored under the id given in the reply, which lets the server check
        // the signatures of later requests from that device.
        server.addDevice(account.deviceId, PublicKey::decode(device["public_signing_key"]));
        // Name, platform and public keys are echoed from the request, so the device the app keeps
        // can be compared with what it sent.
        return LoopbackServer::sealed(
            request, 200,
            Json{{"token", "token-" + std::to_string(signIns.size())},
                 {"user", {{"id", account.userId}, {"name", "Ann"}, {"email", body.value("email", "")}}},
                 {"device",
                  {{"id", account.deviceId},
                   {"name", device["name"]},
                   {"platform", device["platform"]},
                   {"public_encryption_key", device["public_encryption_key"]},
                   {"public_signing_key", device["public_signing_key"]},
                   {"status", "pending"}}},
                 {"account_setup_required", true}});
    }

    // The defaults match the account above, so a bare logIn() succeeds. The call waits for the
    // whole sign-in and lets its exceptions through.
    void logIn(const QString& email = QStringLiteral("ann@example.com"),
               const QString& password = QStringLiteral("login pw"), const QString& deviceName = {},
               std::optional<QString> code = std::nullopt) {
        runTask(signIn().login(email, password, deviceName, std::move(code)));
    }

    // Hands the refusal back so that the test can inspect its code, message and field errors. If
    // the sign-in succeeds, a failure is recorded and a blank exception returned, so the caller's
    // checks still have an object to read. Exceptions of other types are not caught.
    ApiException loginFailure(const QString& email, const QString& password,
                              std::optional<QString> code = std::nullopt) {
        try {
            logIn(email, password, {}, std::move(code));
        } catch (const ApiException& failure) {
            return failure;
        }
        ADD_FAILURE() << "the sign-in did not fail";
        return ApiException(QString());
    }

    // The pin map as the settings file holds it.
    Json storedPins() const {
        // Opens a store of its own on the settings file, so it sees what was written and not what
        // the app holds in memory. A setting that was never stored gives a null value, which
        // differs from the empty object left after the last pin is forgotten.
        FileSettingsStore file(settingsPath());
        const auto text = file.stringValue(kServerKeyPinsSetting);
        return text ? Json::parse(text->toStdString()) : Json();
    }

    // The port belongs to the key, and it is read from the running server because it is not a
    // fixed number.
    std::string hostKey() const { return "127.0.0.1:" + std::to_string(server.port()); }

    // Nothing of a sign-in is left on the state.
    void expectSignedOutUntouched() const {
        // Besides the stage, the client, the new key pairs, the waiting session and the user must
        // all be gone, or a later attempt could mix old and new parts.
        EXPECT_EQ(state->stage, AppStage::signedOut);
        EXPECT_FALSE(state->api);
        EXPECT_FALSE(state->deviceKeys);
        EXPECT_FALSE(state->pendingSignIn);
        EXPECT_FALSE(state->user);
    }
};

TEST_F(SignInTest, SignInRegistersANewDeviceAndMovesToDeviceSetUp) {
    // A leftover message is planted so that the test can show a successful sign-in clears it.
    state->error = QStringLiteral("left by boot");
    // The blanks around the device name must be trimmed before it is sent, while the one inside it
    // stays.
    logIn(QStringLiteral("ann@example.com"), QStringLiteral("login pw"), QStringLiteral("  Ann's desk  "));

    ASSERT_EQ(signIns.size(), 1u);
    const Json& sent = signIns[0];
    EXPECT_EQ(sent["email"], "ann@example.com");
    EXPECT_EQ(sent["password"], "login pw");
    // Without a code the member must be absent and not null, since the server takes its mere
    // presence as an answer.
    EXPECT_FALSE(sent.contains("two_factor_code"));
    EXPECT_EQ(sent["device"]["name"], "Ann's desk");
    EXPECT_EQ(sent["device"]["platform"], "windows");

    EXPECT_EQ(state->stage, AppStage::setupDevice);
    EXPECT_FALSE(state->error);
    EXPECT_FALSE(state->presetMasterPassword);
    EXPECT_EQ(state->baseUrl, server.baseUrl());
    // These are dereferenced below, so the test stops here if one is missing.
    ASSERT_TRUE(state->user && state->device && state->pendingSignIn && state->deviceKeys);
    EXPECT_EQ(state->user->id, QStringLiteral("u7"));
    EXPECT_EQ(state->device->id, QStringLiteral("d42"));
    // The number is 1 because this was the first sign-in the server recorded.
    EXPECT_EQ(state->pendingSignIn->token, QStringLiteral("token-1"));
    // The key set kept is the one registered.
    EXPECT_EQ(state->deviceKeys->sign.encoded(), sent["device"]["public_signing_key"].get<std::string>());
    EXPECT_EQ(state->deviceKeys->box.encoded(), sent["device"]["public_encryption_key"].get<std::string>());
    EXPECT_FALSE(state->isDemo());

    // Later calls carry the new session and are signed by the new device key.
    runTask(state->api->logout());
    const auto& last = *server.requests().back();
    EXPECT_EQ(last.opened->token, std::optional<std::string>("token-1"));
    EXPECT_EQ(last.opened->deviceId, std::optional<std::string>("d42"));
    // The server checks the signature with the public key it was sent at sign-in, so this fails if
    // the app kept a different key pair from the one it registered.
    EXPECT_TRUE(last.signatureValid);
}

TEST_F(SignInTest, BlankDeviceNamesRegisterThePlatformsDefaultName) {
    for (const QString& given : {QString(), QStringLiteral("    ")}) {
        // The sign-in of the previous round moved the app on to device set-up, so the stage is put
        // back before the next one.
        state->stage = AppStage::signedOut;
        logIn(QStringLiteral("ann@example.com"), QStringLiteral("login pw"), given);
        // The given name is printed in quotes on failure, because the two cases are empty and
        // blank and would look alike without them.
        EXPECT_EQ(signIns.back()["device"]["name"], "Windows PC") << '"' << given.toStdString() << '"';
        EXPECT_EQ(state->device->name, QStringLiteral("Windows PC"));
    }
}

TEST_F(SignInTest, SecondFactorIsAskedForThenChecked) {
    account.twoFactorCode = "123456";

    ApiException required = loginFailure(QStringLiteral("ann@example.com"), QStringLiteral("login pw"));
    EXPECT_EQ(required.code(), std::optional<std::string>("two_factor_required"));
    // Nothing is kept between the attempts, so the caller has to pass the email and password again
    // along with the code.
    expectSignedOutUntouched();

    ApiException wrong =
        loginFailure(QStringLiteral("ann@example.com"), QStringLiteral("login pw"), QStringLiteral("654321"));
    EXPECT_EQ(wrong.code(), std::optional<std::string>("invalid_two_factor_code"));
    EXPECT_EQ(wrong.message(), QStringLiteral("That code is not valid."));
    expectSignedOutUntouched();

    // The third attempt is a complete sign-in with the code added, not a second step that
    // continues the first.
    logIn(QStringLiteral("ann@example.com"), QStringLiteral("login pw"), {}, QStringLiteral("123456"));
    EXPECT_EQ(signIns.back()["two_factor_code"], "123456");
    EXPECT_EQ(state->stage, AppStage::setupDevice);
}

TEST_F(SignInTest, RefusedSignInsReachTheCallerWithTheirFieldErrors) {
    // The password is the right one, so the refusal comes from the address alone.
    ApiException refused = loginFailure(QStringLiteral("taken@example.com"), QStringLiteral("login pw"));
    EXPECT_EQ(refused.code(), std::optional<std::string>("validation_failed"));
    // The server sends a list per field, and each list with one text becomes that text under the
    // unchanged field name. The dotted name "device.name" is kept as one key.
    const std::map<QString, QString> expected{
        {QStringLiteral("device.name"), QStringLiteral("That device name is already in use.")},
        {QStringLiteral("email"), QStringLiteral("Use your work address.")}};
    EXPECT_EQ(refused.fieldErrors(), expected);
    expectSignedOutUntouched();

    EXPECT_EQ(loginFailure(QStringLiteral("ann@example.com"), QStringLiteral("wrong")).code(),
              std::optional<std::string>("invalid_credentials"));
    expectSignedOutUntouched();
}

TEST_F(SignInTest, UnreadableStorageRefusesEverySignInBeforeAnythingIsSent) {
    // Set by hand after a normal boot, so this flag is the sole reason for the refusal.
    state->storageUnreadable = true;
    try {
        logIn();
        ADD_FAILURE() << "the sign-in went ahead";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.message(), QString::fromUtf8(kSignInStorageUnreadableSentence));
    }
    // An empty list proves the refusal came before the request; otherwise the server would have
    // registered a device whose keys the app cannot store.
    EXPECT_TRUE(signIns.empty());
    expectSignedOutUntouched();
}

TEST_F(SignInTest, PinsAreRememberedPerHostUsedAndForgotten) {
    EXPECT_FALSE(signIn().hasRememberedServerKey());
    logIn();
    ASSERT_EQ(clientPins.size(), 1u);
    // Nothing is remembered yet, so the first client starts without pins and learns the server's
    // key during the sign-in.
    EXPECT_TRUE(clientPins[0].empty());
    // Pins are stored as a list under the host and port. The extra parentheses keep the macro from
    // splitting its argument at the commas inside the braces.
    EXPECT_EQ(storedPins(), (Json{{hostKey(), {server.channelPin()}}}));
    EXPECT_TRUE(signIn().hasRememberedServerKey());

    // The next client starts from the remembered pin, so a replaced server key is refused.
    server.rotateChannelKey();
    // The earlier sign-in had moved the app to device set-up, and the next attempt has to start
    // from the signed-out stage.
    state->stage = AppStage::signedOut;
    const ApiException changed = loginFailure(QStringLiteral("ann@example.com"), QStringLiteral("login pw"));
    // The refused attempt must leave the stored pin as it was, so the stored value is still the
    // old key that this client was made with.
    EXPECT_EQ(clientPins.back(), std::vector<std::string>{storedPins()[hostKey()][0].get<std::string>()});
    EXPECT_EQ(changed.code(), std::optional<std::string>("channel_unknown_key"));
    EXPECT_EQ(state->stage, AppStage::signedOut);

    // Forgetting it falls back to fetching the server's current key, which is then pinned.
    runTask(signIn().forgetServerKey());
    EXPECT_FALSE(signIn().hasRememberedServerKey());
    // Forgetting the last pin leaves an empty object in the settings, not a missing setting.
    EXPECT_EQ(storedPins(), Json::object());
    logIn();
    EXPECT_TRUE(clientPins.back().empty());
    EXPECT_EQ(state->stage, AppStage::setupDevice);
    // channelPin() now describes the rotated key, so the new pin has taken the place of the old
    // one.
    EXPECT_EQ(storedPins(), (Json{{hostKey(), {server.channelPin()}}}));
}

TEST_F(SignInTest, PinMapKeepsOtherHostsAndToleratesDamage) {
    // The stored text is what the settings hold before a sign-in, and `after` is the whole pin map
    // expected once it succeeds.
    struct Case {
        const char* stored;
        Json after;
    };
    const std::string pin = server.channelPin();
    // Text that is not JSON, and JSON that is not an object, both count as an empty map and are
    // replaced. In the last row the other hosts survive unchanged, even the one whose value is a
    // text and not a list.
    const Case cases[] = {
        {"not json", Json{{hostKey(), {pin}}}},
        {"[1, 2]", Json{{hostKey(), {pin}}}},
        {R"({"other.example": ["k:1"], "127.0.0.1:1": "k:2"})",
         Json{{"other.example", {"k:1"}}, {"127.0.0.1:1", "k:2"}, {hostKey(), {pin}}}},
    };
    for (const Case& c : cases) {
        // Written straight into the settings before each sign-in, which replaces the map left by
        // the previous row.
        state->prefs()->setValue(kServerKeyPinsSetting, QString::fromUtf8(c.stored));
        state->stage = AppStage::signedOut;
        logIn();
        EXPECT_EQ(storedPins(), c.after) << c.stored;
    }

    // Members that are not texts are skipped, an entry that is not a list counts as no pins.
    state->prefs()->setValue(kServerKeyPinsSetting,
                             QString::fromStdString(Json{{hostKey(), {1, pin, nullptr}}, {"b.example", "k:3"}}.dump()));
    EXPECT_EQ(signIn()._rememberedServerKeys(server.baseUrl()), std::vector<std::string>{pin});
    EXPECT_TRUE(signIn()._rememberedServerKeys(QStringLiteral("https://b.example")).empty());
}

TEST_F(SignInTest, HostKeysAreLowerCaseWithAnExplicitPort) {
    // The host is lowered in case and a path is dropped. A port stays if the address spells it
    // out, even 443, so "vault.example.com" and "vault.example.com:443" are separate keys with
    // separate pins. The word "demo" is no URL and passes through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"https://Vault.Example.COM", "vault.example.com"},
        {"https://vault.example.com:8443/base", "vault.example.com:8443"},
        {"https://vault.example.com:443", "vault.example.com:443"},
        {"http://127.0.0.1:9000", "127.0.0.1:9000"},
        {"demo", "demo"},
    };
    for (const auto& [url, host] : cases)
        EXPECT_EQ(SignIn::_hostOf(QString::fromUtf8(url)), QString::fromUtf8(host)) << url;
}

// A settings store that refuses every write.
class SignInRefusingSettings final : public SettingsStore {
public:
    // Every setting reads as absent, so the app boots as if nothing had been stored before.
    std::optional<QVariant> value(const QString&) const override { return std::nullopt; }
    // Throws a plain runtime_error and not an ApiException, so the test can tell a storage failure
    // from a refusal by the server.
    void setValue(const QString&, const QVariant&) override { throw std::runtime_error("The disk is full."); }
    void remove(const QString&) override {}
    QStringList keys() const override { return {}; }
};

TEST_F(SignInTest, AFailureWhileStoringThePinsLeavesNoSignInBehind) {
    // This state brings its own settings store, and its client factory is not the recording one
    // from SetUp, so `clientPins` stays out of this test.
    AppState& refusing =
        makeState(AppStateOptions{.platform = &kSignInWindows,
                                  .openSettings = [] { return std::make_unique<SignInRefusingSettings>(); },
                                  .serverAddress = server.baseUrl()});
    runTask(refusing.boot());
    // The storage error must reach the caller with its own type and not be swallowed or turned
    // into an API error.
    EXPECT_THROW(runTask(refusing.part<SignIn>().login(QStringLiteral("ann@example.com"), QStringLiteral("login pw"),
                                                       QString())),
                 std::runtime_error);
    // One recorded request shows that the server had already accepted the sign-in when storing the
    // pins failed. The checks below then prove that keys and client were dropped again.
    EXPECT_EQ(signIns.size(), 1u);
    EXPECT_EQ(refusing.stage, AppStage::signedOut);
    EXPECT_FALSE(refusing.deviceKeys);
    EXPECT_FALSE(refusing.api);
}

TEST_F(SignInTest, ASignInOvertakenByAnotherChangeGivesWay) {
    // The demo is entered while the server still answers the sign-in: the demo's session stays.
    auto pending = startTask(signIn().login(QStringLiteral("ann@example.com"), QStringLiteral("login pw"), QString()));
    // Both tasks are started without waiting for either, so the demo changes the state while the
    // first sign-in is still on its way.
    auto demo = startTask(signIn().startDemo());
    ASSERT_TRUE(processEventsUntil([&] {
        // The demo waits on the manual clock and gets 50 ms with each poll until it is done. The
        // loopback answer needs no such help, just the running event loop.
        if (!demo->done)
            clock.advance(std::chrono::milliseconds(50));
        return pending->done && demo->done;
    }));
    // Passes on any error from the demo first, so that a failure there is not mistaken for the
    // expected interruption.
    demo->get();
    try {
        pending->get();
        ADD_FAILURE() << "the overtaken sign-in succeeded";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.message(), QString::fromUtf8(kSignInInterruptedSentence));
    }
    EXPECT_TRUE(state->isDemo());
    EXPECT_EQ(state->stage, AppStage::setupDevice);
    ASSERT_TRUE(state->deviceKeys);
    // The key set must belong to the demo's device. Keys left by the overtaken sign-in would not
    // match the public key registered there.
    EXPECT_EQ(state->deviceKeys->sign.encoded(), state->device->publicSigningKey.toStdString());
    EXPECT_NO_THROW(state->deviceKeys->serialize());
    // The request did reach the server, so the interruption was noticed when its answer came back
    // and not before sending.
    EXPECT_EQ(signIns.size(), 1u);
}

TEST_F(SignInTest, AccountCreationAndTheVerificationMailGoToTheDefaultServer) {
    // The password is sent with its outer blanks intact, unlike a device name: trimming it would
    // create an account the user cannot sign in to with what was typed.
    runTask(signIn().registerAccount(QStringLiteral("new@example.com"), QStringLiteral("New Person"),
                                     QStringLiteral(" pw with spaces ")));
    runTask(signIn().resendVerification(QStringLiteral("new@example.com")));
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(others[0].first, "POST /api/v1/auth/sign-up");
    EXPECT_EQ(others[0].second,
              (Json{{"name", "New Person"}, {"email", "new@example.com"}, {"password", " pw with spaces "}}));
    EXPECT_EQ(others[1].first, "POST /api/v1/auth/email/verification");
    EXPECT_EQ(others[1].second, (Json{{"email", "new@example.com"}}));
    // Creating an account signs nobody in; the app stays signed out with no keys made.
    expectSignedOutUntouched();
}

TEST_F(SignInTest, AnInvalidDefaultAddressFailsWithItsSentence) {
    // The address is unencrypted and not on this computer, which is the combination the sentence
    // below refuses.
    AppState& nowhere = makeState(AppStateOptions{.serverAddress = QStringLiteral("http://vault.example.com")});
    runTask(nowhere.boot());
    try {
        runTask(nowhere.part<SignIn>().login(QStringLiteral("a@b.c"), QStringLiteral("pw"), QString()));
        ADD_FAILURE() << "the sign-in went ahead";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("The server address must use https://. Unencrypted connections "
                                                    "are only allowed to this computer (localhost)."));
    }
    // Asking about a remembered key with an unusable address has to answer no and not throw.
    EXPECT_FALSE(nowhere.part<SignIn>().hasRememberedServerKey());
    EXPECT_EQ(nowhere.stage, AppStage::signedOut);
}

TEST_F(SignInTest, DemoEntrySignsInToANewDemoServerInMemory) {
    // Both flags are set to the values the demo must not keep, so that the checks after the entry
    // prove it resets them.
    state->storageUnreadable = true;
    state->biometricsAvailable = true;
    // The address is noted before the demo starts, to show later that another keyring took its
    // place.
    Keyring* deviceKeyring = &state->keyring();

    auto demo = startTask(signIn().startDemo());
    ASSERT_TRUE(processEventsUntil([&] {
        // The demo's waits follow the manual clock, so without these steps of 50 ms the task would
        // not finish.
        clock.advance(std::chrono::milliseconds(50));
        return demo->done;
    }));
    demo->get();

    EXPECT_TRUE(state->isDemo());
    EXPECT_EQ(state->baseUrl, QStringLiteral("demo"));
    EXPECT_EQ(state->stage, AppStage::setupDevice);
    // The demo offers its master password in advance, whereas a normal sign-in leaves this empty.
    EXPECT_EQ(state->presetMasterPassword, kDemoMasterPassword);
    EXPECT_FALSE(state->storageUnreadable);
    EXPECT_FALSE(state->biometricsAvailable);
    ASSERT_TRUE(state->user && state->device);
    EXPECT_EQ(state->user->email, demoUserEmail);
    EXPECT_EQ(state->device->name, QStringLiteral("Windows PC"));
    EXPECT_EQ(state->device->platform, QStringLiteral("windows"));
    // The demo has a keyring of its own in memory, and stores no pin.
    EXPECT_NE(&state->keyring(), deviceKeyring);
    EXPECT_FALSE(runTask(state->keyring().biometricsAvailable()));
    EXPECT_TRUE(signIns.empty());
    EXPECT_EQ(storedPins(), Json());
    // The recording factory was not called, so no HTTPS client was made for the demo.
    EXPECT_TRUE(clientPins.empty());
    // The state holds its client through a base pointer, and the cast checks that the object
    // behind it is the demo server.
    EXPECT_NE(dynamic_cast<MockZelvonApi*>(state->api.get()), nullptr);
}

// ---- Signing in again ----

class ReauthenticateTest : public SignInTest {
protected:
    // This device signed in, set up and unlocked, with its session refused since.
    void unlockSignedInDevice() {
        // A real sign-in comes first so that the server knows the device and its key. It uses up
        // "token-1", which is why signing in again yields "token-2".
        logIn();
        KeyringData data = sampleKeyringData(server.baseUrl());
        // The user, device id and key pairs of that sign-in replace the sample's, because signing
        // in again compares the answer with them and sends the same keys.
        data.user = *state->user;
        data.deviceId = state->device->id;
        data.device = *state->deviceKeys;
        // A recognizable value: as long as it is still there, no new token has been stored.
        data.token = QStringLiteral("expired");
        data.account = KeySet::generate();
        // The same data goes into the stored keyring and into memory, so the two agree before a
        // test starts.
        runTask(state->keyring().create(data, LocalSecretKind::password, kLocalPassword));
        state->keyringData = data;
        // The stage is set by hand, which skips the device set-up that would normally come in
        // between.
        state->stage = AppStage::ready;
        state->sessionExpired = true;
    }

    // The refreshes that reached the server: each lists the vaults first.
    long refreshes() const {
        return std::count_if(others.begin(), others.end(),
                             [](const auto& request) { return request.first == "GET /api/v1/vault/vaults"; });
    }

    // Works like loginFailure for signing in again: returns the refusal, or records a failure and
    // returns a blank exception.
    ApiException reauthFailure(const QString& password) {
        try {
            runTask(signIn().reauthenticate(password));
        } catch (const ApiException& failure) {
            return failure;
        }
        ADD_FAILURE() << "signing in again did not fail";
        return ApiException(QString());
    }
};

TEST_F(ReauthenticateTest, SendsTheLoginPasswordAndKeepsTheNewToken) {
    unlockSignedInDevice();
    // Noted before the call, so the key that is sent can be compared with the one the device
    // already had. A different key would mean a new device.
    const std::string signingKey = state->keyringData->device.sign.encoded();
    runTask(signIn().reauthenticate(QStringLiteral("login pw")));

    const Json& sent = signIns.back();
    EXPECT_EQ(sent["password"], "login pw");
    EXPECT_EQ(sent["email"], "ann@example.com");
    EXPECT_EQ(sent["device"]["public_signing_key"], signingKey);
    EXPECT_EQ(sent["device"]["name"], "Windows PC");
    EXPECT_EQ(state->keyringData->token, QStringLiteral("token-2"));
    EXPECT_FALSE(state->sessionExpired);
    // A successful sign-in is followed by exactly one refresh, without the caller asking for it.
    EXPECT_EQ(refreshes(), 1);
    // The keyring on the device holds the new token.
    state->keyring().lock();
    // After the lock the data has to be read from storage, so this checks the written token and
    // not the copy in memory.
    EXPECT_EQ(runTask(state->keyring().unlockWithPassword(kLocalPassword)).token, QStringLiteral("token-2"));
    runTask(state->api->logout());
    // The running client must switch to the new token as well; storing it alone would leave later
    // calls with the old session.
    EXPECT_EQ(server.requests().back()->opened->token, std::optional<std::string>("token-2"));
}

TEST_F(ReauthenticateTest, RefusalsAndForeignAnswersKeepTheSessionExpired) {
    unlockSignedInDevice();
    // One way for the server to answer and the refusal expected from it. The arrangements build on
    // each other, since what one row changes on the server stays changed for the next, so their
    // order matters.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString sentence;
        // Empty where the server itself accepted the sign-in and the app turned the answer down
        // afterwards.
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"revoked",
         [this] {
             server.setHandler([](const LoopbackRequest& request) {
                 return LoopbackServer::sealed(
                     request, 403, Json{{"error", {{"code", "device_revoked"}, {"message", "Device revoked."}}}});
             });
         },
         QString::fromUtf8(kDeviceNoLongerAcceptedSentence), "device_revoked"},
        {"denied",
         [this] {
             server.setHandler([](const LoopbackRequest& request) {
                 return LoopbackServer::sealed(
                     request, 403, Json{{"error", {{"code", "device_denied"}, {"message", "Device denied."}}}});
             });
         },
         QString::fromUtf8(kDeviceNoLongerAcceptedSentence), "device_denied"},
        {"other device",
         [this] {
             // Puts the normal handler back, since the rows before replaced it with one that
             // refuses everything.
             server.setHandler([this](const LoopbackRequest& request) { return answer(request); });
             // The sign-in succeeds on the server but is answered with an id other than the "d42"
             // this device was set up with.
             account.deviceId = "d99";
         },
         QString::fromUtf8(kOtherAccountOrDeviceSentence), std::nullopt},
        {"other account",
         [this] {
             // The device id is put back first, so in this row the account is the one thing that
             // differs.
             account.deviceId = "d42";
             account.userId = "u8";
         },
         QString::fromUtf8(kOtherAccountOrDeviceSentence), std::nullopt},
    };
    for (const Case& c : cases) {
        c.arrange();
        const ApiException failure = reauthFailure(QStringLiteral("login pw"));
        EXPECT_EQ(failure.message(), c.sentence) << c.name;
        EXPECT_EQ(failure.code(), c.code) << c.name;
        // The message is replaced by the app's own sentence, but the server's code and status must
        // survive so that callers can still tell the cases apart.
        if (c.code) {
            EXPECT_EQ(failure.status(), std::optional<int>(403)) << c.name;
        }
        EXPECT_TRUE(state->sessionExpired) << c.name;
        // Checked after each row, because a token stored in one of them would carry over into the
        // next.
        EXPECT_EQ(state->keyringData->token, QStringLiteral("expired")) << c.name;
    }
    EXPECT_EQ(refreshes(), 0);
}

TEST_F(ReauthenticateTest, ALockDuringTheServerCallStoresNoToken) {
    unlockSignedInDevice();
    auto pending = startTask(signIn().reauthenticate(QStringLiteral("login pw")));
    // The lock comes after the request has started and before the event loop has delivered an
    // answer.
    state->stage = AppStage::locked;
    ASSERT_TRUE(processEventsUntil([&] { return pending->done; }));
    try {
        pending->get();
        ADD_FAILURE() << "signing in again went ahead while locked";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.message(), QString::fromUtf8(kVaultLockedSentence));
    }
    // The server did hand out a new token, but after the lock it must be dropped and not written
    // into the keyring data.
    EXPECT_EQ(state->keyringData->token, QStringLiteral("expired"));
    EXPECT_TRUE(state->sessionExpired);
    EXPECT_EQ(refreshes(), 0);
}

} // namespace
} // namespace zelvon::test
