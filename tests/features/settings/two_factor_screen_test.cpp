// The two-factor screen and the account card's tile against the demo server, and the QR code read back.
#include <zbar.h>

#include <QCheckBox>
#include <QLineEdit>

#include "core/app_state/account_security.h"
#include "crypto/totp.h"
#include "features/settings/account_views.h"
#include "features/settings/two_factor_screen.h"
#include "settings_test_support.h"
#include "widgets/secret_field.h"

namespace zelvon::test {
namespace {

// The text of the first QR code found in the image, read by a QR reader.
QString readQrCode(const QImage& drawn) {
    using namespace zbar;
    // Twice the size, so each module is several whole pixels.
    const QImage image = drawn.scaled(drawn.size() * 2).convertToFormat(QImage::Format_Grayscale8);
    // One byte per pixel with no gaps between rows, which is the layout zbar expects.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(image.width() * image.height()));
    // QImage pads each scan line to a multiple of four bytes, so the rows are copied one at a
    // time. An image 402 pixels wide has lines of 404 bytes, and a single copy of the whole block
    // would shift each row by two more bytes and skew the code.
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(pixels.data() + static_cast<std::size_t>(y * image.width()), image.constScanLine(y),
                    static_cast<std::size_t>(image.width()));
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* zimage = zbar_image_create();
    // Y800 is plain 8-bit greyscale, matching the Grayscale8 conversion above.
    zbar_image_set_format(zimage, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(zimage, static_cast<unsigned>(image.width()), static_cast<unsigned>(image.height()));
    // The null cleanup handler leaves the pixels with the vector, so the vector has to outlive the
    // zbar image.
    zbar_image_set_data(zimage, pixels.data(), pixels.size(), nullptr);
    zbar_scan_image(scanner, zimage);
    const zbar_symbol_t* symbol = zbar_image_first_symbol(zimage);
    // An image with no code in it gives an empty string, which then fails the caller's check on
    // the start of the link. The text is copied into a QString here because the symbol and its
    // data go away with the image destroyed next.
    const QString text = symbol ? QString::fromUtf8(zbar_symbol_get_data(symbol)) : QString();
    zbar_image_destroy(zimage);
    zbar_image_scanner_destroy(scanner);
    return text;
}

// Adds to the settings fixture what the two-factor tests share: an authenticator running on the
// test clock, a way to the screen through its tile, and typing into whichever page is shown.
class TwoFactorScreenTest : public SettingsScreenTest {
protected:
    // Plays the authenticator app. The key comes grouped by spaces, which are removed before
    // base32 decoding, and the code is the six-digit HOTP of the current 30-second step. The time
    // is read from the fixture's clock, so the code changes when a test advances that clock and
    // not while it runs.
    QString codeFor(const QString& groupedSecret) {
        QString secret = groupedSecret;
        secret.remove(u' ');
        Bytes seed = base32Decode(secret);
        const QString code = hotp(seed, TotpAlgorithm::sha1, totpStep(clock.now(), 30), 6);
        wipe(seed);
        return code;
    }
    // Opens the screen as a user does, through the tile. The page is looked up again at each turn
    // of the wait because it need not exist right after activate(), and its "loading" page does
    // not count as open. The result is null if no page appears, so callers assert on it first.
    TwoFactorScreen* openScreen() {
        shown<TwoFactorTile>("twoFactorTile")->activate();
        TwoFactorScreen* page = nullptr;
        waitUntil([&] {
            page = scope->findChild<TwoFactorScreen*>();
            return page && page->isVisible() && page->pageName() != QStringLiteral("loading");
        });
        return page;
    }
    // Replaces the whole text of the field. It goes through shown() because several pages have a
    // "loginPasswordField" and a hidden one must not be filled by mistake. The assertion ends this
    // helper and not the calling test.
    void type(const char* name, const QString& text) {
        auto* field = shown<QLineEdit>(name);
        ASSERT_NE(field, nullptr);
        field->setText(text);
    }
};

// Walks one screen through its pages in order: off, enrolment, codes, on. Each step is checked on
// the page, and turning on is also checked on the server.
TEST_F(TwoFactorScreenTest, TurningOnShowsAReadableQrCodeThenCodesOnceThenTheOnCard) {
    show();
    auto* tile = shown<TwoFactorTile>("twoFactorTile");
    // The tile gets its status after it is shown, and until then the optional is empty and the
    // text below is not settled.
    ASSERT_TRUE(waitUntil([&] { return tile->status().has_value(); }));
    EXPECT_EQ(tile->textLabel()->text(), QStringLiteral("Off. Signing in needs only the login password."));

    TwoFactorScreen* page = openScreen();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->pageName(), QStringLiteral("off"));
    type("loginPasswordField", kSettingsLoginPassword);
    click("setUpButton");
    // The page name alone is not enough: the request must also be over before the page is used.
    ASSERT_TRUE(waitUntil([&] { return page->pageName() == QStringLiteral("enrolment") && !page->busy(); }));
    settle();

    // The drawn code reads back as the server's otpauth link, and the setup key is the link's secret.
    auto* qr = shown<QrCodeBox>("qrCode");
    ASSERT_NE(qr, nullptr);
    EXPECT_TRUE(qr->drawn());
    // Grabbing the widget tests what is really painted, including size and margins, and not just
    // the link handed to the box.
    const QString link = readQrCode(qr->grab().toImage());
    const QString grouped = shown<QLabel>("setupKey")->text();
    QString secret = grouped;
    // The label groups the key with spaces for reading, while the link carries it unbroken.
    secret.remove(u' ');
    EXPECT_TRUE(link.startsWith(QStringLiteral("otpauth://totp/"))) << qPrintable(link);
    EXPECT_TRUE(link.contains(QStringLiteral("secret=") + secret)) << qPrintable(link);
    EXPECT_TRUE(link.endsWith(QStringLiteral("&issuer=Zelvon&algorithm=SHA1&digits=6&period=30"))) << qPrintable(link);

    // A wrong code is worded by the screen and empties the field.
    type("codeField",
         codeFor(grouped) == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000"));
    // The code typed is 000000 unless that is the right one, in which case it is 111111, so it can
    // never be the code of the current step.
    click("turnOnButton");
    // A refusal leaves the page where it is, so the end of the request is the thing to wait for.
    ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
    EXPECT_EQ(shown<QLabel>("twoFactorError")->text(),
              QStringLiteral("That code is not valid. Check that the clock on the device running your authenticator "
                             "is right."));
    EXPECT_TRUE(shown<QLineEdit>("codeField")->text().isEmpty());

    // One whole step on, codeFor gives the code of the next step.
    clock.advance(std::chrono::seconds(30));
    type("codeField", codeFor(grouped));
    click("turnOnButton");
    ASSERT_TRUE(waitUntil([&] { return page->pageName() == QStringLiteral("codes"); }));
    EXPECT_TRUE(server().twoFactorEnabledAt.has_value());

    // The codes are shown once: no way back, and Done only once saved.
    EXPECT_FALSE(page->canLeave());
    EXPECT_FALSE(page->backButton()->isVisible());
    // Escape must not be a way round the hidden back button: the same page object has to be there
    // afterwards.
    QTest::keyClick(page, Qt::Key_Escape);
    EXPECT_EQ(scope->findChild<TwoFactorScreen*>(), page);
    auto* done = shown<QPushButton>("doneButton");
    EXPECT_FALSE(done->isEnabled());
    shown<QCheckBox>("savedBox")->setChecked(true);
    EXPECT_TRUE(done->isEnabled());
    done->click();
    settle();
    EXPECT_EQ(page->pageName(), QStringLiteral("on"));
    EXPECT_TRUE(page->backButton()->isVisible());
    EXPECT_TRUE(shown<QLabel>("onTitle")->text().startsWith(QStringLiteral("On since ")));

    // Leaving reloads the tile.
    page->goBack();
    // The tile is the one found at the start, so this shows that it fetched its status again. The
    // optional is tested before it is read because it may be empty during the reload.
    ASSERT_TRUE(waitUntil([&] { return tile->status() && tile->status()->enabled; }));
    EXPECT_TRUE(tile->textLabel()->text().startsWith(QStringLiteral("On. ")));
}

// The setup key and the recovery codes are secrets: once a page stops showing them, the widgets that showed them
// are emptied (and the texts made for them wiped), not kept hidden with the secret inside.
TEST_F(TwoFactorScreenTest, TheSetupKeyAndTheCodesLeaveTheWidgetsOnceTheirPageIsDone) {
    show();
    TwoFactorScreen* page = openScreen();
    ASSERT_NE(page, nullptr);
    type("loginPasswordField", kSettingsLoginPassword);
    click("setUpButton");
    ASSERT_TRUE(waitUntil([&] { return page->pageName() == QStringLiteral("enrolment") && !page->busy(); }));
    // Looked up once and kept, because shown() would no longer find the label after its page is
    // hidden.
    auto* setupKey = scope->findChild<QLabel*>(QStringLiteral("setupKey"));
    ASSERT_NE(setupKey, nullptr);
    const QString grouped = setupKey->text();
    EXPECT_FALSE(grouped.isEmpty());
    EXPECT_NE(page->findChild<QrCodeBox*>(), nullptr);

    type("codeField", codeFor(grouped));
    click("turnOnButton");
    ASSERT_TRUE(waitUntil([&] { return page->pageName() == QStringLiteral("codes"); }));
    // The label outlives its page and is emptied, so the kept pointer can still be read. The
    // accessible name is a second copy of the key and has to go as well, while the QR box is
    // removed altogether.
    EXPECT_TRUE(setupKey->text().isEmpty());
    EXPECT_TRUE(setupKey->accessibleName().isEmpty());
    EXPECT_EQ(page->findChild<QrCodeBox*>(), nullptr);
    auto* grid = page->findChild<QWidget*>(QStringLiteral("recoveryCodes"));
    ASSERT_NE(grid, nullptr);
    // Each of the ten recovery codes has a label of its own, so the count falling to none below
    // proves that no code is left.
    EXPECT_EQ(grid->findChildren<QLabel*>().size(), 10);

    shown<QCheckBox>("savedBox")->setChecked(true);
    click("doneButton");
    settle();
    EXPECT_EQ(page->pageName(), QStringLiteral("on"));
    EXPECT_TRUE(grid->findChildren<QLabel*>().isEmpty());
    EXPECT_TRUE(grid->accessibleName().isEmpty());
}

TEST_F(TwoFactorScreenTest, RenewAndTurnOffFromTheOnCard) {
    // The account must be open before enrolment can start, so show() runs inside the lambda that
    // initialises the constant.
    const TwoFactorEnrolment enrolment = [&] {
        show();
        return core().startTwoFactor(kSettingsLoginPassword);
    }();
    // Two-factor is switched on through the core, without the screen, so that the screen opens
    // straight on its "on" page.
    core().confirmTwoFactor(codeFor(enrolment.secret.toQString()));
    // Confirming used up the code of this step. A time-based code is meant to be accepted once, so
    // the clock moves to the next step before another is sent.
    clock.advance(std::chrono::seconds(30));

    TwoFactorScreen* page = openScreen();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->pageName(), QStringLiteral("on"));

    click("renewCodesButton");
    settle();
    EXPECT_EQ(shown<QLabel>("changeText")->text(), QStringLiteral("New recovery codes replace the current ones."));
    type("loginPasswordField", kSettingsLoginPassword);
    type("codeField", codeFor(enrolment.secret.toQString()));
    click("changeSubmitButton");
    ASSERT_TRUE(waitUntil([&] { return page->pageName() == QStringLiteral("codes"); }));
    shown<QCheckBox>("savedBox")->setChecked(true);
    click("doneButton");
    settle();

    // Turning off with a wrong login password leaves it on, with the screen's own words.
    click("turnOffChoice");
    settle();
    type("loginPasswordField", QStringLiteral("not it"));
    // The password is already wrong, so the value of this code does not matter.
    type("codeField", QStringLiteral("123456"));
    click("changeSubmitButton");
    ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
    EXPECT_FALSE(shown<QLabel>("twoFactorError")->text().isEmpty());
    EXPECT_TRUE(shown<SecretField>("loginPasswordField")->text().isEmpty());
    EXPECT_TRUE(server().twoFactorEnabledAt.has_value());

    // The renewal used the code of the step before, so turning off needs a new step too.
    clock.advance(std::chrono::seconds(30));
    type("loginPasswordField", kSettingsLoginPassword);
    type("codeField", codeFor(enrolment.secret.toQString()));
    click("changeSubmitButton");
    ASSERT_TRUE(waitUntil([&] { return page->pageName() == QStringLiteral("off"); }));
    EXPECT_FALSE(server().twoFactorEnabledAt.has_value());
    // snackText() is empty for a hidden bar, so this also checks that the message is on screen.
    EXPECT_EQ(snackText(), QStringLiteral("Two-factor sign-in is off."));
}

TEST_F(TwoFactorScreenTest, CancellingASetupSendsEvenAnEmptyPassword) {
    show();
    TwoFactorScreen* page = openScreen();
    ASSERT_NE(page, nullptr);
    type("loginPasswordField", kSettingsLoginPassword);
    click("setUpButton");
    ASSERT_TRUE(waitUntil([&] { return page->pageName() == QStringLiteral("enrolment") && !page->busy(); }));
    settle();

    // An empty password is sent, and the server's refusal is the screen's error.
    click("cancelSetupButton");
    QDialog* ask = dialog("cancelSetupDialog");
    ASSERT_NE(ask, nullptr);
    // On the demo's server the dialog says that no login password was ever given.
    auto* hint = ask->findChild<QLabel*>(QStringLiteral("demoPasswordHint"));
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->text(), QStringLiteral("The demo has no login password: any word you type will do."));
    // Looked up inside the dialog, with the password field left untouched and so empty.
    ask->findChild<QPushButton*>(QStringLiteral("continueButton"))->click();
    // Uses find() and not shown(), because shown() records a test failure each time the label is
    // still hidden, and this condition is polled.
    ASSERT_TRUE(waitUntil([&] { return !find<QLabel>("twoFactorError")->text().isEmpty(); }));
    EXPECT_EQ(page->pageName(), QStringLiteral("enrolment"));
    // The refused request must leave the pending secret on the server, so the setup can still be
    // finished or cancelled again.
    EXPECT_TRUE(server().twoFactorSecret.has_value());

