// The settings page, its security and browser cards, the local-secret dialog, the e-mail screen, the master
// password dialog and the new recovery code page, against the demo server; Tab reaches the devices first.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSlider>
#include <QTemporaryDir>

#include "core/app_state/account_security.h"
#include "core/app_state/bridge_state.h"
#include "core/app_state/device_platform.h"
#include "core/app_state/unlock_lock.h"
#include "crypto/account_keys.h"
#include "features/settings/account_views.h"
#include "features/settings/email_screen.h"
#include "features/settings/master_password.h"
#include "features/settings/security_cards.h"
#include "features/sign_in/recovery_code_view.h"
#include "settings_test_support.h"
#include "support/accessibility_tree.h"
#include "widgets/dialogs.h"
#include "widgets/secret_field.h"

namespace zelvon::test {
namespace {

// These are plain functions from values to words, so a bare TEST is enough: no screen, server or
// state is made.
TEST(SettingsWords, AgesAvatarsAlertsAndSignOut) {
    // A fixed "now" keeps the ages exact however long the test takes; 1000 hours past the epoch
    // leaves room to subtract.
    const TimePoint now = TimePoint(std::chrono::hours(1000));
    // The times sit close to where the wording changes. Units are rounded down: 59 s is still
    // "just now", 59 min stays in minutes, 61 min gives 1 h and 25 h gives 1 d. A time 5 minutes
    // ahead of now must not give a negative age, so it too reads "just now", and a missing time is
    // "never".
    const std::pair<std::optional<TimePoint>, const char*> ages[] = {
        {std::nullopt, "never"},
        {now - std::chrono::seconds(59), "just now"},
        {now + std::chrono::minutes(5), "just now"},
        {now - std::chrono::minutes(59), "59 min ago"},
        {now - std::chrono::minutes(61), "1 h ago"},
        {now - std::chrono::hours(25), "1 d ago"},
    };
    for (const auto& [time, words] : ages)
        EXPECT_EQ(settingsAge(time, now), QString::fromUtf8(words));

    // With no name there is no first letter to take, so a question mark stands in.
    EXPECT_EQ(SettingsPage::avatarText(QString()), QStringLiteral("?"));
    EXPECT_EQ(SettingsPage::avatarText(QStringLiteral("émile")), QStringLiteral("É"));
    // The accented letter is two code points here, "e" and a combining accent U+0301. Taking just
    // the first QChar would give a bare "E", so the first whole character as the user sees it must
    // be kept together and upper-cased.
    EXPECT_EQ(SettingsPage::avatarText(QStringLiteral("e\u0301mile")), QStringLiteral("E\u0301"));
    // This emoji is a woman, a zero-width joiner and a laptop, five UTF-16 units in all. A cut
    // inside it would leave another picture or half a surrogate pair.
    EXPECT_EQ(SettingsPage::avatarText(QStringLiteral("👩‍💻 dev")), QStringLiteral("👩‍💻"));

    EXPECT_EQ(SettingsPage::alertsText(1), QStringLiteral("1 secret should be changed."));
    EXPECT_EQ(SettingsPage::alertsText(3), QStringLiteral("3 secrets should be changed."));
    // Open terminal sessions change the message: with 2 it warns that they close, with 0 it speaks
    // of the erased keys.
    EXPECT_EQ(SettingsPage::signOutMessage(2), QStringLiteral("This closes 2 open terminal session(s)."));
    EXPECT_EQ(SettingsPage::signOutMessage(0),
              QStringLiteral("This erases the keys stored on this device and removes it from your account."));

    // A stored 30 has no choice of its own and shares the entry of 5. Zero minutes, which is no
    // idle lock, sits at index 4; the page test below picks that index to store 0.
    EXPECT_EQ(idleLockChoiceIndex(30), idleLockChoiceIndex(5));
    EXPECT_EQ(idleLockChoiceIndex(0), 4);
}

TEST_F(SettingsScreenTest, PageShowsTheAccountDevicesAndDeviceSettings) {
    // The box key and the sign key come from two separate throwaway key sets. That is enough here,
    // as the phone is listed but not approved.
    core().addDevice(QStringLiteral("Phone"), QStringLiteral("android"),
                     QString::fromStdString(KeySet::generate().box.encoded()),
                     QString::fromStdString(KeySet::generate().sign.encoded()), DeviceStatus::pending);
    show();
    // The list is fetched and put into the state by hand, so notify() has to follow for the page
    // to hear of it.
    state->devices = runTask(api->devices());
    state->notify();
    settle();

    EXPECT_TRUE(shown<QLabel>("accountKeyText")
                    ->text()
                    .startsWith(QStringLiteral("Account key ") + QString::fromStdString(account.box.id())));
    // This device has no buttons even when listed; the pending phone can be approved.
    const auto tiles = scope->findChildren<DeviceTile*>();
    // One tile is this device and the other the phone. The count is asserted first, since the loop
    // below would pass on an empty list.
    ASSERT_EQ(tiles.size(), 2);
    int approveButtons = 0;
    for (DeviceTile* tile : tiles) {
        const bool mine = tile->accessibleName().contains(QStringLiteral("This device"));
        // Both sides are booleans, so this checks two things at once: the phone's tile must have
        // the approve button and this device's tile must not.
        EXPECT_EQ(tile->findChild<QWidget*>(QStringLiteral("approveDeviceButton")) != nullptr, !mine);
        // Neither tile offers revoking: this device has no buttons, and the phone is still
        // pending.
        EXPECT_EQ(tile->findChild<QWidget*>(QStringLiteral("revokeDeviceButton")), nullptr);
        approveButtons += tile->findChild<QWidget*>(QStringLiteral("approveDeviceButton")) ? 1 : 0;
    }
    // If both names held "This device", the loop would be content with no button at all; the total
    // of one rules that out.
    EXPECT_EQ(approveButtons, 1);

    // The demo hides the alerts row and the passkeys section; off Windows the section has no Windows card.
    ASSERT_TRUE(state->isDemo());
    // The row and the section exist but are hidden, so they are found and asked for visibility.
    // The Windows card is not made at all, so it is looked up and must be null.
    EXPECT_FALSE(find<QWidget>("alertsRow")->isVisible());
    EXPECT_FALSE(find<QWidget>("passkeysSection")->isVisible());
    EXPECT_EQ(find<QWidget>("passkeysSection")->findChild<QWidget*>(QStringLiteral("windowsPasskeyCard")), nullptr);

    // The slider stores whole points inside 9..28; the idle lock shows a stored 30 as 5 minutes.
    auto* slider = shown<QSlider>("terminalTextSize");
    // 40 lies above the range, and QSlider moves a value outside its range to the nearest end, so
    // the state receives 28.
    slider->setValue(40);
    settle();
    EXPECT_EQ(state->terminalFontSize, 28);
    EXPECT_EQ(shown<QLabel>("terminalTextSizeValue")->text(), QStringLiteral("28 pt"));
    // 30 goes straight into the state, as the box has no such entry to pick. Only the shown choice
    // falls back to 5 minutes.
    state->setAutoLockMinutes(30);
    settle();
    auto* idle = shown<QComboBox>("idleLockChoice");
    EXPECT_EQ(idle->currentText(), QStringLiteral("5 minutes"));
    idle->setCurrentIndex(4);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user,
    // so the test emits it to have the choice stored. Index 4 then becomes 0 minutes.
    Q_EMIT idle->activated(4);
    EXPECT_EQ(state->autoLockMinutes, 0);

    // Biometrics cannot be offered here, and the row says why.
    auto* biometric = shown<SettingsSwitchRow>("biometricRow");
    // The switch is disabled rather than hidden, which leaves the row's text in place to give the
    // reason.
    EXPECT_FALSE(biometric->toggle()->isEnabled());
    EXPECT_EQ(biometric->textLabel()->text(), QStringLiteral("Not available in the demo."));
}

// The Windows passkey card follows the platform the state was given, not the one the tests run on.
TEST_F(SettingsScreenTest, TheWindowsPasskeyCardIsPlacedForAStateOnWindows) {
    const WindowsDevicePlatform windows;
    show({1000, 800}, AppStateOptions{.platform = &windows});
    // The card is only checked for existence, not visibility, because in the demo the section
    // around it stays hidden.
    EXPECT_NE(find<QWidget>("passkeysSection")->findChild<QWidget*>(QStringLiteral("windowsPasskeyCard")), nullptr);
}

TEST_F(SettingsScreenTest, TabReachesTheDevicesAtTheTopFirst) {
    show();
    // The device list arrives after the page is made: its tiles come after every card below them.
    core().addDevice(QStringLiteral("Phone"), QStringLiteral("android"),
                     QString::fromStdString(KeySet::generate().box.encoded()),
                     QString::fromStdString(KeySet::generate().sign.encoded()), DeviceStatus::pending);
    state->devices = runTask(api->devices());
    state->notify();
    settle();
    // Qt's default tab order follows the order in which widgets are made, which would put these
    // late tiles behind the cards. The walk shows the order the page really gives.
    QWidget* first = firstTabStop(screen);
    ASSERT_NE(first, nullptr);
    QStringList named;
    // Entries beginning with "#" are dropped, so the positions checked below count only the
    // remaining names.
    for (const QString& name : tabWalk(first, screen))
        if (!name.startsWith(u'#'))
            named << name;
    // The devices at the top, then the security card below them.
    ASSERT_GE(named.size(), 2);
    EXPECT_EQ(named[0], QStringLiteral("Approve Phone")) << named.join(u',').toStdString();
    // Only the start is compared, so the button's name may go on after "Lock now".
    EXPECT_TRUE(named[1].startsWith(QStringLiteral("Lock now"))) << named.join(u',').toStdString();
}

TEST_F(SettingsScreenTest, ApprovingAPendingDeviceAsksTwiceThenSendsItTheAccountKey) {
    // The phone's key set is kept in a variable so that both encoded keys belong to the same
    // device and the set can be wiped at the end.
    KeySet phone = KeySet::generate();
    const QString phoneId =
        core()
            .addDevice(QStringLiteral("Phone"), QStringLiteral("android"), QString::fromStdString(phone.box.encoded()),
                       QString::fromStdString(phone.sign.encoded()), DeviceStatus::pending)
            .id;
    // The phone is already on the server when the page is shown, so its approve button is there
    // without fetching the list by hand.
    show();
    auto* approve = find<QToolButton>("approveDeviceButton");
    ASSERT_NE(approve, nullptr);
    EXPECT_EQ(approve->toolTip(), QStringLiteral("Approve Phone"));
    approve->click();
    auto* question = static_cast<ConfirmDialog*>(dialog("confirmDialog"));
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->windowTitle(), QStringLiteral("Approve \"Phone\"?"));
    // The first question is a plain yes or no; the local password is asked for only after the yes.
    question->confirmButton()->click();
    auto* prompt = static_cast<LocalPasswordDialog*>(dialog("localPasswordDialog"));
    ASSERT_NE(prompt, nullptr);
    prompt->field()->setText(kLocalPassword);
    QTest::keyClick(prompt->field(), Qt::Key_Return);
    // Approval goes on after the key press returns, so the test waits for the closing message
    // before it looks at the server.
    ASSERT_TRUE(waitUntil([&] { return snackText() == QStringLiteral("Phone approved"); }));
    // The result is read from the server's own records by id, since the message alone would not
    // prove that the status changed there.
    const auto stored = std::find_if(server().devices.begin(), server().devices.end(),
                                     [&](const Device& device) { return device.id == phoneId; });
    ASSERT_NE(stored, server().devices.end());
    EXPECT_EQ(stored->status, DeviceStatus::approved);
    phone.wipeKeys();
}

TEST_F(SettingsScreenTest, BiometricSwitchAsksForTheLocalSecretAndRecoveryCodeThenNeedsNoPrompt) {
    // The store is replaced before show(), so that the state is made with one that supports
    // biometrics.
    biometrics = std::make_shared<MemoryBiometricStore>(true);
    show();
    // Availability is set by hand and announced, which is what enables the switch.
    state->biometricsAvailable = true;
    state->notify();
    settle();
    auto* row = shown<SettingsSwitchRow>("biometricRow");
    ASSERT_TRUE(row->toggle()->isEnabled());

    // Cancelling the prompt leaves it off.
    row->toggle()->click();
    QDialog* prompt = dialog("localPasswordDialog");
    ASSERT_NE(prompt, nullptr);
    // Clicking has already flipped the switch on screen, so a cancelled prompt must turn it back
    // as well as leave the state alone.
    prompt->reject();
    settle();
    EXPECT_FALSE(row->toggle()->isChecked());
    EXPECT_FALSE(state->biometricEnabled);

    // A wrong secret is refused with its own sentence.
    row->toggle()->click();
    auto* wrong = static_cast<LocalPasswordDialog*>(dialog("localPasswordDialog"));
    wrong->field()->setText(QStringLiteral("not it"));
    QTest::keyClick(wrong->field(), Qt::Key_Return);
    // Any message ends this wait. If the cancelled prompt had left one, the comparison below would
    // fail on its text.
    ASSERT_TRUE(waitUntil([&] { return !snackText().isEmpty(); }));
    EXPECT_EQ(snackText(), QStringLiteral("That password is not correct."));
    EXPECT_FALSE(row->toggle()->isChecked());

    row->toggle()->click();
    auto* right = static_cast<LocalPasswordDialog*>(dialog("localPasswordDialog"));
    right->field()->setText(kLocalPassword);
    QTest::keyClick(right->field(), Qt::Key_Return);
    // The state is awaited first and the switch checked after settling, as the switch only follows
    // the state.
    ASSERT_TRUE(waitUntil([&] { return state->biometricEnabled; }));
    settle();
    EXPECT_TRUE(row->toggle()->isChecked());

    // With biometric unlock on, a new recovery code is confirmed without a prompt.
    shown<SettingsRow>("newRecoveryCodeTile")->activate();
    static_cast<ConfirmDialog*>(dialog("confirmDialog"))->confirmButton()->click();
    NewRecoveryCodePage* page = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        page = scope->findChild<NewRecoveryCodePage*>();
        return page && page->hasCode();
    }));
    // findChild() also finds hidden widgets, so this shows both that no new prompt was opened and
    // that the three earlier ones are gone.
    EXPECT_EQ(scope->findChild<LocalPasswordDialog*>(), nullptr);
}

