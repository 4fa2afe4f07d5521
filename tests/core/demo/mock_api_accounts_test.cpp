// The demo server's accounts: sign-in, account keys and their copies, devices, two-factor sign-in and e-mail.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>

#include <QRegularExpression>

#include "core/demo/mock_zelvon_api.h"
#include "crypto/account_keys.h"
#include "crypto/envelope.h"
#include "crypto/kdf.h"
#include "crypto/keys.h"
#include "crypto/totp.h"
#include "mock_api_fixture.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using namespace std::chrono_literals;
using test::refusalOf;
using test::startTask;

// An authenticator key and its codes at the manual clock's start (step 60,000,000) and the steps around it,
// computed with an independent TOTP implementation.
const QString knownSecret = QStringLiteral("JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
// The number in each name is how many 30-second steps after the clock's start the code belongs to.
// Tests pair them with clock advances, so changing a test's advances changes which code fits.
const QString codeAt0 = QStringLiteral("877905");
const QString codeAt1 = QStringLiteral("866818");
const QString codeAt2 = QStringLiteral("271504");
const QString codeAt3 = QStringLiteral("729478");

// The first sign-in in most tests fixes this as the login password, so later checks have something
// to be right or wrong about.
const QString loginPassword = QStringLiteral("correct horse");

// Compares all three parts a client can act on. Passing nullopt as the code demands that the
// refusal has none; it does not skip the check.
void accountsExpectRefusal(const ApiException& refusal, int status, const std::optional<std::string>& code,
                           const QString& message) {
    EXPECT_EQ(refusal.status(), status);
    EXPECT_EQ(refusal.code(), code);
    EXPECT_EQ(refusal.message(), message);
}

// Only the public halves of the keys go to the server. The signing key is what a repeated sign-in
// is recognised by, so the same key set gives the same device again.
DeviceRegistration registrationOf(const KeySet& keys, const QString& name = QStringLiteral("Linux PC")) {
    DeviceRegistration registration;
    registration.name = name;
    registration.platform = QStringLiteral("linux");
    registration.publicEncryptionKey = QString::fromStdString(keys.box.encoded());
    registration.publicSigningKey = QString::fromStdString(keys.sign.encoded());
    return registration;
}

// A password envelope as the account-key copies use, sealed under a stand-in key (no Argon2id run).
QString passwordEnvelope(std::string_view purpose, std::string_view keyId) {
    // The KDF parameters are what makes this a password envelope. Purpose and key id are passed in
    // separately so that tests can combine them wrongly.
    const Bytes key(32, 9);
    AeadSealOptions options;
    options.kdf = KdfParams{3, 65'536, Bytes(16, 1)};
    return QString::fromStdString(
        aeadSeal({{"user", std::string("u1")}}, key, keyId, utf8Bytes(std::string_view("account")), purpose, options));
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

class MockAccountsTest : public ::testing::Test {
protected:
    // The fixture is built anew for each test, and its secret keys are wiped when that test ends.
    // Key sets made inside a test are wiped there.
    ~MockAccountsTest() override {
        accountKeys.wipeKeys();
        firstDevice.wipeKeys();
        secondDevice.wipeKeys();
    }

    // Direct access to the live state, for values the calls do not answer and for planting values
    // such as a known authenticator key.
    MockServerState& state() { return core.state(); }

    // The first sign-in fixes the login password.
    AuthResult signIn(const KeySet& device, const QString& password = loginPassword,
                      const std::optional<QString>& code = std::nullopt) {
        // Registers the device on its first use and finds it again on later ones. With two-factor
        // sign-in off, password and code may be left at their defaults.
        return core.login(registrationOf(device), password, code);
    }

    // Signs the first device in and creates the account keys with it; answers the device id.
    QString setUpAccount() {
        // Signing in has to come first, because the device copy is wrapped for the id the server
        // assigns here. The first device signs its own copy.
        const QString deviceId = signIn(firstDevice).device.id;
        core.createAccountKeys(accountKeys.exportPublic(), QStringLiteral("statement-1"), deviceId,
                               deviceCopyFor(firstDevice, deviceId, firstDevice),
                               passwordEnvelope(purposes::accountKeyPassword, "pw"),
                               passwordEnvelope(purposes::accountKeyRecoveryCode, "rc"));
        return deviceId;
    }

    QString deviceCopyFor(const KeySet& device, const QString& deviceId, const KeySet& signer) {
        // Recipient and signer are separate: the copy opens with the device's key, while the
        // signer decides which signing key the server can later name for it.
        return q(wrapAccountKeyForDevice(accountKeys, device.box, deviceId.toStdString(), signer.sign, "u1"));
    }

    // Two-factor sign-in on with the known authenticator key, confirmed at the clock's start; answers the
    // recovery codes.
    std::vector<QString> enableTwoFactor() {
        // Starting creates a random key, which is then overwritten so that the fixed codes apply.
        // The clock must still be at its start. Confirming also uses up step 0, so codeAt0 cannot
        // sign in afterwards.
        core.startTwoFactor(loginPassword);
        state().twoFactorSecret = knownSecret;
        std::vector<QString> codes;
        for (const SecretText& code : core.confirmTwoFactor(codeAt0).codes)
            codes.push_back(code.toQString());
        return codes;
    }

    // The clock is declared before the server that keeps using it, so it is built first and
    // destroyed last.
    ManualClock clock;
    MockServerCore core{clock};
    KeySet accountKeys = KeySet::generate();
    KeySet firstDevice = KeySet::generate();
    KeySet secondDevice = KeySet::generate();
};

// ---- Sign-in and account keys ----

TEST_F(MockAccountsTest, SignInRegistersADeviceOnceAndAccountSetUpOnce) {
    // The first device gets the first id, d100, and has to wait a day. Account set-up stays
    // required until the account keys exist.
    const AuthResult first = signIn(firstDevice);
    EXPECT_EQ(first.token, QStringLiteral("mock-grant"));
    EXPECT_EQ(first.user.id, demoUserId);
    EXPECT_EQ(first.user.name, demoUserName);
    EXPECT_EQ(first.user.email, demoUserEmail);
    EXPECT_TRUE(first.accountSetupRequired);
    EXPECT_EQ(first.device.id, QStringLiteral("d100"));
    EXPECT_EQ(first.device.status, DeviceStatus::pending);
    EXPECT_EQ(first.device.availableAt, clock.now() + 24h);

    // A known signing key answers the existing device, status unchanged, and adds none.
    const AuthResult again = signIn(firstDevice, QStringLiteral("any other"));
    // The different password is accepted too, because two-factor sign-in is off.
    EXPECT_EQ(again.device.id, first.device.id);
    EXPECT_EQ(again.device.status, DeviceStatus::pending);
    EXPECT_EQ(state().devices.size(), 1u);

    // A copy stored before the account existed leaves no signer behind for the creating device.
    core.storeDeviceCopy(deviceCopyFor(firstDevice, first.device.id, firstDevice));
    // Makes sure there is a recorded signer to clear; otherwise the check for a missing signing
    // key further down would prove nothing.
    ASSERT_TRUE(state().copySigners.contains(first.device.id));
    const Device created = core.createAccountKeys(
        accountKeys.exportPublic(), QStringLiteral("statement-1"), first.device.id,
        deviceCopyFor(firstDevice, first.device.id, firstDevice), passwordEnvelope(purposes::accountKeyPassword, "pw"),
        passwordEnvelope(purposes::accountKeyRecoveryCode, "rc"));
    // Creating the account keys approves the creating device at once, without the day of waiting.
    EXPECT_EQ(created.status, DeviceStatus::approved);
    EXPECT_EQ(core.device(first.device.id).status, DeviceStatus::approved);
    // The record handed out before keeps its old values.
    EXPECT_EQ(first.device.status, DeviceStatus::pending);
    EXPECT_FALSE(signIn(firstDevice).accountSetupRequired);
    // Account creation must leave the demo user with a personal vault, checked for null before it
    // is read.
    const MockVault* personal = state().vaults.find(demoPersonalVaultId);
    ASSERT_NE(personal, nullptr);
    EXPECT_EQ(personal->owner, demoUserId);
    EXPECT_EQ(core.ownAccountStatement(), QStringLiteral("statement-1"));
    const auto own = core.accountKeyCopy(first.device.id);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->source, QStringLiteral("device"));
    EXPECT_FALSE(own->publicSigningKey.has_value());

    // A second creation is refused and changes nothing.
    const ApiException refused = refusalOf([&] {
        // The three copies are no envelopes at all, yet the answer is 409 and not a crypto error,
        // so the check for an existing account has to come before any of them is parsed.
        core.createAccountKeys(KeySet::generate().exportPublic(), QStringLiteral("statement-2"), first.device.id,
                               QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z"));
    });
    accountsExpectRefusal(refused, 409, std::nullopt, QStringLiteral("This account already has an account key."));
    EXPECT_EQ(core.ownAccountStatement(), QStringLiteral("statement-1"));
    // The key id still belongs to the first key set, so the refused call replaced neither the
    // statement nor the keys.
    EXPECT_EQ(core.accountKeyCopies().encryptionKeyId, q(accountKeys.box.id()));
}

// Follows the ways a device can get its copy: by having created the account, by waiting a day, or
// by the approval of another device. Asking for a copy is not a plain read, as it can approve the
// device that asks.
TEST_F(MockAccountsTest, AccountKeyCopiesForTheCreatingDeviceAndNewDevices) {
    const QString creator = setUpAccount();
    // The creating device gets its own copy, without a signing key.
    const auto own = core.accountKeyCopy(creator);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->source, QStringLiteral("device"));
    EXPECT_FALSE(own->publicSigningKey.has_value());
    EXPECT_EQ(own->encryptionKeyId, q(accountKeys.box.id()));

    // A new device gets nothing during its first day, then the master-password copy, which approves it.
    const QString waiting = signIn(secondDevice).device.id;
    // One second before the day is over the answer is empty and the status stays pending. At
    // exactly 24 hours the copy is handed out, so the limit itself counts as reached.
    clock.advance(24h - 1s);
    EXPECT_FALSE(core.accountKeyCopy(waiting).has_value());
    EXPECT_EQ(core.device(waiting).status, DeviceStatus::pending);
    clock.advance(1s);
    const auto byPassword = core.accountKeyCopy(waiting);
    ASSERT_TRUE(byPassword.has_value());
    EXPECT_EQ(byPassword->source, QStringLiteral("master_password"));
    // The text must be the stored master-password copy unchanged, since the device opens it with
    // the password.
    EXPECT_EQ(byPassword->wrappedKey, core.accountKeyCopies().masterPasswordCopy);
    EXPECT_EQ(core.device(waiting).status, DeviceStatus::approved);

    // A device approved by another one gets that copy at once, with the approver's signing key.
    KeySet third = KeySet::generate();
    // This device has only just signed in, so its copy can come only from the approval and not
    // from the waiting time.
    const QString thirdId = signIn(third).device.id;
    core.approveDevice(thirdId, deviceCopyFor(third, thirdId, firstDevice));
    const auto approved = core.accountKeyCopy(thirdId);
    ASSERT_TRUE(approved.has_value());
    EXPECT_EQ(approved->source, QStringLiteral("device"));
    EXPECT_EQ(approved->publicSigningKey, q(firstDevice.sign.encoded()));

    // A later copy whose signer is no approved device no longer names the earlier signer.
    KeySet stranger = KeySet::generate();
    // The stranger never signed in, so the server knows no device with that signing key. Keeping
    // the first device's key would make the client check the new copy against the wrong signer.
    core.approveDevice(thirdId, deviceCopyFor(third, thirdId, stranger));
    EXPECT_FALSE(core.accountKeyCopy(thirdId)->publicSigningKey.has_value());
    stranger.wipeKeys();
    third.wipeKeys();

    // An unknown id is an error, which keeps it apart from the empty answer for a device that
    // still has to wait.
    accountsExpectRefusal(refusalOf([&] { core.accountKeyCopy(QStringLiteral("d999")); }), 404, std::nullopt,
                          QStringLiteral("Device not found."));
}

// storeDeviceCopy takes no device id, so the server has to find the recipient from the envelope.
// The test covers a match, no match, a malformed envelope and a malformed device key.
TEST_F(MockAccountsTest, StoredDeviceCopiesFollowTheRecipientKey) {
    setUpAccount();
    const QString second = signIn(secondDevice).device.id;
    const QString copy = deviceCopyFor(secondDevice, second, secondDevice);
    core.storeDeviceCopy(copy);
    EXPECT_EQ(*state().deviceCopies.find(second), copy);
    // The second device is still pending and signed the copy itself; its signing key is recorded
    // as the signer all the same.
    EXPECT_EQ(*state().copySigners.find(second), q(secondDevice.sign.encoded()));

    // A copy for no device stores nothing; a malformed one fails with the crypto error.
    KeySet nobody = KeySet::generate();
    // The envelope is well formed but no device has this key. It is dropped without an exception,
    // so only the unchanged count shows it.
    const std::size_t before = state().deviceCopies.size();
    core.storeDeviceCopy(deviceCopyFor(nobody, QStringLiteral("d999"), nobody));
    EXPECT_EQ(state().deviceCopies.size(), before);
    EXPECT_THROW(core.storeDeviceCopy(QStringLiteral("not an envelope")), CryptoError);
    EXPECT_THROW(core.approveDevice(second, QStringLiteral("not an envelope")), CryptoError);

    // A stored device key that is not 32 bytes fails before any copy is stored.
    KeySet later = KeySet::generate();
    // This device is registered before the broken one and matches the copy, yet the call must
    // still fail. One unreadable device key therefore blocks storing for the others as well.
    const QString laterId = signIn(later).device.id;
    core.addDevice(QStringLiteral("Broken"), QStringLiteral("linux"), QStringLiteral("AAAA"), QStringLiteral("AAAA"));
    try {
        // A plain try is used instead of EXPECT_THROW because the error's code is checked too.
        core.storeDeviceCopy(deviceCopyFor(later, laterId, later));
        ADD_FAILURE() << "a malformed device key was accepted";
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.code(), CryptoErrorCode::malformed);
    }
    EXPECT_FALSE(state().deviceCopies.contains(laterId));
    nobody.wipeKeys();
    later.wipeKeys();
}

// A refused replacement must leave both stored copies as they were, and an accepted one must be
// stored unchanged. The master-password and the recovery-code copy each demand their own purpose
// and key id.
TEST_F(MockAccountsTest, ReplacedCopiesMustBePasswordEnvelopesOfTheirOwnPurpose) {
    setUpAccount();
    // Purpose and key id are right here and only the KDF parameters are missing, so nothing else
    // can cause the refusal.
    const Bytes key(32, 3);
    const QString plainSealed = q(aeadSeal({{"user", std::string("u1")}}, key, "pw",
                                           utf8Bytes(std::string_view("account")), purposes::accountKeyPassword));
    // An empty refusedWith means that the replacement has to succeed.
    struct Case {
        const char* label;
        bool recoveryCode;
        QString wrapped;
        std::optional<std::string> refusedWith;
    };
    // An envelope of the wrong kind is reported as malformed, one of the right kind with a wrong
    // purpose or key id as a mismatch. The fourth row has the right purpose and only the wrong key
    // id, which shows that the purpose alone is not enough.
    const std::vector<Case> cases = {
        {"not an envelope", false, QStringLiteral("znv1.broken"), "wrapped_key_malformed"},
        {"not a password envelope", false, plainSealed, "wrapped_key_malformed"},
        {"recovery form as password", false, passwordEnvelope(purposes::accountKeyRecoveryCode, "rc"),
         "wrapped_key_mismatch"},
        {"password with another key id", false, passwordEnvelope(purposes::accountKeyPassword, "rc"),
         "wrapped_key_mismatch"},
        {"password form as recovery", true, passwordEnvelope(purposes::accountKeyPassword, "pw"),
         "wrapped_key_mismatch"},
        {"password copy", false, passwordEnvelope(purposes::accountKeyPassword, "pw"), std::nullopt},
        {"recovery copy", true, passwordEnvelope(purposes::accountKeyRecoveryCode, "rc"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken anew in each round, so that a refusal is compared with the state just before it.
        const AccountKeyCopies before = core.accountKeyCopies();
        const auto replace = [&] {
            if (c.recoveryCode)
                core.replaceRecoveryCodeCopy(c.wrapped);
            else
                core.replaceMasterPasswordCopy(c.wrapped);
        };
        if (!c.refusedWith) {
            replace();
            const AccountKeyCopies after = core.accountKeyCopies();
            EXPECT_EQ(c.recoveryCode ? after.recoveryCodeCopy : after.masterPasswordCopy, c.wrapped);
            continue;
        }
        const ApiException refusal = refusalOf(replace);
        EXPECT_EQ(refusal.status(), 422);
        EXPECT_EQ(refusal.code(), c.refusedWith);
        EXPECT_EQ(refusal.message(), *c.refusedWith == "wrapped_key_malformed"
                                         ? QStringLiteral("The wrapped key is malformed.")
                                         : QStringLiteral("The wrapped key is for a different purpose."));
        EXPECT_EQ(core.accountKeyCopies().masterPasswordCopy, before.masterPasswordCopy);
        EXPECT_EQ(core.accountKeyCopies().recoveryCodeCopy, before.recoveryCodeCopy);
    }
}

// Even the approved device that created the account can be revoked, while the one left over is
// still pending. Revoking an unknown id does nothing and raises no error.
TEST_F(MockAccountsTest, RevokedDevicesLeaveWithTheirCopies) {
    const QString creator = setUpAccount();
    const QString other = signIn(secondDevice).device.id;
    core.revokeDevice(creator);
    EXPECT_FALSE(state().deviceCopies.contains(creator));
    // The size is asserted first because front() on an empty list is undefined.
    ASSERT_EQ(core.devices().size(), 1u);
    EXPECT_EQ(core.devices().front().id, other);
    accountsExpectRefusal(refusalOf([&] { core.device(creator); }), 404, std::nullopt,
                          QStringLiteral("Device not found."));
    core.revokeDevice(QStringLiteral("d999"));
    EXPECT_EQ(core.devices().size(), 1u);
}

// ---- Login password and the failure count ----

TEST_F(MockAccountsTest, SixthCountedAttemptWithinTheWindowIsLockedOut) {
    // Fixes the login password. Without this, "wrong" would be accepted like any other text that
    // is not empty.
    signIn(firstDevice);
    // The wrong attempts fall at 0, 10, 20, 30 and 40 seconds. Each is still answered as a wrong
    // password, and the loop ends with the clock at 50 seconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
        accountsExpectRefusal(refusalOf([&] { core.startTwoFactor(QStringLiteral("wrong")); }), 403, "invalid_password",
                              QStringLiteral("The login password is incorrect."));
        clock.advance(10s);
    }
    clock.advance(500ms);
    // Even the right password is refused now, by every counting check; the wait is rounded up.
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { core.changeEmail(QStringLiteral("new@example.com"), loginPassword); },
                                            [&] { core.startTwoFactor(loginPassword); },
                                            [&] { core.renewTwoFactorRecoveryCodes(loginPassword, codeAt0); }}) {
        const ApiException locked = refusalOf(call);
        accountsExpectRefusal(locked, 429, "two_factor_locked",
                              QStringLiteral("Too many wrong attempts. Try again later."));
        // At 50.5 seconds, 849.5 of the 900 seconds are left, rounded up to 850. Rounding down
        // would tell the client to return too early.
        EXPECT_EQ(locked.retryAfter(), 900 - 50);
    }
    // Refused attempts during the lock are not counted, so they do not prolong it, and the e-mail
    // change left nothing behind.
    EXPECT_EQ(state().twoFactorFailures, 5);
    EXPECT_FALSE(state().pendingEmail.has_value());

    // 900 seconds after the first failure the count starts again.
    clock.advance(900s - 50s - 500ms - 1us);
    // The clock now stands one microsecond before the 900 seconds are over, and the lock still
    // holds. After the next microsecond it is lifted.
    EXPECT_EQ(refusalOf([&] { core.startTwoFactor(loginPassword); }).status(), 429);
    clock.advance(1us);
    EXPECT_TRUE(core.startTwoFactor(loginPassword).status.pending);
    // The right password clears the count, so earlier failures do not add up with later ones.
    EXPECT_EQ(state().twoFactorFailures, 0);
}

