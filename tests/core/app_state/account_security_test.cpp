// The account's own security operations against the demo server: two-factor sign-in, the e-mail address, the
// master-password copy of the account key and the recovery code, with the same-session check after each wait.
#include <gtest/gtest.h>

#include "core/app_state/account_security.h"
#include "core/app_state/unlock_lock.h"
#include "crypto/recovery_code.h"
#include "crypto/totp.h"
#include "refresh_account_fixture.h"

namespace zelvon::test {
namespace {

const QString kLoginPassword = QStringLiteral("login password");
const QString kOldMaster = QStringLiteral("old master password");
const QString kNewMaster = QStringLiteral("new master password");

// The helpers reach the demo server directly through core() and server(), beside the operations
// under test. A test can thus prepare the server's state, or inspect it afterwards, without
// relying on the code it checks.
class AccountSecurityTest : public RefreshAccountFixture {
protected:
    AccountSecurity& security(AppState& state) { return state.part<AccountSecurity>(); }

    // The current authenticator code of a base32 secret, on the fixture's clock.
    QString currentCode(const QString& secret) {
        // The code depends on the fixture's clock in steps of 30 seconds, so it stays the same
        // until a test advances the clock. The decoded seed is wiped as soon as the code is made.
        Bytes seed = base32Decode(secret);
        const QString code = hotp(seed, TotpAlgorithm::sha1, totpStep(clock.now(), 30), 6);
        wipe(seed);
        return code;
    }

    // Every call makes new keys, so each sign-in comes from a different device. The encoded keys
    // are copied into the registration before the key set is wiped.
    DeviceRegistration otherDevice() {
        KeySet keys = KeySet::generate();
        DeviceRegistration registration{QStringLiteral("Other"), QStringLiteral("linux"),
                                        QString::fromStdString(keys.box.encoded()),
                                        QString::fromStdString(keys.sign.encoded())};
        keys.wipeKeys();
        return registration;
    }

    // The copy is wrapped for the demo user's id; masterCopyOpensWith must pass the same id to
    // open it.
    void storeMasterCopy(const KeySet& keys, const QString& password) {
        core().replaceMasterPasswordCopy(
            QString::fromStdString(wrapAccountKeyWithPassword(keys, password, demoUserId.toStdString())));
    }

    // Whether the server's master-password copy opens with the password (and holds the account key).
    bool masterCopyOpensWith(const QString& password) {
        // The server must hold a copy when this is called, since the optional is dereferenced
        // unchecked. The signing key is compared because the box key's id is already an input to
        // the unwrapping. Only decryptFailed counts as a wrong password: any other crypto error
        // also returns false but fails the test.
        try {
            KeySet opened = unwrapAccountKeyWithPassword(server().masterPasswordCopy->toStdString(), password,
                                                         account.box.id(), demoUserId.toStdString());
            const bool same = opened.sign.id() == account.sign.id();
            opened.wipeKeys();
            return same;
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.code(), CryptoErrorCode::decryptFailed);
            return false;
        }
    }