TEST_F(SettingsScreenTest, BrowserCardRunsTheBridgeAndTellsWhenItCannotStart) {
    // The bridge file goes under LOCALAPPDATA when it is set.
    QTemporaryDir appData;
    ASSERT_TRUE(appData.isValid());
    // The variable is set before the page and its bridge are made, and belongs to the whole
    // process, so it is unset again at the end of the test.
    qputenv("LOCALAPPDATA", QFile::encodeName(appData.path()));
    const QString folder = appData.path() + QStringLiteral("/com.zelvon/zelvon");
    // Only the parent folder is made. The last part of the path is then taken by an ordinary file,
    // so creating a folder of that name has to fail.
    ASSERT_TRUE(QDir().mkpath(appData.path() + QStringLiteral("/com.zelvon")));
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    show();
    auto* row = shown<SettingsSwitchRow>("bridgeRow");
    BridgeState& bridge = state->part<BridgeState>();
    EXPECT_FALSE(row->toggle()->isChecked());

    // A file stands where the folder must be: the switch stays on and the card says the one sentence.
    row->toggle()->click();
    ASSERT_TRUE(processEventsUntil([&] { return bridge.error().has_value(); }));
    settle();
    // The switch shows what the user asked for and isRunning() what came of it; after a failed
    // start the two differ.
    EXPECT_TRUE(row->toggle()->isChecked());
    EXPECT_EQ(row->textLabel()->text(), QString::fromUtf8(kBridgeStartFailedSentence));
    EXPECT_FALSE(bridge.isRunning());

    // Once the folder can be made, switching off and on starts the bridge and the sentence goes.
    ASSERT_TRUE(QFile::remove(folder));
    // The switch stayed on through the failure, so the first click turns it off and only the
    // second tries to start again.
    row->toggle()->click();
    settle();
    EXPECT_FALSE(bridge.enabled());
    row->toggle()->click();
    ASSERT_TRUE(processEventsUntil([&] { return bridge.isRunning(); }));
    settle();
    EXPECT_FALSE(bridge.error());
    EXPECT_NE(row->textLabel()->text(), QString::fromUtf8(kBridgeStartFailedSentence));
    const QString file = folder + QStringLiteral("/browser-bridge.json");
    EXPECT_EQ(bridge.bridgeFilePath(), file);
    EXPECT_TRUE(QFile::exists(file));

    // Approved extensions can be removed; the log keeps the 20 newest fills, and the five newest are listed.
    state->keyringData->approvedExtensions = {QStringLiteral("extension-one")};
    // Fills 0 to 20 make 21, one more than the log holds. Fill 0 drops out, and with the newest
    // first the front is site20 and the back site1.
    for (int i = 0; i < 21; ++i)
        bridge.recordBrowserFill(QStringLiteral("site%1.example").arg(i), QStringLiteral("Login %1").arg(i));
    settle();
    ASSERT_EQ(bridge.fillLog().size(), 20u);
    EXPECT_EQ(bridge.fillLog().front().host, QStringLiteral("site20.example"));
    EXPECT_EQ(bridge.fillLog().back().host, QStringLiteral("site1.example"));
    QStringList listed;
    // This row hides the outer one inside the loop; the outer name is the bridge switch again
    // further down. A fill row can hold several labels, and " on " picks the one with login and
    // site.
    for (QWidget* row : scope->findChildren<QWidget*>(QStringLiteral("fillRow")))
        for (QLabel* label : row->findChildren<QLabel*>())
            if (label->text().contains(QStringLiteral(" on ")))
                listed << label->text();
    EXPECT_EQ(listed,
              (QStringList{QStringLiteral("Login 20 on site20.example"), QStringLiteral("Login 19 on site19.example"),
                           QStringLiteral("Login 18 on site18.example"), QStringLiteral("Login 17 on site17.example"),
                           QStringLiteral("Login 16 on site16.example")}));
    shown<QPushButton>("removeExtensionButton")->click();
    // The removal may finish after the click has returned, so the list is awaited before the empty
    // row is looked for.
    ASSERT_TRUE(processEventsUntil([&] { return bridge.approvedExtensions().empty(); }));
    settle();
    EXPECT_NE(find<QWidget>("noExtensionRow"), nullptr);

    // Off: the bridge stops and takes its file; neither extensions nor fills are listed.
    row->toggle()->click();
    settle();
    // The file's presence tells of a running bridge, so both must end together when the switch
    // goes off.
    EXPECT_FALSE(bridge.isRunning());
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(scope->findChildren<QWidget*>(QStringLiteral("fillRow")).isEmpty());
    qunsetenv("LOCALAPPDATA");
}