TEST_F(MockAccountsTest, DemoStartsEmptyLoginPasswordAcceptsAnyButAnEmptyOne) {
    // Signing in with an empty password leaves the login password unset, which is why any text is
    // accepted below.
    signIn(firstDevice, QString());
    EXPECT_TRUE(core.startTwoFactor(QStringLiteral("whatever")).status.pending);
    accountsExpectRefusal(refusalOf([&] { core.startTwoFactor(QString()); }), 403, "invalid_password",
                          QStringLiteral("The login password is incorrect."));
    // The empty password is a counted failure, just like a wrong one.
    EXPECT_EQ(state().twoFactorFailures, 1);
}

// ---- Two-factor sign-in ----

TEST_F(MockAccountsTest, EnrolmentAnswersTheKeyAsLinkAndState) {
    signIn(firstDevice);
    const TwoFactorEnrolment enrolment = core.startTwoFactor(loginPassword);
    // 32 base32 characters carry 5 bits each, 160 bits in all, which are the 20 bytes checked
    // next.
    EXPECT_EQ(enrolment.secret.size(), 32);
    EXPECT_EQ(base32Decode(enrolment.secret.toQString()).size(), 20u);
    // The @ of the address has to be written as %40 in the link, and the link carries the same key
    // as the answer. The enrolment is pending until a code confirms it.
    EXPECT_EQ(enrolment.otpauthUri, QStringLiteral("otpauth://totp/Zelvon:demo%40zelvon.example?secret=") +
                                        enrolment.secret.toQString() +
                                        QStringLiteral("&issuer=Zelvon&algorithm=SHA1&digits=6&period=30"));
    EXPECT_TRUE(enrolment.status.pending);
    EXPECT_FALSE(enrolment.status.enabled);
    // A second start replaces the pending key.
    EXPECT_NE(core.startTwoFactor(loginPassword).secret, enrolment.secret);
}

