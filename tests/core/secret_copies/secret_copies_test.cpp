// Runs the paths that handle the most valuable secrets with a marker secret and checks, with the allocator probe
// of this program, that no heap block freed on the way still holds the marker.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <sodium.h>

#include "base/secret_json.h"
#include "core/app_state/items_fixture.h"
#include "core/device/keyring.h"
#include "core/device/secret_store.h"
#include "core/https/http_zelvon_api.h"
#include "core/importers/importer_registry.h"
#include "core/records/vault_item.h"
#include "crypto/encoding.h"
#include "crypto/key_wrap.h"
#include "crypto/totp.h"
#include "freed_block_probe.h"
#include "support/loopback_server.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using test::ProbeScope;
using test::runTask;

constexpr std::string_view kMarkerPassword = "Marker-Password-7f3k-QzV9-long-enough";
constexpr std::string_view kMarkerToken = "marker-session-token-0c1d2e3f4a5b6c7d8e9f";

QString markerText(std::string_view marker) {
    return QString::fromUtf8(marker.data(), static_cast<qsizetype>(marker.size()));
}

// Compares without making a text of the marker (which the probe would find when it is freed).
bool holdsMarker(const QString& text, std::string_view marker) {
    return text == QLatin1StringView(marker.data(), static_cast<qsizetype>(marker.size()));
}

// The base64url text of a key set, as the keyring document holds it; the caller wipes it.
std::string keySetText(const KeySet& keys) {
    Bytes serialized = keys.serialize();
    std::string text = toBase64Url(serialized);
    wipe(serialized);
    return text;
}

KeyringData secretCopiesKeyringData() {
    return KeyringData{.user = User{QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("ada@example.com")},
                       .token = QStringLiteral("keyring-token"),
                       .deviceId = QStringLiteral("device-1"),
                       .device = KeySet::generate(),
                       .account = KeySet::generate(),
                       .baseUrl = QStringLiteral("https://vault.example")};
}

// The probe itself: copies freed as they are (operator delete, free, a realloc that moves) are found in both
// forms; copies wiped before they are freed are not, nor is a shared text whose last holder wipes it.
TEST(SecretCopies, TheProbeFindsCopiesFreedUnwipedAndNoWipedOnes) {
    const auto countForm = [](const std::vector<std::string>& findings, std::string_view form) {
        return std::count_if(findings.begin(), findings.end(),
                             [&](const std::string& finding) { return finding.find(form) != std::string::npos; });
    };
    std::vector<std::string> unwiped;
    {
        ProbeScope probe({kMarkerPassword});
        {
            std::string plain(kMarkerPassword);
            QString text = markerText(kMarkerPassword);
            QByteArray grown(kMarkerPassword.data(), static_cast<qsizetype>(kMarkerPassword.size()));
            grown.append(QByteArray(4096, 'x')); // the first block is left behind by the move
            sodium_memzero(grown.data(), static_cast<std::size_t>(grown.size()));
        }
        unwiped = probe.findings();
    }
    EXPECT_EQ(countForm(unwiped, "(UTF-8)"), 2) << ::testing::PrintToString(unwiped);
    EXPECT_EQ(countForm(unwiped, "(UTF-16)"), 1) << ::testing::PrintToString(unwiped);

    std::vector<std::string> wiped;
    {
        ProbeScope probe({kMarkerPassword});
        {
            std::string plain(kMarkerPassword);
            wipe(plain);
            QString text = markerText(kMarkerPassword);
            QString shared = text;
            EXPECT_FALSE(wipeText(shared));
            shared = QString();
            EXPECT_TRUE(wipeText(text));
            // Removing from the front leaves the removed characters in the room before the first one.
            const auto markerLength = static_cast<qsizetype>(kMarkerPassword.size());
            QString cut(markerLength + 64, u'x');
            for (qsizetype i = 0; i < markerLength; ++i)
                cut[i] = QLatin1Char(kMarkerPassword[static_cast<std::size_t>(i)]);
            cut.remove(0, markerLength);
            EXPECT_TRUE(wipeText(cut));
            SecretText grown(kMarkerPassword);
            grown.append(std::string(4096, 'x'));
        }
        wiped = probe.findings();
    }
    EXPECT_EQ(wiped, std::vector<std::string>{});
}