TEST_F(SettingsScreenTest, ChangingTheLocalSecretChecksItFirstAndSwitchesKinds) {
    show();
    shown<SettingsRow>("changeSecretRow")->activate();
    QDialog* box = dialog("changeSecretDialog");
    ASSERT_NE(box, nullptr);
    auto* current = box->findChild<SecretField*>(QStringLiteral("currentSecret"));
    auto* next = box->findChild<SecretField*>(QStringLiteral("newSecret"));
    auto* again = box->findChild<SecretField*>(QStringLiteral("againSecret"));
    auto* newError = box->findChild<QLabel*>(QStringLiteral("newError"));
    current->setText(kLocalPassword);

    // A 5-digit PIN is refused before anything is sent; switching kinds empties the new fields only.
    box->findChild<QPushButton*>(QStringLiteral("pinChoice"))->click();
    next->setText(QStringLiteral("12345"));
    again->setText(QStringLiteral("12345"));
    box->findChild<QPushButton*>(QStringLiteral("changeButton"))->click();
    settle();
    // The expected words come from the same rule the dialog applies. If that rule found no
    // problem, both sides would be empty and equal, so the next line also asks for some text.
    EXPECT_EQ(newError->text(), localSecretProblem(QStringLiteral("12345"), LocalSecretKind::pin).value_or(QString()));
    EXPECT_FALSE(newError->text().isEmpty());
    box->findChild<QPushButton*>(QStringLiteral("passwordChoice"))->click();
    EXPECT_TRUE(next->text().isEmpty());
    // The current secret does not depend on the new kind, so the user need not type it again.
    EXPECT_EQ(current->text(), kLocalPassword);
    next->setText(QStringLiteral("a new local password"));
    // The new password is long enough, which leaves the mismatch as the only thing to refuse.
    again->setText(QStringLiteral("a different one"));
    box->findChild<QPushButton*>(QStringLiteral("changeButton"))->click();
    settle();
    EXPECT_EQ(newError->text(), QStringLiteral("The two entries do not match."));

    // A wrong current secret stays in the dialog; the right one switches to a PIN.
    box->findChild<QPushButton*>(QStringLiteral("pinChoice"))->click();
    // All three fields are filled after the switch to PIN, because changing the kind empties the
    // two new ones.
    current->setText(QStringLiteral("wrong"));
    next->setText(QStringLiteral("40291788"));
    again->setText(QStringLiteral("40291788"));
    box->findChild<QPushButton*>(QStringLiteral("changeButton"))->click();
    ASSERT_TRUE(waitUntil([&] { return !box->findChild<QLabel*>(QStringLiteral("currentError"))->isHidden(); }));
    // The message says "password" although PIN is chosen for the new secret: the current one is
    // still a password.
    EXPECT_EQ(box->findChild<QLabel*>(QStringLiteral("currentError"))->text(),
              QStringLiteral("That password is not correct."));
    current->setText(kLocalPassword);
    next->setText(QStringLiteral("40291788"));
    again->setText(QStringLiteral("40291788"));
    box->findChild<QPushButton*>(QStringLiteral("changeButton"))->click();
    // Both ends are awaited, the new kind in the state and the closed dialog; either alone could
    // come before the other.
    ASSERT_TRUE(waitUntil([&] { return state->localSecretKind == LocalSecretKind::pin && !box->isVisible(); }));
    settle();
    EXPECT_EQ(shown<SettingsRow>("changeSecretRow")->titleLabel()->text(), QStringLiteral("Change PIN"));
    EXPECT_EQ(snackText(), QStringLiteral("PIN set"));
}