// Codes of the current step and of one step on either side are accepted; two steps away is too
// far. Inner spaces are refused here, unlike at sign-in.
TEST_F(MockAccountsTest, ConfirmationTakesSurroundingSpacesButNoneInside) {
    struct Case {
        QString code;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("  877905 "), true},
        {QStringLiteral("\t866818\n"), true},
        {QStringLiteral("445981"), true} /* one step late */,
        {QStringLiteral("877 905"), false},
        {QStringLiteral("877-905"), false},
        {QStringLiteral("271504"), false} /* two steps early */,
        {QStringLiteral("87790"), false},
        {QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.toStdString());
        // Each case has its own clock and server. An accepted code turns two-factor sign-in on,
        // after which the next case could not confirm anything.
        ManualClock caseClock;
        MockServerCore server{caseClock};
        server.login(registrationOf(firstDevice), loginPassword, std::nullopt);
        server.startTwoFactor(loginPassword);
        // Set after the start, which would replace it with a random key, and before the
        // confirmation that checks against it.
        server.state().twoFactorSecret = knownSecret;
        if (c.accepted) {
            const TwoFactorRecoveryCodes codes = server.confirmTwoFactor(c.code);
            EXPECT_TRUE(codes.status.enabled);
            EXPECT_EQ(codes.status.confirmedAt, caseClock.now());
            EXPECT_EQ(codes.status.recoveryCodesLeft, 10);
            continue;
        }
        accountsExpectRefusal(refusalOf([&] { server.confirmTwoFactor(c.code); }), 422, "invalid_two_factor_code",
                              QStringLiteral("That code is not valid. Check the time on the device running your "
                                             "authenticator."));
        // A wrong code leaves the enrolment pending, so the user can try again, and does not count
        // towards the lock.
        EXPECT_TRUE(server.twoFactorStatus().pending);
        EXPECT_EQ(server.state().twoFactorFailures, 0);
    }
}

