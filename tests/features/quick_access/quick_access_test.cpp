// Quick access's own screens over an opened account on the demo server, with the runner's side of the channel
// played by a host that answers each shortcut as it is told to: the dialog that records a new shortcut, putting
// the old shortcut back when the new one is taken, and the quick-search window's keys.
#include <functional>
#include <map>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "core/app_state/unlock_lock.h"
#include "features/quick_access/quick_access_controller.h"
#include "features/quick_access/quick_access_settings.h"
#include "features/quick_access/quick_search_panel.h"
#include "features/sign_in/lock_screen.h"
#include "features/vault/item_detail.h"
#include "features/vault/vault_pages_fixture.h"
#include "features/vault/vault_screen.h"
#include "features/vault/vault_test_support.h"
#include "platform/channel_messenger.h"
#include "platform/method_channel.h"
#include "widgets/page_parts.h"
#include "widgets/quick_access_platform.h"
#include "widgets/settings_parts.h"

namespace zelvon::test {
namespace {

QuickShortcut quickKeyShortcut(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    return *QuickShortcut::fromKey(key, modifiers, text);
}

// The runner's side of "zelvon/quick_access" on a desktop with a tray and global shortcuts: a shortcut is
// registered unless `answers` names another answer (none: null) for its key symbol; the capabilities and the
// login item answer as set. Every call is recorded.
class ScriptedQuickHost {
public:
    ScriptedQuickHost() {
        _runnerEnd.connectPeer(_moduleEnd.port());
        _moduleEnd.connectPeer(_runnerEnd.port());
        _host.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            QString line = QString::fromStdString(call.method);
            if (call.method == "capabilities") {
                result.success(capabilities);
            } else if (call.method == "showTray") {
                result.success(true);
            } else if (call.method == "registerHotKey") {
                const std::int64_t keysym = call.arguments.find("xKeysym")->integer().value_or(0);
                line += u' ' + QString::number(keysym);
                const auto answer = answers.find(std::uint32_t(keysym));
                if (answer == answers.end())
                    result.success(ChannelValue("ok"));
                else
                    result.success(answer->second ? ChannelValue(*answer->second) : ChannelValue());
            } else if (call.method == "exitQuick") {
                line += call.arguments.find("showMain")->is<bool>() && *call.arguments.find("showMain")->getIf<bool>()
                            ? QStringLiteral(" show")
                            : QStringLiteral(" back");
                result.success();
            } else if (call.method == "loginItemStatus" || call.method == "setLoginItem") {
                result.success(loginItem);
            } else {
                result.success();
            }
            calls << line;
            if (onCall)
                onCall(call);
        });
    }

    // Sends the module one of the runner's events ("trayOpen", "hotKey", ...).
    void send(const char* event) { _host.invokeMethod("event", ChannelValue(event)); }

    ChannelMessenger& moduleEnd() { return _moduleEnd; }
    // The calls since the last look.
    QStringList take() {
        QStringList taken = calls;
        calls.clear();
        return taken;
    }

    // Sends an event to the application, as the runner does.
    void sendEvent(const ChannelValue& name) { _host.invokeMethod("event", name); }

    std::map<std::uint32_t, std::optional<std::string>> answers;
    ChannelValue capabilities{ChannelMap{{"tray", true}, {"hotKey", true}, {"loginItem", true}}};
    ChannelValue loginItem{"disabled"};
    QStringList calls;
    // Acts on a call as the runner does, after it was answered.
    std::function<void(const MethodCall&)> onCall;

private:
    ChannelMessenger _runnerEnd;
    ChannelMessenger _moduleEnd;
    MethodChannel _host{_runnerEnd, MethodChannelQuickAccess::channelName};
};