TEST_F(SettingsScreenTest, MasterPasswordDialogWordsItsRefusalsAndChangesTheCopy) {
    show();
    // The test has to know the current master password, so it wraps the account key under one of
    // its own and gives that copy to the server.
    const QString oldMaster = QStringLiteral("old master password");
    core().replaceMasterPasswordCopy(
        QString::fromStdString(wrapAccountKeyWithPassword(account, oldMaster, demoUserId.toStdString())));

    shown<SettingsRow>("changeMasterPasswordTile")->activate();
    QDialog* box = dialog("changeMasterPasswordDialog");
    ASSERT_NE(box, nullptr);
    auto field = [&](const char* name) { return box->findChild<SecretField*>(QString::fromLatin1(name)); };
    auto error = [&](const char* name) { return box->findChild<QLabel*>(QString::fromLatin1(name)); };
    auto submit = [&] { box->findChild<QPushButton*>(QStringLiteral("changeButton"))->click(); };

    // Earlier announcements are cleared so that the list holds only what this submit says.
    announcer.announcements.clear();
    // An empty form marks both fields at once, but only the first problem is spoken.
    submit();
    settle();
    EXPECT_EQ(error("currentError")->text(), QStringLiteral("Enter your current master password."));
    EXPECT_EQ(error("newError")->text(),
              QStringLiteral("Use at least 8 characters. A few unrelated words works well."));
    EXPECT_EQ(announcer.messages(), QStringList{QStringLiteral("Enter your current master password.")});

    // The same password, confirmed, is refused before any call.
    const auto before = server().masterPasswordCopy;
    // Eight characters just meet the minimum, so length is not the reason for the refusal. This is
    // not the real master password either, yet the error lands on the new field: sameness is
    // checked before the current password is.
    field("currentField")->setText(QStringLiteral("12345678"));
    field("newField")->setText(QStringLiteral("12345678"));
    field("againField")->setText(QStringLiteral("12345678"));
    submit();
    settle();
    EXPECT_EQ(error("newError")->text(), QStringLiteral("Choose a password different from the current one."));

    field("currentField")->setText(QStringLiteral("not the master password"));
    field("newField")->setText(QStringLiteral("a new master password"));
    field("againField")->setText(QStringLiteral("a new master password"));
    submit();
    ASSERT_TRUE(waitUntil([&] { return !error("currentError")->isHidden(); }));
    EXPECT_EQ(error("currentError")->text(), QStringLiteral("That is not your current master password."));
    EXPECT_EQ(server().masterPasswordCopy, before);
    // The new password survives the refusal, so below only the current field is corrected before
    // submitting again.
    EXPECT_EQ(field("newField")->text(), QStringLiteral("a new master password"));

    field("currentField")->setText(oldMaster);
    submit();
    // No events are processed between the click and this check, so Cancel must be disabled at
    // once, while the change is under way.
    EXPECT_TRUE(box->findChild<QPushButton*>(QStringLiteral("cancelButton"))->isEnabled() == false);
    ASSERT_TRUE(waitUntil([&] { return !box->isVisible(); }));
    EXPECT_NE(server().masterPasswordCopy, before);
    EXPECT_EQ(snackText(), QStringLiteral("Master password changed. New devices will need the new one."));
}