TEST_F(MockAccountsTest, EachCodeSignsInOnceAndNeverAfterALaterOne) {
    signIn(firstDevice);
    // Without a started enrolment there is no key to check the code against, so the answer is a
    // conflict and not a wrong code.
    accountsExpectRefusal(refusalOf([&] { core.confirmTwoFactor(codeAt0); }), 409, "not_started",
                          QStringLiteral("Start two-factor enrolment first."));
    enableTwoFactor();

    // The password is judged before the code, and a code of blanks counts as missing. Neither
    // refusal is counted, as the check below shows.
    accountsExpectRefusal(refusalOf([&] { signIn(firstDevice, QStringLiteral("wrong")); }), 401, "invalid_credentials",
                          QStringLiteral("These credentials do not match our records."));
    accountsExpectRefusal(refusalOf([&] { signIn(firstDevice, loginPassword, QStringLiteral("  ")); }), 401,
                          "two_factor_required", QStringLiteral("Enter the code from your authenticator app."));
    EXPECT_EQ(state().twoFactorFailures, 0);
    // The step that confirmed the enrolment is used already.
    accountsExpectRefusal(refusalOf([&] { signIn(firstDevice, loginPassword, codeAt0); }), 401,
                          "invalid_two_factor_code", QStringLiteral("That code is not valid."));
    EXPECT_EQ(state().twoFactorFailures, 1);

    // Moves to step 1. The space inside the code is ignored at sign-in, and the success clears the
    // counted failure.
    clock.advance(30s);
    EXPECT_EQ(signIn(firstDevice, loginPassword, QStringLiteral("866 818")).token, QStringLiteral("mock-grant"));
    EXPECT_EQ(state().twoFactorFailures, 0);
    // Replay in the same step, and the previous step after a later one was used.
    EXPECT_EQ(refusalOf([&] { signIn(firstDevice, loginPassword, codeAt1); }).code(), "invalid_two_factor_code");
    // Step 0 is only one step back and would still be in range, but step 1 has been used since.
    EXPECT_EQ(refusalOf([&] { signIn(firstDevice, loginPassword, codeAt0); }).code(), "invalid_two_factor_code");

    // Two steps on, the previous step's code is still good because no later one was used.
    clock.advance(60s);
    // The clock is at 90 seconds, step 3. The code of step 2 is one step late and newer than the
    // last used step 1, so it is accepted. Once step 3 is used, step 2 is refused.
    EXPECT_NO_THROW(signIn(firstDevice, loginPassword, codeAt2));
    EXPECT_NO_THROW(signIn(firstDevice, loginPassword, codeAt3));
    EXPECT_EQ(refusalOf([&] { signIn(firstDevice, loginPassword, codeAt2); }).code(), "invalid_two_factor_code");
}

