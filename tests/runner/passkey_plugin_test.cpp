// The Windows passkey plug-in end to end on a simulated operating system: python-fido2's client hands its requests
// to the simulated system, which signs them and calls the runner's plug-in authenticator on a thread of its own;
// the runner forwards them over the channel to the application's handler on a real account, and python-fido2's
// relying-party server checks the answers.
#include "runner/passkey_plugin.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSocketNotifier>
#include <gtest/gtest.h>
#include <thread>

#include "core/app_state/items_fixture.h"
#include "core/app_state/passkey_glue.h"
#include "core/app_state/unlock_lock.h"
#include "core/app_state/windows_passkey_state.h"
#include "core/passkeys/cbor.h"
#include "core/passkeys/plugin_signature.h"
#include "crypto/libcrypto.h"
#include "features/passkeys/windows/windows_passkeys.h"
#include "platform/channel_messenger.h"
#include "support/cng_signature_vectors.h"
#include "support/windows_plugin_keys.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;
using test::OsSigningKey;
using test::processEventsUntil;
using test::runTask;

// The operating system as the plug-in meets it: its signing keys, Windows Hello answering by script, the plug-in's
// registration and listed credentials, and encoders that write the CTAP2 answers a browser reads. Signatures are
// checked by the runner's own check, over the stand-in for the system's cryptography.
class SimulatedWindows final : public PasskeyPluginPlatform {
public:
    OsSigningKey operationKey;
    OsSigningKey userKey;
    std::mutex mutex;
    std::map<std::string, Bytes> requests;
    std::int32_t helloResult = hresult::ok;
    bool registered = false;
    Bytes authenticatorInfo;
    std::vector<PluginCredentialDetails> credentials;
    std::atomic<int> raised{0};

    // Signs a request and notes it for Windows Hello, as the system does before it calls the plug-in.
    PluginOperationRequest operation(const Bytes& encoded, std::uint8_t tag) {
        PluginOperationRequest request;
        request.transactionId.fill(tag);
        request.encodedRequest = encoded;
        request.requestSignature = operationKey.sign(encoded);
        std::lock_guard lock(mutex);
        requests[pluginGuidText(request.transactionId)] = encoded;
        return request;
    }

