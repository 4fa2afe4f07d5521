// The Linux security key end to end: python-fido2's client speaks CTAPHID over a socket pair to the key's framing,
// with the CTAP2 authenticator, the prompt queue and the vault of a real application state on the demo server
// behind it; python-fido2's relying-party server checks what the key answers.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSocketNotifier>
#include <gtest/gtest.h>

#include "core/app_state/items_fixture.h"
#include "core/app_state/passkey_glue.h"
#include "core/app_state/passkey_vaults.h"
#include "core/app_state/refresh_cycle.h"
#include "core/passkeys/linux_security_key.h"
#include "core/passkeys/security_key_prompts.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;
using test::processEventsUntil;
using test::startTask;

QCoro::Task<> fido2VerifySecret(AppState* state, QString secret) {
    std::shared_ptr<Keyring> ring = state->keyringRef();
    auto verifying = ring->verifyPassword(std::move(secret));
    co_await verifying;
}

class SecurityKeyFido2Test : public test::ItemsFixture {
protected:
    void SetUp() override {
        state = &openItems();
        vault = std::make_unique<AppPasskeyVault>(*state);
        AppState* app = state;
        prompts = std::make_unique<SecurityKeyPrompts>(
            state, [app] { return app->stage == AppStage::ready; },
            [app](QString secret) { return fido2VerifySecret(app, std::move(secret)); });
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        const int ours = fds[0];
        key = std::make_unique<LinuxSecurityKey>(
            *vault, signer, *prompts, u"Test PC"_s, [app] { return app->stage == AppStage::ready; },
            [this, ours](const Bytes& report) {
                ++reportsSent;
                ASSERT_EQ(::send(ours, report.data(), report.size(), 0), ssize_t(report.size()));
            },
            clock);
        notifier = std::make_unique<QSocketNotifier>(ours, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [this, ours] {
            std::uint8_t buffer[128];
            for (;;) {
                const ssize_t got = ::recv(ours, buffer, sizeof(buffer), 0);
                if (got <= 0)
                    return;
                key->receive(ByteView(buffer, std::size_t(got)));
            }
        });
    }

    void TearDown() override {
        notifier.reset();
        key.reset();
        prompts.reset();
        ::close(fds[0]);
        if (fds[1] >= 0)
            ::close(fds[1]);
    }

    // Starts the client; the peer's end of the pair is its only copy once the child has it.
    void startClient(const QString& mode) {
        client.setProgram(u"/usr/bin/python3"_s);
        client.setArguments({QStringLiteral(ZELVON_SOURCE_DIR "/tests/core/passkeys/fido2_ctaphid_client.py"),
                             QString::number(fds[1]), mode});
        client.start();
        ASSERT_TRUE(client.waitForStarted());
        ::close(fds[1]);
        fds[1] = -1;
    }