TEST_F(MockAccountsTest, RecoveryCodesWorkOnceInAnyCaseAndSpacing) {
    signIn(firstDevice);
    const std::vector<QString> codes = enableTwoFactor();
    ASSERT_EQ(codes.size(), 10u);
    // Two groups of five base32 characters joined by a hyphen. The pattern is anchored, so nothing
    // may stand before or after them.
    const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral("[A-Z2-7]{5}-[A-Z2-7]{5}")));
    std::set<QString> distinct;
    for (const QString& code : codes) {
        EXPECT_TRUE(form.match(code).hasMatch()) << code.toStdString();
        distinct.insert(code);
    }
    EXPECT_EQ(distinct.size(), 10u);

    // Variations a user might type. For a code ABCDE-FGHIJ the third form is "AB CDE-F  GHIJ",
    // with spaces in the middle of both groups.
    const std::vector<QString> forms = {
        codes[0].toLower(),
        QString(codes[1]).remove(u'-'),
        codes[2].left(2) + QStringLiteral(" ") + codes[2].mid(2, 5) + QStringLiteral("  ") + codes[2].mid(7),
        QStringLiteral(" ") + codes[3] + QStringLiteral(" "),
    };
    std::int64_t left = 10;
    for (const QString& form : forms) {
        SCOPED_TRACE(form.toStdString());
        EXPECT_NO_THROW(signIn(firstDevice, loginPassword, form));
        // Each first use takes one code away, so six are left after the four forms. The second try
        // with the same text must fail.
        EXPECT_EQ(core.twoFactorStatus().recoveryCodesLeft, --left);
        EXPECT_EQ(refusalOf([&] { signIn(firstDevice, loginPassword, form); }).code(), "invalid_two_factor_code");
    }

    // New codes replace the old ones; a used or old code no longer works.
    const TwoFactorRecoveryCodes renewed = core.renewTwoFactorRecoveryCodes(loginPassword, codes[4]);
    // A recovery code can stand in for the authenticator code when renewing. The count is back at
    // ten whatever was left of the old set.
    EXPECT_EQ(renewed.status.recoveryCodesLeft, 10);
    // This code was never used, so it can fail only because its set was replaced.
    EXPECT_EQ(refusalOf([&] { signIn(firstDevice, loginPassword, codes[5]); }).code(), "invalid_two_factor_code");
    EXPECT_NO_THROW(signIn(firstDevice, loginPassword, renewed.codes[9].toQString()));
}