    std::optional<PluginBytesResult> operationSigningPublicKey() override {
        return PluginBytesResult{hresult::ok, operationKey.blob()};
    }
    std::optional<PluginBytesResult> userVerificationPublicKey() override {
        return PluginBytesResult{hresult::ok, userKey.blob()};
    }
    std::optional<std::int32_t> authenticatorState(int& state) override {
        state = registered ? 1 : 0;
        return registered ? hresult::ok : hresult::notFound;
    }
    std::optional<std::int32_t> addAuthenticator(const std::u16string&, const std::optional<std::u16string>&,
                                                 ByteView info) override {
        registered = true;
        authenticatorInfo.assign(info.begin(), info.end());
        return hresult::ok;
    }
    std::optional<std::int32_t> removeAuthenticator() override {
        registered = false;
        return hresult::ok;
    }
    std::optional<std::int32_t> removeAllCredentials() override {
        credentials.clear();
        return hresult::ok;
    }
    bool canAddCredentials() override { return true; }
    std::optional<std::int32_t> addCredentials(const std::vector<PluginCredentialDetails>& added) override {
        credentials.insert(credentials.end(), added.begin(), added.end());
        return hresult::ok;
    }
    std::optional<PluginBytesResult> performUserVerification(std::uintptr_t, const PluginGuid& transaction,
                                                             const std::optional<std::u16string>&,
                                                             const std::optional<std::u16string>&) override {
        if (helloResult != hresult::ok)
            return PluginBytesResult{helloResult, {}};
        std::lock_guard lock(mutex);
        return PluginBytesResult{hresult::ok, userKey.sign(requests.at(pluginGuidText(transaction)))};
    }
    std::optional<PluginBytesResult> encodeMakeCredentialResponse(ByteView authData) override {
        return PluginBytesResult{hresult::ok, ctap(CborMap{{1, "none"}, {2, authData}, {3, CborMap{}}})};
    }
    std::optional<PluginBytesResult> encodeGetAssertionResponse(const PluginAssertion& a) override {
        CborMap user{{"id", a.userId}};
        if (a.userName)
            user.append("name", QString::fromStdU16String(*a.userName));
        return PluginBytesResult{hresult::ok, ctap(CborMap{{1, CborMap{{"id", a.credentialId}, {"type", "public-key"}}},
                                                           {2, a.authenticatorData},
                                                           {3, a.signature},
                                                           {4, user}})};
    }
    bool packaged() override { return true; }
    std::uintptr_t mainWindow() override { return 1; }
    bool mainWindowInFront() override { return false; }
    void bringToFront() override { ++raised; }
    void openSettings() override {}

private:
    static Bytes ctap(const CborMap& map) {
        Bytes out{0x00};
        const Bytes body = cborEncode(map);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

QCoro::Task<bool> pluginTestUserConfirms() {
    co_return true;
}

// The demo server answering as a real account's server, so that the plug-in may be registered.
class PluginTestServer final : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;
    bool isDemo() const override { return false; }
};

class PasskeyPluginTest : public test::ItemsFixture {
protected:
    void SetUp() override {
        api = std::make_shared<PluginTestServer>(clock, Microseconds::zero());
        runnerSide.connectPeer(moduleSide.port());
        moduleSide.connectPeer(runnerSide.port());
        host = std::make_unique<PasskeyPluginHost>(runnerSide, windows);
        authenticator = std::make_unique<PluginAuthenticator>(host->shared());
        state = &openItems();
        new WindowsPasskeyService(*state, moduleSide, [](QString) { return pluginTestUserConfirms(); });
        part = &state->part<WindowsPasskeyState>();
        ASSERT_TRUE(processEventsUntil([&] { return part->windowsPasskeyStatus().apiAvailable; }));
        ASSERT_TRUE(runTask(part->registerWindowsPasskeys()));
    }

    void TearDown() override {
        if (worker.joinable())
            worker.join();
        host.reset();
    }

    // Runs the operation on a thread of its own, as the system calls the plug-in, until it answers.
    std::int32_t call(bool assertion, const PluginOperationRequest& request, PluginBytesResult* response,
                      const std::function<void()>& whileWaiting = {}) {
        std::atomic<bool> done{false};
        std::int32_t result = 0;
        std::thread thread([&] {
            result = assertion ? authenticator->getAssertion(&request, response)
                               : authenticator->makeCredential(&request, response);
            done = true;
        });
        const bool finished = processEventsUntil([&] {
            if (whileWaiting)
                whileWaiting();
            return done.load();
        });
        thread.join();
        EXPECT_TRUE(finished);
        return result;
    }

    ChannelMessenger runnerSide;
    ChannelMessenger moduleSide;
    SimulatedWindows windows;
    std::unique_ptr<PasskeyPluginHost> host;
    std::unique_ptr<PluginAuthenticator> authenticator;
    std::thread worker;
    AppState* state = nullptr;
    WindowsPasskeyState* part = nullptr;
};

TEST_F(PasskeyPluginTest, ABrowserRegistersAndSignsInThroughTheSystem) {
    EXPECT_EQ(windows.authenticatorInfo, windowsAuthenticatorInfo());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const int ours = fds[0];
    std::vector<std::int32_t> results;
    std::atomic<bool> busy{false};
    std::uint8_t tag = 1;
    QSocketNotifier notifier(ours, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        if (busy)
            return;
        Bytes message(65536);
        const ssize_t got = ::recv(ours, message.data(), message.size(), MSG_DONTWAIT);
        if (got <= 0)
            return;
        message.resize(std::size_t(got));
        if (message[0] == 0x04) { // the system answers the information the plug-in registered with
            Bytes answer{0x00};
            answer.insert(answer.end(), windows.authenticatorInfo.begin(), windows.authenticatorInfo.end());
            ::send(ours, answer.data(), answer.size(), 0);
            return;
        }
        // The system hands over a make-credential as a bare map and an assertion with its command byte.
        const bool assertion = message[0] == 0x02;
        const Bytes encoded = assertion ? message : Bytes(message.begin() + 1, message.end());
        const PluginOperationRequest request = windows.operation(encoded, tag++);
        busy = true;
        if (worker.joinable())
            worker.join();
        worker = std::thread([this, request, assertion, ours, &results, &busy] {
            PluginBytesResult response;
            const std::int32_t result = assertion ? authenticator->getAssertion(&request, &response)
                                                  : authenticator->makeCredential(&request, &response);
            results.push_back(result);
            const Bytes answer = result == hresult::ok ? response.bytes : Bytes{0x7F};
            ::send(ours, answer.data(), answer.size(), 0);
            busy = false;
        });
    });

