// Open terminal sessions as the state keeps them, and the road a user walks in the demo: from the shell to the
// servers, Connect, a command typed into the terminal and its output on the screen.
#include <QComboBox>
#include <QTemporaryDir>
#include <QToolButton>

#include "app/zelvon_app.h"
#include "core/app_state/device_setup.h"
#include "core/app_state/server_connections.h"
#include "core/demo/mock_zelvon_api.h"
#include "core/sftp/sftp_session.h"
#include "features/files/files_screen.h"
#include "features/terminal/terminal_a11y.h"
#include "features/terminal/terminal_screen.h"
#include "features/terminal/terminal_view.h"
#include "servers_fixture.h"

namespace zelvon::test {
namespace {

// The sessions opened here belong to the state. ServersViewTest::TearDown disposes the ones still
// listed, so a test needs to clean up only what it takes out of the list itself.
class ServerSessionsTest : public ServersViewTest {
protected:
    // Three sessions A, B and C on demo servers; C is selected.
    std::vector<TerminalSession*> openThree(AppState& state) {
        // One key item serves all three servers. They differ in id, name and the host made from
        // the name.
        const VaultItem key = saveKeyItem(state, VaultItemType::sshKey, QStringLiteral("deploy key"));
        // These pointers own nothing. They stay usable while the state's list, or a shared pointer
        // held by the test, keeps the session alive.
        std::vector<TerminalSession*> opened;
        for (const char* name : {"a", "b", "c"}) {
            const Server server = saveServer(state, key.id, QString::fromLatin1(name));
            // Opening a session also selects it, which is why C ends up as the selected one.
            opened.push_back(state.part<ServerTerminals>().openTerminal(server).get());
        }
        return opened;
    }
    // Gives the place of a session in the list right now, or -1 when it is not there. Closing an
    // earlier session shifts the result, so look it up again after each close.
    static int indexOf(AppState& state, const TerminalSession* session) {
        for (std::size_t i = 0; i < state.part<ServerConnections>().sessions().size(); ++i)
            if (state.part<ServerConnections>().sessions()[i].get() == session)
                return static_cast<int>(i);
        return -1;
    }
};

TEST_F(ServerSessionsTest, ClosingAndCyclingKeepASensibleSelection) {
    AppState& state = openItems();
    ServerConnections& sessions = state.part<ServerConnections>();
    std::vector<TerminalSession*> abc = openThree(state);
    // Three sessions opened from an empty list take the indexes 0, 1 and 2, and the last one
    // opened is selected.
    ASSERT_EQ(state.part<ServerConnections>().selectedIndex(), 2);

    // Closing the selected last one selects the one before it.
    sessions.closeSession(abc[2]);
    EXPECT_EQ(state.part<ServerConnections>().sessions().size(), 2u);
    EXPECT_EQ(sessions.selected(), abc[1]);

    // Closing one before the selected leaves the index, which selects the following session.
    std::vector<TerminalSession*> more = openThree(state);
    // The list is now A, B, A2, B2, C2, so B2 is selected at index 3. Closing A2 at index 2 moves
    // B2 down to 2 and C2 down to 3. The index stays 3 and therefore means C2.
    sessions.selectSession(indexOf(state, more[1]));
    sessions.closeSession(more[0]);
    EXPECT_EQ(sessions.selected(), more[2]);

    // Backwards from the first wraps to the last; forwards from the last to the first.
    sessions.selectSession(0);
    // Four sessions are left: A, B, B2 and C2. One step back from 0 gives 3, and one step forward
    // from 3 gives 0 again.
    sessions.cycleSession(-1);
    EXPECT_EQ(state.part<ServerConnections>().selectedIndex(),
              static_cast<int>(state.part<ServerConnections>().sessions().size()) - 1);
    sessions.cycleSession(1);
    EXPECT_EQ(state.part<ServerConnections>().selectedIndex(), 0);
    // An index outside the list is ignored. It is not clamped, or the selection would have moved
    // to the last session at 3.
    sessions.selectSession(99);
    EXPECT_EQ(state.part<ServerConnections>().selectedIndex(), 0);

    // A closed session is disposed; closing it again changes nothing.
    TerminalSession* first = sessions.selected();
    // This extra owner keeps the session alive after the list has dropped it. Without it, reading
    // isDisposed() and passing the same pointer to closeSession() again could touch a freed
    // object.
    std::shared_ptr<TerminalSession> held = state.part<ServerConnections>().sessions().front();
    sessions.closeSession(first);
    EXPECT_TRUE(held->isDisposed());
    const std::size_t left = state.part<ServerConnections>().sessions().size();
    // The pointer no longer matches an entry, so no other session may be closed in its place.
    sessions.closeSession(first);
    EXPECT_EQ(state.part<ServerConnections>().sessions().size(), left);
    // The loop ends because each close takes its session out of the list before returning.
    while (!state.part<ServerConnections>().sessions().empty())
        sessions.closeSession(state.part<ServerConnections>().sessions().back().get());
    // An empty list reports index 0, not -1. Check that the list has entries before using the
    // index to reach into it.
    EXPECT_EQ(state.part<ServerConnections>().selectedIndex(), 0);
}

// Locking has to do two things: empty the list, and dispose the sessions even when someone else
// still holds them.
TEST_F(ServerSessionsTest, LockingEndsTheOpenSessions) {
    AppState& state = openItems();
    openThree(state);
    // This is a copy of the list, not a reference to it. Locking empties the state's own list, and
    // the copied shared pointers leave something to inspect afterwards.
    std::vector<std::shared_ptr<TerminalSession>> held = state.part<ServerConnections>().sessions();
    // Waiting for the first session makes sure that the lock meets at least one live connection.
    // The other two may still be connecting.
    ASSERT_TRUE(settle([&] { return held.front()->status() == SessionStatus::connected; }));

    // Nothing settles between the lock and the checks, so the sessions must be gone by the time
    // lockNow() returns.
    state.part<UnlockLock>().lockNow();
    EXPECT_TRUE(state.part<ServerConnections>().sessions().empty());
    for (const auto& session : held)
        EXPECT_TRUE(session->isDisposed());
}

// The keys go through the view to the session, and the result is read back from the session's
// emulator. The command is then looked up in the state under the server's id.
TEST_F(ServerSessionsTest, CommandsTypedInTheDemoTerminalAreKeptPerServer) {
    AppState& state = openItems();
    const VaultItem key = saveKeyItem(state, VaultItemType::sshKey, QStringLiteral("deploy key"));
    const Server server = saveServer(state, key.id, QStringLiteral("web-01"));
    ServersScreen* screen = showServers(state);
    // The current page is read straight after the click, so Connect has to open the terminal page
    // within the click itself.
    screen->cards()[0]->findChild<QPushButton*>(QStringLiteral("serverConnect"))->click();
    auto* terminal = qobject_cast<TerminalScreen*>(screen->currentPage());
    ASSERT_NE(terminal, nullptr);
    // The reference is to the session, not to its slot in the list, so it stays good when another
    // session is opened further down.
    TerminalSession& session = *state.part<ServerConnections>().sessions().front();
    ASSERT_TRUE(settle([&] { return session.status() == SessionStatus::connected; }));

    TerminalView* view = terminal->currentPane()->view();
    QTest::keyClicks(view, QStringLiteral("whoami"));
    QTest::keyClick(view, Qt::Key_Return);
    // saveServer() sets the user name to deploy, which is what whoami answers with. The typed word
    // does not contain it, so the echo of the command alone cannot satisfy the wait.
    ASSERT_TRUE(settle([&] { return lastTerminalLines(session.emulator()).contains(QStringLiteral("deploy")); }));
    // One entry is expected, holding the command as typed, without the Return that sent it.
    EXPECT_EQ(state.part<ServerConnections>().storedHistory(server.id), std::vector<QString>{QStringLiteral("whoami")});

    // The history comes back in a new session of the same server.
    auto second = state.part<ServerTerminals>().openTerminal(server);
    EXPECT_EQ(second->history().stored(), std::vector<QString>{QStringLiteral("whoami")});
}

TEST_F(ServerSessionsTest, FilesInTheDemoSayThereIsNothingToBrowse) {
    AppState& state = openItems();
    const VaultItem key = saveKeyItem(state, VaultItemType::sshKey, QStringLiteral("deploy key"));
    saveServer(state, key.id, QStringLiteral("web-01"));
    ServersScreen* screen = showServers(state);
    // As with Connect, the page has to change within the click, since it is read on the next line.
    screen->cards()[0]->findChild<QPushButton*>(QStringLiteral("serverFiles"))->click();
    auto* files = qobject_cast<FilesScreen*>(screen->currentPage());
    ASSERT_NE(files, nullptr);
    // Failed is the expected end here. It is reached after the page has opened, hence the wait
    // before the text is read.
    ASSERT_TRUE(settle([&] { return files->session().status() == FilesStatus::failed; }));
    EXPECT_EQ(files->findChild<QLabel*>(QStringLiteral("filesStatusText"))->text(),
              QStringLiteral("The demo has no real servers to browse. Sign in to use file transfer."));
    // File sessions are not terminal sessions.
    EXPECT_TRUE(state.part<ServerConnections>().sessions().empty());
    // Going back may take a few turns of the event loop, so the test waits until the current page
    // is something other than the files.
    files->findChild<QToolButton*>(QStringLiteral("filesBack"))->click();
    EXPECT_TRUE(settle([&] { return !qobject_cast<FilesScreen*>(screen->currentPage()); }));
}

// From the root view: the demo's first server, Connect, a command and its output.
TEST(ServersFromTheShell, DemoServerRunsACommand) {
    // This test has no fixture, so it installs the default clock and the announcer itself. Both
    // are declared outside the block below and so outlive the state and the widgets that use them.
    ManualClock clock;
    Clock::setDefault(&clock);
    RecordingAnnouncer announcer;
    Announcer::setCurrent(&announcer);
    QTemporaryDir profile;
    // Each poll moves the manual clock on by 50 ms before it looks at the condition. Work that
    // waits on this clock would otherwise make no progress, however long the event loop ran.
    const auto tick = [&](auto&& condition) {
        return processEventsUntil(
            [&] {
                clock.advance(std::chrono::milliseconds(50));
                return condition();
            },
            std::chrono::seconds(60));
    };
    {
        // Secrets and biometrics stay in memory and the settings go to a temporary folder, so a
        // run neither reads nor changes the profile of the person running it. The root view is
        // declared after the state and is destroyed before it.
        AppState state(AppStateOptions{
            .clock = &clock,
            .secretStore = std::make_shared<MemorySecretStore>(),
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [path = profile.filePath(
                                 QStringLiteral("settings.ini"))] { return std::make_unique<FileSettingsStore>(path); },
            .keyringMasterKeyMemory = 8192,
        });
        runTask(state.boot());
        ZelvonApp root(state);
        root.resize(1280, 720);
        root.show();

        // Signed in on the demo server and set up, as the demo entry leaves it; the demo seed adds its servers.
        auto demo = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
        // The same key set goes into the registration and later into the state, so the device
        // known to the demo server matches the keys held here.
        KeySet keys = KeySet::generate();
        DeviceRegistration registration{QStringLiteral("Desk"), QStringLiteral("linux"),
                                        QString::fromStdString(keys.box.encoded()),
                                        QString::fromStdString(keys.sign.encoded())};
        const AuthResult result = runTask(demo->login(registration, demoUserEmail, QStringLiteral("demo"), {}));
        // The API, keys, user and device are in place before the stage changes, so whatever reacts
        // to the new stage finds them set.
        state.api = demo;
        state.baseUrl = QStringLiteral("demo");
        state.deviceKeys = keys;
        state.user = result.user;
        state.device = result.device;
        state.pendingSignIn = result;
        state.setStage(AppStage::setupDevice);
        runTask(state.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"), LocalSecretKind::pin,
                                                      QStringLiteral("tulip anchor lantern")));
        // Started rather than run to its end, so that tick() can move the clock while it works.
        // The wait covers the task and also the seeding of the demo.
        auto acknowledging = startTask(state.part<DeviceSetup>().acknowledgeRecoveryCode());
        ASSERT_TRUE(tick([&] { return acknowledging->done && !state.seedingDemo(); }));
        ASSERT_TRUE(tick([&] { return !state.part<ServerConnections>().servers().empty(); }));

        state.setNavIndex(1);
        ServersScreen* screen = nullptr;
        // The screen is looked up again on every poll, because it may not exist yet on the first
        // ones. The pointer kept is the one from the poll that succeeded.
        ASSERT_TRUE(tick([&] {
            screen = root.findChild<ServersScreen*>(QStringLiteral("serversScreen"));
            return screen && screen->isVisible() && !screen->cards().empty();
        }));
        // A copy, so the id and user name do not depend on the card once the page has changed.
        const Server first = screen->cards().front()->server();
        screen->cards().front()->findChild<QPushButton*>(QStringLiteral("serverConnect"))->click();
        ASSERT_EQ(state.part<ServerConnections>().sessions().size(), 1u);
        TerminalSession& session = *state.part<ServerConnections>().sessions().front();
        EXPECT_EQ(session.server().id, first.id);
        ASSERT_TRUE(tick([&] { return session.status() == SessionStatus::connected; }));

        auto* terminal = qobject_cast<TerminalScreen*>(screen->currentPage());
        ASSERT_NE(terminal, nullptr);
        TerminalView* view = terminal->currentPane()->view();
        QTest::keyClicks(view, QStringLiteral("whoami"));
        QTest::keyClick(view, Qt::Key_Return);
        // The user name comes from the seeded server, so the test does not depend on which one the
        // demo puts first.
        ASSERT_TRUE(tick([&] { return lastTerminalLines(session.emulator()).contains(first.username); }));

        // Back on the servers, the open session shows, and the shell's badge counts it.
        terminal->findChild<QToolButton*>(QStringLiteral("terminalBack"))->click();
        ASSERT_TRUE(tick([&] { return !qobject_cast<TerminalScreen*>(screen->currentPage()); }));
        auto* card = screen->findChild<QWidget*>(QStringLiteral("openSessionsCard"));
        // The card is looked up once and then polled, so it has to exist while hidden and be shown
        // later.
        ASSERT_TRUE(tick([&] { return card->isVisible(); }));
        EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("openSessionsTitle"))->text(),
                  QStringLiteral("1 terminal session open"));
        // Sessions are ended while the state and the view are still alive, as the fixture's
        // TearDown does for the other tests.
        for (auto& open : state.part<ServerConnections>().sessions())
            open->dispose();
    }
    // Cleared after the block, so the destructors of the view and the state still find both. The
    // two locals are about to go, and no later test may be left with a pointer to them.
    Announcer::setCurrent(nullptr);
    Clock::setDefault(nullptr);
}

} // namespace
} // namespace zelvon::test
