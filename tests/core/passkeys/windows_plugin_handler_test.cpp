// The application's side of the Windows passkey plug-in: the handler's refusals, a registration and a sign-in
// through it with Windows Hello answering, the reading of the authenticator's answers, and the signed 32-bit
// HRESULTs of the replies.
#include "core/passkeys/windows_plugin_handler.h"

#include <gtest/gtest.h>

#include "core/passkeys/cbor.h"
#include "crypto/libcrypto.h"
#include "passkey_test_support.h"
#include "support/run_task.h"
#include "support/windows_plugin_keys.h"

namespace zelvon {
namespace {

using namespace passkey_test;
using namespace Qt::StringLiterals;
using test::OsSigningKey;
using test::processEventsUntil;
using test::runTask;
using test::startTask;

// The runner as the handler sees it: Windows Hello answers by script, every other call is noted.
class ScriptedWindowsPlugin final : public WindowsPluginClient {
public:
    // Holds verifyUser and bringToFront in the order they were made. The other overrides return a
    // fixed result and leave no trace here.
    std::vector<std::string> calls;
    std::vector<QString> hints;
    // Given to every verifyUser call until a test replaces it. The default value stands for
    // Windows Hello being unavailable.
    WindowsUvResult answer{};

    QCoro::Task<WindowsPasskeyStatus> status() override { co_return WindowsPasskeyStatus{}; }
    QCoro::Task<bool> registerAuthenticator(Bytes) override { co_return false; }
    QCoro::Task<bool> unregisterAuthenticator() override { co_return false; }
    QCoro::Task<> replaceCredentials(std::vector<WindowsPluginCredential>) override { co_return; }
    QCoro::Task<> clearCredentials() override { co_return; }
    QCoro::Task<> setLockStatus(bool) override { co_return; }
    QCoro::Task<WindowsUvResult> verifyUser(QString hint, QString, QString) override {
        calls.push_back("verifyUser");
        hints.push_back(hint);
        co_return answer;
    }
    QCoro::Task<> bringToFront() override {
        calls.push_back("bringToFront");
        co_return;
    }
    QCoro::Task<> openSettings() override { co_return; }
};

// The bare parameter map without a command byte in front, one of the two forms in which the
// handler takes a request.
Bytes makeCredentialMap(const Bytes& userId) {
    return cborEncode(CborMap{{1, Bytes(32, 0x11)},
                              {2, CborMap{{"id", "example.com"}, {"name", "Example"}}},
                              {3, CborMap{{"id", userId}, {"name", "alice"}, {"displayName", "Alice"}}},
                              {4, CborArray{CborMap{{"alg", -7}, {"type", "public-key"}}}}});
}

// Without an argument the options (key 5) are left out altogether. With false they say "up":
// false, which makes the request a silent probe.
Bytes getAssertionMap(std::optional<bool> up = std::nullopt) {
    CborMap map{{1, "example.com"}, {2, Bytes(32, 0x22)}};
    if (up)
        map.append(5, CborMap{{"up", *up}});
    return cborEncode(map);
}

// A missing or non-integer value reads as 1, which is neither the 0 of success nor a negative
// failure, so a malformed reply cannot satisfy an expectation.
std::int64_t hresultOf(const ChannelMap& reply) {
    const ChannelValue* value = reply.find(std::string_view("hresult"));
    return value && value->integer() ? *value->integer() : 1;
}

// Joins the real handler and the real prompts to a scripted runner and an in-memory vault. Two
// keys are kept apart: osKey signs the incoming requests, uvKey signs what Windows Hello answers.
class WindowsPluginHandlerTest : public ::testing::Test {
protected:
    WindowsPluginHandlerTest()
        : prompts(
              &app, [this] { return vault.unlocked; },
              [](QString secret) -> QCoro::Task<> {
                  // The local password check: "right" returns normally, anything else is reported
                  // by throwing.
                  if (secret != u"right"_s)
                      throw std::runtime_error("wrong");
                  co_return;
              })
        , handler(
              u"Test PC"_s, plugin, prompts, [this] { return vault.unlocked; }, signer, vault, clock) {}

    // Builds a request that passes every check, so a test needs to spoil only the part it is
    // about.
    WindowsPluginOperation operation(QString kind, Bytes request, QString id = u"{TX-1}"_s) {
        WindowsPluginOperation op;
        op.transactionId = std::move(id);
        op.kind = std::move(kind);
        // Signed before the next line moves the bytes away; the other way round the signature
        // would cover a moved-from buffer.
        op.requestSignature = osKey.sign(request);
        op.request = std::move(request);
        op.signingKey = osKey.blob();
        // The runner's own verdict on the signature. It is separate from the handler's check, and
        // both have to pass.
        op.nativeSignatureOk = true;
        return op;
    }