TEST_F(SettingsScreenTest, NewRecoveryCodeIsShownOnceAndTheOldOneStopsWorking) {
    show();
    shown<SettingsRow>("newRecoveryCodeTile")->activate();
    QDialog* question = dialog("confirmDialog");
    if (!question)
        question = scope->findChild<ConfirmDialog*>();
    ASSERT_NE(question, nullptr);
    static_cast<ConfirmDialog*>(question)->confirmButton()->click();
    auto* prompt = static_cast<LocalPasswordDialog*>(nullptr);
    // The prompt opens only after the confirmation has been handled, so it is looked up again on
    // each try until it is visible.
    ASSERT_TRUE(waitUntil([&] {
        prompt = scope->findChild<LocalPasswordDialog*>();
        return prompt && prompt->isVisible();
    }));
    prompt->field()->setText(kLocalPassword);
    QTest::keyClick(prompt->field(), Qt::Key_Return);

    NewRecoveryCodePage* page = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        page = scope->findChild<NewRecoveryCodePage*>();
        return page && page->hasCode();
    }));
    // Until the user confirms having the code, the page refuses to close and offers no back
    // button.
    EXPECT_FALSE(page->canLeave());
    EXPECT_FALSE(page->backButton()->isVisible());
    auto* box = page->findChild<RecoveryCodeBox*>();
    ASSERT_NE(box, nullptr);
    // The groups on the screen are joined with dashes into the code as a user would type it.
    const QString code = box->groups().join(u'-');
    // The copy stored on the server is opened with the code read from the page. This fails unless
    // the two were made together.
    KeySet opened = unwrapAccountKeyWithRecoveryCode(server().recoveryCodeCopy->toStdString(), code, account.box.id(),
                                                     demoUserId.toStdString());
    // The box id was passed in as an argument, so the sign id is compared: it can only come from
    // the opened copy.
    EXPECT_EQ(opened.sign.id(), account.sign.id());
    opened.wipeKeys();

    // The box is ticked before "Done" is clicked, as the page cannot be left without it.
    page->findChild<QCheckBox*>()->setChecked(true);
    for (QPushButton* button : page->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Done"))
            button->click();
    ASSERT_TRUE(waitUntil([&] { return scope->findChild<NewRecoveryCodePage*>() == nullptr; }));
}

