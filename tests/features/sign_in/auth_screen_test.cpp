// The sign-in screen in the root view, driven like a user drives it: over a real state whose default server is
// the loopback server speaking the sealed channel, and the demo server for the demo entry.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/zelvon_app.h"
#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/sign_in.h"
#include "features/sign_in/auth_screen.h"
#include "support/loopback_server.h"
#include "support/run_task.h"
#include "widgets/dialogs.h"
#include "widgets/secret_field.h"

namespace zelvon::test {
namespace {

// Runs the sign-in page inside the whole root view and checks what it shows, what it sends and
// which stage the state reaches. SetUp() installs answer() as the loopback server's handler, then
// makeState() boots a state and builds the root view over it. Tests type and click, then call
// settle(), which moves the manual clock until the screen is idle. Opened requests end up in
// signIns or others, and refuseWith decides whether a sign-in succeeds. The root view goes before
// the state it was built over.
class AuthScreenTest : public ::testing::Test {
protected:
    // The state holds a pointer to this clock, so it is declared ahead of the state and outlives
    // it. Waits measured on it pass only when a test advances it.
    ManualClock clock;
    // Holds the settings file, which a rebuilt state shares with the one before it; the secret and
    // biometric stores are new in each makeState().
    QTemporaryDir profile;
    LoopbackServer server;
    // The sign-in requests the server opened, and the other requests' "<method> <path>" with their bodies.
    std::vector<Json> signIns;
    // Kept apart from the sign-ins so that a test can count either kind by itself. Requests that
    // could not be opened appear in neither list.
    std::vector<std::pair<std::string, Json>> others;
    // How the server answers the next sign-in: nothing signs in, else a sealed refusal of this status and body.
    std::optional<std::pair<int, Json>> refuseWith;
    std::unique_ptr<AppState> state;
    std::unique_ptr<ZelvonApp> root;

    void SetUp() override {
        server.setHandler([this](const LoopbackRequest& request) { return answer(request); });
        makeState();
    }

    void TearDown() override {
        root.reset();
        state.reset();
    }

    // Replaces the state and the root view, also in the middle of a test. The old root view goes
    // first because it was built over the old state. The callback runs after boot() and before the
    // new root view exists, so the page sees the changed state from its first display.
    void makeState(std::function<void(AppState&)> before = {}) {
        root.reset();
        state = std::make_unique<AppState>(AppStateOptions{
            .clock = &clock,
            .secretStore = std::make_shared<MemorySecretStore>(),
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [path = profile.filePath(
                                 QStringLiteral("settings.ini"))] { return std::make_unique<FileSettingsStore>(path); },
            .keyringMasterKeyMemory = 8192,
            .serverAddress = server.baseUrl()});
        runTask(state->boot());
        if (before)
            before(*state);
        root = std::make_unique<ZelvonApp>(*state);
        root->resize(1280, 720);
        root->show();
        root->activateWindow();
        // The page may need some turns of the event loop to appear. Tests call screen() without a
        // null check afterwards, so the wait belongs here.
        ASSERT_TRUE(processEventsUntil([&] { return screen() != nullptr; }));
    }

    LoopbackReply answer(const LoopbackRequest& request) {
        if (!request.opened)
            return LoopbackReply::refusal(404, "not_found");
        const Json body = request.json();
        // Any other path gets 200 with an empty object, and refuseWith has no effect on it.
        // Account creation and resent links therefore succeed even while sign-ins are being
        // refused.
        if (request.opened->path != "/api/v1/auth/sign-in") {
            others.emplace_back(request.opened->method + " " + request.opened->path, body);
            return LoopbackServer::sealed(request, 200, Json::object());
        }
        // Recorded before the refusal is decided, so refused sign-ins count too.
        signIns.push_back(body);
        // The refusal is not used up: it applies to each further sign-in until a test resets or
        // replaces it, and makeState() leaves it in place.
        if (refuseWith)
            return LoopbackServer::sealed(request, refuseWith->first, refuseWith->second);
        // The reply echoes the email, device name and platform that were sent. It also says the
        // account still needs setting up, which is why successful sign-ins here are expected to
        // end at setupDevice.
        const Json& device = body["device"];
        return LoopbackServer::sealed(
            request, 200,
            Json{{"token", "t1"},
                 {"user", {{"id", "u7"}, {"name", "Ann"}, {"email", body["email"]}}},
                 {"device", {{"id", "d42"}, {"name", device["name"]}, {"platform", device["platform"]}}},
                 {"account_setup_required", true}});
    }