// The runner's answers as the application reads them: only the boolean true offers a capability, only the exact
// lower-case words count, no answer is no support, and an event is known only by its exact name.
TEST(QuickAccessChannel, TheRunnersAnswersAreReadExactly) {
    ScriptedQuickHost host;
    MethodChannelQuickAccess platform(host.moduleEnd());
    host.capabilities = ChannelValue(ChannelMap{{"tray", true}, {"hotKey", std::int64_t(1)}, {"loginItem", "true"}});
    const QuickAccessCapabilities offered = runTask(platform.capabilities());
    EXPECT_TRUE(offered.tray);
    EXPECT_FALSE(offered.hotKey);
    EXPECT_FALSE(offered.loginItem);

    const QuickShortcut shortcut = QuickShortcut::defaultShortcut();
    const struct {
        std::optional<std::string> answer;
        HotKeyResult result;
    } hotKeys[] = {
        {"ok", HotKeyResult::ok},       {"in_use", HotKeyResult::inUse},           {"OK", HotKeyResult::failed},
        {"busy", HotKeyResult::failed}, {std::nullopt, HotKeyResult::unsupported},
    };
    for (const auto& c : hotKeys) {
        host.answers[*shortcut.xKeysym()] = c.answer;
        EXPECT_EQ(runTask(platform.registerHotKey(shortcut)), c.result) << c.answer.value_or("null");
    }

    const std::pair<ChannelValue, LoginItemStatus> loginItems[] = {
        {ChannelValue("enabled"), LoginItemStatus::enabled},
        {ChannelValue("disabled"), LoginItemStatus::disabled},
        {ChannelValue("requires_approval"), LoginItemStatus::requiresApproval},
        {ChannelValue("Enabled"), LoginItemStatus::unsupported},
        {ChannelValue(true), LoginItemStatus::unsupported},
        {ChannelValue(), LoginItemStatus::unsupported},
    };
    for (const auto& [answer, status] : loginItems) {
        host.loginItem = answer;
        EXPECT_EQ(runTask(platform.loginItemStatus()), status);
    }

    std::vector<QuickPlatformEvent> events;
    platform.setOnEvent([&](QuickPlatformEvent event) { events.push_back(event); });
    host.sendEvent(ChannelValue("trayopen"));
    host.sendEvent(ChannelValue("TrayOpen"));
    host.sendEvent(ChannelValue(std::int64_t(0)));
    host.sendEvent(ChannelValue("trayOpen"));
    // Events arrive in order: once the last one is in, the others were read.
    ASSERT_TRUE(processEventsUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<QuickPlatformEvent>{QuickPlatformEvent::trayOpen});
}

class QuickAccessScreens : public VaultPagesTest {
protected:
    const QuickShortcut space = QuickShortcut::defaultShortcut();
    const QuickShortcut ctrlAltK =
        quickKeyShortcut(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, QStringLiteral("k"));
    const QuickShortcut ctrlAltJ =
        quickKeyShortcut(Qt::Key_J, Qt::ControlModifier | Qt::AltModifier, QStringLiteral("j"));

    void TearDown() override {
        controller.reset();
        VaultPagesTest::TearDown();
    }

    AppState& startQuick() {
        AppState& state = openItems();
        controller = std::make_unique<QuickAccessController>(state, host.moduleEnd());
        runTask(controller->start());
        host.take();
        return state;
    }

    QString shortcutStatus(QWidget* section) {
        return section->findChild<SettingsRow*>(QStringLiteral("quickShortcutRow"))->textLabel()->text();
    }

    ScriptedQuickHost host;
    std::unique_ptr<QuickAccessController> controller;
};