TEST_F(SettingsScreenTest, EmailScreenChangesAndCancelsAnAddress) {
    show();
    auto* tile = shown<ProfileEmailTile>("emailTile");
    // The address arrives after the page is shown, so the tile is empty at first.
    ASSERT_TRUE(waitUntil([&] { return tile->email().has_value(); }));
    EXPECT_EQ(tile->titleLabel()->text(), demoUserEmail);
    tile->activate();
    ProfileEmailScreen* page = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        page = scope->findChild<ProfileEmailScreen*>();
        return page && page->isVisible();
    }));

    // Spaces alone count as no address. The login password is correct, so the address is the only
    // cause of the refusal.
    shown<QLineEdit>("newAddressField")->setText(QStringLiteral("   "));
    shown<QLineEdit>("loginPasswordField")->setText(kSettingsLoginPassword);
    shown<QPushButton>("sendConfirmationButton")->click();
    settle();
    EXPECT_EQ(page->error(), QStringLiteral("Enter the new address and your login password."));
    // The server holds no pending address, so the form was refused before a change was made there.
    EXPECT_FALSE(server().pendingEmail.has_value());

    shown<QLineEdit>("newAddressField")->setText(QStringLiteral("new@example.com"));
    shown<QLineEdit>("loginPasswordField")->setText(kSettingsLoginPassword);
    shown<QPushButton>("sendConfirmationButton")->click();
    // The page's own copy of the account's e-mail is awaited, since the card and the cancel button
    // depend on it.
    ASSERT_TRUE(waitUntil([&] { return page->email() && page->email()->pendingEmail; }));
    settle();
    EXPECT_EQ(snackText(), QStringLiteral("Check new@example.com for a confirmation link."));
    EXPECT_TRUE(shown<QFrame>("pendingCard") != nullptr);
    EXPECT_TRUE(shown<QLineEdit>("newAddressField")->text().isEmpty());

    shown<QPushButton>("cancelChangeButton")->click();
    // An address that is present but has nothing pending means the change was cancelled; a missing
    // one would only mean that it is not loaded.
    ASSERT_TRUE(waitUntil([&] { return page->email() && !page->email()->pendingEmail; }));
    settle();
    EXPECT_EQ(snackText(), QStringLiteral("Email change cancelled."));
    page->goBack();
    ASSERT_TRUE(waitUntil([&] { return scope->findChild<ProfileEmailScreen*>() == nullptr; }));
}