    // Builds the server's error body. Without field errors the "details" member is left out
    // altogether instead of being sent as null.
    static Json refusal(const char* code, const char* message, Json fields = nullptr) {
        Json error{{"code", code}, {"message", message}};
        if (!fields.is_null())
            error["details"] = Json{{"fields", fields}};
        return Json{{"error", error}};
    }

    // Null is an ordinary result once the root view has moved on to another page; settle() relies
    // on that.
    AuthScreen* screen() const { return root ? root->findChild<AuthScreen*>(QStringLiteral("authScreen")) : nullptr; }

    template <typename T> T* find(const char* name) const {
        T* found = root->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << "no " << name;
        return found;
    }

    // Unlike find(), this reports no failure for an absent widget: absent and hidden both mean
    // that the user does not see it.
    bool shown(const char* name) const {
        QWidget* widget = root->findChild<QWidget*>(QString::fromLatin1(name));
        return widget && widget->isVisible();
    }

    // Gives an empty string for a hidden or absent label, so an empty result means that no such
    // message is on the page.
    QString text(const char* name) const {
        auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
        return label && label->isVisible() ? label->text() : QString();
    }

    // Sends real key presses, so input limits and edit signals act as they do for a user. Clearing
    // first makes the typed text replace what stood there.
    void type(const char* field, const QString& typed) {
        QLineEdit* edit = find<QLineEdit>(field);
        edit->clear();
        QTest::keyClicks(edit, typed);
    }

