// The application state's Windows passkey part with its service on a real account: what it tells the runner over
// the channel (lock state, passkey list, registration) as the state changes. The runner's side here records the
// calls and answers the status the test sets.
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <gtest/gtest.h>

#include "core/app_state/items_fixture.h"
#include "core/app_state/passkey_glue.h"
#include "core/app_state/windows_passkey_state.h"
#include "crypto/p256.h"
#include "features/passkeys/windows/windows_passkey_card.h"
#include "features/passkeys/windows/windows_passkeys.h"
#include "platform/channel_messenger.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;
using test::processEventsUntil;
using test::runTask;
using test::startTask;

// Drives the passkey state part and its service through two connected messengers, and judges them
// by the ordered log of calls that reach the handler and by the status the part then reports.
// SetUp wires both ends and installs the handler, then creates the service and waits for a first
// status answer, so fixture tests begin with startup calls already logged. A test usually clears
// the log, changes the state and pumps events until the expected call shows. Two members steer the
// answers: `registered` feeds the status reply, and `user` holds the confirmation open. The card's
// texts and buttons are checked last.
struct WindowsStateCall {
    std::string method;
    ChannelValue arguments;
};

// The user's answer to the operating system's confirmation, held open until the test releases it.
struct WindowsUserAnswer {
    // Stays released once completed: the second registration in the confirmation test gets past it
    // without another complete().
    Signal released;
    bool confirm = true;
    int asked = 0;
};

// Counts the question before waiting, so `asked == 1` can be seen while the answer is still open.
// `confirm` is read only after the release, so a test may change it in between.
QCoro::Task<bool> windowsStateAskUser(WindowsUserAnswer* answer) {
    ++answer->asked;
    co_await answer->released;
    co_return answer->confirm;
}

// The demo server answering as a real account's server: nothing the plug-in sends is held back as in the demo.
class WindowsStateServer final : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;
    bool isDemo() const override { return demo; }
    // Read at each isDemo() call, so a test can turn the demo on after the account is open and the
    // service runs.
    bool demo = false;
};

class WindowsPasskeyStateTest : public test::ItemsFixture {
protected:
    void SetUp() override {
        // Put in place before openItems() opens the account. `server` keeps the derived type,
        // through which the demo test reaches `demo`.
        server = std::make_shared<WindowsStateServer>(clock, Microseconds::zero());
        api = server;
        runnerSide.connectPeer(moduleSide.port());
        moduleSide.connectPeer(runnerSide.port());
        // Installed before the service exists, so that its first calls find a handler. Each call
        // is logged before it is answered, which keeps `calls` in order of arrival.
        runner.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            calls.push_back({call.method, call.arguments});
            // `registered` is read when the call arrives, so a test must set it before the step
            // that asks for the status again. It fills both flags: a plug-in that is registered
            // but switched off occurs only in the card text table.
            if (call.method == "status")
                result.success(ChannelMap{
                    {"apiAvailable", true}, {"packaged", true}, {"registered", registered}, {"enabled", registered}});
            else if (call.method == "register" || call.method == "unregister")
                result.success(true);
            else
                result.success();
        });
        state = &openItems();
        // The coroutine is a free function that takes this pointer as a parameter, so while
        // suspended it needs nothing from the lambda's captures.
        WindowsUserAnswer* answer = &user;
        new WindowsPasskeyService(*state, moduleSide, [answer](QString) { return windowsStateAskUser(answer); });
        part = &state->part<WindowsPasskeyState>();
        ASSERT_TRUE(processEventsUntil([&] { return part->windowsPasskeyStatus().apiAvailable; }));
    }

    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const WindowsStateCall& call : calls)
            out.push_back(call.method);
        return out;
    }

    // Searches from the newest call backwards; null means no such call since the last clear. The
    // pointer goes into `calls`, so it is good only until the vector grows or is cleared.
    const WindowsStateCall* last(const std::string& method) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->method == method)
                return &*it;
        return nullptr;
    }

    // The id is doubled into a two-byte credential id and stored as base64url text: 1 gives the
    // bytes {1, 1}, written AQE. Neither a site name nor a display name is set.
    void savePasskey(const char* rpId, std::uint8_t id) {
        PasskeyInfo info;
        info.rpId = QString::fromLatin1(rpId);
        info.credentialId = QString::fromStdString(toBase64Url(Bytes{id, id}));
        info.userHandle = QString::fromStdString(toBase64Url(Bytes{0x55}));
        info.userName = u"ada"_s;
        const P256KeyPair pair = SoftwarePasskeySigner::generateKeyPair();
        runTask(state->part<PasskeyGlue>().savePasskey(info, pair.pkcs8, std::nullopt));
    }

    std::shared_ptr<WindowsStateServer> server;
    ChannelMessenger runnerSide;
    ChannelMessenger moduleSide;
    // Declared after `runnerSide`, which it is bound to, so it is built later and destroyed
    // earlier.
    MethodChannel runner{runnerSide, "zelvon/windows_passkeys"};
    std::vector<WindowsStateCall> calls;
    bool registered = true;
    WindowsUserAnswer user;
    AppState* state = nullptr;
    WindowsPasskeyState* part = nullptr;
};