TEST_F(QuickAccessScreens, ATakenShortcutLeavesThePreviousOneInForce) {
    struct Case {
        const char* name;
        bool previousOn;
        const char* previousAnswer; // what registering the previous shortcut again answers
        std::optional<HotKeyResult> hotKey;
        QString label;
    };
    const Case cases[] = {
        {"the previous one works again", true, "ok", HotKeyResult::ok, QStringLiteral("Ctrl+Alt+Space")},
        {"the previous one is lost meanwhile", true, "in_use", HotKeyResult::inUse, QStringLiteral("Ctrl+Alt+Space")},
        {"there was none", false, "ok", std::nullopt, QString()},
    };
    startQuick();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.answers.clear();
        if (c.previousOn)
            ASSERT_EQ(runTask(controller->setShortcut(space)), HotKeyResult::ok);
        else
            ASSERT_EQ(runTask(controller->setShortcut(std::nullopt)), HotKeyResult::ok);
        host.take();
        host.answers[*ctrlAltK.xKeysym()] = "in_use";
        host.answers[*space.xKeysym()] = c.previousAnswer;

        EXPECT_EQ(runTask(controller->setShortcut(ctrlAltK)), HotKeyResult::inUse);
        QStringList expected{QStringLiteral("unregisterHotKey"),
                             QStringLiteral("registerHotKey ") + QString::number(*ctrlAltK.xKeysym())};
        if (c.previousOn)
            expected << QStringLiteral("registerHotKey ") + QString::number(*space.xKeysym());
        const QStringList calls = host.take();
        EXPECT_EQ(calls.mid(0, expected.size()), expected) << calls.join(u',').toStdString();
        EXPECT_EQ(controller->shortcut() ? controller->shortcut()->label() : QString(), c.label);
        EXPECT_EQ(controller->hotKey(), c.hotKey);
    }
}

TEST_F(QuickAccessScreens, LockingHidesTheWindowToTheTrayAndAGoneControllerSilencesNoOtherListener) {
    AppState& state = startQuick();
    int otherListener = 0;
    QObject::connect(&state, &AppState::locked, [&] { ++otherListener; });

    state.part<UnlockLock>().lockNow();
    EXPECT_TRUE(processEventsUntil([&] { return host.calls.contains(QStringLiteral("hideMainWindow")); }));
    EXPECT_EQ(otherListener, 1);
    host.take();

    // The vault opens again after the controller went; the next lock still reaches the other listener.
    controller.reset();
    state.stage = AppStage::ready;
    state.part<UnlockLock>().lockNow();
    processEvents();
    EXPECT_EQ(otherListener, 2);
    EXPECT_FALSE(host.take().contains(QStringLiteral("hideMainWindow")));
}