// Creating, unlocking and saving a keyring leaves no copy of either key set's text, nor of the local password.
TEST(SecretCopies, KeyringCreateUnlockAndSaveLeaveNoCopyOfTheKeySetsOrThePassword) {
    auto secrets = std::make_shared<MemorySecretStore>();
    auto biometrics = std::make_shared<MemoryBiometricStore>();
    Keyring keyring(secrets, biometrics, KeyringOptions{.masterKeyMemory = 8192});
    KeyringData data = secretCopiesKeyringData();
    std::string device = keySetText(data.device);
    std::string account = keySetText(*data.account);

    std::vector<std::string> findings;
    {
        ProbeScope probe({device, account, kMarkerPassword});
        runTask(keyring.create(std::move(data), LocalSecretKind::password, markerText(kMarkerPassword)));
        keyring.lock();
        KeyringData opened = runTask(keyring.unlockWithPassword(markerText(kMarkerPassword)));
        opened.autoLockMinutes = 15;
        runTask(keyring.save(std::move(opened)));
        keyring.lock();
        findings = probe.findings();
    }
    EXPECT_GT(test::FreedBlockProbe::scanned(), 0u);
    EXPECT_EQ(findings, std::vector<std::string>{});
    wipe(device);
    wipe(account);
}

// A loopback server of its own thread: what it does with the requests it opens is not the client's doing, and
// the probe watches the client's thread only.
class SecretCopiesServer {
public:
    SecretCopiesServer() {
        _thread.start();
        QMetaObject::invokeMethod(
            &_anchor,
            [this] {
                test::FreedBlockProbe::ignoreThisThread();
                _server = std::make_unique<test::LoopbackServer>();
            },
            Qt::BlockingQueuedConnection);
    }
    ~SecretCopiesServer() {
        QMetaObject::invokeMethod(
            &_anchor, [this] { _server.reset(); }, Qt::BlockingQueuedConnection);
        _thread.quit();
        _thread.wait();
    }
    void setHandler(test::LoopbackServer::Handler handler) {
        QMetaObject::invokeMethod(
            &_anchor, [this, handler] { _server->setHandler(handler); }, Qt::BlockingQueuedConnection);
    }
    void addDevice(const std::string& id, const PublicKey& key) {
        QMetaObject::invokeMethod(
            &_anchor, [&] { _server->addDevice(id, key); }, Qt::BlockingQueuedConnection);
    }
    QString baseUrl() const { return _server->baseUrl(); }
    std::string channelPin() const { return _server->channelPin(); }

private:
    struct Anchor : QObject {
        explicit Anchor(QThread& thread) { moveToThread(&thread); }
    };
    QThread _thread;
    Anchor _anchor{_thread};
    std::unique_ptr<test::LoopbackServer> _server;
};