    void click(const char* name) {
        auto* button = find<QPushButton>(name);
        // Stops at a button the user could not press, so the failure names that button and not
        // some later effect. The assertion leaves only this helper; the calling test goes on.
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << name << " cannot be pressed";
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Lets the busy wait pass and the work finish.
    void settle() {
        // The clock moves 10 ms per turn, so waits on it end without real time passing. After a
        // successful sign-in the page can be gone, and a null screen therefore counts as finished.
        ASSERT_TRUE(processEventsUntil([&] {
            clock.advance(std::chrono::milliseconds(10));
            return !screen() || !screen()->busy();
        }));
        // Work finished in the first pass can post further events; the second pass delivers those.
        processEvents();
        processEvents();
    }

    void submitWith(const QString& email, const QString& password) {
        type("emailField", email);
        type("passwordField", password);
        click("submitButton");
        settle();
    }

    // Looks among the visible top-level windows first, then below the root view, so it works for
    // either kind of parent. It gives null if no such dialog turns up in time, which callers have
    // to check.
    QDialog* openDialog(const char* name) const {
        QDialog* dialog = nullptr;
        processEventsUntil([&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top->objectName() == QLatin1String(name) && top->isVisible())
                    dialog = qobject_cast<QDialog*>(top);
            }
            if (!dialog)
                dialog = root->findChild<QDialog*>(QString::fromLatin1(name));
            return dialog && dialog->isVisible();
        });
        return dialog;
    }
};

TEST_F(AuthScreenTest, SigningInMovesTheStateToDeviceSetUp) {
    EXPECT_EQ(find<QLineEdit>("deviceNameField")->text(), state->defaultDeviceName());
    type("deviceNameField", QStringLiteral("Ann's desk"));
    // The surrounding spaces are deliberate: the email must be sent without them, but the password
    // exactly as typed, since spaces can be part of it.
    type("emailField", QStringLiteral("  ann@example.com "));
    type("passwordField", QStringLiteral(" pass word "));
    click("submitButton");
    // Busy first: the progress circle stands in the button and nothing is sent before it could be drawn.
    EXPECT_TRUE(screen()->busy());
    EXPECT_TRUE(find<QPushButton>("submitButton")->text().isEmpty());
    EXPECT_TRUE(shown("authProgress"));
    EXPECT_EQ(find<QWidget>("authProgress")->accessibleName(), QStringLiteral("Signing in"));
    EXPECT_FALSE(find<QPushButton>("switchModeButton")->isEnabled());
    // The clock has not moved since the click, so the wait before sending cannot have passed yet.
    EXPECT_TRUE(signIns.empty());
    settle();

    ASSERT_EQ(signIns.size(), 1u);
    EXPECT_EQ(signIns[0]["email"], "ann@example.com");
    EXPECT_EQ(signIns[0]["password"], " pass word ");
    EXPECT_EQ(signIns[0]["device"]["name"], "Ann's desk");
    // The key must be absent, not present with an empty value, as long as no second factor was
    // asked for.
    EXPECT_FALSE(signIns[0].contains("two_factor_code"));
    EXPECT_EQ(state->stage, AppStage::setupDevice);
    ASSERT_TRUE(
        processEventsUntil([&] { return root->currentPage()->objectName() == QLatin1String("deviceSetupScreen"); }));
}

TEST_F(AuthScreenTest, TheServerAskingForASecondFactorOpensTheCodeField) {
    EXPECT_FALSE(shown("twoFactorField"));
    refuseWith = {401, refusal("two_factor_required", "Enter your code.")};
    submitWith(QStringLiteral("ann@example.com"), QStringLiteral("login pw"));
    ASSERT_TRUE(shown("twoFactorField"));
    // Being asked for a code is the next step and not an error, so the server's message is not
    // shown in the error box.
    EXPECT_FALSE(shown("authErrorBox"));
    EXPECT_EQ(QApplication::focusWidget(), find<QLineEdit>("twoFactorField"));

    // The code is checked here first, then a wrong code is emptied and the server's message shown.
    click("submitButton");
    settle();
    EXPECT_EQ(text("twoFactorFieldError"), QStringLiteral("Enter the code from your authenticator app."));
    // Still the one request from the first submission: the empty code was stopped on the page.
    EXPECT_EQ(signIns.size(), 1u);
    refuseWith = {401, refusal("invalid_two_factor_code", "That code is not valid.")};
    type("twoFactorField", QStringLiteral("111111"));
    click("submitButton");
    settle();
    EXPECT_EQ(signIns.back()["two_factor_code"], "111111");
    EXPECT_EQ(text("authError"), QStringLiteral("That code is not valid."));
    EXPECT_TRUE(find<QLineEdit>("twoFactorField")->text().isEmpty());

    // The step stays through a visit to account creation.
    click("switchModeButton");
    EXPECT_FALSE(shown("twoFactorField"));
    click("switchModeButton");
    EXPECT_TRUE(shown("twoFactorField"));

    // The refusal would otherwise also meet the right code. Email and password still stand in
    // their fields, so only the code is typed again.
    refuseWith.reset();
    type("twoFactorField", QStringLiteral("123456"));
    click("submitButton");
    settle();
    EXPECT_EQ(signIns.back()["two_factor_code"], "123456");
    EXPECT_EQ(state->stage, AppStage::setupDevice);
}

TEST_F(AuthScreenTest, FieldsAreCheckedOnSubmitBeforeAnythingIsSent) {
    // Nothing is checked while typing.
    type("emailField", QStringLiteral("ann.example.com"));
    EXPECT_TRUE(text("emailFieldError").isEmpty());

    struct Case {
        bool create;
        QString name;
        QString email;
        QString password;
        const char* field;
        QString message;
    };
    const QString ann = QStringLiteral("Ann");
    const QString email = QStringLiteral("ann@example.com");
    // Three spaces count as an empty email, not as an invalid one. On creation seven characters
    // are refused, while eight pass and leave the blank name as the error to show.
    const Case cases[] = {
        {false,
         {},
         QStringLiteral("   "),
         QStringLiteral("pw"),
         "emailFieldError",
         QStringLiteral("Enter your email.")},
        {false,
         {},
         QStringLiteral("ann.example.com"),
         QStringLiteral("pw"),
         "emailFieldError",
         QStringLiteral("Enter a valid email address.")},
        {false, {}, email, QString(), "passwordFieldError", QStringLiteral("Enter your password.")},
        {true, ann, email, QStringLiteral("1234567"), "passwordFieldError",
         QStringLiteral("Use at least 8 characters.")},
        {true, QStringLiteral("   "), email, QStringLiteral("12345678"), "nameFieldError",
         QStringLiteral("Enter your name.")},
    };
    // The cases run on one page, so each retypes its fields and switches form only when it needs
    // the other one. The creation cases come last, which leaves the page in that form after the
    // loop.
    for (const Case& c : cases) {
        if (screen()->createMode() != c.create)
            click("switchModeButton");
        if (c.create)
            type("nameField", c.name);
        type("emailField", c.email);
        type("passwordField", c.password);
        click("submitButton");
        settle();
        EXPECT_EQ(text(c.field), c.message) << c.field;
    }
    // Checked once after the loop, this covers all the cases: none of them reached the server.
    EXPECT_TRUE(signIns.empty());
    EXPECT_TRUE(others.empty());

    // Seven characters are enough to sign in.
    click("switchModeButton");
    // The same seven characters that creation refused above: the length rule is for new passwords,
    // and existing ones are left for the server to judge.
    submitWith(email, QStringLiteral("1234567"));
    EXPECT_EQ(signIns.size(), 1u);
}

TEST_F(AuthScreenTest, ServerFieldErrorsStandUnderTheirFieldsOnly) {
    // "device.name" belongs to a field on this page and "nickname" to none. One error that finds
    // its place is enough to keep the general box hidden.
    refuseWith = {422, refusal("validation_failed", "The given data was invalid.",
                               Json{{"device.name", {"That name is taken."}}, {"nickname", {"Unknown."}}})};
    submitWith(QStringLiteral("ann@example.com"), QStringLiteral("login pw"));
    EXPECT_EQ(text("deviceNameFieldError"), QStringLiteral("That name is taken."));
    EXPECT_TRUE(text("emailFieldError").isEmpty());
    EXPECT_FALSE(shown("authErrorBox"));

    // A refusal whose field errors name no field here still says what went wrong.
    refuseWith = {422, refusal("validation_failed", "The given data was invalid.", Json{{"nickname", {"Unknown."}}})};
    click("submitButton");
    settle();
    EXPECT_TRUE(text("deviceNameFieldError").isEmpty());
    EXPECT_EQ(text("authError"), QStringLiteral("The given data was invalid."));

    // A long device name stops at the limit.
    type("deviceNameField", QString(130, QLatin1Char('d')));
    // The 130 key presses go past the limit, so the length must come out as exactly the limit,
    // with the surplus not taken in.
    EXPECT_EQ(find<QLineEdit>("deviceNameField")->text().size(), AuthScreen::deviceNameLimit);
}

TEST_F(AuthScreenTest, CreatingAnAccountReturnsToSignInWithTheVerificationNotice) {
    click("switchModeButton");
    EXPECT_EQ(text("authTitle"), QStringLiteral("Create your account"));
    type("nameField", QStringLiteral("  Ann Lee "));
    type("emailField", QStringLiteral(" ann@example.com "));
    type("passwordField", QStringLiteral("Tr0ub4dor&3 horse"));
    EXPECT_TRUE(shown("strengthMeter"));
    auto* password = find<SecretField>("passwordField");
    EXPECT_EQ(password->revealAction()->toolTip(), QStringLiteral("Show password"));
    password->revealAction()->trigger();
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(password->revealAction()->toolTip(), QStringLiteral("Hide password"));
    click("submitButton");
    settle();

    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].first, "POST /api/v1/auth/sign-up");
    // Name and email are sent trimmed. The comparison covers the whole body, so an additional
    // member such as the device would fail it.
    EXPECT_EQ(others[0].second,
              (Json{{"name", "Ann Lee"}, {"email", "ann@example.com"}, {"password", "Tr0ub4dor&3 horse"}}));
    EXPECT_FALSE(screen()->createMode());
    EXPECT_EQ(text("authTitle"), QStringLiteral("Sign in"));
    // The password is emptied on the way back to sign-in, while the email stays just as it was
    // typed, spaces included. The notice below uses the trimmed address.
    EXPECT_TRUE(find<SecretField>("passwordField")->text().isEmpty());
    EXPECT_EQ(find<QLineEdit>("emailField")->text(), QStringLiteral(" ann@example.com "));
    EXPECT_EQ(text("authNotice"), QStringLiteral("If ann@example.com can be registered, a verification link is on "
                                                 "its way. Open it, then sign in here."));
    EXPECT_EQ(state->stage, AppStage::signedOut);

    click("resendLinkButton");
    settle();
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(others[1].first, "POST /api/v1/auth/email/verification");
    EXPECT_EQ(others[1].second, (Json{{"email", "ann@example.com"}}));
    EXPECT_EQ(text("authNotice"),
              QStringLiteral("If ann@example.com has an account waiting for verification, a new link is on its way."));

    // Without an address the resend does nothing.
    type("emailField", QStringLiteral("  "));
    click("resendLinkButton");
    settle();
    // The count stays at the two requests from before: a field with only spaces counts as no
    // address.
    EXPECT_EQ(others.size(), 2u);
}

