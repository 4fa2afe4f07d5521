// The browser bridge from the root view, with every operation group joined as the program joins them: the bridge
// starts at boot because its setting is on, and a client on loopback speaks the protocol as the browser
// extension's program does (one connection per request: read the bridge file, send one line, read one line).
// Pairing from the shell's strip, fills answered in the fill card, a look-alike site refused without asking, a
// login saved and a password updated from the browser, a two-factor code, the lock, and the bridge after sign-out.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "app/zelvon_app.h"
#include "core/app_state/app_state.h"
#include "core/app_state/authenticators.h"
#include "core/app_state/bridge_state.h"
#include "core/app_state/demo_seed.h"
#include "core/app_state/item_save.h"
#include "core/app_state/unlock_lock.h"
#include "features/shell/shell_overlays.h"
#include "support/run_task.h"
#include "widgets/secret_field.h"
#include "widgets/widget_test_support.h"

namespace zelvon::test {
namespace {

const char* const kRoadCallerOrigin = "chrome-extension://mnopabcdefghijklmnopabcdefghijkl/";
const QString kRoadCallerId = QStringLiteral("mnopabcdefghijklmnopabcdefghijkl");
const QString kRoadPin = QStringLiteral("402917");

// One request of the extension's program: its own connection, one line out, one line back.
class ExtensionCall {
public:
    ExtensionCall(quint16 port, const Json& request) {
        _socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        const std::string line = request.dump() + "\n";
        _socket.write(line.data(), static_cast<qint64>(line.size()));
    }

    bool answered() const { return _socket.canReadLine(); }
    Json answer() { return Json::parse(_socket.readLine().toStdString()); }

private:
    QTcpSocket _socket;
};

class BrowserBridgeRoadTest : public ViewTest {
protected:
    QTemporaryDir profile;
    QTemporaryDir appData;
    std::unique_ptr<AppState> state;
    ZelvonApp* root = nullptr;
    Json bridgeFile;

    void TearDown() override {
        delete root;
        state.reset();
        qunsetenv("LOCALAPPDATA");
    }

    template <typename T = QWidget> T* child(const char* name) {
        auto* found = root->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString page() const { return root->currentPage() ? root->currentPage()->objectName() : QString(); }

    // Lets the busy pause and the off-thread work run until the condition holds.
    template <typename Pred> bool settleUntil(Pred&& condition) {
        return processEventsUntil(
            [&] {
                clock.advance(std::chrono::milliseconds(50));
                return condition();
            },
            std::chrono::seconds(60));
    }

    // Runs a task of the state while the clock moves on.
    template <typename T> T finish(QCoro::Task<T> task) {
        auto outcome = startTask(std::move(task));
        EXPECT_TRUE(settleUntil([&] { return outcome->done; }));
        return outcome->get();
    }

    Json request(const char* type, Json extra = Json::object()) {
        Json out = {{"token", bridgeFile.at("token")}, {"caller", kRoadCallerOrigin}, {"type", type}};
        for (auto& [key, value] : extra.items())
            out[key] = value;
        return out;
    }
    std::unique_ptr<ExtensionCall> send(const Json& req) {
        return std::make_unique<ExtensionCall>(static_cast<quint16>(bridgeFile.at("port").get<int>()), req);
    }
    // A request that the user is not asked about.
    Json call(const Json& req) {
        auto pending = send(req);
        EXPECT_TRUE(settleUntil([&] { return pending->answered(); }));
        return pending->answered() ? pending->answer() : Json();
    }
    // The card that shows the waiting request, once its buttons work.
    FillRequestCard* readyCard() {
        FillRequestCard* card = nullptr;
        const bool shown = settleUntil([&] {
            card = nullptr;
            for (auto* candidate : root->findChildren<FillRequestCard*>())
                if (candidate->request() && candidate->request() == state->part<BridgeState>().pendingFill())
                    card = candidate;
            return card && card->ready();
        });
        EXPECT_TRUE(shown);
        return shown ? card : nullptr;
    }
    QString cardTitle(FillRequestCard* card) {
        return card->findChild<QLabel*>(QStringLiteral("fillRequestTitle"))->text();
    }
    Json answerOf(ExtensionCall& pending) {
        EXPECT_TRUE(settleUntil([&] { return pending.answered(); }));
        return pending.answered() ? pending.answer() : Json();
    }
    const VaultItem& itemNamed(const QString& name) {
        for (const VaultItem& item : state->items)
            if (item.name == name)
                return item;
        ADD_FAILURE() << "no item " << name.toStdString();
        static const VaultItem none;
        return none;
    }

    // Boots with the bridge switched on, enters the demo and sets the device up with a PIN.
    void openDemoVault() {
        const QString settings = QDir(profile.path()).filePath(QStringLiteral("settings.ini"));
        QSettings(settings, QSettings::IniFormat).setValue(QStringLiteral("browser_bridge"), true);
        qputenv("LOCALAPPDATA", QFile::encodeName(appData.path()));
        state = std::make_unique<AppState>(AppStateOptions{
            .clock = &clock,
            .secretStore = std::make_shared<MemorySecretStore>(),
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [settings] { return std::make_unique<FileSettingsStore>(settings); },
            .keyringMasterKeyMemory = 8192,
        });
        runTask(state->boot());
        root = new ZelvonApp(*state, window.get());
        root->resize(1000, 900);
        root->show();
        ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("authScreen"); }));