    click("cancelSetupButton");
    ask = dialog("cancelSetupDialog");
    ASSERT_NE(ask, nullptr);
    // The field is searched for within the dialog, since the screen's pages use the same name for
    // theirs.
    auto* field = ask->findChild<SecretField*>(QStringLiteral("loginPasswordField"));
    field->setText(kSettingsLoginPassword);
    // Return in the field must submit just as the button did on the first try.
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return page->pageName() == QStringLiteral("off"); }));
    EXPECT_FALSE(server().twoFactorSecret.has_value());
}

TEST(TwoFactorWords, FailureSentencesAndCounts) {
    // The message "server words" must not reach the user: for a known failure code the app's own
    // sentence replaces it.
    const auto locked = [](std::optional<std::int64_t> retry) {
        return std::make_exception_ptr(
            ApiException(QStringLiteral("server words"), ApiFailure{.code = "two_factor_locked", .retryAfter = retry}));
    };
    // Waits of a minute or more are rounded up to whole minutes, so 90 seconds reads as 2 minutes
    // and 60 as 1 minute, while 45 stays in seconds. Without a wait the sentence ends in "later".
    // A failure with no code keeps the server's sentence.
    const std::pair<std::exception_ptr, QString> cases[] = {
        {locked(90), QStringLiteral("Too many wrong passwords or codes. Try again in 2 minutes.")},
        {locked(60), QStringLiteral("Too many wrong passwords or codes. Try again in 1 minute.")},
        {locked(45), QStringLiteral("Too many wrong passwords or codes. Try again in 45 seconds.")},
        {locked(std::nullopt), QStringLiteral("Too many wrong passwords or codes. Try again later.")},
        {std::make_exception_ptr(ApiException(QStringLiteral("x"), ApiFailure{.code = "invalid_password"})),
         QStringLiteral("That login password is not correct.")},
        {std::make_exception_ptr(ApiException(QStringLiteral("The server's own sentence."))),
         QStringLiteral("The server's own sentence.")},
    };
    for (const auto& [failure, sentence] : cases)
        EXPECT_EQ(accountSecurityError(failure), sentence);

    // The email wording has no seconds: 30 rounds up to 1 minute and 61 to 2 minutes.
    const auto tooMany = [](std::optional<std::int64_t> retry) {
        return std::make_exception_ptr(
            ApiException(QStringLiteral("x"), ApiFailure{.code = "too_many_requests", .retryAfter = retry}));
    };
    const QString sent = QStringLiteral("An email was sent recently. Check your inbox, or try again ");
    EXPECT_EQ(accountEmailError(tooMany(30)), sent + QStringLiteral("in 1 minute."));
    EXPECT_EQ(accountEmailError(tooMany(61)), sent + QStringLiteral("in 2 minutes."));
    EXPECT_EQ(accountEmailError(tooMany(std::nullopt)), sent + QStringLiteral("later."));
    // For a validation failure the text of the field error is shown in place of the general
    // message "x".
    EXPECT_EQ(accountEmailError(std::make_exception_ptr(ApiException(
                  QStringLiteral("x"),
                  ApiFailure{.code = "validation_failed",
                             .fieldErrors = {{QStringLiteral("email"), QStringLiteral("That address is taken.")}}}))),
              QStringLiteral("That address is taken."));

    // One takes the singular, and zero takes the plural.
    EXPECT_EQ(twoFactorCodesLeft(1), QStringLiteral("1 sign-in recovery code left."));
    EXPECT_EQ(twoFactorCodesLeft(0), QStringLiteral("0 sign-in recovery codes left."));
    const QString file = TwoFactorScreen::codesFileText({SecretText("AAAA-BBBB"), SecretText("CCCC-DDDD")},
                                                        QStringLiteral("2026-03-07"));
    // The head and the tail are checked separately, which leaves the wording between them free.
    // The codes stand one to a line, in the order given, with a line break after the last.
    EXPECT_TRUE(file.startsWith(QStringLiteral("Zelvon two-factor recovery codes\nCreated 2026-03-07\n\n")));
    EXPECT_TRUE(file.endsWith(QStringLiteral("\nAAAA-BBBB\nCCCC-DDDD\n")));
}

} // namespace
} // namespace zelvon::test