TEST_F(AuthScreenTest, AReplacedServerKeyCanBeTrustedWhenOneWasRemembered) {
    // First contact pins the key; a later sign-in meets a replaced key.
    runTask(state->part<SignIn>().login(QStringLiteral("ann@example.com"), QStringLiteral("pw"), QString()));
    // Drops the signed-in state and starts again at the sign-in page. The settings file is kept,
    // and with it the remembered key.
    makeState();
    // Must come after the first login: the remembered key then no longer matches the one the
    // server uses.
    server.rotateChannelKey();
    submitWith(QStringLiteral("ann@example.com"), QStringLiteral("login pw"));
    EXPECT_FALSE(text("authError").isEmpty());
    ASSERT_TRUE(shown("trustNewServerKeyButton"));

    click("trustNewServerKeyButton");
    QDialog* dialog = openDialog("confirmDialog");
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("confirmButton")), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return !text("authNotice").isEmpty(); }));
    EXPECT_EQ(text("authNotice"), QStringLiteral("The old key is forgotten. Sign in again to use the new one."));
    EXPECT_FALSE(shown("authErrorBox"));
    EXPECT_TRUE(shown("resendLinkButton"));
    // Confirming only forgets the old key. No new one is taken over until the next sign-in, which
    // is checked below.
    EXPECT_FALSE(state->part<SignIn>().hasRememberedServerKey());

    // The next sign-in fetches and pins the current key.
    click("submitButton");
    settle();
    EXPECT_EQ(state->stage, AppStage::setupDevice);
    EXPECT_TRUE(state->part<SignIn>().hasRememberedServerKey());
}