        QFile file(state->part<BridgeState>().bridgeFilePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the bridge started at boot";
        bridgeFile = Json::parse(file.readAll().toStdString());
        // Nobody is signed in: the bridge answers, but only that the vault is locked.
        EXPECT_EQ(call(request("status")), (Json{{"ok", true}, {"state", "locked"}}));

        QTest::mouseClick(child<QPushButton>("demoButton"), Qt::LeftButton);
        ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("deviceSetupScreen"); }));
        for (const char* name : {"localSecret", "localSecretAgain"})
            root->currentPage()->findChild<SecretField*>(QString::fromLatin1(name))->setText(kRoadPin);
        QTest::mouseClick(child<QPushButton>("setupDeviceButton"), Qt::LeftButton);
        ASSERT_TRUE(settleUntil(
            [&] { return page() == QLatin1String("recoveryCodeScreen") || page() == QLatin1String("homeShell"); }));
        if (page() == QLatin1String("recoveryCodeScreen")) {
            child<QCheckBox>("recoveryCodeSaved")->click();
            QTest::mouseClick(child<QPushButton>("recoveryCodeDone"), Qt::LeftButton);
        }
        ASSERT_TRUE(
            settleUntil([&] { return page() == QLatin1String("homeShell") && state->hasSynced && !state->syncing; }));
    }
};