TEST_F(MockAccountsTest, TurningTwoFactorOnAndOff) {
    signIn(firstDevice);
    // Off: renewing refuses every code and counts it; turning off needs only the password.
    accountsExpectRefusal(refusalOf([&] { core.renewTwoFactorRecoveryCodes(loginPassword, codeAt0); }), 403,
                          "invalid_two_factor_code", QStringLiteral("That code is not valid."));
    // The password was right, yet the attempt counts, because the code was refused.
    EXPECT_EQ(state().twoFactorFailures, 1);

    // Pending: dropped with the password alone.
    core.startTwoFactor(loginPassword);
    const TwoFactorStatus dropped = core.disableTwoFactor(loginPassword, std::nullopt);
    EXPECT_FALSE(dropped.pending);
    // Dropping a pending enrolment also removes its key, so a later confirmation cannot use it.
    EXPECT_FALSE(state().twoFactorSecret.has_value());

    enableTwoFactor();
    // Starting again is refused even with the right password, so the authenticator in use cannot
    // be replaced without first turning it off with a code.
    accountsExpectRefusal(
        refusalOf([&] { core.startTwoFactor(loginPassword); }), 409, "already_enabled",
        QStringLiteral("Two-factor sign-in is already on. Turn it off first to enrol a new authenticator."));
    accountsExpectRefusal(refusalOf([&] { core.confirmTwoFactor(codeAt0); }), 409, "already_enabled",
                          QStringLiteral("Two-factor sign-in is already on."));
    // On: the password is checked first, then the code.
    EXPECT_EQ(refusalOf([&] { core.disableTwoFactor(QStringLiteral("wrong"), codeAt1); }).code(), "invalid_password");
    // A missing code is treated as a wrong one here, with status 403, whereas sign-in answers
    // two_factor_required.
    accountsExpectRefusal(refusalOf([&] { core.disableTwoFactor(loginPassword, std::nullopt); }), 403,
                          "invalid_two_factor_code", QStringLiteral("That code is not valid."));
    EXPECT_TRUE(core.twoFactorStatus().enabled);
    // The confirmation used up step 0, so turning off needs the code of a later step.
    clock.advance(30s);
    const TwoFactorStatus off = core.disableTwoFactor(loginPassword, codeAt1);
    EXPECT_FALSE(off.enabled);
    EXPECT_FALSE(off.pending);
    EXPECT_EQ(off.recoveryCodesLeft, 0);
    // The recovery codes go together with the key, so none can be used after a later enrolment.
    // The success also clears the failure count.
    EXPECT_TRUE(state().twoFactorRecoveryCodes.empty());
    EXPECT_EQ(state().twoFactorFailures, 0);
    // Signing in needs no code any more.
    EXPECT_NO_THROW(signIn(firstDevice, QStringLiteral("anything")));
}