TEST_F(WindowsPasskeyStateTest, KeepsTheRunnerToldOfTheLockAndThePasskeys) {
    // Either call may end the startup, so the wait accepts both. Nothing was cleared yet, so the
    // first entry is the very first call the service made.
    ASSERT_TRUE(processEventsUntil([&] { return last("replaceCredentials") || last("clearCredentials"); }));
    EXPECT_EQ(methods().front(), "setLockStatus");
    EXPECT_EQ(calls.front().arguments, ChannelValue(ChannelMap{{"unlocked", true}}));

    calls.clear();
    savePasskey("example.com", 1);
    ASSERT_TRUE(processEventsUntil([&] { return last("replaceCredentials") != nullptr; }));
    const ChannelValue* list = last("replaceCredentials")->arguments.find("credentials");
    ASSERT_TRUE(list && list->is<ChannelList>());
    const ChannelList& credentials = *list->getIf<ChannelList>();
    ASSERT_EQ(credentials.size(), 1u);
    // The ids arrive as raw bytes, decoded from the stored text. The names that were not set fall
    // back: rpName to the rpId, userDisplayName to the user name.
    EXPECT_EQ(credentials[0], ChannelValue(ChannelMap{{"credentialId", Bytes{1, 1}},
                                                      {"rpId", "example.com"},
                                                      {"rpName", "example.com"},
                                                      {"userId", Bytes{0x55}},
                                                      {"userName", "ada"},
                                                      {"userDisplayName", "ada"}}));

    // Locking sends the lock state once however often the state notifies; the list stays as it was.
    calls.clear();
    state->part<UnlockLock>().lock();
    state->notify();
    state->notify();
    ASSERT_TRUE(processEventsUntil([&] { return !calls.empty(); }));
    // One more pass after the first call gives a repeated lock status or a list call the chance to
    // arrive before the exact comparison.
    QCoreApplication::processEvents();
    EXPECT_EQ(methods(), std::vector<std::string>{"setLockStatus"});
    EXPECT_EQ(calls[0].arguments, ChannelValue(ChannelMap{{"unlocked", false}}));
}

TEST_F(WindowsPasskeyStateTest, RegistersOnlyAfterTheUserConfirmsAndOneAtATime) {
    calls.clear();
    auto first = startTask(part->registerWindowsPasskeys());
    ASSERT_TRUE(processEventsUntil([&] { return user.asked == 1; }));
    EXPECT_TRUE(part->windowsPasskeyBusy());
    // While the first question is open, further requests return false at once instead of queueing;
    // a queued one would never finish here, since nothing has released the answer.
    EXPECT_FALSE(runTask(part->registerWindowsPasskeys()));
    EXPECT_FALSE(runTask(part->unregisterWindowsPasskeys()));
    EXPECT_EQ(user.asked, 1);
    user.confirm = false;
    user.released.complete();
    ASSERT_TRUE(processEventsUntil([&] { return first->done; }));
    EXPECT_FALSE(first->get());
    EXPECT_FALSE(part->windowsPasskeyBusy());
    EXPECT_EQ(last("register"), nullptr);

    user.confirm = true;
    EXPECT_TRUE(runTask(part->registerWindowsPasskeys()));
    const WindowsStateCall* registering = last("register");
    ASSERT_NE(registering, nullptr);
    EXPECT_EQ(*registering->arguments.find("name"), ChannelValue("Zelvon"));
    EXPECT_EQ(*registering->arguments.find("authenticatorInfo"), ChannelValue(windowsAuthenticatorInfo()));
    // The status is read again after the registration.
    const std::vector<std::string> order = methods();
    // Searches from the registration onwards, so a status call made before it does not count.
    const auto at = std::find(order.begin(), order.end(), "register");
    EXPECT_NE(std::find(at, order.end(), "status"), order.end());
}

