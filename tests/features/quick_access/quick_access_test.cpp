// Quick access's own screens over an opened account on the demo server, with the runner's side of the channel
// played by a host that answers each shortcut as it is told to: the dialog that records a new shortcut, putting
// the old shortcut back when the new one is taken, and the quick-search window's keys.
#include <map>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "features/quick_access/quick_access_controller.h"
#include "features/quick_access/quick_access_settings.h"
#include "features/quick_access/quick_search_panel.h"
#include "features/vault/item_detail.h"
#include "features/vault/vault_pages_fixture.h"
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
        });
    }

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

    // Ctrl+B copies the user name as plain text and puts the window back.
    selectRow(rowOf(QStringLiteral("Orbit Ada")));
    QTest::keyClick(query, Qt::Key_B, Qt::ControlModifier);
    ASSERT_TRUE(settle([&] { return host.calls.contains(QStringLiteral("exitQuick back")); }));
    EXPECT_FALSE(controller->quickActive());
    EXPECT_EQ(clipboard.text.value_or(QString()), QStringLiteral("ada@example.com"));
    EXPECT_FALSE(clipboard.markedSecret);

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

} // namespace
} // namespace zelvon::test