TEST_F(BrowserBridgeRoadTest, TheExtensionIsPairedFillsSavesAndLosesItsAnswersOnLock) {
    openDemoVault();
    if (HasFatalFailure())
        return;
    BridgeState& bridge = state->part<BridgeState>();

    // Pairing: the unknown extension is told so, and the strip asks the user, who approves it with the PIN.
    EXPECT_EQ(call(request("status")),
              (Json{{"ok", true}, {"state", "unpaired"}, {"extension", kRoadCallerId.toStdString()}}));
    ASSERT_TRUE(settleUntil([&] { return child("extensionStrip")->isVisible(); }));
    EXPECT_EQ(child<QLabel>("extensionStripId")->text(), kRoadCallerId);
    QTest::mouseClick(child<QPushButton>("extensionReviewButton"), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([] { return QApplication::activeModalWidget() != nullptr; }));
    auto* secret = QApplication::activeModalWidget()->findChild<SecretField*>();
    ASSERT_NE(secret, nullptr);
    secret->setText(kRoadPin);
    QTest::keyClick(secret, Qt::Key_Return);
    ASSERT_TRUE(settleUntil([&] { return bridge.isExtensionApproved(kRoadCallerId); }));
    ASSERT_TRUE(settleUntil([&] { return !child("extensionStrip")->isVisible(); }));
    EXPECT_EQ(call(request("status")), (Json{{"ok", true}, {"state", "ready"}}));

    // The logins of the page.
    const VaultItem mail = itemNamed(QStringLiteral("Personal email"));
    const Json matches = call(request("matches", {{"url", "https://mail.example.com/inbox"}}));
    ASSERT_EQ(matches.at("items").size(), 1u) << matches.dump();
    EXPECT_EQ(matches.at("items")[0].at("id"), mail.id.toStdString());

    // A site that only looks like it: refused, and nobody is asked.
    EXPECT_EQ(call(request("fill", {{"url", "https://mail.example.com.evil.test/"}, {"item", mail.id.toStdString()}})),
              (Json{{"ok", false}, {"state", "ready"}, {"error", "no_match"}}));
    EXPECT_FALSE(bridge.pendingFill());

    // A fill waits in the card; the site is allowed until the vault locks.
    {
        auto fill = send(request("fill", {{"url", "https://mail.example.com/inbox"}, {"item", mail.id.toStdString()}}));
        FillRequestCard* card = readyCard();
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(cardTitle(card), QStringLiteral("Fill \"Personal email\" on mail.example.com?"));
        EXPECT_FALSE(fill->answered());
        QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("fillAllowSiteButton")), Qt::LeftButton);
        const Json answer = answerOf(*fill);
        EXPECT_EQ(answer.value("password", ""), demo_sample::sharedPassword.toStdString()) << answer.dump();
        EXPECT_EQ(answer.value("username", ""), mail.username.toStdString());
    }
    ASSERT_FALSE(bridge.fillLog().empty());
    EXPECT_EQ(bridge.fillLog().front().label, QStringLiteral("Personal email"));

    // A two-factor code of the allowed site passes without a question.
    finish(state->part<Authenticators>().addAuthenticator(mail, QStringLiteral("JBSWY3DPEHPK3PXP")));
    const Json code = call(request("totp", {{"url", "https://mail.example.com/"}, {"item", mail.id.toStdString()}}));
    ASSERT_TRUE(code.contains("code")) << code.dump();
    EXPECT_EQ(code.at("code").get<std::string>().size(), 6u);
    EXPECT_EQ(bridge.fillLog().front().label, QStringLiteral("Personal email (code)"));

    // A new login saved from the browser, after the user said so.
    {
        auto save = send(request("save", {{"url", "https://www.shop.example.com:8443/checkout"},
                                          {"username", "ada"},
                                          {"password", "Kq7!vT2#rL5@wN9$"}}));
        FillRequestCard* card = readyCard();
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(cardTitle(card), QStringLiteral("Save a login for www.shop.example.com as ada?"));
        QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("fillConfirmButton")), Qt::LeftButton);
        EXPECT_EQ(answerOf(*save),
                  (Json{{"ok", true}, {"state", "ready"}, {"saved", "created"}, {"name", "shop.example.com"}}));
        const VaultItem& saved = itemNamed(QStringLiteral("shop.example.com"));
        EXPECT_EQ(saved.url, QStringLiteral("https://www.shop.example.com:8443"));
        const VaultItem revealed = finish(state->part<ItemSave>().reveal(saved.id));
        EXPECT_EQ(revealed.password.view(), "Kq7!vT2#rL5@wN9$");
    }

    // A changed password of a known user name updates that login.
    {
        const VaultItem forum = itemNamed(QStringLiteral("Old forum account"));
        auto update = send(request("save", {{"url", "https://forum.example.org/profile"},
                                            {"username", "DEMO_USER"},
                                            {"password", "Forum-Pass-2026!"}}));
        FillRequestCard* card = readyCard();
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(cardTitle(card), QStringLiteral("Update the password of \"Old forum account\" as DEMO_USER?"));
        QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("fillConfirmButton")), Qt::LeftButton);
        EXPECT_EQ(answerOf(*update), (Json{{"ok", true},
                                           {"state", "ready"},
                                           {"saved", "updated"},
                                           {"changed", true},
                                           {"name", "Old forum account"}}));
        const VaultItem revealed = finish(state->part<ItemSave>().reveal(forum.id));
        EXPECT_EQ(revealed.password.view(), "Forum-Pass-2026!");
    }

    // A lock denies the request that waits in the card, forgets the allowed site and answers locked from then on.
    {
        const VaultItem photos = itemNamed(QStringLiteral("Photo sharing"));
        auto waiting =
            send(request("fill", {{"url", "https://photos.example.net/"}, {"item", photos.id.toStdString()}}));
        ASSERT_NE(readyCard(), nullptr);
        ASSERT_TRUE(bridge.fillConsents().isSiteAllowed(kRoadCallerId, QStringLiteral("mail.example.com:443")));
        state->part<UnlockLock>().lockNow();
        EXPECT_EQ(answerOf(*waiting), (Json{{"ok", false}, {"state", "ready"}, {"error", "denied"}}));
        ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("lockScreen"); }));
        EXPECT_FALSE(bridge.pendingFill());
        EXPECT_FALSE(bridge.fillConsents().isSiteAllowed(kRoadCallerId, QStringLiteral("mail.example.com:443")));
        EXPECT_TRUE(bridge.fillLog().empty());
        EXPECT_EQ(call(request("fill", {{"url", "https://mail.example.com/"}, {"item", mail.id.toStdString()}})),
                  (Json{{"ok", true}, {"state", "locked"}}));
    }

    // After signing out the bridge runs on, as the setting asks, and answers only that the vault is locked.
    const QString file = bridge.bridgeFilePath();
    ASSERT_TRUE(QFile::exists(file));
    finish(state->part<UnlockLock>().logoutFromLock(kRoadPin));
    ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("authScreen"); }));
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_TRUE(bridge.isRunning());
    EXPECT_EQ(call(request("status")), (Json{{"ok", true}, {"state", "locked"}}));
}

} // namespace
} // namespace zelvon::test