    // Turns an ApiException into its message, and success into an empty text. Other exceptions
    // pass through, which is why a WrongPassword has to be checked with EXPECT_THROW instead.
    template <typename T> static QString failureText(std::shared_ptr<TaskOutcome<T>> outcome) {
        try {
            outcome->get();
        } catch (const ApiException& error) {
            return error.message();
        }
        return {};
    }
};

TEST_F(AccountSecurityTest, TwoFactorTurnedOnWithTheShownSecretThenSignInNeedsACode) {
    AppState& state = openAccount();
    AccountSecurity& ops = security(state);

    // Starting only leaves the set-up pending; two-factor sign-in becomes enabled once a code made
    // from this secret is confirmed.
    const TwoFactorEnrolment enrolment = runTask(ops.startTwoFactor(kLoginPassword));
    EXPECT_TRUE(enrolment.status.pending);
    EXPECT_NE(enrolment.otpauthUri.view().find("secret=" + std::string(enrolment.secret.view())), std::string::npos);

    // A wrong code is the server's refusal, passed on unchanged.
    try {
        // The guess must be wrong for certain: if the current code happens to be 000000, 111111 is
        // sent instead.
        runTask(ops.confirmTwoFactor(QStringLiteral("000000") == currentCode(enrolment.secret.toQString())
                                         ? QStringLiteral("111111")
                                         : QStringLiteral("000000")));
        ADD_FAILURE() << "a wrong code was accepted";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), std::optional<std::string>("invalid_two_factor_code"));
    }

    const TwoFactorRecoveryCodes codes = runTask(ops.confirmTwoFactor(currentCode(enrolment.secret.toQString())));
    EXPECT_TRUE(codes.status.enabled);
    EXPECT_FALSE(codes.codes.empty());
    // The number of codes left is read back from the server, so it is compared with what the
    // confirmation handed out.
    EXPECT_EQ(runTask(ops.twoFactorStatus()).recoveryCodesLeft, static_cast<std::int64_t>(codes.codes.size()));

    // Signing in now needs the second factor.
    try {
        core().login(otherDevice(), kLoginPassword, std::nullopt);
        ADD_FAILURE() << "signed in without a code";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), std::optional<std::string>("two_factor_required"));
    }
    // Moves on to the next 30-second step, so that this sign-in uses a code from a later step than
    // the confirmation did. The renewal below gets a step of its own in the same way.
    clock.advance(std::chrono::seconds(30));
    EXPECT_NO_THROW(core().login(otherDevice(), kLoginPassword, currentCode(enrolment.secret.toQString())));

    // Renewing replaces the codes; turning it off with a recovery code ends the need for a code.
    clock.advance(std::chrono::seconds(30));
    const TwoFactorRecoveryCodes renewed =
        runTask(ops.renewTwoFactorRecoveryCodes(kLoginPassword, currentCode(enrolment.secret.toQString())));
    EXPECT_NE(renewed.codes, codes.codes);
    // A recovery code stands in for the authenticator code here, and it comes from the renewed
    // set.
    const TwoFactorStatus off = runTask(ops.disableTwoFactor(kLoginPassword, renewed.codes.front().toQString()));
    EXPECT_FALSE(off.enabled);
    EXPECT_NO_THROW(core().login(otherDevice(), kLoginPassword, std::nullopt));
}

TEST_F(AccountSecurityTest, TwoFactorNeedsTheAccountKeyAndAnOpenVault) {
    AppState& state = openAccount();
    // Takes away the account key while the vault stays open, which separates the two conditions:
    // the two-factor call is refused and the e-mail call still works.
    state.keyringData->account.reset();
    EXPECT_EQ(failureText(startTask(security(state).twoFactorStatus())),
              QStringLiteral("This device does not hold the account key yet."));
    // The e-mail operations need only the open vault.
    EXPECT_EQ(runTask(security(state).accountEmail()).email, demoUserEmail);

    state.stage = AppStage::locked;
    EXPECT_EQ(failureText(startTask(security(state).accountEmail())), QString::fromUtf8(kVaultLockedSentence));
}