TEST_F(AuthScreenTest, AnUntrustedChannelWithoutARememberedKeyOffersNoWayAround) {
    refuseWith = {400, refusal("channel_untrusted", "The server's answer could not be trusted.")};
    submitWith(QStringLiteral("ann@example.com"), QStringLiteral("login pw"));
    EXPECT_EQ(text("authError"), QStringLiteral("The server's answer could not be trusted."));
    // The button offers to forget a remembered key. This state has not signed in before and has
    // none, so the message stands alone.
    EXPECT_FALSE(shown("trustNewServerKeyButton"));
}

TEST_F(AuthScreenTest, ALongMessageGetsTheHeightOfAllItsLines) {
    // Five lines at the column's width: the box must not cut the first and last of them.
    const QString longMessage = QStringLiteral(
        "This device's secure storage could not be read, so Zelvon cannot tell whether you are already signed in "
        "here. Signing in to an account needs the system's secret store: unlock it, or start a Secret Service such "
        "as GNOME Keyring or KWallet, then reopen the app. The demo works without it.");
    // The usual window, a low one and a narrow one: lack of height could squeeze the label, and
    // lack of width makes the text wrap into more lines.
    for (const QSize size : {QSize(1280, 720), QSize(1280, 520), QSize(420, 720)}) {
        makeState([&](AppState& s) { s.error = longMessage; });
        root->resize(size);
        settle();
        auto* label = root->findChild<QLabel*>(QStringLiteral("authError"));
        ASSERT_NE(label, nullptr);
        ASSERT_EQ(label->text(), longMessage);
        // heightForWidth() gives the height the wrapped text needs at the width the label really
        // got. More than that is fine; less would cut lines off.
        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
            << size.width() << "x" << size.height() << ": " << label->width() << " wide";
    }
}