TEST_F(QuickAccessScreens, TheRecorderRefusesReservedAndTakenCombinationsAndRestoresTheOldShortcutOnCancel) {
    AppState& state = startQuick();
    auto* section = show<QuickAccessSettingsSection>(state);
    EXPECT_EQ(shortcutStatus(section), QStringLiteral("Ctrl+Alt+Space opens quick search from any app."));
    auto* change = section->findChild<QPushButton*>(QStringLiteral("quickShortcutChange"));
    EXPECT_EQ(change->accessibleName(), QStringLiteral("Change the quick search shortcut"));
    const QString spaceCall = QStringLiteral("registerHotKey ") + QString::number(*space.xKeysym());

    click(change);
    // Guarded: a closed recorder is deleted.
    QPointer<QDialog> recorder = dialog("shortcutRecorder");
    ASSERT_FALSE(recorder.isNull());
    // The shortcut is paused, so that pressing it is recorded rather than opening quick search.
    EXPECT_EQ(host.take(), QStringList{QStringLiteral("unregisterHotKey")});
    auto* box = recorder->findChild<QLabel*>(QStringLiteral("recordedShortcut"));
    auto* error = recorder->findChild<QLabel*>(QStringLiteral("recorderError"));
    auto* save = recorder->findChild<QPushButton*>(QStringLiteral("recorderSave"));
    EXPECT_EQ(recorder->focusWidget(), box);
    EXPECT_EQ(box->text(), QStringLiteral("Waiting for keys…"));
    EXPECT_FALSE(save->isEnabled());

    // A modifier alone records nothing; Ctrl+C is every program's; Alt+Escape is a combination, not Cancel.
    QTest::keyClick(box, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_EQ(box->text(), QStringLiteral("Waiting for keys…"));
    QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(box->text(), QStringLiteral("Ctrl+C"));
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("Every app uses this shortcut."));
    EXPECT_FALSE(save->isEnabled());
    QTest::keyClick(box, Qt::Key_Escape, Qt::AltModifier);
    EXPECT_TRUE(recorder->isVisible());
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("Alt+"))) << box->text().toStdString();

    // A combination that another program holds: the dialog stays open and says so.
    host.answers[*ctrlAltK.xKeysym()] = "in_use";
    QTest::keyClick(box, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(box->text(), QStringLiteral("Ctrl+Alt+K"));
    EXPECT_FALSE(error->isVisible());
    ASSERT_TRUE(save->isEnabled());
    click(save);
    ASSERT_TRUE(settle([&] { return error->isVisible(); }));
    EXPECT_EQ(error->text(), QStringLiteral("Another app already uses this shortcut."));
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(recorder->isVisible());
    host.take();

    // Cancel: the old shortcut works again.
    click(recorder->findChild<QPushButton*>(QStringLiteral("recorderCancel")));
    ASSERT_TRUE(settle([&] { return (!recorder || !recorder->isVisible()) && host.calls.contains(spaceCall); }));
    EXPECT_EQ(shortcutStatus(section), QStringLiteral("Ctrl+Alt+Space opens quick search from any app."));

    // Escape (with Shift too) cancels.
    click(change);
    recorder = dialog("shortcutRecorder");
    ASSERT_FALSE(recorder.isNull());
    host.take();
    QTest::keyClick(recorder->findChild<QLabel*>(QStringLiteral("recordedShortcut")), Qt::Key_Escape,
                    Qt::ShiftModifier);
    ASSERT_TRUE(settle([&] { return (!recorder || !recorder->isVisible()) && host.calls.contains(spaceCall); }));

    // A saved combination closes the dialog; the section shows it and the old one is not put back.
    click(change);
    recorder = dialog("shortcutRecorder");
    ASSERT_FALSE(recorder.isNull());
    host.take();
    box = recorder->findChild<QLabel*>(QStringLiteral("recordedShortcut"));
    QTest::keyClick(box, Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
    // From the keyboard alone: a bare Tab leaves the box for the buttons instead of being recorded.
    save = recorder->findChild<QPushButton*>(QStringLiteral("recorderSave"));
    QWidget* reached = box;
    for (int step = 0; step < 3 && reached != save; ++step) {
        QTest::keyClick(reached, Qt::Key_Tab);
        reached = recorder->focusWidget();
    }
    EXPECT_EQ(box->text(), QStringLiteral("Ctrl+Alt+J"));
    ASSERT_EQ(reached, save);
    QTest::keyClick(save, Qt::Key_Space);
    ASSERT_TRUE(settle([&] { return (!recorder || !recorder->isVisible()); }));
    settleTurns();
    EXPECT_EQ(shortcutStatus(section), QStringLiteral("Ctrl+Alt+J opens quick search from any app."));
    const QStringList calls = host.take();
    EXPECT_TRUE(calls.contains(QStringLiteral("registerHotKey ") + QString::number(*ctrlAltJ.xKeysym())));
    EXPECT_FALSE(calls.contains(spaceCall)) << calls.join(u',').toStdString();
}

TEST_F(QuickAccessScreens, ThePanelsArrowsMoveTheSelectionAndCtrlBAndCtrlOActOnIt) {
    AppState& state = startQuick();
    VaultItem ada = login(QStringLiteral("Orbit Ada"), QStringLiteral("pw-ada"));
    ada.username = QStringLiteral("ada@example.com");
    runTask(saving(state).saveItem(ada, state.keyringData->personalVaultId));
    VaultItem bare = login(QStringLiteral("Orbit Bare"), QStringLiteral("pw-bare"));
    bare.username.clear();
    runTask(saving(state).saveItem(bare, state.keyringData->personalVaultId));
    runTask(saving(state).saveItem(login(QStringLiteral("Orbit Cole"), QStringLiteral("pw-cole")),
                                   state.keyringData->personalVaultId));
    AppScope mainView(state);
    auto* stack = new PageStack(&mainView);
    stack->setMainPage(new QLabel(QStringLiteral("vault"), stack));
    (new QVBoxLayout(&mainView))->addWidget(stack);
    mainView.show();
    controller->setMainView(&mainView);
    runTask(controller->openQuick());

    auto* panel = show<QuickSearchPanel>(state, *controller);
    auto* query = panel->findChild<QLineEdit*>(QStringLiteral("quickQuery"));
    auto* list = panel->findChild<QListView*>(QStringLiteral("quickResults"));
    auto* message = panel->findChild<QLabel*>(QStringLiteral("quickMessage"));
    QTest::keyClicks(query, QStringLiteral("Orbit"));
    ASSERT_EQ(list->model()->rowCount(), 3);
    const auto selectedName = [&] { return list->currentIndex().data().toString().section(u'\n', 0, 0); };
    const auto rowOf = [&](const QString& name) {
        for (int row = 0; row < list->model()->rowCount(); ++row)
            if (list->model()->index(row, 0).data().toString().startsWith(name + u'\n'))
                return row;
        return -1;
    };
    const auto selectRow = [&](int row) {
        while (list->currentIndex().row() < row)
            QTest::keyClick(query, Qt::Key_Down);
        while (list->currentIndex().row() > row)
            QTest::keyClick(query, Qt::Key_Up);
    };

    // The arrows move one row and stop at either end.
    EXPECT_EQ(list->currentIndex().row(), 0);
    QTest::keyClick(query, Qt::Key_Up);
    EXPECT_EQ(list->currentIndex().row(), 0);
    QTest::keyClick(query, Qt::Key_Down);
    EXPECT_EQ(list->currentIndex().row(), 1);
    QTest::keyClick(query, Qt::Key_Down);
    QTest::keyClick(query, Qt::Key_Down);
    EXPECT_EQ(list->currentIndex().row(), 2);
    QTest::keyClick(query, Qt::Key_Up);
    EXPECT_EQ(list->currentIndex().row(), 1);

    // Ctrl+B on an item without a user name says so and copies nothing.
    selectRow(rowOf(QStringLiteral("Orbit Bare")));
    ASSERT_EQ(selectedName(), QStringLiteral("Orbit Bare"));
    host.take();
    QTest::keyClick(query, Qt::Key_B, Qt::ControlModifier);
    ASSERT_TRUE(settle([&] { return message->isVisible(); }));
    EXPECT_EQ(message->text(), QStringLiteral("This item has no username."));
    EXPECT_TRUE(controller->quickActive());

    // Ctrl+B copies the user name as plain text, says so while the window still shows, and puts the window back.
    selectRow(rowOf(QStringLiteral("Orbit Ada")));
    announcer.announcements.clear();
    QTest::keyClick(query, Qt::Key_B, Qt::ControlModifier);
    ASSERT_TRUE(settle([&] { return host.calls.contains(QStringLiteral("exitQuick back")); }));
    EXPECT_FALSE(controller->quickActive());
    EXPECT_EQ(clipboard.text.value_or(QString()), QStringLiteral("ada@example.com"));
    EXPECT_FALSE(clipboard.markedSecret);
    EXPECT_TRUE(announcer.messages().contains(QStringLiteral("Username copied")))
        << announcer.messages().join(u'|').toStdString();

    // Enter copies the password as a secret, and says so as the main window does.
    runTask(controller->openQuick());
    selectRow(rowOf(QStringLiteral("Orbit Ada")));
    announcer.announcements.clear();
    QTest::keyClick(query, Qt::Key_Return);
    ASSERT_TRUE(settle([&] { return !controller->quickActive(); }));
    EXPECT_EQ(clipboard.text.value_or(QString()), QStringLiteral("pw-ada"));
    bool said = false;
    for (const auto& announcement : announcer.announcements)
        said |= announcement.message == QStringLiteral("Password copied. Clears in 45 seconds.") &&
                announcement.window == &mainView;
    EXPECT_TRUE(said) << announcer.messages().join(u'|').toStdString();

    // Ctrl+O opens the selected item on the main window's page stack, the main window shown.
    runTask(controller->openQuick());
    selectRow(rowOf(QStringLiteral("Orbit Cole")));
    ASSERT_EQ(selectedName(), QStringLiteral("Orbit Cole"));
    host.take();
    QTest::keyClick(query, Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(settle([&] { return stack->currentPage() != stack->mainPage(); })) << message->text().toStdString();
    EXPECT_TRUE(host.take().contains(QStringLiteral("exitQuick show")));
    EXPECT_NE(qobject_cast<ItemDetail*>(stack->currentPage()), nullptr);
    (void)state;
}

// The quick-search window as the runner makes it of the program's own window: the window shrinks to the quick
// size and comes back at its old one, hides when the vault is locked from the settings and shows again from the
// tray.
class QuickWindowRoundTrip : public VaultViewTest {
protected:
    void TearDown() override {
        host.onCall = nullptr;
        delete layer.data();
        root = nullptr; // it went with the layer
        controller.reset();
        VaultViewTest::TearDown();
    }

    void start() {
        bootRoot(QSize(1280, 800));
        controller = std::make_unique<QuickAccessController>(*state, host.moduleEnd());
        layer = new QuickAccessLayer(*controller, root, window.get());
        (new QVBoxLayout(window.get()))->setContentsMargins(0, 0, 0, 0);
        window->layout()->addWidget(layer);
        controller->setMainView(root);
        host.onCall = [this](const MethodCall& call) { actAsRunner(call); };
        enterDemo();
        runTask(controller->start());
        ASSERT_TRUE(controller->trayShown() && controller->closeToTray());
    }

    void actAsRunner(const MethodCall& call) {
        // Shown and made the active window, as the desktop does for the runner's window.
        const auto showMain = [&] {
            window->show();
            QApplication::setActiveWindow(window.get());
        };
        if (call.method == "enterQuick") {
            if (!quickSize) {
                saved = window->geometry();
                quickSize = true;
            }
            window->resize(600, 420);
            showMain();
        } else if (call.method == "exitQuick") {
            quickSize = false;
            window->setGeometry(saved);
            showMain();
        } else if (call.method == "hideMainWindow") {
            if (quickSize) {
                quickSize = false;
                window->setGeometry(saved);
            }
            window->hide();
        } else if (call.method == "showMainWindow") {
            showMain();
        }
    }

    // A few turns of the event loop with the clock moving, for the layouts that follow a change.
    void turns() {
        for (int i = 0; i < 20; ++i) {
            clock.advance(std::chrono::milliseconds(50));
            processEvents();
        }
    }

    LockScreen* lockScreen() const { return qobject_cast<LockScreen*>(root->currentPage()); }
    VaultScreen* vaultScreen() const { return root->findChild<VaultScreen*>(QStringLiteral("vaultScreen")); }
    // The widget's place in the window.
    QRect inWindow(QWidget* widget) const { return QRect(widget->mapTo(window.get(), QPoint()), widget->size()); }

    ScriptedQuickHost host;
    std::unique_ptr<QuickAccessController> controller;
    QPointer<QuickAccessLayer> layer;
    QRect saved;
    bool quickSize = false;
};

TEST_F(QuickWindowRoundTrip, TheLockScreenTakesTheKeysAndUnlockingInTheQuickWindowLeavesTheVaultInPlace) {
    start();
    // Lock now from the settings: the window goes to the tray.
    state->part<UnlockLock>().lockNow();
    ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("lockScreen") && !window->isVisible(); }));

    // The tray's icon brings it back: the field has the keyboard, so a PIN typed at once lands there.
    host.take();
    host.send("trayOpen");
    ASSERT_TRUE(settleUntil([&] { return window->isVisible() && QApplication::activeWindow() == window.get(); }))
        << host.calls.join(u',').toStdString() << " visible " << window->isVisible();
    EXPECT_EQ(QApplication::focusWidget(), lockScreen()->secretField());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("111111"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(settleUntil([&] { return !lockScreen()->busy() && !lockScreen()->errorText().isEmpty(); }));

    // The shortcut turns it into the locked quick-search window: the whole lock screen fits in it, under a header
    // whose key cap keeps its own height, and it still has the keyboard.
    host.send("hotKey");
    ASSERT_TRUE(settleUntil(
        [&] { return quickSize && layer->findChild<QWidget*>(QStringLiteral("quickUnlockHeader"))->isVisible(); }));
    turns();
    EXPECT_EQ(window->size(), QSize(600, 420));
    for (const char* name : {"secretField", "unlockButton", "signOutButton"}) {
        auto* control = lockScreen()->findChild<QWidget*>(QString::fromLatin1(name));
        EXPECT_TRUE(window->rect().contains(inWindow(control))) << name << " at " << inWindow(control).y();
        EXPECT_FALSE(control->visibleRegion().isEmpty()) << name;
    }
    auto* cap =
        layer->findChild<QWidget*>(QStringLiteral("quickUnlockClose"))->findChild<QLabel*>(QStringLiteral("keyCap"));
    EXPECT_LE(cap->height(), cap->sizeHint().height());
    EXPECT_EQ(QApplication::focusWidget(), lockScreen()->secretField());

    // Escape closes the locked window; opened again, it takes the right PIN.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(settleUntil([&] { return !controller->quickActive() && !quickSize; }));
    EXPECT_EQ(window->size(), QSize(1280, 800));
    host.send("hotKey");
    ASSERT_TRUE(settleUntil([&] { return controller->quickActive() && quickSize; }));
    QTest::keyClicks(QApplication::focusWidget(), kVaultTestPin);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(settleUntil([&] { return layer->panel() && layer->panel()->isVisible() && state->hasSynced; }));

    // Escape leaves the quick window: the vault, laid out while it was hidden behind the panel, has its
    // "New item" button at the foot of the list, where the window shows it.
    QTest::keyClick(layer->panel()->findChild<QLineEdit*>(QStringLiteral("quickQuery")), Qt::Key_Escape);
    ASSERT_TRUE(settleUntil(
        [&] { return !controller->quickActive() && !quickSize && vaultScreen() && vaultScreen()->isVisible(); }));
    turns();
    auto* column = vaultScreen()->findChild<QWidget*>(QStringLiteral("vaultListColumn"));
    auto* newItem = vaultScreen()->findChild<QPushButton*>(QStringLiteral("newItemButton"));
    const QRect button = inWindow(newItem);
    const QRect list = inWindow(column);
    EXPECT_TRUE(window->rect().contains(button)) << button.y();
    EXPECT_NEAR(list.bottom() - button.bottom(), 16, 1);
    EXPECT_EQ(button.left(), list.left() + 16);
}