// ---- E-mail ----

TEST_F(MockAccountsTest, AddressChangesAreCheckedAndLimitedToThreeMailsAnHour) {
    signIn(firstDevice);
    // The address itself is acceptable here, so only the password can be the reason for the
    // refusal.
    EXPECT_EQ(refusalOf([&] { core.changeEmail(QStringLiteral("a@b.cd"), QStringLiteral("wrong")); }).code(),
              "invalid_password");
    // Covers a missing @, a domain without a dot, an inner space, a letter outside ASCII, nothing
    // before the @, nothing after the last dot, and a line break after an otherwise good address.
    for (const QString& bad : {QStringLiteral("no-at.example"), QStringLiteral("a@nodot"), QStringLiteral("a b@c.de"),
                               QStringLiteral("\u00e4@b.cd"), QStringLiteral("@b.cd"), QStringLiteral("a@b."),
                               QStringLiteral("a@b.cd\nx")}) {
        SCOPED_TRACE(bad.toStdString());
        const ApiException refusal = refusalOf([&] { core.changeEmail(bad, loginPassword); });
        accountsExpectRefusal(refusal, 422, "validation_failed",
                              QStringLiteral("The email must be a valid email address."));
        // The count is asserted first because at() would throw for a missing field.
        ASSERT_EQ(refusal.fieldErrors().count(QStringLiteral("email")), 1u);
        EXPECT_EQ(refusal.fieldErrors().at(QStringLiteral("email")),
                  QStringLiteral("The email must be a valid email address."));
    }
    // Rejected addresses send no mail and so use up nothing of the hourly limit.
    EXPECT_TRUE(state().verificationMailsSentAt.empty());

    // The address is trimmed and lower-cased before it is stored. This sends the first mail, at
    // minute 0.
    EXPECT_EQ(core.changeEmail(QStringLiteral("  New@Example.COM "), loginPassword).pendingEmail,
              QStringLiteral("new@example.com"));
    clock.advance(10min);
    // A resend counts like a change: it is the second mail, at minute 10. The third follows at
    // minute 20.
    core.resendEmail();
    clock.advance(10min);
    core.changeEmail(QStringLiteral("other@example.com"), loginPassword);
    clock.advance(10min);

    const ApiException fourth =
        refusalOf([&] { core.changeEmail(QStringLiteral("third@example.com"), loginPassword); });
    accountsExpectRefusal(
        fourth, 429, "too_many_requests",
        QStringLiteral("A verification email was sent recently; check your inbox or try again later."));
    // The clock is at minute 30 and the first mail turns an hour old at minute 60, so 30 minutes
    // are left.
    EXPECT_EQ(fourth.retryAfter(), 30 * 60);
    // The refused change must not replace the address that is already waiting for its
    // confirmation.
    EXPECT_EQ(core.accountEmail().pendingEmail, QStringLiteral("other@example.com"));
    EXPECT_EQ(refusalOf([&] { core.resendEmail(); }).retryAfter(), 30 * 60);

    // Going back to the account's own address is never limited and clears the pending one.
    const AccountEmail back = core.changeEmail(QStringLiteral(" DEMO@zelvon.example"), loginPassword);
    // The comparison with the account's own address also ignores case and surrounding spaces. No
    // mail is needed, so the limit is not asked.
    EXPECT_EQ(back.email, demoUserEmail);
    EXPECT_TRUE(back.verified);
    EXPECT_FALSE(back.pendingEmail.has_value());
    EXPECT_NO_THROW(core.resendEmail());

    // Once the oldest mail is an hour old, one more may go.
    clock.advance(30min - 1s);
    // One second before minute 60 the first mail still counts, and the wait is exactly that
    // second.
    EXPECT_EQ(refusalOf([&] { core.changeEmail(QStringLiteral("third@example.com"), loginPassword); }).retryAfter(), 1);
    clock.advance(1s);
    // The first mail has dropped out. With the mails of minutes 10, 20 and 60 the limit is full
    // again, which is why the resend below is refused.
    EXPECT_EQ(core.changeEmail(QStringLiteral("third@example.com"), loginPassword).pendingEmail,
              QStringLiteral("third@example.com"));
    EXPECT_EQ(refusalOf([&] { core.resendEmail(); }).status(), 429);
    EXPECT_FALSE(core.cancelEmailChange().pendingEmail.has_value());
    // Without a pending address a resend sends nothing and is never refused.
    EXPECT_NO_THROW(core.resendEmail());
}

