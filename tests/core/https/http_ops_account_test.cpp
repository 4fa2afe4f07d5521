// Sign-in, account key copies, devices and two-factor codes over HTTPS, against the loopback server.
#include "crypto/envelope.h"
#include "crypto/sodium.h"
#include "http_ops_fixture.h"

namespace zelvon {
namespace {

using test::refusal;
using test::ScriptedAnswer;
using test::SeenRequest;

// The answer has no token and no account_setup_required, and the user's id is a number. The
// lenient sign-in test relies on all three.
const Json signInAnswer = Json::parse(R"({"user": {"id": 7, "name": "Ann"}, "device": {"id": "d1"}})");

class AccountOps : public test::OpsServer {
protected:
    // Signs in and returns the body that the server received. The record is cleared first and run
    // waits for the task to finish, so the last entry belongs to this sign-in even when the helper
    // is called in a loop.
    Json signInWith(const QString& platform, std::optional<QString> code = std::nullopt,
                    const QString& deviceName = u"Linux PC"_s) {
        seen.clear();
        respond = [](const SeenRequest&) { return ScriptedAnswer{200, signInAnswer}; };
        run(api->login(DeviceRegistration{deviceName, platform, u"E"_s, u"S"_s}, u"a@b"_s, u"pw"_s, std::move(code)));
        return seen.back().body;
    }
};

TEST_F(AccountOps, SignInNormalisesThePlatformWord) {
    struct Case {
        QString given;
        const char* sent;
    };
    // Letters are lowered and other characters become hyphens, so Windows 11 gives windows-11. A
    // word that doesn't then start with a letter gets app in front: Élan becomes -lan and then
    // app-lan, and _x becomes app_x. An empty word gives just app, and an overlong one is cut
    // short.
    const Case cases[] = {
        {QStringLiteral("Windows 11"), "windows-11"},
        {QStringLiteral("linux"), "linux"},
        {QString::fromUtf8("\xc3\x89lan"), "app-lan"},
        {QString(40, QLatin1Char('L')), "llllllllllllllllllllllllllllllll"},
        {QString(), "app"},
        {QStringLiteral("_x"), "app_x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(signInWith(c.given)["device"]["platform"], c.sent) << c.given.toStdString();

    // The device name is the caller's to tidy: it travels exactly as given, and only the platform word changes.
    const Json device = signInWith(QStringLiteral("Linux"), std::nullopt, QStringLiteral(" Ann's PC "))["device"];
    // Comparing the dumped text checks the whole object at once, including the order of the keys
    // and the absence of extra ones. The spaces around the name must survive.
    EXPECT_EQ(device.dump(), R"({"name":" Ann's PC ","platform":"linux","public_encryption_key":"E",)"
                             R"("public_signing_key":"S"})");
}

TEST_F(AccountOps, SignInSendsOnlyAGivenTwoFactorCode) {
    // A code of blanks counts as no code, and the key is then left out altogether instead of being
    // sent empty. A real code loses its outer spaces but keeps the inner one.
    EXPECT_FALSE(signInWith(QStringLiteral("linux"), QStringLiteral("   ")).contains("two_factor_code"));
    EXPECT_FALSE(signInWith(QStringLiteral("linux")).contains("two_factor_code"));
    EXPECT_EQ(signInWith(QStringLiteral("linux"), QStringLiteral("  12 34 "))["two_factor_code"], "12 34");
}

TEST_F(AccountOps, SignInReadsTheAnswerLeniently) {
    respond = [](const SeenRequest&) {
        Json answer = signInAnswer;
        // The flag arrives as the text "true", which is not a JSON boolean and so reads as false.
        // The missing token becomes an empty string, and the numeric id becomes text.
        answer["account_setup_required"] = "true";
        return ScriptedAnswer{200, answer};
    };
    const AuthResult result = run(api->login(DeviceRegistration{}, u"a@b"_s, u"pw"_s, std::nullopt));
    EXPECT_EQ(result.token, QString());
    EXPECT_FALSE(result.accountSetupRequired);
    EXPECT_EQ(result.user.id, QStringLiteral("7"));

    // Leniency has a limit: this answer has no device object, and the sign-in fails instead of
    // returning a half-filled result.
    respond = [](const SeenRequest&) { return ScriptedAnswer{200, Json{{"user", {{"id", 7}}}}}; };
    EXPECT_EQ(failureOf(api->login(DeviceRegistration{}, u"a@b"_s, u"pw"_s, std::nullopt)).message(),
              QStringLiteral("Unexpected response from the server."));
}

TEST_F(AccountOps, FailedSignInRestoresTokenAndDevice) {
    const SignKeyPair pair = SignKeyPair::fromSeed(Bytes(32, 3));
    // The server has to know the device's key pair, or it couldn't confirm the signature on the
    // request that follows the failed sign-in. The fixed seed gives the same pair on each run.
    server.addDevice("d9", pair);
    api->setToken(QStringLiteral("T0"));
    api->setDevice(DeviceSigner{QStringLiteral("d9"), pair});
    respond = [](const SeenRequest& request) {
        if (request.target == "/auth/sign-in")
            return refusal(401, "invalid_credentials");
        return ScriptedAnswer{};
    };
    EXPECT_EQ(failureOf(api->login(DeviceRegistration{}, u"a@b"_s, u"pw"_s, std::nullopt)).code(),
              std::optional<std::string>("invalid_credentials"));
    // Signing out is just the next request: what it carries shows which token and device the
    // client holds after the failure.
    run(api->logout());
    const auto& requests = server.requests();
    // The two requests are counted from the end, so earlier traffic doesn't matter. The size check
    // must be fatal, as subtracting 2 from a smaller unsigned size would wrap round to a huge
    // index.
    ASSERT_GE(requests.size(), 2u);
    const auto& signIn = *requests[requests.size() - 2];
    const auto& after = *requests.back();
    // The sign-in itself travels with neither the old token nor the old device, although both were
    // set. They are put aside for the attempt, and the last request shows them restored with a
    // valid signature.
    EXPECT_FALSE(signIn.opened->token.has_value());
    EXPECT_FALSE(signIn.opened->deviceId.has_value());
    EXPECT_EQ(after.opened->token, std::optional<std::string>("T0"));
    EXPECT_EQ(after.opened->deviceId, std::optional<std::string>("d9"));
    EXPECT_TRUE(after.signatureValid);
}

TEST_F(AccountOps, DevicesLeaveOutRevokedOnes) {
    respond = [](const SeenRequest&) {
        // Device 3 has no status and is left out just like the revoked one, so a missing status
        // doesn't count as approved. A pending device stays in the list, which leaves 1 and 4.
        return ScriptedAnswer{200, Json::parse(R"({"data": [{"id": 1, "status": "approved"}, {"id": 2, "status":
            "revoked"}, {"id": 3}, {"id": 4, "status": "pending"}]})")};
    };
    const std::vector<Device> devices = run(api->devices());
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, QStringLiteral("1"));
    EXPECT_EQ(devices[1].id, QStringLiteral("4"));
}

TEST_F(AccountOps, RevokeFallsBackToDenyOnConflict) {
    struct Case {
        const char* name;
        ScriptedAnswer refused;
        bool denies;
    };
    // A conflict leads to a denial unless its code says that the device has already ended, and a
    // conflict without a code is enough. Other refusals, such as 404, go to the caller unchanged.
    const Case cases[] = {
        {"409 with a code", refusal(409, "device_pending"), true},
        {"409 without a code", {409, Json::object()}, true},
        {"409 already ended", refusal(409, "device_already_ended"), false},
        {"404", refusal(404, "not_found"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        // Only the DELETE is refused, so a following POST succeeds. The lambda holds a reference
        // to the current case, which is valid because each request ends within its round of the
        // loop.
        respond = [&c](const SeenRequest& request) {
            return request.method == "DELETE" ? c.refused : ScriptedAnswer{};
        };
        if (c.denies) {
            run(api->revokeDevice(u"d2"_s));
            // The recorded lines prove the order and the number of requests: one DELETE and then
            // one POST without a body. In the other branch there must be no second request.
            EXPECT_EQ(lines(), (std::vector<std::string>{"DELETE /devices/d2", "POST /devices/d2/deny"}));
            EXPECT_FALSE(seen.back().hasBody);
        } else {
            EXPECT_EQ(failureOf(api->revokeDevice(u"d2"_s)).status(), c.refused.status);
            EXPECT_EQ(lines(), (std::vector<std::string>{"DELETE /devices/d2"}));
        }
    }
}

class AccountKeyCopyOps : public AccountOps {
protected:
    SignKeyPair signer = SignKeyPair::fromSeed(Bytes(32, 5));

    // Makes a real envelope, because the client reads the signer's key id from it to find the
    // device that made the copy. Without a signer there is no such id. The payload is two
    // arbitrary bytes, as these tests don't open the copy.
    std::string wrappedFor(bool signedCopy) {
        const BoxKeyPair recipient = BoxKeyPair::fromPrivate(Bytes(32, 9));
        BoxSealOptions options;
        if (signedCopy)
            options.signer = signer;
        return boxSeal(EnvelopeContext{{"user", std::string("u1")}}, Bytes{1, 2}, purposes::accountKey, recipient,
                       options);
    }

    std::optional<AccountKeyCopy> copyWith(Json keys, Json devices) {
        seen.clear();
        // The device list and the keys come from different paths, so the target decides which one
        // is served. Both are captured by value because the lambda stays in the fixture after the
        // parameters are gone.
        respond = [keys, devices](const SeenRequest& request) {
            return ScriptedAnswer{200, request.target == "/devices" ? devices : keys};
        };
        return run(api->accountKeyCopy(u"d1"_s));
    }
};

TEST_F(AccountKeyCopyOps, PicksTheKeyOfTheDeviceThatMadeTheCopy) {
    const std::string sig = signer.id();
    // The copy names device 3 as its creator, while its signature carries the key id listed by
    // devices 2 and 4. The two clues disagree on purpose, so the result shows which one is tried
    // first.
    Json keys = {{"device", {{"wrapped_key", wrappedFor(true)}, {"created_by_device_id", 3}}},
                 {"account", {{"encryption_key_id", "EK"}}}};
    // The creator comes after a device whose signing key id matches: the creator wins.
    Json devices = {{"data",
                     {{{"id", 2}, {"public_signing_key", "K2"}, {"signing_key_id", sig}},
                      {{"id", 3}, {"public_signing_key", "K3"}},
                      {{"id", 4}, {"public_signing_key", "K4"}, {"signing_key_id", sig}}}}};
    std::optional<AccountKeyCopy> copy = copyWith(keys, devices);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->source, QStringLiteral("device"));
    EXPECT_EQ(copy->publicSigningKey, QStringLiteral("K3"));
    EXPECT_EQ(copy->encryptionKeyId, QStringLiteral("EK"));

    // Without a creator match, the last device with the signer's key id.
    keys["device"]["created_by_device_id"] = 99;
    // No device has the id 99, so the signature's key id decides. Devices 2 and 4 both list it,
    // and the later one gives K4.
    EXPECT_EQ(copyWith(keys, devices)->publicSigningKey, QStringLiteral("K4"));

    // An unsigned copy matches a device that lists no signing key id.
    keys["device"]["wrapped_key"] = wrappedFor(false);
    // The creator is still 99, so K3 comes from comparing key ids: the copy has none, and device 3
    // is the one that lists none.
    EXPECT_EQ(copyWith(keys, devices)->publicSigningKey, QStringLiteral("K3"));
}

TEST_F(AccountKeyCopyOps, FallsBackToThePasswordCopyAndToNothing) {
    // The password copy is taken as it stands: MP is not an envelope and still comes through. The
    // single recorded request shows that the device list isn't fetched when there is no signing
    // device to look for.
    std::optional<AccountKeyCopy> copy = copyWith({{"master_password", {{"wrapped_key", "MP"}}}}, Json());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->source, QStringLiteral("master_password"));
    EXPECT_FALSE(copy->publicSigningKey);
    EXPECT_EQ(lines(), (std::vector<std::string>{"GET /account/keys"}));

    EXPECT_FALSE(copyWith(Json::object(), Json()));

    // Both refusals have status 403, so the code decides. A device waiting for approval simply has
    // no copy yet, while another code is a failure that the caller must see.
    respond = [](const SeenRequest&) { return refusal(403, "device_pending"); };
    EXPECT_FALSE(run(api->accountKeyCopy(u"d1"_s)));
    respond = [](const SeenRequest&) { return refusal(403, "forbidden"); };
    EXPECT_EQ(failureOf(api->accountKeyCopy(u"d1"_s)).code(), std::optional<std::string>("forbidden"));
}

TEST_F(AccountOps, AccountStatementAndProofState) {
    // This 404 means that the account has no keys yet, so it reads as an absent statement and not
    // as an error.
    respond = [](const SeenRequest&) { return refusal(404, "account_keys_missing"); };
    EXPECT_FALSE(run(api->ownAccountStatement()));
    respond = [](const SeenRequest&) { return ScriptedAnswer{200, Json{{"account_key_statement", "ST"}}}; };
    EXPECT_EQ(run(api->ownAccountStatement()), QStringLiteral("ST"));

    respond = [](const SeenRequest&) {
        return ScriptedAnswer{200,
                              Json{{"device", {{"id", 4}, {"account_key_proved", false}, {"key_fingerprint", "F"}}}}};
    };
    const auto state = run(api->accountKeyProofState());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->deviceId, QStringLiteral("4"));
    // A proof that is known to be missing gives a state with proved set to false. That differs
    // from having no state, which is the result for an empty fingerprint below.
    EXPECT_FALSE(state->proved);
    respond = [](const SeenRequest&) {
        return ScriptedAnswer{200,
                              Json{{"device", {{"id", 4}, {"account_key_proved", false}, {"key_fingerprint", ""}}}}};
    };
    EXPECT_FALSE(run(api->accountKeyProofState()));
}