// Quick mode shows the search panel in the main window in place of its page; when it ends, the control of the page
// that had the focus has it again (or, when that one is gone, the page's first control), not nothing.
TEST_F(QuickAccessScreens, TheFocusComesBackToThePageWhenQuickSearchCloses) {
    AppState& state = startQuick();
    AppScope window(state);
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    auto* first = new QPushButton(QStringLiteral("First"), page);
    auto* chosen = new QPushButton(QStringLiteral("Chosen"), page);
    pageLayout->addWidget(first);
    pageLayout->addWidget(chosen);
    auto* layer = new QuickAccessLayer(*controller, page);
    (new QVBoxLayout(&window))->addWidget(layer);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    controller->setMainView(page);

    for (const bool chosenGone : {false, true}) {
        SCOPED_TRACE(chosenGone);
        chosen->setFocus();
        ASSERT_TRUE(settle([&] { return QApplication::focusWidget() == chosen; }));
        runTask(controller->openQuick());
        ASSERT_TRUE(settle([&] { return layer->panel() && layer->panel()->isVisible(); }));
        EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("quickQuery"));
        if (chosenGone)
            chosen->hide();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        ASSERT_TRUE(settle([&] { return !controller->quickActive() && page->isVisible(); }));
        EXPECT_EQ(QApplication::focusWidget(), chosenGone ? first : chosen);
    }
}

} // namespace
} // namespace zelvon::test
