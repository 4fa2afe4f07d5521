// The approval-wait, account-key and recovery-code screens against the demo server.
#include <chrono>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "features/sign_in/approval_screens.h"
#include "features/sign_in/recovery_code_view.h"
#include "setup_screens_support.h"
#include "widgets/accessibility.h"
#include "widgets/secret_field.h"

namespace zelvon::test {
namespace {

using namespace std::chrono;

// Drives the approval-wait, account-key and recovery-code screens with clicks and key presses,
// checking both what the widgets show and which stage the AppState reaches. A test brings a state
// to the stage its screen belongs to, builds the screen with show(), finds widgets by object name,
// and waits for queued work before it looks at results. The clock is moved by hand, so a day's
// waiting period passes in one step. Where both devices are needed, firstDevice() runs before
// waitingDevice(), because the second device waits for an account that already exists.
class ApprovalScreensTest : public SetupScreenTest {
protected:
    // A hidden region counts as no message, even if it still holds old text. Comparing the result
    // with QString() therefore means that nothing is shown to the user.
    static QString shownMessage(QWidget* screen, const char* region) {
        auto* live = child<LiveRegion>(screen, region);
        return live->isVisible() ? live->message() : QString();
    }
};

TEST(ShortAvailabilityTime, ReadsDayMonthAndTimeAsGiven) {
    struct Case {
        TimePoint time;
        const char* text;
    };
    // The first case shows that seconds are cut off, not rounded (09:07:59 gives 09:07), and that
    // the day is not padded while hours and minutes are. The last two hold the edges of a day,
    // 23:59 and 00:00, where a shift into another time zone would change the date as well.
    const Case cases[] = {
        {TimePoint(sys_days(year(2026) / 3 / 5)) + hours(9) + minutes(7) + seconds(59), "5 Mar, 09:07"},
        {TimePoint(sys_days(year(2025) / 12 / 31)) + hours(23) + minutes(59), "31 Dec, 23:59"},
        {TimePoint(sys_days(year(2026) / 1 / 10)), "10 Jan, 00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shortAvailabilityTime(c.time), QString::fromLatin1(c.text));
}

// One screen goes through the whole wait: not approved, waiting period over, empty password, wrong
// password, right password. The steps build on each other, so their order matters.
TEST_F(ApprovalScreensTest, TheWaitChecksThenAsksForTheMasterPasswordAfterTheWaitingPeriod) {
    firstDevice();
    AppState& state = waitingDevice();
    ASSERT_EQ(state.stage, AppStage::pendingApproval);
    auto* screen = show<PendingApprovalScreen>(state);

    EXPECT_EQ(child<QLabel>(screen, "approvalLead")->text(),
              QStringLiteral("Open Zelvon on a device you already use and approve \"Travel laptop\" under Settings → "
                             "Devices. Check that the key shown there matches the one below."));
    auto* availability = child<QLabel>(screen, "approvalAvailability");
    EXPECT_TRUE(availability->isVisible());
    EXPECT_EQ(availability->text(), QStringLiteral("No other device? After ") +
                                        shortAvailabilityTime(*state.device->availableAt) +
                                        QStringLiteral(" your master password alone will work."));
    // The expected key comes from this device's own keyring, so the screen has to show the key the
    // device really holds.
    const QString deviceKey = QString::fromStdString(state.keyringData->device.box.id());
    EXPECT_EQ(child<QLabel>(screen, "deviceKeyText")->text(), deviceKey);
    EXPECT_EQ(child(screen, "deviceKeyBox")->accessibleName(), QStringLiteral("Device key: ") + spellOut(deviceKey));
    EXPECT_FALSE(child(screen, "approvalMasterPassword")->isVisible());

    auto* button = child<QPushButton>(screen, "checkApprovalButton");
    EXPECT_EQ(button->text(), QStringLiteral("Check again"));
    QTest::mouseClick(button, Qt::LeftButton);
    // The answer arrives through the event loop. Reading the messages before busy() falls back to
    // false would find the state from before the check.
    ASSERT_TRUE(afterBusyPause([&] { return !screen->busy(); }));
    EXPECT_EQ(shownMessage(screen, "approvalMessage"), QStringLiteral("Not approved yet."));
    EXPECT_EQ(shownMessage(screen, "approvalError"), QString());

    // The extra second puts the next check beyond the 24 hours instead of exactly on the boundary.
    clock.advance(hours(24) + seconds(1));
    QTest::mouseClick(button, Qt::LeftButton);
    // Waits for the password step and for the end of the work together, since the same button is
    // clicked again right after and must be ready for it.
    ASSERT_TRUE(afterBusyPause([&] { return screen->masterPasswordStep() && !screen->busy(); }));
    EXPECT_EQ(shownMessage(screen, "approvalMessage"),
              QStringLiteral("The waiting period is over. Enter your master password to finish."));
    EXPECT_TRUE(child(screen, "approvalMasterPassword")->isVisible());
    EXPECT_EQ(button->text(), QStringLiteral("Unlock account key"));

    // An empty field checks without a password: the same answer again.
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(afterBusyPause([&] { return !screen->busy(); }));
    EXPECT_EQ(shownMessage(screen, "approvalMessage"),
              QStringLiteral("The waiting period is over. Enter your master password to finish."));

    child<SecretField>(screen, "approvalMasterPassword")->setText(QStringLiteral("not it at all"));
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(afterBusyPause([&] { return !screen->busy(); }));
    EXPECT_EQ(shownMessage(screen, "approvalError"), QStringLiteral("That password is not correct."));
    EXPECT_TRUE(child<LiveRegion>(screen, "approvalError")->assertive());
    // A wrong password leaves the stage as it was, so the same screen can take another try.
    EXPECT_EQ(state.stage, AppStage::pendingApproval);

    child<SecretField>(screen, "approvalMasterPassword")->setText(kScreenMasterPassword);
    // Return in the field has to submit just as the button does; the earlier submissions all went
    // through the button.
    QTest::keyClick(child<SecretField>(screen, "approvalMasterPassword"), Qt::Key_Return);
    ASSERT_TRUE(afterBusyPause([&] { return state.stage == AppStage::ready; }));
}

TEST_F(ApprovalScreensTest, WithoutADeviceRecordTheLeadSaysThisDeviceAndNoKeyIsShown) {
    firstDevice();
    AppState& state = waitingDevice();
    // The record is dropped before the screen is built, so the screen has neither a device name
    // nor an availability time to show from the start.
    state.device.reset();
    auto* screen = show<PendingApprovalScreen>(state);
    EXPECT_TRUE(
        child<QLabel>(screen, "approvalLead")->text().contains(QStringLiteral("approve \"this device\" under")));
    EXPECT_FALSE(child(screen, "approvalAvailability")->isVisible());
    EXPECT_FALSE(child(screen, "deviceKeyBox")->isVisible());

    QTest::mouseClick(child<QPushButton>(screen, "approvalSignOutButton"), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return state.stage == AppStage::signedOut; }));
}

TEST_F(ApprovalScreensTest, TheReceivedAccountKeyIsShownAndAnsweredOnce) {
    AppState& first = firstDevice();
    // Both answers end the step, so each round needs a waiting device of its own; the approving
    // first device is shared by the two rounds.
    for (const bool matches : {true, false}) {
        SCOPED_TRACE(matches ? "matches" : "differs");
        AppState& state = waitingDevice();
        approveFrom(first, state);
        // Runs the check directly instead of through the waiting screen. Its result, confirmKey,
        // is the precondition for showing the account-key screen.
        ASSERT_EQ(runTask(state.part<DeviceSetup>().checkApproval()), ApprovalResult::confirmKey);
        auto* screen = show<ConfirmAccountKeyScreen>(state);
        // Taken from the approving device's keyring: the comparison proves that the key which
        // arrived here is the one held there.
        const QString accountKey = QString::fromStdString(first.keyringData->account->box.id());
        auto* key = child<QLabel>(screen, "accountKeyText");
        EXPECT_EQ(key->text(), accountKey);
        EXPECT_EQ(key->accessibleName(), QStringLiteral("Account key: ") + spellOut(accountKey));

        QPushButton* answer = child<QPushButton>(screen, matches ? "keyMatchesButton" : "keyDiffersButton");
        QTest::mouseClick(answer, Qt::LeftButton);
        // No events are processed between the click and these checks, so the screen must lock both
        // buttons within the click itself. Otherwise a second, contrary answer could still be
        // given.
        EXPECT_TRUE(screen->answering());
        EXPECT_FALSE(child<QPushButton>(screen, "keyMatchesButton")->isEnabled());
        EXPECT_FALSE(child<QPushButton>(screen, "keyDiffersButton")->isEnabled());
        const AppStage expected = matches ? AppStage::ready : AppStage::signedOut;
        ASSERT_TRUE(processEventsUntil([&] { return state.stage == expected; }));
        if (!matches) {
            EXPECT_EQ(state.error, QString::fromUtf8(kAccountKeyMismatchSentence));
        }
        delete screen;
    }
}

TEST_F(ApprovalScreensTest, TheRecoveryCodeScreenShowsTheWaitingCodeAndContinuesToTheVault) {
    for (const bool withCode : {true, false}) {
        SCOPED_TRACE(withCode ? "with a code" : "without a code");
        // A new account on a fresh demo server: its first device shows the recovery code before the vault opens.
        server = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
        AppState& state = makeScreenState();
        signIn(state, QStringLiteral("Desk"));
        runTask(state.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"), LocalSecretKind::pin,
                                                      kScreenMasterPassword));
        ASSERT_EQ(state.stage, AppStage::recoveryCode);
        ASSERT_TRUE(state.recoveryCode.has_value());
        if (!withCode)
            state.recoveryCode.reset();
        auto* screen = show<RecoveryCodeScreen>(state);
        // Joining the groups with dashes must give back the whole code, so no character may be
        // lost in the split. Without a code the box has to be empty, which equals the QString()
        // fallback.
        EXPECT_EQ(child<RecoveryCodeBox>(screen, "recoveryCodeBox")->groups().join(QLatin1Char('-')),
                  state.recoveryCode.value_or(QString()));
        auto* done = child<QPushButton>(screen, "recoveryCodeDone");
        EXPECT_EQ(done->text(), QStringLiteral("Continue to vault"));
        child<QAbstractButton>(screen, "recoveryCodeSaved")->click();
        QTest::mouseClick(done, Qt::LeftButton);
        ASSERT_TRUE(processEventsUntil([&] { return state.stage == AppStage::ready; }));
        // The code must not stay in the state once the user has moved on. This check carries
        // weight in the first round; in the second the code was already removed before the screen
        // was built.
        EXPECT_FALSE(state.recoveryCode.has_value());
        delete screen;
    }
}

} // namespace
} // namespace zelvon::test