TEST_F(AccountOps, TwoFactorAnswers) {
    // A secret alone is not enough to start the set-up, so the incomplete answer fails instead of
    // giving a result with empty parts.
    respond = [](const SeenRequest&) { return ScriptedAnswer{200, Json{{"secret", "S"}}}; };
    EXPECT_EQ(failureOf(api->startTwoFactor(u"pw"_s)).message(),
              QStringLiteral("Unexpected response from the server."));
    respond = [](const SeenRequest&) {
        // The codes arrive as JSON numbers and must come out as the same digits in text.
        return ScriptedAnswer{200, Json{{"recovery_codes", {11112222, 33334444}}, {"two_factor", {{"enabled", true}}}}};
    };
    const TwoFactorRecoveryCodes codes = run(api->confirmTwoFactor(u"123456"_s));
    ASSERT_EQ(codes.codes.size(), 2u);
    EXPECT_EQ(codes.codes[0], "11112222");
    EXPECT_EQ(codes.codes[1], "33334444");
    EXPECT_TRUE(codes.status.enabled);
    run(api->disableTwoFactor(u"pw"_s, QStringLiteral(" 1 2 ")));
    // As at sign-in, the code is trimmed at its ends only, so " 1 2 " is sent as "1 2".
    EXPECT_EQ(seen.back().body.dump(), R"({"password":"pw","code":"1 2"})");
}

} // namespace
} // namespace zelvon