test::LoopbackReply secretCopiesAnswer(const test::LoopbackRequest& request) {
    if (!request.opened)
        return test::LoopbackReply::refusal(400, "bad_request");
    if (request.opened->path == "/api/v1/auth/sign-in")
        return test::LoopbackServer::sealed(
            request, 200,
            Json{{"user", {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.com"}}},
                 {"token", "token-from-the-server"},
                 {"device", {{"id", "device-1"}, {"name", "Laptop"}, {"platform", "linux"}}}});
    return test::LoopbackServer::sealed(request, 200, Json{{"vaults", Json::array()}});
}

// Signing in sends the password, and a signed request sends the session token; neither leaves a copy.
TEST(SecretCopies, SignInAndASignedRequestLeaveNoCopyOfThePasswordOrTheToken) {
    SecretCopiesServer server;
    server.setHandler(secretCopiesAnswer);
    const KeySet keys = KeySet::generate();
    const SignKeyPair& deviceKey = keys.sign;
    server.addDevice("device-1", deviceKey);
    HttpZelvonApi api(server.baseUrl(), {server.channelPin()});
    DeviceRegistration registration{QStringLiteral("Laptop"), QStringLiteral("linux"),
                                    QString::fromStdString(toBase64Url(keys.box.bytes())),
                                    QString::fromStdString(toBase64Url(keys.sign.bytes()))};
    runTask(api.vaults()); // fetches nothing secret, but loads what the first request loads once

    std::vector<std::string> findings;
    {
        ProbeScope probe({kMarkerPassword, kMarkerToken});
        const AuthResult result = runTask(
            api.login(registration, QStringLiteral("ada@example.com"), markerText(kMarkerPassword), std::nullopt));
        EXPECT_EQ(result.token, QStringLiteral("token-from-the-server"));
        api.setToken(markerText(kMarkerToken));
        api.setDevice(DeviceSigner{QStringLiteral("device-1"), deviceKey});
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(runTask(api.vaults()).empty());
        api.setToken(std::nullopt);
        findings = probe.findings();
    }
    EXPECT_EQ(findings, std::vector<std::string>{});
}

// Opening an item's payload, merging it into the item and dropping the lease leaves no copy of its secrets.
TEST(SecretCopies, OpeningAndDroppingAnItemLeavesNoCopyOfItsSecrets) {
    ManualClock clock;
    SymmetricKey itemKey = SymmetricKey::generate("item-1", 1);
    const std::string envelope =
        encryptItemPayload(Json{{"password", kMarkerPassword},
                                {"notes", std::string(kMarkerToken) + " in the notes"},
                                {"fields", Json::array({{{"label", "PIN"}, {"value", kMarkerToken}}})}},
                           itemKey);
    VaultItem listed;
    listed.id = QStringLiteral("item-1");
    listed.name = QStringLiteral("Mail");

    std::vector<std::string> findings;
    {
        ProbeScope probe({kMarkerPassword, kMarkerToken});
        {
            const SecretJson payload = decryptItemPayload(envelope, itemKey);
            ItemLease lease(clock, listed.withPayload(payload.value()), itemKey, clock.now() + std::chrono::hours(1),
                            std::nullopt);
            EXPECT_EQ(lease.item.password, kMarkerPassword);
            lease.drop();
        }
        findings = probe.findings();
    }
    EXPECT_EQ(findings, std::vector<std::string>{});
}

// An item opened through the state, its password shown as a screen shows it (a text made for the widget and
// wiped after), edited and saved, then the vault locked: neither the old password (now in the item's history)
// nor the new one is left in freed memory.
class SecretCopiesItemsTest : public test::ItemsFixture {};

TEST_F(SecretCopiesItemsTest, AnItemShownEditedSavedAndLockedLeavesNoCopyOfItsSecrets) {
    constexpr std::string_view kMarkerNewPassword = "Marker-NewPassword-93xq-Lk2P-also-long";
    AppState& state = openItems();
    VaultItem item = login(QStringLiteral("Mail"), QString(), QStringLiteral("https://mail.example"));
    item.password = SecretText(kMarkerPassword);
    item.fields = {CustomField{QStringLiteral("PIN"), SecretText(kMarkerToken), true}};
    const QString id = runTask(saving(state).saveItem(std::move(item))).id;
    ASSERT_FALSE(id.isEmpty());

    std::vector<std::string> findings;
    {
        ProbeScope probe({kMarkerPassword, kMarkerNewPassword, kMarkerToken});
        {
            const VaultItem opened = runTask(saving(state).reveal(id));
            QString shown = opened.password.toQString();
            EXPECT_TRUE(holdsMarker(shown, kMarkerPassword));
            EXPECT_TRUE(wipeText(shown));

            VaultItem edited = opened.copyWith({.password = SecretText(kMarkerNewPassword)});
            const VaultItem saved = runTask(saving(state).saveItem(std::move(edited)));
            EXPECT_EQ(saved.id, id);
            const VaultItem reopened = runTask(saving(state).reveal(id));
            EXPECT_EQ(reopened.password, kMarkerNewPassword);
            ASSERT_TRUE(reopened.history.has_value());
            ASSERT_FALSE(reopened.history->empty());
            EXPECT_EQ(reopened.history->front().value, kMarkerPassword);
        }
        state.part<UnlockLock>().lock();
        findings = probe.findings();
    }
    EXPECT_EQ(state.stage, AppStage::locked);
    EXPECT_GT(test::FreedBlockProbe::scanned(), 0u);
    EXPECT_EQ(findings, std::vector<std::string>{});
}

// Reading an authenticator link leaves no copy of its secret, neither in the link's parts nor in a trimmed text.
TEST(SecretCopies, ReadingAnOtpauthLinkLeavesNoCopyOfItsSecret) {
    constexpr std::string_view secret = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPI";
    QString link = QStringLiteral("  otpauth://totp/ACME:ada?secret=") + markerText(secret) +
                   QStringLiteral("&issuer=ACME&digits=8  ");

    std::vector<std::string> findings;
    {
        ProbeScope probe({secret});
        {
            const OtpauthLink parsed = parseAuthenticatorKey(link);
            EXPECT_EQ(parsed.digits, 8);
            EXPECT_EQ(parsed.issuer, QStringLiteral("ACME"));
        }
        findings = probe.findings();
    }
    EXPECT_EQ(findings, std::vector<std::string>{});
    EXPECT_TRUE(wipeText(link));
}

// Reading a CSV export with a password in it leaves no copy of the password once the records are wiped.
TEST(SecretCopies, ImportingACsvRowLeavesNoCopyOfItsPassword) {
    std::string csv =
        "url,username,password,name\nhttps://mail.example,ada," + std::string(kMarkerPassword) + ",Mail\n";
    ImportInput input{Bytes(csv.begin(), csv.end()), QStringLiteral("passwords.csv")};
    wipe(csv);
    const ImporterRegistry& registry = ImporterRegistry::instance();
    const QList<Detection> detected = registry.detect(input);
    ASSERT_FALSE(detected.isEmpty());

    std::vector<std::string> findings;
    {
        ProbeScope probe({kMarkerPassword});
        {
            ImportParseResult result = detected.front().importer->parse(input, ImportOptions{});
            ASSERT_EQ(result.records.size(), 1);
            EXPECT_TRUE(holdsMarker(result.records.front().password, kMarkerPassword));
            result.wipeSecrets();
        }
        input.wipe();
        findings = probe.findings();
    }
    EXPECT_EQ(findings, std::vector<std::string>{});
}

} // namespace
} // namespace zelvon
