// A stage change that lands while a sign-in-stage page is still waiting: the next page is built inside the root's
// scope (the organizations' cards of the shell read the state from above while they are made), the page that left
// stops at its next step without touching the state, and nothing escapes to the event loop.
#include <functional>

#include <QAbstractButton>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/zelvon_app.h"
#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/device_setup.h"
#include "core/demo/mock_zelvon_api.h"
#include "core/records/vault_item.h"
#include "support/run_task.h"
#include "widgets/guard.h"
#include "widgets/secret_field.h"
#include "widgets/snack_bar.h"

namespace zelvon {
namespace {

using test::processEvents;

struct WaitingPage {
    const char* name;
    AppStage stage;
    // Brings the state to what the page needs, before the page is shown (may be empty).
    std::function<void(AppState& state, ManualClock& clock)> prepare;
    // Fills the page's fields so that its action passes its checks and starts waiting.
    std::function<void(QWidget* page)> fill;
    // The button that starts the action.
    const char* button;
};

void typeInto(QWidget* page, const char* name, const QString& text) {
    auto* field = page->findChild<QLineEdit*>(QString::fromLatin1(name));
    ASSERT_NE(field, nullptr) << name;
    field->setText(text);
}

const WaitingPage kWaitingPages[] = {
    {"signIn",
     AppStage::signedOut,
     {},
     [](QWidget* page) {
         typeInto(page, "emailField", QStringLiteral("ada@example.com"));
         typeInto(page, "passwordField", QStringLiteral("horse battery staple"));
     },
     "submitButton"},
    {"deviceSetup",
     AppStage::setupDevice,
     {},
     [](QWidget* page) {
         for (const char* name : {"masterPassword", "masterPasswordAgain"})
             typeInto(page, name, QStringLiteral("tulip anchor lantern"));
         for (const char* name : {"localSecret", "localSecretAgain"})
             typeInto(page, name, QStringLiteral("402917"));
     },
     "setupDeviceButton"},
    {"pendingApproval", AppStage::pendingApproval, {}, [](QWidget*) {}, "checkApprovalButton"},
    {"recoveryCode", AppStage::recoveryCode,
     [](AppState& state, ManualClock& clock) {
         // A new account set up on the demo server, its recovery code shown.
         KeySet keys = KeySet::generate();
         const DeviceRegistration registration{QStringLiteral("Desk"), QStringLiteral("linux"),
                                               QString::fromStdString(keys.box.encoded()),
                                               QString::fromStdString(keys.sign.encoded())};
         const AuthResult signedIn =
             test::runTask(state.api->login(registration, demoUserEmail, QStringLiteral("login-pass"), {}));
         state.deviceKeys = keys;
         state.user = signedIn.user;
         state.device = signedIn.device;
         state.pendingSignIn = signedIn;
         state.stage = AppStage::setupDevice;
         test::runTask(state.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"), LocalSecretKind::pin,
                                                             QStringLiteral("tulip anchor lantern")));
         ASSERT_EQ(state.stage, AppStage::recoveryCode);
         // Opening the vault takes its time: the server it meets answers only after five seconds.
         state.api = std::make_shared<MockZelvonApi>(clock, std::chrono::seconds(5));
     },
     [](QWidget* page) {
         auto* saved = page->findChild<QAbstractButton*>(QStringLiteral("recoveryCodeSaved"));
         ASSERT_NE(saved, nullptr);
         saved->click();
     },
     "recoveryCodeDone"},
    {"unlock",
     AppStage::locked,
     {},
     [](QWidget* page) { typeInto(page, "secretField", QStringLiteral("402917")); },
     "unlockButton"},
};

class StageChange : public ::testing::TestWithParam<WaitingPage> {
protected:
    void SetUp() override { Clock::setDefault(&clock); }
    void TearDown() override {
        root.reset();
        Clock::setDefault(nullptr);
    }