    QProcess client;
    client.setProgram(u"/usr/bin/python3"_s);
    client.setArguments(
        {QStringLiteral(ZELVON_SOURCE_DIR "/tests/runner/fido2_windows_client.py"), QString::number(fds[1])});
    client.start();
    ASSERT_TRUE(client.waitForStarted());
    ::close(fds[1]);
    ASSERT_TRUE(processEventsUntil([&] { return client.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    if (worker.joinable())
        worker.join();
    ::close(ours);
    EXPECT_TRUE(client.readAllStandardError().isEmpty());
    std::vector<QJsonObject> lines;
    for (const QByteArray& line : client.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty())
            lines.push_back(QJsonDocument::fromJson(line).object());
    ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : QJsonDocument(lines[0]).toJson().constData());
    EXPECT_EQ(lines[0][u"step"_s].toString(), u"register"_s);
    EXPECT_EQ(lines[1][u"step"_s].toString(), u"sign-in"_s) << QJsonDocument(lines[1]).toJson().constData();
    EXPECT_EQ(lines[1][u"credentialId"_s], lines[0][u"credentialId"_s]);
    EXPECT_EQ(lines[1][u"userName"_s].toString(), u"alice"_s);
    EXPECT_EQ(results, (std::vector<std::int32_t>{hresult::ok, hresult::ok}));

    // The new passkey is in the vault and listed to the system.
    const std::vector<VaultItem> saved = state->part<PasskeyGlue>().passkeysFor(u"example.com"_s);
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_TRUE(processEventsUntil([&] { return !windows.credentials.empty(); }));
    EXPECT_EQ(QString::fromStdU16String(windows.credentials[0].rpId), u"example.com"_s);
}

TEST_F(PasskeyPluginTest, RefusesWhatTheSystemDidNotSignAndPassesSpecificFailuresOn) {
    const Bytes probe = cborEncode(CborMap{{1, "example.com"}, {2, Bytes(32, 1)}});

    // A signature over other bytes never reaches the application.
    PluginOperationRequest forged = windows.operation(probe, 1);
    forged.requestSignature = windows.operationKey.sign(Bytes{1, 2, 3});
    PluginBytesResult response;
    EXPECT_EQ(call(true, forged, &response), hresult::badSignature);
    EXPECT_FALSE(WindowsPasskeyService::of(*state)->handler().hasPending());

    // No passkey for the site: the window says so, and once the user has read it the application's own failure
    // arrives as itself, not as a generic one.
    SecurityKeyPrompts* prompts = WindowsPasskeyService::of(*state)->prompts();
    std::optional<SecurityKeyPromptKind> shown;
    EXPECT_EQ(call(true, windows.operation(probe, 2), &response,
                   [&] {
                       if (const auto prompt = prompts->current()) {
                           shown = prompt->kind;
                           prompts->deny(prompt);
                       }
                   }),
              hresult::notFound);
    EXPECT_EQ(shown, SecurityKeyPromptKind::inform);
    EXPECT_TRUE(response.bytes.empty());

    // The system asks the lock state: unlocked until the vault locks.
    int lockStatus = -1;
    EXPECT_EQ(authenticator->getLockStatus(&lockStatus), hresult::ok);
    EXPECT_EQ(lockStatus, 1);
    state->part<UnlockLock>().lock();
    ASSERT_TRUE(processEventsUntil([&] {
        authenticator->getLockStatus(&lockStatus);
        return lockStatus == 0;
    }));
}

TEST_F(PasskeyPluginTest, OnlyASignedCancelEndsAWaitingRequest) {
    // Windows Hello is unavailable: the request waits on the local-password question in the window.
    windows.helloResult = hresult::fail;
    const Bytes create = cborEncode(CborMap{{1, Bytes(32, 0x11)},
                                            {2, CborMap{{"id", "example.com"}, {"name", "Example"}}},
                                            {3, CborMap{{"id", Bytes{7}}, {"name", "alice"}}},
                                            {4, CborArray{CborMap{{"alg", -7}, {"type", "public-key"}}}}});
    const PluginOperationRequest request = windows.operation(create, 9);
    SecurityKeyPrompts* prompts = WindowsPasskeyService::of(*state)->prompts();
    std::vector<std::int32_t> cancels;
    PluginBytesResult response;
    const std::int32_t result = call(false, request, &response, [&] {
        if (!prompts->current() || !cancels.empty())
            return;
        PluginCancelRequest cancel;
        cancel.transactionId = request.transactionId;
        cancel.requestSignature = windows.operationKey.sign(Bytes{1});
        cancels.push_back(authenticator->cancelOperation(&cancel));
        cancel.requestSignature.clear();
        cancels.push_back(authenticator->cancelOperation(&cancel));
        // Still waiting after the unsigned ones.
        QCoreApplication::processEvents();
        EXPECT_NE(prompts->current(), nullptr);
        cancel.requestSignature =
            windows.operationKey.sign(Bytes(request.transactionId.begin(), request.transactionId.end()));
        cancels.push_back(authenticator->cancelOperation(&cancel));
    });
    EXPECT_EQ(cancels, (std::vector<std::int32_t>{hresult::badSignature, hresult::badSignature, hresult::ok}));
    EXPECT_EQ(result, hresult::userCancelled);
    EXPECT_GT(windows.raised.load(), 0);

    // Nothing is pending now: a signed cancel finds nothing.
    PluginCancelRequest late;
    late.transactionId = request.transactionId;
    late.requestSignature = windows.operationKey.sign(Bytes(late.transactionId.begin(), late.transactionId.end()));
    EXPECT_EQ(authenticator->cancelOperation(&late), hresult::notFound);
}

} // namespace
} // namespace zelvon