TEST_F(AccountSecurityTest, AnAnswerAfterALockAndUnlockIsNotHandedOn) {
    AppState& state = openAccount();
    // A slow server: the answers come one second after each call. A set-up is under way there.
    auto slow = std::make_shared<MockZelvonApi>(clock, std::chrono::seconds(1));
    // The set-up is prepared through core(), which answers without the one-second delay. The state
    // is switched to this server only afterwards, so the operations below find a pending set-up.
    slow->core().login(otherDevice(), kLoginPassword, std::nullopt);
    const QString secret = slow->core().startTwoFactor(kLoginPassword).secret.toQString();
    state.api = slow;

    using Start = std::function<QCoro::Task<>(AccountSecurity*, QString)>;
    // The operations return tasks of different types, so each is wrapped in a coroutine without a
    // result to fit one signature. The operation object and the code are passed as parameters,
    // which a coroutine keeps in its own frame across the wait; captures would not be kept there.
    struct Case {
        const char* name;
        Start start;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {"status",
         [](AccountSecurity* ops, QString) -> QCoro::Task<> {
             auto call = ops->twoFactorStatus();
             co_await call;
         },
         kVaultLockedSentence},
        {"email",
         [](AccountSecurity* ops, QString) -> QCoro::Task<> {
             auto call = ops->resendEmail();
             co_await call;
         },
         kVaultLockedSentence},
        {"confirm",
         [](AccountSecurity* ops, QString code) -> QCoro::Task<> {
             auto call = ops->confirmTwoFactor(code);
             co_await call;
         },
         "The vault locked before the recovery codes could be shown. Two-factor sign-in is now on: unlock, then "
         "renew the recovery codes to get a set you can save."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call starts in one session, and the vault is locked and opened again before the
        // answer arrives. When the clock advances, the stage is ready once more, so a check of the
        // stage alone would let the answer through.
        auto outcome = startTask(c.start(&security(state), currentCode(secret)));
        state.part<UnlockLock>().lock();
        state.keyringData = runTask(state.keyring().unlockWithPassword(kLocalPassword));
        state.setStage(AppStage::ready);
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
        // The confirmation has its own sentence because it changed the server: the user has to
        // learn that two-factor sign-in is on although the recovery codes were not shown.
        EXPECT_EQ(failureText(outcome), QString::fromUtf8(c.sentence));
    }
    // The confirmation reached the server all the same.
    EXPECT_TRUE(slow->core().twoFactorStatus().enabled);
}

TEST_F(AccountSecurityTest, MasterPasswordChangeKeepsTheAccountKeyOpenableWithTheNewPasswordOnly) {
    AppState& state = openAccount();
    storeMasterCopy(account, kOldMaster);

    // The old password opens the copy and the new one wraps it again. Both are tried afterwards,
    // as a copy that still opened with the old password would make the change worthless.
    runTask(security(state).changeMasterPassword(kOldMaster, kNewMaster));
    EXPECT_TRUE(masterCopyOpensWith(kNewMaster));
    EXPECT_FALSE(masterCopyOpensWith(kOldMaster));
    // Nothing local changed: the vault stays open with the same account key.
    EXPECT_EQ(state.stage, AppStage::ready);
    EXPECT_EQ(state.keyringData->account->box.id(), account.box.id());
    EXPECT_FALSE(state.keyringData->account->box.isWiped());
}

TEST_F(AccountSecurityTest, MasterPasswordChangeRefusalsLeaveTheServerCopyAlone) {
    AppState& state = openAccount();
    // This set shares the account's box key but has a different signing key. Its copy opens with
    // the right password, so only a comparison of the signing keys can reveal that it is not this
    // account's key.
    KeySet otherSigner(account.box, KeySet::generate().sign);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString current;
        QString next;
        QString sentence; // empty: WrongPassword
    };
    // Every case arranges the server copy anew, so none depends on the one before. The shortest
    // password has seven characters, one below the minimum of eight, and the last case removes the
    // copy altogether.
    const std::vector<Case> cases = {
        {"seven characters", [&] { storeMasterCopy(account, kOldMaster); }, kOldMaster, QStringLiteral("1234567"),
         QStringLiteral("Use at least 8 characters for the new master password.")},
        {"same as current", [&] { storeMasterCopy(account, kOldMaster); }, kOldMaster, kOldMaster,
         QStringLiteral("The new master password is the same as the current one.")},
        {"wrong current", [&] { storeMasterCopy(account, kOldMaster); }, QStringLiteral("not the password"), kNewMaster,
         QString()},
        {"another signing key", [&] { storeMasterCopy(otherSigner, kOldMaster); }, kOldMaster, kNewMaster,
         QStringLiteral("The server's master-password copy does not hold the account key this device has. Nothing "
                        "was changed.")},
        {"no copy", [&] { server().masterPasswordCopy.reset(); }, kOldMaster, kNewMaster,
         QStringLiteral("The server holds no master-password copy of the account key. Nothing was changed.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Taken after arrange and before the operation, so any upload by a refused change would
        // show as a difference.
        const auto before = server().masterPasswordCopy;
        auto outcome = startTask(security(state).changeMasterPassword(c.current, c.next));
        ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
        // A wrong current password is reported by its own exception type, which failureText does
        // not catch, so that case carries an empty sentence.
        if (c.sentence.isEmpty())
            EXPECT_THROW(outcome->get(), WrongPassword);
        else
            EXPECT_EQ(failureText(outcome), c.sentence);
        EXPECT_EQ(server().masterPasswordCopy, before);
    }
    // The refusals also must not wipe the signing key that the open vault is still using.
    EXPECT_FALSE(state.keyringData->account->sign.isWiped());
}

TEST_F(AccountSecurityTest, NewRecoveryCodeOpensTheServerCopyAndNeedsTheLocalSecret) {
    AppState& state = openAccount();

    const QString code = runTask(security(state).renewRecoveryCode(kLocalPassword));
    EXPECT_EQ(code.size(), 39);
    // Opens the uploaded copy with the code given to the user, which proves that the two belong
    // together. The signing key then shows that the copy holds this account's key.
    KeySet opened = unwrapAccountKeyWithRecoveryCode(server().recoveryCodeCopy->toStdString(), code, account.box.id(),
                                                     demoUserId.toStdString());
    EXPECT_EQ(opened.sign.id(), account.sign.id());
    opened.wipeKeys();

    // Remembered so that both refused attempts, one with a wrong secret and one with none, can be
    // shown to have uploaded nothing.
    const auto stored = server().recoveryCodeCopy;
    EXPECT_THROW(runTask(security(state).renewRecoveryCode(QStringLiteral("wrong"))), WrongPassword);
    // Without a local secret only biometrics confirm, and they are off here.
    EXPECT_THROW(runTask(security(state).renewRecoveryCode(std::nullopt)), BiometricConfirmationFailed);
    EXPECT_EQ(server().recoveryCodeCopy, stored);
}

TEST_F(AccountSecurityTest, ALockAfterTheRecoveryUploadNeverShowsTheStoredCode) {
    AppState& state = openAccount();
    auto slow = std::make_shared<MockZelvonApi>(clock, std::chrono::seconds(1));
    state.api = slow;

    auto outcome = startTask(security(state).renewRecoveryCode(kLocalPassword));
    // The upload is under way once the wrap on the worker is done.
    ASSERT_TRUE(processEventsUntil([&] { return clock.pendingTimers() > 0; }));
    clock.advance(std::chrono::seconds(1));
    // Confirms that the copy is stored before the vault locks. Without this the lock could fall
    // before the upload, and the sentence expected below would not apply.
    ASSERT_TRUE(slow->core().state().recoveryCodeCopy.has_value());
    state.part<UnlockLock>().lock();
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
    // The refusal cannot be the usual locked sentence: the stored copy has replaced the old one,
    // so the user would be left without a working recovery code and not know it.
    EXPECT_EQ(failureText(outcome),
              QStringLiteral("The vault locked after the new recovery code was stored, so it could not be shown. The "
                             "old code no longer works: unlock and create a new one now."));
}

TEST_F(AccountSecurityTest, LoginsForOwnAuthenticatorSkipsLinkedAndReadOnlyLogins) {
    AppState& state = openAccount();
    state.keyringData->personalVaultId = demoPersonalVaultId;
    // Builds an item with only the fields this test varies. Items of type totp also get a link,
    // which is empty unless one is given.
    auto item = [](const char* id, VaultItemType type, const QString& vault, bool canUpdate = true,
                   std::optional<QString> linked = std::nullopt) {
        VaultItem out;
        out.id = QString::fromLatin1(id);
        out.type = type;
        out.vaultId = vault;
        out.canUpdate = canUpdate;
        if (type == VaultItemType::totp)
            out.totp = TotpInfo{.linkedItemId = linked};
        return out;
    };
    // Only "free" and "second" qualify. "linked" already has an authenticator through "code",
    // "readonly" cannot be updated, "elsewhere" is in another vault, and "code" and "note" are not
    // logins.
    state.items = {item("free", VaultItemType::login, demoPersonalVaultId),
                   item("linked", VaultItemType::login, demoPersonalVaultId),
                   item("code", VaultItemType::totp, demoPersonalVaultId, true, QStringLiteral("linked")),
                   item("readonly", VaultItemType::login, demoPersonalVaultId, false),
                   item("elsewhere", VaultItemType::login, QStringLiteral("group-vault")),
                   item("note", VaultItemType::note, demoPersonalVaultId),
                   item("second", VaultItemType::login, demoPersonalVaultId)};
    std::vector<QString> ids;
    for (const VaultItem& login : security(state).loginsForOwnAuthenticator())
        ids.push_back(login.id);
    // The comparison includes the order, so the logins must come in the order of state.items.
    EXPECT_EQ(ids, (std::vector<QString>{QStringLiteral("free"), QStringLiteral("second")}));

    // With no personal vault known, no login can belong to it, and the list is empty rather than
    // unfiltered.
    state.keyringData->personalVaultId.reset();
    EXPECT_TRUE(security(state).loginsForOwnAuthenticator().empty());
}

} // namespace
} // namespace zelvon::test