    ManualClock clock;
    QTemporaryDir profile;
    AppState state{AppStateOptions{
        .clock = &clock,
        .secretStore = std::make_shared<MemorySecretStore>(),
        .biometricStore = std::make_shared<MemoryBiometricStore>(),
        .openSettings = [path = profile.filePath(
                             QStringLiteral("settings.ini"))] { return std::make_unique<FileSettingsStore>(path); },
        .keyringMasterKeyMemory = 8192,
        .seedDemoData = false,
    }};
    std::unique_ptr<ZelvonApp> root;
};

TEST_P(StageChange, ThePageThatLeftStopsAndTheNextIsBuiltInsideTheScope) {
    const WaitingPage& row = GetParam();
    state.api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    state.baseUrl = QStringLiteral("demo");
    root = std::make_unique<ZelvonApp>(state);
    root->resize(1280, 720);
    root->show();
    if (row.prepare)
        row.prepare(state, clock);
    state.setStage(row.stage);
    processEvents();
    QPointer<QWidget> page = root->currentPage();
    ASSERT_NE(page, nullptr);
    row.fill(page);
    // What the state held before the action, which the page that leaves must not change.
    const bool hadKeyring = state.keyringData.has_value();
    const bool hadUser = state.user.has_value();
    auto* button = page->findChild<QPushButton*>(QString::fromLatin1(row.button));
    ASSERT_NE(button, nullptr) << row.button;
    ASSERT_TRUE(button->isVisible() && button->isEnabled()) << row.button;
    QTest::mouseClick(button, Qt::LeftButton);
    // The page now waits for its busy pause, which only the manual clock ends.
    ASSERT_FALSE(button->isEnabled()) << "the action did not start";

    // Meanwhile the session moves on into the vault, where the servers page shows a server whose sign-in item
    // carries the badge of its vault.
    VaultItem login;
    login.id = QStringLiteral("item-1");
    login.type = VaultItemType::login;
    login.name = QStringLiteral("web-01 login");
    login.vaultId = QStringLiteral("vault-1");
    login.connections = {Server{.id = QStringLiteral("server-1"),
                                .name = QStringLiteral("web-01"),
                                .host = QStringLiteral("web-01.example"),
                                .keyItemId = login.id}};
    state.items = {login};
    state.setStage(AppStage::ready);
    ASSERT_NO_THROW(processEvents());
    ASSERT_EQ(root->currentPage()->objectName(), QStringLiteral("homeShell"));

    // The page that left resumes while it still exists, hidden, and again after it is gone: it does nothing.
    ASSERT_NO_THROW(clock.advance(BusyState::drawDelay));
    ASSERT_NO_THROW(processEvents());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(page.isNull());
    ASSERT_NO_THROW(clock.advance(std::chrono::seconds(1)));
    ASSERT_NO_THROW(processEvents());
    EXPECT_EQ(state.stage, AppStage::ready);
    EXPECT_EQ(state.keyringData.has_value(), hadKeyring);
    EXPECT_EQ(state.user.has_value(), hadUser);
    auto* bar = root->findChild<SnackBar*>(QStringLiteral("snackBar"));
    EXPECT_TRUE(!bar || !bar->isVisible()) << qPrintable(bar->text());
}

INSTANTIATE_TEST_SUITE_P(WhileWaiting, StageChange, ::testing::ValuesIn(kWaitingPages),
                         [](const auto& info) { return std::string(info.param.name); });

// A screen's task that fails in a way nobody expected never reaches the event loop: the window says that
// something went wrong, also when the view that started it has gone.
TEST(ViewTask, AnEscapingFailureIsShownInTheWindowAndNeverRaised) {
    ManualClock clock;
    Clock::setDefault(&clock);
    QWidget window;
    window.resize(800, 600);
    window.show();
    QPointer<QWidget> view = new QWidget(&window);
    view->show();
    startViewTask(view, [](ManualClock* waiting) -> QCoro::Task<> {
        co_await waiting->sleep(std::chrono::milliseconds(10));
        throw std::logic_error("a fault");
    }(&clock));
    delete view;
    ASSERT_NO_THROW(clock.advance(std::chrono::milliseconds(10)));
    processEvents();
    auto* bar = window.findChild<SnackBar*>(QStringLiteral("snackBar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->text(), QStringLiteral("Something went wrong. Please try again."));
    EXPECT_TRUE(bar->isError());
    Clock::setDefault(nullptr);
}

} // namespace
} // namespace zelvon