    // Runs until the client ends: time moves by step per turn (keep-alives), and onPrompt answers each question.
    std::vector<QJsonObject> runClient(const std::function<void(const std::shared_ptr<SecurityKeyPrompt>&)>& onPrompt) {
        std::shared_ptr<SecurityKeyPrompt> seen;
        const bool ended = processEventsUntil(
            [&] {
                if (client.state() == QProcess::NotRunning)
                    return true;
                const std::shared_ptr<SecurityKeyPrompt> current = prompts->current();
                if (current && current != seen) {
                    seen = current;
                    onPrompt(current);
                }
                clock.advance(step);
                return false;
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(ended) << "the client did not finish";
        std::vector<QJsonObject> lines;
        for (const QByteArray& line : client.readAllStandardOutput().split('\n')) {
            if (!line.trimmed().isEmpty())
                lines.push_back(QJsonDocument::fromJson(line).object());
        }
        const QByteArray errors = client.readAllStandardError();
        EXPECT_TRUE(errors.isEmpty()) << errors.constData();
        return lines;
    }

    // Answers a confirm question with the local password, and notes every question's kind.
    void allowWithPassword(const std::shared_ptr<SecurityKeyPrompt>& prompt) {
        kinds.push_back(prompt->kind);
        if (prompt->kind == SecurityKeyPromptKind::confirm)
            allowing.push_back(startTask(prompts->allow(prompt, test::kLocalPassword)));
    }

    std::vector<VaultItem> passkeysOfExample() { return state->part<PasskeyGlue>().passkeysFor(u"example.com"_s); }

    AppState* state = nullptr;
    std::unique_ptr<AppPasskeyVault> vault;
    SoftwarePasskeySigner signer;
    std::unique_ptr<SecurityKeyPrompts> prompts;
    std::unique_ptr<LinuxSecurityKey> key;
    std::unique_ptr<QSocketNotifier> notifier;
    int fds[2] = {-1, -1};
    int reportsSent = 0;
    // How far time moves per turn of the loop (about a millisecond): none unless a test needs keep-alives.
    Microseconds step = Microseconds::zero();
    QProcess client;
    std::vector<SecurityKeyPromptKind> kinds;
    std::vector<std::shared_ptr<test::TaskOutcome<std::optional<QString>>>> allowing;
};

TEST_F(SecurityKeyFido2Test, RegistersAPasskeyIntoTheVaultAndSignsInWithItTwice) {
    startClient(u"register-twice-sign-in"_s);
    const std::vector<QJsonObject> lines = runClient([this](const auto& prompt) { allowWithPassword(prompt); });

    ASSERT_EQ(lines.size(), 4u) << QJsonDocument(lines.back()).toJson().constData();
    EXPECT_EQ(lines[0][u"step"_s].toString(), u"init"_s);
    // CBOR, wink and no MSG.
    EXPECT_EQ(lines[0][u"capabilities"_s].toInt(), 0x0D);
    const QString credential = lines[1][u"credentialId"_s].toString();
    EXPECT_TRUE(lines[1][u"ok"_s].toBool());
    for (int attempt : {2, 3}) {
        EXPECT_EQ(lines[attempt][u"step"_s].toString(), u"sign-in"_s);
        EXPECT_TRUE(lines[attempt][u"ok"_s].toBool());
        EXPECT_EQ(lines[attempt][u"credentialId"_s].toString(), credential);
    }

    // The registration became a passkey item in the vault, and both sign-ins found it.
    const std::vector<VaultItem> stored = passkeysOfExample();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, u"Example"_s);
    EXPECT_EQ(stored[0].username, u"alice"_s);
    EXPECT_EQ(QByteArray::fromBase64(stored[0].passkey->credentialId.toLatin1(),
                                     QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                  .toHex(),
              credential.toLatin1());
    EXPECT_EQ(server().items.find(stored[0].id) != nullptr, true);
    EXPECT_EQ(kinds, std::vector<SecurityKeyPromptKind>(3, SecurityKeyPromptKind::confirm));
}

TEST_F(SecurityKeyFido2Test, ALockedVaultAsksToUnlockFirst) {
    state->part<UnlockLock>().lock();
    ASSERT_EQ(state->stage, AppStage::locked);
    startClient(u"wait"_s);
    std::shared_ptr<test::TaskOutcome<void>> unlocking;
    const std::vector<QJsonObject> lines = runClient([&](const std::shared_ptr<SecurityKeyPrompt>& prompt) {
        kinds.push_back(prompt->kind);
        if (prompt->kind == SecurityKeyPromptKind::unlock)
            unlocking = startTask(state->part<UnlockLock>().unlockWithPassword(test::kLocalPassword));
        else if (prompt->kind == SecurityKeyPromptKind::confirm)
            allowing.push_back(startTask(prompts->allow(prompt, test::kLocalPassword)));
    });
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), SecurityKeyPromptKind::unlock);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back()[u"ok"_s].toBool()) << QJsonDocument(lines.back()).toJson().constData();
    EXPECT_EQ(state->stage, AppStage::ready);
    // The unlock's own refresh may still be under way when the key stores the passkey; read the vault once more.
    auto refreshed = startTask(state->part<RefreshCycle>().refresh());
    ASSERT_TRUE(processEventsUntil([&] { return refreshed->done; }));
    EXPECT_EQ(passkeysOfExample().size(), 1u);
}

// A registration that ends without a passkey: the client's error carries the CTAP status.
void expectRefusedRegistration(const std::vector<QJsonObject>& lines, int status) {
    ASSERT_FALSE(lines.empty());
    const QJsonObject& last = lines.back();
    EXPECT_EQ(last[u"step"_s].toString(), u"register"_s);
    EXPECT_FALSE(last[u"ok"_s].toBool());
    EXPECT_EQ(last[u"ctap"_s].toInt(), status) << QJsonDocument(last).toJson().constData();
    // The client heard that the key waits for the user.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QJsonObject& line) {
        return line[u"step"_s].toString() == u"keepalive"_s && line[u"status"_s].toInt() == 2;
    }));
}

TEST_F(SecurityKeyFido2Test, TheClientsCancelAnswersKeepaliveCancel) {
    startClient(u"cancel"_s);
    const std::vector<QJsonObject> lines = runClient([this](const auto& prompt) {
        kinds.push_back(prompt->kind);
        // Keep-alives tell the client that the key waits for the user.
        step = std::chrono::milliseconds(10);
    });
    expectRefusedRegistration(lines, 0x2D);
    EXPECT_TRUE(passkeysOfExample().empty());
    EXPECT_EQ(prompts->current(), nullptr);
}

TEST_F(SecurityKeyFido2Test, AnUnansweredQuestionTimesOut) {
    startClient(u"wait"_s);
    const std::vector<QJsonObject> lines = runClient([this](const auto& prompt) {
        kinds.push_back(prompt->kind);
        // Three minutes pass in steps that let the client read the keep-alives on the way.
        step = std::chrono::seconds(1);
    });
    expectRefusedRegistration(lines, 0x2F);
    EXPECT_TRUE(passkeysOfExample().empty());
    EXPECT_EQ(prompts->current(), nullptr);
}

} // namespace
} // namespace zelvon