TEST_F(WindowsPasskeyStateTest, TheDemoNeitherRegistersNorListsPasskeys) {
    server->demo = true;
    calls.clear();
    EXPECT_FALSE(runTask(part->registerWindowsPasskeys()));
    // Zero questions shows that the demo is refused before the user is asked.
    EXPECT_EQ(user.asked, 0);
    savePasskey("example.com", 4);
    QCoreApplication::processEvents();
    EXPECT_EQ(last("replaceCredentials"), nullptr);
}

TEST_F(WindowsPasskeyStateTest, AfterRemovalTheListIsNoLongerKept) {
    ASSERT_TRUE(processEventsUntil([&] { return last("replaceCredentials") || last("clearCredentials"); }));
    // The handler does not change this itself; it is set first so that the status read after the
    // removal reports the plug-in gone.
    registered = false;
    calls.clear();
    EXPECT_TRUE(runTask(part->unregisterWindowsPasskeys()));
    // The order matters: the list is cleared while the plug-in is still registered, and the status
    // is read last.
    EXPECT_EQ(methods(), (std::vector<std::string>{"clearCredentials", "unregister", "status"}));
    EXPECT_FALSE(part->windowsPasskeyStatus().registered);

    calls.clear();
    savePasskey("example.com", 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(last("replaceCredentials"), nullptr);
    EXPECT_EQ(last("clearCredentials"), nullptr);
}

TEST_F(WindowsPasskeyStateTest, NothingIsListedBeforeTheFirstRefreshAfterUnlock) {
    ASSERT_TRUE(processEventsUntil([&] { return last("replaceCredentials") || last("clearCredentials"); }));
    // `registered` stays true, so the missing sync alone holds the list back. The second clear
    // drops the calls of the refresh itself.
    state->hasSynced = false;
    calls.clear();
    runTask(part->refreshWindowsPasskeys());
    calls.clear();
    savePasskey("example.com", 3);
    QCoreApplication::processEvents();
    EXPECT_EQ(last("replaceCredentials"), nullptr);
}

// The rows switch on one flag at a time, so the first false one, in the order api, packaged,
// registered, enabled, decides the text. Only the beginning is compared.
TEST(WindowsPasskeyCardTexts, FollowTheStatus) {
    const struct {
        bool api, packaged, registered, enabled;
        const char* start;
    } cases[] = {
        {false, false, false, false, "This version of Windows cannot use passkey managers."},
        {true, false, false, false, "This copy of Zelvon was not installed from its Windows package"},
        {true, true, false, false, "Lets Edge, Chrome and other apps sign in"},
        {true, true, true, false, "Zelvon is added. Switch it on in Windows Settings"},
        {true, true, true, true, "On. When a site asks for a passkey, Windows offers Zelvon."},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(WindowsPasskeyCard::statusText(c.api, c.packaged, c.registered, c.enabled)
                        .startsWith(QString::fromUtf8(c.start)))
            << c.start;
}

TEST_F(WindowsPasskeyStateTest, TheCardKeepsOnlyTheSettingsButtonWhileARegistrationRuns) {
    // Refreshed before the card is built, so that it opens with the add button on offer.
    registered = false;
    runTask(part->refreshWindowsPasskeys());
    WindowsPasskeyCard card(*state);
    card.show();
    auto* add = card.findChild<QPushButton*>(u"windowsPasskeyAdd"_s);
    auto* check = card.findChild<QPushButton*>(u"windowsPasskeyCheck"_s);
    auto* settings = card.findChild<QPushButton*>(u"windowsPasskeySettings"_s);
    ASSERT_TRUE(add && check && settings);
    QCoreApplication::processEvents();
    EXPECT_TRUE(add->isVisible() && add->isEnabled());

    add->click();
    // Waits for the button as well as the question, since the card may follow the busy state a
    // turn later.
    ASSERT_TRUE(processEventsUntil([&] { return user.asked == 1 && !add->isEnabled(); }));
    EXPECT_FALSE(check->isEnabled());
    EXPECT_TRUE(settings->isEnabled());
    calls.clear();
    settings->click();
    ASSERT_TRUE(processEventsUntil([&] { return last("openSettings") != nullptr; }));
    // Set before the answer is released: the status read after the registration must say
    // registered for the card to swap add for remove.
    registered = true;
    user.released.complete();
    ASSERT_TRUE(processEventsUntil([&] { return add->isHidden(); }));
    EXPECT_TRUE(card.findChild<QPushButton*>(u"windowsPasskeyRemove"_s)->isVisible());
}

} // namespace
} // namespace zelvon