// ---- Through the API ----

TEST(MockAccountsApi, AnswersAfterTheLatencyExceptTheImmediateOnes) {
    ManualClock clock;
    // No latency is given, so the default applies and the delayed calls finish only when the
    // manual clock moves.
    MockZelvonApi api(clock);
    KeySet device = KeySet::generate();

    auto signedIn = startTask(api.login(registrationOf(device), demoUserEmail, QString(), std::nullopt));
    auto statement = startTask(api.ownAccountStatement());
    auto proof = startTask(api.sendAccountKeyProof(QStringLiteral("proof")));
    auto proofState = startTask(api.accountKeyProofState());
    // These three are done although the clock has not moved since they were started.
    ASSERT_TRUE(statement->done);
    EXPECT_FALSE(statement->get().has_value());
    ASSERT_TRUE(proof->done);
    ASSERT_TRUE(proofState->done);
    EXPECT_FALSE(proofState->get().has_value());
    EXPECT_FALSE(signedIn->done);
    // The device is missing until the latency has passed, so the engine does its work after the
    // wait, not when the call is made.
    EXPECT_TRUE(api.core().state().devices.empty());

    clock.advance(220ms);
    ASSERT_TRUE(signedIn->done);
    EXPECT_TRUE(signedIn->get().accountSetupRequired);

    auto published = startTask(api.publishAccountStatement(QStringLiteral("statement")));
    // The refusal is also held back by the latency. It stays in the finished task and is thrown
    // when the result is fetched.
    auto unknown = startTask(api.device(QStringLiteral("d999")));
    clock.advance(220ms);
    ASSERT_TRUE(published->done);
    ASSERT_TRUE(unknown->done);
    EXPECT_EQ(startTask(api.ownAccountStatement())->get(), QStringLiteral("statement"));
    EXPECT_THROW(unknown->get(), ApiException);
    device.wipeKeys();
}

TEST(MockAccountsApi, SeededDevicesHaveFreshKeysAndTheirLastSeenTime) {
    ManualClock clock;
    MockZelvonApi api(clock, Microseconds::zero());
    const QString id =
        api.addDemoDevice(QStringLiteral("Phone"), QStringLiteral("android"), 3h, DeviceStatus::approved);
    const QString other =
        api.addDemoDevice(QStringLiteral("Laptop"), QStringLiteral("linux"), 0s, DeviceStatus::pending);
    // Seeded devices draw from the same ids as signed-in ones, so the first again gets d100.
    EXPECT_EQ(id, QStringLiteral("d100"));
    auto listed = startTask(api.devices());
    ASSERT_TRUE(listed->done);
    const std::vector<Device> devices = listed->get();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, id);
    EXPECT_EQ(devices[0].name, QStringLiteral("Phone"));
    EXPECT_EQ(devices[0].platform, QStringLiteral("android"));
    EXPECT_EQ(devices[0].status, DeviceStatus::approved);
    EXPECT_EQ(devices[0].lastSeenAt, clock.now() - 3h);
    // The availability time is a day ahead even for a device that is approved already; only the
    // last-seen time follows the given age.
    EXPECT_EQ(devices[0].availableAt, clock.now() + 24h);
    EXPECT_EQ(devices[1].id, other);
    EXPECT_EQ(devices[1].status, DeviceStatus::pending);
    // The keys must be decodable, because storing a device copy fails as soon as one device has a
    // malformed key.
    EXPECT_NO_THROW(PublicKey::decode(devices[0].publicEncryptionKey.toStdString()));
    EXPECT_NO_THROW(PublicKey::decode(devices[0].publicSigningKey.toStdString()));
    // A signing key identifies its device, so two seeded devices must never share one.
    EXPECT_NE(devices[0].publicSigningKey, devices[1].publicSigningKey);
}

} // namespace
} // namespace zelvon