namespace zelvon {
namespace {

Bytes pluginFlipped(Bytes bytes, std::size_t index) {
    bytes.at(index) ^= 0x01;
    return bytes;
}

// The runner's check of the system's signatures on keys and signatures that python3-cryptography made, the CNG
// blobs built from the keys' numbers: only an RSA-PSS signature (SHA-256, a 32-byte salt) or an ECDSA signature in
// CNG's r-then-s form over exactly the data verifies.
TEST(PasskeyPluginSignature, OnlyTheSchemeOfTheBlobOverTheSameDataVerifies) {
    namespace v = cng_vectors;
    const Bytes data = v::bytes(v::data);
    const Bytes rsa = v::bytes(v::rsaBlob);
    const Bytes p256 = v::bytes(v::p256Blob);
    const Bytes p256Signature = v::bytes(v::p256Signature);
    const struct {
        const char* name;
        Bytes key;
        Bytes data;
        Bytes signature;
        bool verifies;
    } cases[] = {
        {"empty key blob", Bytes{}, data, p256Signature, false},
        {"key blob of 3 bytes", Bytes(p256.begin(), p256.begin() + 3), data, p256Signature, false},
        {"empty signature", p256, data, Bytes{}, false},
        {"RSA, PKCS #1 v1.5 signature", rsa, data, v::bytes(v::rsaPkcs1Signature), false},
        {"RSA, PSS signature", rsa, data, v::bytes(v::rsaPssSignature), true},
        {"RSA, PSS signature with a 20-byte salt", rsa, data, v::bytes(v::rsaPssSalt20Signature), false},
        {"P-256 signature", p256, data, p256Signature, true},
        {"P-256, one bit of the data flipped", p256, pluginFlipped(data, 20), p256Signature, false},
        {"P-256 signature in DER form", p256, data, v::bytes(v::p256DerSignature), false},
        {"P-384 signature", v::bytes(v::p384Blob), data, v::bytes(v::p384Signature), true},
        {"P-521 signature", v::bytes(v::p521Blob), data, v::bytes(v::p521Signature), true},
        {"empty data", p256, Bytes{}, p256Signature, false},
    };
    SimulatedWindows windows;
    for (const auto& c : cases)
        EXPECT_EQ(windows.verifySignature(c.key, c.data, c.signature), c.verifies) << c.name;

    // Data over 4 GiB is refused before it is read: here not one of its pages may be read.
    const std::size_t tooLong = std::size_t(1) << 32 | 1;
    void* unreadable = ::mmap(nullptr, tooLong, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    EXPECT_FALSE(
        windows.verifySignature(p256, ByteView(static_cast<const std::uint8_t*>(unreadable), tooLong), p256Signature));
    ::munmap(unreadable, tooLong);
}

// The runner's reading of the application's replies, with the application's side answering by table.
TEST(PasskeyPluginReplies, TheRunnerReadsEachReplyAsTheSystemMustSeeIt) {
    ChannelMessenger runnerSide;
    ChannelMessenger moduleSide;
    runnerSide.connectPeer(moduleSide.port());
    moduleSide.connectPeer(runnerSide.port());
    SimulatedWindows windows;
    PasskeyPluginHost host(runnerSide, windows);
    PluginAuthenticator authenticator(host.shared());
    ChannelMap reply;
    MethodChannel application(moduleSide, "zelvon/windows_passkeys");
    application.setMethodCallHandler([&](const MethodCall&, MethodResult result) { result.success(reply); });
    host.shared()->ready.set();

    const struct {
        const char* name;
        ChannelMap reply;
        std::int32_t expected;
    } cases[] = {
        {"a failure sent as a positive 64-bit number", {{"hresult", std::int64_t(0x80090036)}}, hresult::userCancelled},
        {"a failure sent as a signed 32-bit number", {{"hresult", std::int32_t(0x80090011u)}}, hresult::notFound},
        {"a positive code", {{"hresult", std::int32_t(5)}}, hresult::fail},
        {"no code", {{"status", std::int32_t(0)}}, hresult::fail},
        {"success without authenticator data",
         {{"hresult", std::int32_t(0)}, {"authenticatorData", Bytes{}}},
         hresult::fail},
        {"success", {{"hresult", std::int64_t(0)}, {"authenticatorData", Bytes{1, 2}}}, hresult::ok},
    };
    std::uint8_t tag = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply = c.reply;
        const PluginOperationRequest request = windows.operation(Bytes{0xA0}, tag++);
        PluginBytesResult response;
        std::atomic<bool> done{false};
        std::int32_t result = 0;
        std::thread thread([&] {
            result = authenticator.makeCredential(&request, &response);
            done = true;
        });
        EXPECT_TRUE(processEventsUntil([&] { return done.load(); }));
        thread.join();
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(response.bytes.empty(), c.expected != hresult::ok);
    }

    // A request type other than CTAP2 CBOR, before any signature work; no response structure.
    PluginOperationRequest other = windows.operation(Bytes{0xA0}, 99);
    other.requestType = 2;
    PluginBytesResult response;
    EXPECT_EQ(authenticator.makeCredential(&other, &response), hresult::notSupported);
    EXPECT_EQ(authenticator.getAssertion(&other, nullptr), hresult::pointer);
}

} // namespace
} // namespace zelvon