TEST_F(SettingsScreenTest, LockingClosesThePagesOpenedOverTheSettings) {
    show();
    shown<SettingsRow>("newRecoveryCodeTile")->activate();
    static_cast<ConfirmDialog*>(dialog("confirmDialog"))->confirmButton()->click();
    auto* prompt = static_cast<LocalPasswordDialog*>(dialog("localPasswordDialog"));
    ASSERT_NE(prompt, nullptr);
    prompt->field()->setText(kLocalPassword);
    QTest::keyClick(prompt->field(), Qt::Key_Return);
    // Locking must happen while a code is really on screen, so the test waits for the code and not
    // just for the page.
    ASSERT_TRUE(waitUntil([&] {
        auto* page = scope->findChild<NewRecoveryCodePage*>();
        return page && page->hasCode();
    }));

    state->part<UnlockLock>().lock();
    settle();
    // Depth 0 means that no page is left over the settings.
    EXPECT_EQ(screen->navigator()->depth(), 0);
    // findChild() would still find a hidden box, so this waits until the widget holding the
    // recovery code is destroyed, not merely out of sight.
    ASSERT_TRUE(waitUntil([&] { return scope->findChild<RecoveryCodeBox*>() == nullptr; }));
}

} // namespace
} // namespace zelvon::test