    // Windows Hello verified, signed with the user-verification key over the request.
    void helloVerifies(const Bytes& request) {
        // The signature must cover exactly the bytes later handed to the handler, so this is
        // called again for each different request. The last field is the runner's verdict on it.
        plugin.answer = WindowsUvResult{WindowsUvOutcome::verified, uvKey.sign(request), uvKey.blob(), true};
    }

    // Members are built in the order declared here, whatever the constructor's list says. The
    // prompts and the handler are given the objects above them, so they have to stay below.
    FakeAppState app;
    ManualClock clock;
    MemoryPasskeyVault vault;
    FixedKeySigner signer;
    ScriptedWindowsPlugin plugin;
    SecurityKeyPrompts prompts;
    WindowsPluginHandler handler;
    OsSigningKey osKey;
    OsSigningKey uvKey;
};

TEST_F(WindowsPluginHandlerTest, RefusesRequestsItMustNotActOn) {
    // A passkey for the requested site exists, so none of the refusals can come from an empty
    // vault.
    vault.items.push_back(passkeyItem("item-1", "example.com", Bytes{1, 2, 3}, Bytes{9}, "alice"));
    const Bytes request = getAssertionMap();
    const struct {
        const char* name;
        std::function<void(WindowsPluginOperation&)> change;
        std::int32_t expected;
    } cases[] = {
        {"empty transaction id, checked before the signature",
         [](WindowsPluginOperation& op) {
             // Both faults at once: invalidParameter instead of badSignature shows which check
             // comes first.
             op.transactionId.clear();
             op.requestSignature.clear();
         },
         hresult::invalidParameter},
        {"the runner's check failed though ours passes",
         [](WindowsPluginOperation& op) { op.nativeSignatureOk = false; }, hresult::badSignature},
        {"signature over other bytes", [](WindowsPluginOperation& op) { op.request.push_back(0); },
         hresult::badSignature},
        {"no signing key", [](WindowsPluginOperation& op) { op.signingKey.clear(); }, hresult::badSignature},
        {"unknown kind", [](WindowsPluginOperation& op) { op.kind = u"getInfo"_s; }, hresult::invalidParameter},
        {"neither a map nor the command",
         [this](WindowsPluginOperation& op) {
             // 0x05 is neither the head of a CBOR map (0xA0 to 0xBF) nor the getAssertion command
             // 0x02. The bytes are signed again so that the signature check passes and the form of
             // the request is what gets refused.
             op.request = Bytes{0x05, 0xA0};
             op.requestSignature = osKey.sign(op.request);
         },
         hresult::invalidParameter},
        {"silent probe",
         [this](WindowsPluginOperation& op) {
             // Signed again for the same reason: the refusal must come from "up": false, not from
             // a stale signature.
             op.request = getAssertionMap(false);
             op.requestSignature = osKey.sign(op.request);
         },
         hresult::notSupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made afresh for each case, as the change spoils it.
        WindowsPluginOperation op = operation(u"getAssertion"_s, request);
        c.change(op);
        const ChannelMap reply = runTask(handler.handle(op));
        // Compares the whole map, so these refusals may carry no authenticator status beside the
        // HRESULT.
        EXPECT_EQ(reply, ChannelMap({{"hresult", c.expected}}));
        // The plug-in is shared by all cases and never cleared. An empty list means that no case
        // so far has bothered the user with Windows Hello.
        EXPECT_TRUE(plugin.calls.empty());
        // A refusal must not keep the handler occupied, or the next case would be answered as
        // busy.
        EXPECT_FALSE(handler.hasPending());
    }
}

TEST_F(WindowsPluginHandlerTest, RegistersAndSignsInWithWindowsHello) {
    const Bytes create = makeCredentialMap(Bytes{7, 7});
    helloVerifies(create);
    const ChannelMap made = runTask(handler.handle(operation(u"makeCredential"_s, create)));
    ASSERT_EQ(hresultOf(made), 0);
    ASSERT_EQ(vault.items.size(), 1u);
    // The vault keeps the id as base64url text while the reply carries raw bytes, so it is decoded
    // before the comparison.
    const Bytes credentialId = fromB64url(vault.items[0].passkey->credentialId.toStdString());
    EXPECT_EQ(*made.find(std::string_view("credentialId")), ChannelValue(credentialId));
    EXPECT_EQ(*made.find(std::string_view("format")), ChannelValue("none"));
    // Comparing the whole list also shows that Windows Hello was asked exactly once for the
    // registration.
    EXPECT_EQ(plugin.hints, std::vector<QString>{u"Save a passkey for example.com in Zelvon"_s});

    // A request already prefixed with its command byte passes unchanged; the UV signature covers it as received.
    Bytes get{0x02};
    const Bytes map = getAssertionMap();
    get.insert(get.end(), map.begin(), map.end());
    // The earlier answer was signed over the registration request; this one covers the command
    // byte as well as the map.
    helloVerifies(get);
    const ChannelMap signedIn = runTask(handler.handle(operation(u"getAssertion"_s, get, u"{TX-2}"_s)));
    ASSERT_EQ(hresultOf(signedIn), 0);
    EXPECT_EQ(*signedIn.find(std::string_view("credentialId")), ChannelValue(credentialId));
    // The user id and names come from the passkey stored by the registration; the sign-in request
    // names only the site.
    EXPECT_EQ(*signedIn.find(std::string_view("userId")), ChannelValue(Bytes{7, 7}));
    EXPECT_EQ(*signedIn.find(std::string_view("userName")), ChannelValue("alice"));
    EXPECT_EQ(*signedIn.find(std::string_view("userDisplayName")), ChannelValue("Alice"));
    const Bytes authData = *signedIn.find(std::string_view("authenticatorData"))->template getIf<Bytes>();
    Bytes signedData = authData;
    // The same client data hash that getAssertionMap puts under key 2. It has to follow the
    // authenticator data for the signature to verify.
    const Bytes hash(32, 0x22);
    signedData.insert(signedData.end(), hash.begin(), hash.end());
    EXPECT_TRUE(opensslVerifyDer(fixedX, fixedY, signedData,
                                 *signedIn.find(std::string_view("signature"))->template getIf<Bytes>()));
    EXPECT_EQ(plugin.hints.back(), u"Sign in to example.com with Zelvon"_s);
}

TEST_F(WindowsPluginHandlerTest, WindowsHelloDecidesOrHandsOverToTheLocalPassword) {
    vault.items.push_back(passkeyItem("item-1", "example.com", Bytes{1, 2, 3}, Bytes{9}, "alice"));
    const Bytes request = getAssertionMap();
    // Verified, but the signature is over other bytes: not verified, the request is refused.
    plugin.answer = WindowsUvResult{WindowsUvOutcome::verified, uvKey.sign(Bytes{1}), uvKey.blob(), true};
    // Status 0x27 is CTAP2's "operation denied". A failed verification is final: it does not fall
    // back to the local password.
    EXPECT_EQ(runTask(handler.handle(operation(u"getAssertion"_s, request))),
              ChannelMap({{"hresult", hresult::userCancelled}, {"status", std::int32_t(0x27)}}));
    // Verified with a good signature that the runner refused.
    plugin.answer = WindowsUvResult{WindowsUvOutcome::verified, uvKey.sign(request), uvKey.blob(), false};
    // The mirror of the case above: here the bytes are right and the runner's verdict alone leads
    // to the refusal.
    EXPECT_EQ(hresultOf(runTask(handler.handle(operation(u"getAssertion"_s, request)))), hresult::userCancelled);
    // Cancelled: denied without any prompt in the window.
    plugin.answer = WindowsUvResult{WindowsUvOutcome::cancelled, std::nullopt, std::nullopt, false};
    EXPECT_EQ(hresultOf(runTask(handler.handle(operation(u"getAssertion"_s, request)))), hresult::userCancelled);
    EXPECT_EQ(prompts.current(), nullptr);

    // Unavailable: the window comes to the front and asks for the local password.
    plugin.answer = WindowsUvResult{};
    // The three refusals above each left a verifyUser entry; without clearing, the order checked
    // below would start with them.
    plugin.calls.clear();
    // Started without waiting, because the request cannot finish until the prompt is answered
    // further down.
    auto signing = startTask(handler.handle(operation(u"getAssertion"_s, request)));
    ASSERT_TRUE(processEventsUntil([&] { return prompts.current() != nullptr; }));
    EXPECT_EQ(prompts.current()->kind, SecurityKeyPromptKind::confirm);
    // Windows Hello is tried first, and the window is raised only after it turns out to be
    // unavailable.
    EXPECT_EQ(plugin.calls, (std::vector<std::string>{"verifyUser", "bringToFront"}));
    // An empty result means the password was accepted. The request itself finishes later, when
    // events are processed again.
    EXPECT_EQ(runTask(prompts.allow(prompts.current(), u"right"_s)), std::nullopt);
    ASSERT_TRUE(processEventsUntil([&] { return signing->done; }));
    EXPECT_EQ(hresultOf(signing->get()), 0);
}

TEST_F(WindowsPluginHandlerTest, OneRequestAtATimeAndCancelEndsIt) {
    vault.items.push_back(passkeyItem("item-1", "example.com", Bytes{1, 2, 3}, Bytes{9}, "alice"));
    // With Windows Hello unavailable the first request stays open at the password prompt, which
    // keeps the handler busy.
    plugin.answer = WindowsUvResult{};
    const Bytes request = getAssertionMap();
    auto first = startTask(handler.handle(operation(u"getAssertion"_s, request)));
    ASSERT_TRUE(processEventsUntil([&] { return prompts.current() != nullptr; }));
    // The second request is turned away at once, so it can be run to its end while the first is
    // still waiting.
    EXPECT_EQ(runTask(handler.handle(operation(u"getAssertion"_s, request, u"{TX-2}"_s))),
              ChannelMap({{"hresult", hresult::busy}}));
    // A refused request never became the pending one, so its id cancels nothing and the first
    // request goes on.
    EXPECT_FALSE(handler.cancel(u"{TX-2}"_s));
    EXPECT_TRUE(handler.cancel(u"{TX-1}"_s));
    ASSERT_TRUE(processEventsUntil([&] { return first->done; }));
    // The HRESULT is that of a denial, but status 0x2D, CTAP2's "keepalive cancel", tells a
    // cancelled request from the 0x27 of a refused one.
    EXPECT_EQ(first->get(), ChannelMap({{"hresult", hresult::userCancelled}, {"status", std::int32_t(0x2D)}}));
    EXPECT_FALSE(handler.hasPending());
    // An id is forgotten once its request has ended, so cancelling twice is harmless and reports
    // false.
    EXPECT_FALSE(handler.cancel(u"{TX-1}"_s));
}

TEST(WindowsPluginReplies, ReadTheAuthenticatorsAnswers) {
    // 37 + 16 bytes bring the id length to offset 53. It says 00 02, so the id is C1 C2, and the
    // 99 behind it must not become part of it.
    Bytes longAuthData(37 + 16, 0xAB);
    longAuthData.push_back(0);
    longAuthData.push_back(2);
    longAuthData.insert(longAuthData.end(), {0xC1, 0xC2, 0x99});
    // Puts the status byte 0 for success before the encoded map, as the authenticator does.
    const auto ok = [](const CborMap& map) {
        Bytes out{0};
        const Bytes body = cborEncode(map);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    const CborMap user{{"id", Bytes{5}}, {"name", "bob"}};
    // The expected maps are complete. A failing status is passed on beside its HRESULT, while an
    // answer that is empty or cannot be used gives the HRESULT alone. Authenticator data of 54
    // bytes is one short of holding the two length bytes at 53 and 54; the reply still succeeds,
    // with an empty credential id.
    const struct {
        const char* name;
        std::uint8_t command;
        Bytes response;
        ChannelMap expected;
    } cases[] = {
        {"nothing", 0x01, {}, {{"hresult", hresult::fail}}},
        {"no credentials", 0x02, {0x2E}, {{"hresult", hresult::notFound}, {"status", std::int32_t(46)}}},
        {"excluded", 0x01, {0x19}, {{"hresult", hresult::exists}, {"status", std::int32_t(0x19)}}},
        {"time-out", 0x02, {0x2F}, {{"hresult", hresult::timeout}, {"status", std::int32_t(0x2F)}}},
        {"unknown status", 0x02, {0x7F}, {{"hresult", hresult::fail}, {"status", std::int32_t(0x7F)}}},
        {"bad CBOR", 0x01, {0x00, 0xFF}, {{"hresult", hresult::fail}}},
        {"not none", 0x01, ok(CborMap{{1, "packed"}, {2, Bytes{1}}}), {{"hresult", hresult::fail}}},
        {"short authenticator data",
         0x01,
         ok(CborMap{{1, "none"}, {2, Bytes(54, 1)}}),
         {{"hresult", 0},
          {"status", 0},
          {"format", "none"},
          {"authenticatorData", Bytes(54, 1)},
          {"credentialId", Bytes{}}}},
        {"credential id from the attested data",
         0x01,
         ok(CborMap{{1, "none"}, {2, longAuthData}}),
         {{"hresult", 0},
          {"status", 0},
          {"format", "none"},
          {"authenticatorData", longAuthData},
          {"credentialId", Bytes{0xC1, 0xC2}}}},
        {"assertion without a user",
         0x02,
         ok(CborMap{{1, CborMap{{"id", Bytes{1}}}}, {2, Bytes{2}}, {3, Bytes{3}}}),
         {{"hresult", hresult::fail}}},
        {"assertion with an empty signature",
         0x02,
         ok(CborMap{{1, CborMap{{"id", Bytes{1}}}}, {2, Bytes{2}}, {3, Bytes{}}, {4, user}}),
         {{"hresult", hresult::fail}}},
        {"assertion",
         0x02,
         ok(CborMap{{1, CborMap{{"id", Bytes{1}}}}, {2, Bytes{2}}, {3, Bytes{3}}, {4, user}}),
         {{"hresult", 0},
          {"status", 0},
          {"credentialId", Bytes{1}},
          {"authenticatorData", Bytes{2}},
          {"signature", Bytes{3}},
          {"userId", Bytes{5}},
          {"userName", "bob"},
          {"userDisplayName", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChannelMap reply = WindowsPluginHandler::decodeResponse(c.command, c.response);
        EXPECT_EQ(reply, c.expected);
        // Every HRESULT travels as a signed 32-bit integer: a failure is negative on the wire.
        ASSERT_TRUE(reply.find(std::string_view("hresult"))->template is<std::int32_t>());
        // Failure HRESULTs have the top bit set, so they are negative as signed 32-bit values.
        // Success is 0 and is left out of this check.
        if (c.expected.find(std::string_view("hresult"))->integer() != 0) {
            EXPECT_LT(*reply.find(std::string_view("hresult"))->template getIf<std::int32_t>(), 0);
        }
    }
}

TEST(WindowsPluginReplies, OperationsAndCredentialsAreReadAsTheirTypesSay) {
    // Each field is read on its own. Text in place of bytes gives an empty request, a missing kind
    // stays empty, and the number 1 is not taken for true, so a mistyped verdict never counts as a
    // passed signature check.
    const WindowsPluginOperation read = WindowsPluginOperation::fromMap(ChannelMap{
        {"transactionId", "{A}"}, {"request", "not bytes"}, {"signingKey", Bytes{1}}, {"nativeSignatureOk", 1}});
    EXPECT_EQ(read.transactionId, u"{A}"_s);
    EXPECT_TRUE(read.kind.isEmpty());
    EXPECT_TRUE(read.request.empty());
    EXPECT_EQ(read.signingKey, Bytes{1});
    EXPECT_FALSE(read.nativeSignatureOk);

    std::vector<VaultItem> items{passkeyItem("a", "example.com", Bytes{1}, Bytes{2}, "alice"),
                                 passkeyItem("b", "other.org", Bytes{3}, Bytes{4}, "bob", "Bob B")};
    // The two items take the two paths for the site's name: the first must fall back to its id
    // "example.com", the second shows the name set here.
    items[0].passkey->rpName.clear();
    items[1].passkey->rpName = u"Other"_s;
    std::vector<OsIdentity> identities = passkeyIdentitiesOf(items);
    // Two entries that must be dropped: a password entry, although item "a" exists, and a passkey
    // entry whose item can no longer be found.
    identities.push_back(OsIdentity{u"password"_s, u"a"_s});
    identities.push_back(OsIdentity{u"passkey"_s, u"gone"_s});
    const auto lookup = [&](const QString& id) -> std::optional<VaultItem> {
        for (const VaultItem& item : items)
            if (item.id == id)
                return item;
        return std::nullopt;
    };
    const std::vector<WindowsPluginCredential> listed = WindowsPluginCredential::of(identities, lookup);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].credentialId, Bytes{1});
    EXPECT_EQ(listed[0].userId, Bytes{2});
    EXPECT_EQ(listed[0].rpName, u"example.com"_s);
    // No display name was passed for this item, and the user name is listed in its place.
    EXPECT_EQ(listed[0].userDisplayName, u"alice"_s);
    EXPECT_EQ(listed[1].rpName, u"Other"_s);
    EXPECT_EQ(listed[1].userDisplayName, u"Bob B"_s);

    // Decoded from the first byte: unlike an authenticator response, this has no status byte in
    // front of the map.
    const CborMap info = cborDecode(windowsAuthenticatorInfo()).value.asMap();
    EXPECT_EQ(info.entries().size(), 5u);
    EXPECT_EQ(*info.find(3), CborValue(Bytes(zelvonAaguid.begin(), zelvonAaguid.end())));
    // Key 9 lists the transports in CTAP2; "internal" is the one of an authenticator built into
    // the device.
    EXPECT_EQ(*info.find(9), CborValue(CborArray{CborValue("internal")}));
}

} // namespace
} // namespace zelvon
