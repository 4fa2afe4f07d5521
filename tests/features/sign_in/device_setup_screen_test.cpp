// The device set-up screen: choosing a PIN or a password (with or without biometrics), the master password on
// an account's first device, the checks under each field, and the state's refusals above the form.
#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <algorithm>

#include "features/sign_in/device_setup_screen.h"
#include "setup_screens_support.h"
#include "widgets/secret_field.h"

namespace zelvon::test {
namespace {

// A secret store that refuses writes while `failWrites` is set.
class ScreenFlakySecretStore final : public SecretStore {
public:
    // Read at each write, so a test can refuse the first attempt and accept the next on the same
    // store. Reads and removals ignore it.
    bool failWrites = false;
    // Holds what was accepted. A refused write never reaches it, so a retry finds the store as it
    // was before the failure.
    MemorySecretStore inner;
    QCoro::Task<std::optional<std::string>> read(std::string key) override { return inner.read(std::move(key)); }
    // A plain function that hands on the inner task, not a coroutine itself: the refusal is thrown
    // at the call, before any task exists. Code that awaits the call inside a coroutine still
    // catches it in the same place.
    QCoro::Task<> write(std::string key, std::string value) override {
        if (failWrites)
            throw SecretStoreError("failed", QStringLiteral("The keychain refused to store the keys."));
        return inner.write(std::move(key), std::move(value));
    }
    QCoro::Task<> remove(std::string key) override { return inner.remove(std::move(key)); }
};

class DeviceSetupScreenTest : public SetupScreenTest {
protected:
    // Replaces the whole text in one step, so a test can call it again on a filled field without
    // clearing it first.
    static void type(QWidget* screen, const char* name, const QString& text) {
        auto* field = child<SecretField>(screen, name);
        field->setText(text);
    }
    static QString fieldText(QWidget* screen, const char* name) { return child<SecretField>(screen, name)->text(); }
    // The label is found by the field's name plus "Error", so "localSecret" leads to
    // "localSecretError". A hidden label counts as no error, even if it still holds an old
    // sentence. Visibility is asked relative to the screen, so the state of the windows around it
    // plays no part.
    static QString fieldError(QWidget* screen, const char* name) {
        auto* error = child<QLabel>(screen, (std::string(name) + "Error").c_str());
        return error->isVisibleTo(screen) ? error->text() : QString();
    }
};

// Fills all four fields, reveals them, then switches from PIN to password. Having both pairs
// filled is what shows that only the local one is emptied.
TEST_F(DeviceSetupScreenTest, SwitchingTheKindEmptiesOnlyTheLocalSecretAndRewordsTheForm) {
    AppState& state = makeScreenState();
    signIn(state);
    state.biometricsAvailable = true;
    auto* screen = show<DeviceSetupScreen>(state);

    // A first device: the master password is asked, a PIN is the default.
    EXPECT_TRUE(child(screen, "masterPassword")->isVisible());
    // The default matters to the other tests here: they type digits without choosing a kind first.
    EXPECT_EQ(screen->kind(), LocalSecretKind::pin);
    EXPECT_EQ(child<SecretField>(screen, "localSecret")->placeholderText(), QStringLiteral("PIN (6 or more digits)"));
    EXPECT_TRUE(child(screen, "pinNote")->isVisible());
    EXPECT_FALSE(child(screen, "localStrength")->isVisible());
    EXPECT_TRUE(child<QLabel>(screen, "setupFooter")->text().startsWith(QStringLiteral("The PIN is separate")));
    EXPECT_EQ(child<SecretField>(screen, "localSecret")->revealAction()->toolTip(), QStringLiteral("Show PIN"));

    type(screen, "masterPassword", kScreenMasterPassword);
    type(screen, "masterPasswordAgain", kScreenMasterPassword);
    type(screen, "localSecret", QStringLiteral("402917"));
    type(screen, "localSecretAgain", QStringLiteral("402917"));
    processEvents();
    // This meter rates the master password, so it shows while the kind is still PIN, where the
    // local secret had none.
    EXPECT_TRUE(child(screen, "masterStrength")->isVisible());

    // The toggle on the local secret reveals the master password too.
    child<SecretField>(screen, "localSecret")->revealAction()->trigger();
    // One trigger on the other field was enough, so the revealed state is shared by the form and
    // not kept per field.
    EXPECT_EQ(child<SecretField>(screen, "masterPassword")->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(child<SecretField>(screen, "localSecret")->revealAction()->toolTip(), QStringLiteral("Hide PIN"));

    QTest::mouseClick(child<QPushButton>(screen, "choosePassword"), Qt::LeftButton);
    processEvents();
    EXPECT_EQ(screen->kind(), LocalSecretKind::password);
    EXPECT_EQ(fieldText(screen, "localSecret"), QString());
    EXPECT_EQ(fieldText(screen, "localSecretAgain"), QString());
    EXPECT_EQ(fieldText(screen, "masterPassword"), kScreenMasterPassword);
    EXPECT_EQ(fieldText(screen, "masterPasswordAgain"), kScreenMasterPassword);
    EXPECT_EQ(child<SecretField>(screen, "localSecret")->placeholderText(), QStringLiteral("Local password"));
    EXPECT_EQ(child<SecretField>(screen, "localSecretAgain")->placeholderText(),
              QStringLiteral("Confirm local password"));
    EXPECT_FALSE(child(screen, "pinNote")->isVisible());
    EXPECT_TRUE(child<QLabel>(screen, "setupFooter")->text().startsWith(QStringLiteral("The local password is")));
    // "Hide", not "Show": the revealed state outlives the switch, and only the noun in the tool
    // tip changes.
    EXPECT_EQ(child<SecretField>(screen, "localSecret")->revealAction()->toolTip(), QStringLiteral("Hide password"));
    // A single character is enough to bring up the meter for a local password.
    type(screen, "localSecret", QStringLiteral("x"));
    processEvents();
    EXPECT_TRUE(child(screen, "localStrength")->isVisible());
}

// The next control Tab reaches from the widget, as the focus chain gives it.
QWidget* setupNextTabStop(QWidget* from) {
    // The focus chain is a ring, so the walk ends when it comes back to the starting widget.
    // Hidden and disabled widgets stay in the chain and must be skipped here. The policy is tested
    // as a bit: StrongFocus contains TabFocus and passes, ClickFocus does not.
    for (QWidget* next = from->nextInFocusChain(); next && next != from; next = next->nextInFocusChain()) {
        if ((next->focusPolicy() & Qt::TabFocus) && next->isVisible() && next->isEnabled())
            return next;
    }
    // No other widget in the ring takes Tab. Callers have to check for this before they use the
    // result.
    return nullptr;
}

TEST_F(DeviceSetupScreenTest, TabReachesTheShowButtonOfTheLocalSecret) {
    AppState& state = makeScreenState();
    signIn(state);
    auto* screen = show<DeviceSetupScreen>(state);
    auto* local = child<SecretField>(screen, "localSecret");
    QWidget* afterField = setupNextTabStop(local);
    // Stops the test here, since the lines below dereference the widget.
    ASSERT_NE(afterField, nullptr);
    EXPECT_EQ(afterField, local->revealButton());
    // A name set on the widget wins. Without one, the accessibility interface is asked, because it
    // can supply a name of its own and that is what a screen reader would get.
    EXPECT_EQ(afterField->accessibleName().isEmpty()
                  ? QAccessible::queryAccessibleInterface(afterField)->text(QAccessible::Name)
                  : afterField->accessibleName(),
              QStringLiteral("Show PIN"));
    // The button leads straight on to the confirmation, so it adds one stop between the two fields
    // and no more.
    EXPECT_EQ(setupNextTabStop(afterField), child(screen, "localSecretAgain"));
}

// Runs several faulty forms through one screen. After each press the named field alone must carry
// a message, in its label and in its accessible description, and the server must still have no
// master password copy.
TEST_F(DeviceSetupScreenTest, EachFieldShowsItsOwnProblemAndNothingIsSent) {
    struct Case {
        const char* name;
        QString master, masterAgain, local, localAgain;
        // Object name of the one field that must show the message; the loop expects the other
        // three to be empty.
        const char* field;
        QString message;
    };
    const QString pin = QStringLiteral("402917");
    // Each case breaks one rule and keeps the rest, so one message is due. "1234567" is one
    // character short of 8; the trailing space shows that the repeat is compared untrimmed;
    // "123456" has enough digits but climbs by one each time; 402918 differs from 402917 in its
    // last digit.
    const Case cases[] = {
        {"master of 7 characters", QStringLiteral("1234567"), QStringLiteral("1234567"), pin, pin, "masterPassword",
         QStringLiteral("Use at least 8 characters. A few unrelated words works well.")},
        {"master repeated with a space", kScreenMasterPassword, kScreenMasterPassword + QLatin1Char(' '), pin, pin,
         "masterPasswordAgain", QStringLiteral("The passwords do not match.")},
        {"ascending PIN", kScreenMasterPassword, kScreenMasterPassword, QStringLiteral("123456"),
         QStringLiteral("123456"), "localSecret", QStringLiteral("Avoid a run of consecutive digits.")},
        {"PIN repeated wrongly", kScreenMasterPassword, kScreenMasterPassword, pin, QStringLiteral("402918"),
         "localSecretAgain", QStringLiteral("The PINs do not match.")},
    };
    AppState& state = makeScreenState();
    signIn(state);
    // The same screen serves all the cases, so a message left over from the case before would be
    // caught by the check of the other fields.
    auto* screen = show<DeviceSetupScreen>(state);
    // Each error of one line takes the room kept for it: the form does not move when it appears.
    const char* placed[] = {"masterPassword", "masterPasswordAgain", "localSecret", "localSecretAgain",
                            "setupDeviceButton"};
    // Top left corners in the screen's own coordinates, so a shift of any layout between the
    // widget and the screen shows up too.
    const auto placesOf = [&] {
        std::vector<QPoint> places;
        for (const char* name : placed)
            places.push_back(child(screen, name)->mapTo(screen, QPoint()));
        return places;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        type(screen, "masterPassword", c.master);
        type(screen, "masterPasswordAgain", c.masterAgain);
        type(screen, "localSecret", c.local);
        type(screen, "localSecretAgain", c.localAgain);
        test::processEvents();
        // Taken after typing and after the events have run, so movement caused by the new text is
        // not blamed on the error.
        const std::vector<QPoint> before = placesOf();
        QTest::mouseClick(child<QPushButton>(screen, "setupDeviceButton"), Qt::LeftButton);
        // A refused form changes no stage that could be waited for, so the condition is true from
        // the start and only the pause counts.
        afterBusyPause([] { return true; });
        EXPECT_EQ(fieldError(screen, c.field), c.message);
        test::processEvents();
        EXPECT_EQ(placesOf(), before);
        // A screen reader hears the problem at once, and finds it again on the field.
        EXPECT_EQ(child<SecretField>(screen, c.field)->accessibleDescription(), c.message);
        // Searched for in the whole list, because the error need not be the last thing announced.
        const auto said = std::find_if(announcer.announcements.begin(), announcer.announcements.end(),
                                       [&](const auto& a) { return a.message == c.message; });
        ASSERT_NE(said, announcer.announcements.end());
        EXPECT_TRUE(said->assertive);
        // Without this, a later case could find a sentence announced by an earlier one.
        announcer.announcements.clear();
        for (const char* other : {"masterPassword", "masterPasswordAgain", "localSecret", "localSecretAgain"}) {
            // The view makes this a comparison of characters; two plain char pointers would be
            // compared by address.
            if (std::string_view(other) != c.field) {
                EXPECT_EQ(fieldError(screen, other), QString()) << other;
                EXPECT_EQ(child<SecretField>(screen, other)->accessibleDescription(), QString()) << other;
            }
        }
        EXPECT_FALSE(screen->busy());
        EXPECT_EQ(state.stage, AppStage::setupDevice);
        // The check that nothing was sent: after a refused form the account still has no master
        // password copy on the server.
        EXPECT_FALSE(runTask(server->accountKeyCopies()).masterPasswordCopy.has_value());
    }
}

// Three later devices of one account are set up in turn, each with its own state, to see that the
// chosen kind and the biometric wish arrive in the state.
TEST_F(DeviceSetupScreenTest, SetsUpWithThePinOrPasswordAndTheBiometricWish) {
    struct Case {
        const char* name;
        bool pin;
        bool biometricsAvailable;
        bool switchOff;
        // The value expected in the state afterwards, not an input to the form.
        bool biometricEnabled;
    };
    const Case cases[] = {
        {"PIN, biometrics offered, switch untouched", true, true, false, true},
        {"password, biometrics offered, switched off", false, true, true, false},
        {"password, no biometrics", false, false, false, false},
    };
    // Done once before the loop: the account then already has a device, so each screen below
    // belongs to a later one.
    firstDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState& state = makeScreenState();
        signIn(state);
        state.biometricsAvailable = c.biometricsAvailable;
        auto* screen = show<DeviceSetupScreen>(state);
        // Not the account's first device: no master password.
        EXPECT_FALSE(child(screen, "masterPassword")->isVisible());
        EXPECT_EQ(child(screen, "biometricRow")->isVisible(), c.biometricsAvailable);
        if (!c.pin)
            QTest::mouseClick(child<QPushButton>(screen, "choosePassword"), Qt::LeftButton);
        // The switch starts on: the first case leaves it alone and expects biometrics enabled, so
        // one click turns it off.
        if (c.switchOff)
            child<QCheckBox>(screen, "biometricSwitch")->click();
        const QString secret = c.pin ? QStringLiteral("402917") : QStringLiteral("a sturdy local password");
        type(screen, "localSecret", secret);
        type(screen, "localSecretAgain", secret);
        // Return in the last field submits the form, so the button is not needed on this path.
        QTest::keyClick(child<SecretField>(screen, "localSecretAgain"), Qt::Key_Return);
        // Checked before any events are run: the form has to lock itself within the key press, or
        // a second press could start another set-up.
        EXPECT_TRUE(screen->busy());
        EXPECT_FALSE(child<QPushButton>(screen, "setupDeviceButton")->isEnabled());
        // A later device has to wait for approval, while the first device of an account goes on to
        // the recovery code.
        ASSERT_TRUE(afterBusyPause([&] { return state.stage == AppStage::pendingApproval; }));
        EXPECT_EQ(state.localSecretKind, c.pin ? LocalSecretKind::pin : LocalSecretKind::password);
        EXPECT_EQ(state.biometricEnabled, c.biometricEnabled);
        delete screen;
    }
}

TEST_F(DeviceSetupScreenTest, TheDemoNeverAsksForTheMasterPassword) {
    AppState& state = makeScreenState();
    signIn(state);
    // Set before the screen is shown. This is still the account's first device, which would
    // otherwise be asked for a master password.
    state.presetMasterPassword = kScreenMasterPassword;
    auto* screen = show<DeviceSetupScreen>(state);
    EXPECT_FALSE(child(screen, "masterPassword")->isVisible());
    EXPECT_TRUE(child<QLabel>(screen, "setupLead")->text().startsWith(QStringLiteral("Choose how this device")));
    type(screen, "localSecret", QStringLiteral("402917"));
    type(screen, "localSecretAgain", QStringLiteral("402917"));
    QTest::mouseClick(child<QPushButton>(screen, "setupDeviceButton"), Qt::LeftButton);
    // The recovery code stage shows that the first-device path was taken, with the preset password
    // in place of a typed one.
    ASSERT_TRUE(afterBusyPause([&] { return state.stage == AppStage::recoveryCode; }));
    EXPECT_TRUE(state.recoveryCode.has_value());
}

TEST_F(DeviceSetupScreenTest, AKeyringStoreFailureShowsAboveTheFormAndTheRetryNeedsNoMasterPassword) {
    // The test keeps its own pointer to the store, so it can change the store's behaviour while
    // the state is using it.
    auto flaky = std::make_shared<ScreenFlakySecretStore>();
    flaky->failWrites = true;
    AppState& state = makeScreenState(flaky);
    signIn(state);
    auto* screen = show<DeviceSetupScreen>(state);
    type(screen, "masterPassword", kScreenMasterPassword);
    type(screen, "masterPasswordAgain", kScreenMasterPassword);
    type(screen, "localSecret", QStringLiteral("402917"));
    type(screen, "localSecretAgain", QStringLiteral("402917"));
    QTest::mouseClick(child<QPushButton>(screen, "setupDeviceButton"), Qt::LeftButton);
    // Waits for the attempt to end and not for a stage, since this attempt is meant to fail.
    ASSERT_TRUE(afterBusyPause([&] { return !screen->busy(); }));
    processEvents();
    auto* error = child<LiveRegion>(screen, "setupError");
    EXPECT_TRUE(error->isVisible());
    EXPECT_FALSE(error->message().isEmpty());
    // The code is there although the store refused: the account's part of the set-up came before
    // the failing write and is kept.
    EXPECT_TRUE(state.recoveryCode.has_value());
    // The account keys exist now: the master password is not asked again, the typed PIN stays.
    EXPECT_FALSE(child(screen, "masterPassword")->isVisible());
    EXPECT_EQ(fieldText(screen, "localSecret"), QStringLiteral("402917"));

    flaky->failWrites = false;
    // Nothing is typed again: the retry works from the PIN still in the fields and the account
    // keys made by the first attempt.
    QTest::mouseClick(child<QPushButton>(screen, "setupDeviceButton"), Qt::LeftButton);
    ASSERT_TRUE(afterBusyPause([&] { return state.stage == AppStage::recoveryCode; }));
}

TEST_F(DeviceSetupScreenTest, CancelSignsOut) {
    AppState& state = makeScreenState();
    signIn(state);
    auto* screen = show<DeviceSetupScreen>(state);
    QTest::mouseClick(child<QPushButton>(screen, "cancelSetupButton"), Qt::LeftButton);
    // The stage changes only as events are processed, so it is waited for and not read straight
    // after the click.
    ASSERT_TRUE(processEventsUntil([&] { return state.stage == AppStage::signedOut; }));
}

} // namespace
} // namespace zelvon::test