TEST_F(AuthScreenTest, TheStatesMessageAndASealProblemAreShownWithTheWayToStartOver) {
    makeState([](AppState& s) {
        s.error = QStringLiteral("The keys stored here were saved for a different device.");
        s.sealProblem = SealProblem::otherDevice;
        s.storageUnreadable = true;
    });
    EXPECT_EQ(text("authError"), QStringLiteral("The keys stored here were saved for a different device."));
    ASSERT_TRUE(shown("signInAsNewDeviceButton"));
    click("signInAsNewDeviceButton");
    QDialog* dialog = openDialog("confirmDialog");
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("confirmButton")), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return !shown("authErrorBox"); }));
    // Starting over has to clear all three values set above, as any left behind would still
    // describe the old storage.
    EXPECT_FALSE(state->sealProblem);
    EXPECT_FALSE(state->storageUnreadable);
    EXPECT_FALSE(state->error);

    submitWith(QStringLiteral("ann@example.com"), QStringLiteral("login pw"));
    EXPECT_EQ(state->stage, AppStage::setupDevice);
}

TEST_F(AuthScreenTest, SectionsShownLaterKeepTheTabOrderNamesAndReadingOrderOfThePage) {
    // Each form of the page, reached as a user reaches it; Tab goes round its controls top to bottom, each with its
    // accessible name, and the page's sections are read in the order in which they stand.
    const QStringList signIn{QStringLiteral("emailField/Email"),
                             QStringLiteral("passwordField/Password"),
                             QStringLiteral("deviceNameField/Name for this device"),
                             QStringLiteral("submitButton"),
                             QStringLiteral("switchModeButton"),
                             QStringLiteral("demoButton")};
    // Returns the sign-in order with further entries put in from position at. With at = 2 the code
    // field comes after email and password and before the device name; the list itself is not
    // changed.
    const auto before = [&signIn](std::initializer_list<QString> first, int at = 0) {
        QStringList order = signIn;
        for (const QString& name : first)
            order.insert(at++, name);
        return order;
    };
    const QString name = QStringLiteral("nameField/Name");
    const struct {
        const char* form;
        std::function<void()> reach;
        QStringList tabOrder;
    } cases[] = {
        {"sign in", [] {}, signIn},
        {"create account", [&] { click("switchModeButton"); }, before({name})},
        {"create account, back and again",
         [&] {
             // An odd number of switches ends at account creation, an even number at sign-in.
             // Going back and forth shows that hiding and showing a section again does not move it
             // in the tab order.
             click("switchModeButton");
             click("switchModeButton");
             click("switchModeButton");
         },
         before({name})},
        {"back to sign in",
         [&] {
             click("switchModeButton");
             click("switchModeButton");
         },
         signIn},
        {"two-factor step",
         [&] {
             refuseWith = {401, refusal("two_factor_required", "Enter your code.")};
             submitWith(QStringLiteral("ann@example.com"), QStringLiteral("login pw"));
         },
         before({QStringLiteral("twoFactorField/Two-factor code")}, 2)},
        {"two-factor step, to create account and back",
         [&] {
             refuseWith = {401, refusal("two_factor_required", "Enter your code.")};
             submitWith(QStringLiteral("ann@example.com"), QStringLiteral("login pw"));
             click("switchModeButton");
             click("switchModeButton");
         },
         before({QStringLiteral("twoFactorField/Two-factor code")}, 2)},
        {"verification notice",
         [&] {
             click("switchModeButton");
             type("nameField", QStringLiteral("Ann"));
             submitWith(QStringLiteral("ann@example.com"), QStringLiteral("Tr0ub4dor&3 horse"));
         },
         before({QStringLiteral("resendLinkButton")})},
        {"state's message with a seal problem",
         [&] {
             makeState([](AppState& s) {
                 s.error = QStringLiteral("The keys stored here were saved for a different device.");
                 s.sealProblem = SealProblem::otherDevice;
             });
         },
         before({QStringLiteral("signInAsNewDeviceButton")})},
        {"state's message with a seal problem, then create account",
         [&] {
             makeState([](AppState& s) {
                 s.error = QStringLiteral("The keys stored here were saved for a different device.");
                 s.sealProblem = SealProblem::otherDevice;
             });
             // The message goes with the switch; the field comes below where the button stood.
             click("switchModeButton");
         },
         before({name})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        // Each case starts from a new page, so sections opened by the case before are gone. A
        // refusal set earlier does remain, but the cases after the two-factor ones send no
        // sign-in.
        makeState();
        c.reach();
        settle();
        // Round the page once from its last control.
        QWidget* last = find<QWidget>("demoButton");
        // Starting on the last control makes the first Tab wrap round to the top, so the list
        // begins with the first control and ends with demoButton.
        last->setFocus(Qt::TabFocusReason);
        QStringList order;
        // The 40 steps are only a bound. If the focus never came back to demoButton, the loop
        // would still end and the comparison would show the wrong order.
        for (int step = 0; step < 40; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* at = QApplication::focusWidget();
            ASSERT_NE(at, nullptr);
            // Controls without an object name and those outside the page are passed over. The
            // others are listed as "emailField/Email", or by object name alone if they have no
            // accessible name.
            if (!at->objectName().isEmpty() && screen()->isAncestorOf(at))
                order << (at->accessibleName().isEmpty() ? at->objectName()
                                                         : at->objectName() + QLatin1Char('/') + at->accessibleName());
            if (at == last)
                break;
        }
        EXPECT_EQ(order.join(QStringLiteral(", ")).toStdString(), c.tabOrder.join(QStringLiteral(", ")).toStdString());

        // The column's sections, in the order assistive tools read them, stand from top to bottom.
        QWidget* column = find<QWidget>("authTitle")->parentWidget();
        QAccessibleInterface* columnNode = QAccessible::queryAccessibleInterface(column);
        ASSERT_NE(columnNode, nullptr);
        int top = -1;
        for (int i = 0; i < columnNode->childCount(); ++i) {
            auto* section = qobject_cast<QWidget*>(columnNode->child(i)->object());
            if (!section || !section->isVisible())
                continue;
            // Equal positions are allowed, so sections may stand side by side. Starting from -1
            // lets the first one stand at the very top.
            EXPECT_GE(section->y(), top) << section->objectName().toStdString();
            top = section->y();
        }
    }
}

TEST_F(AuthScreenTest, TheDemoButtonEntersTheDemo) {
    click("demoButton");
    EXPECT_FALSE(find<QPushButton>("demoButton")->isEnabled());
    // The demo's waits run on the manual clock, so it has to be advanced while waiting, or the
    // stage would not be reached.
    ASSERT_TRUE(processEventsUntil([&] {
        clock.advance(std::chrono::milliseconds(50));
        return state->stage == AppStage::setupDevice;
    }));
    EXPECT_TRUE(state->isDemo());
    EXPECT_EQ(state->presetMasterPassword, kDemoMasterPassword);
    // The loopback server saw no sign-in, so entering the demo does not go through the default
    // server's sign-in.
    EXPECT_TRUE(signIns.empty());
    ASSERT_TRUE(
        processEventsUntil([&] { return root->currentPage()->objectName() == QLatin1String("deviceSetupScreen"); }));
}

} // namespace
} // namespace zelvon::test
