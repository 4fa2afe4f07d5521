/*
 * Runs each account operation inside a session object that listens to the state from before the
 * server API call and is asked again once an answer is in, so a result is handed on only to the
 * session that requested it. The simple operations are one call between those two steps. The two
 * that replace a protected key copy work on their own copy of the account keys, upload the new
 * wrapping, read it back from the server, and hold any exception until their keys are wiped.
 */
#include "core/app_state/account_security.h"

#include <QObject>

#include "crypto/account_keys.h"
#include "crypto/encoding.h"
#include "crypto/recovery_code.h"

namespace zelvon {

namespace {

constexpr const char* kNoAccountKeySentence = "This device does not hold the account key yet.";
// Used once the server has already acted, so it tells the user what now holds and what to do next,
// not merely that the vault is locked.
constexpr const char* kConfirmLockedSentence =
    "The vault locked before the recovery codes could be shown. Two-factor sign-in is now on: unlock, then renew "
    "the recovery codes to get a set you can save.";
constexpr const char* kRenewLockedSentence = "The vault locked before the new recovery codes could be shown. The "
                                             "old ones no longer work: unlock and renew them again.";
constexpr const char* kMasterTooShortSentence = "Use at least 8 characters for the new master password.";
constexpr const char* kMasterSameSentence = "The new master password is the same as the current one.";
// This sentence and the next are raised before the upload, which is what makes "Nothing was
// changed" true.
constexpr const char* kNoMasterCopySentence =
    "The server holds no master-password copy of the account key. Nothing was changed.";
constexpr const char* kOtherAccountKeySentence =
    "The server lists a different account key from the one this device holds. Nothing was changed.";
constexpr const char* kCopyMismatchSentence =
    "The server's master-password copy does not hold the account key this device has. Nothing was changed.";
constexpr const char* kMasterCheckSentence = "The new master password was sent, but could not be checked. Before "
                                             "relying on it, change it again from Settings (with whichever master "
                                             "password works).";
constexpr const char* kUploadNotServedSentence =
    "The server does not hand out the copy that was just uploaded, so the old master password may still be the one "
    "that works. Try again.";
constexpr const char* kRecoveryLostSentence =
    "The vault locked after the new recovery code was stored, so it could not be shown. The old code no longer "
    "works: unlock and create a new one now.";
constexpr const char* kRecoveryNotKeptSentence =
    "The server did not keep the new recovery code. Your old one may still be the one that works; try again.";

// A failure raised here carries only its sentence.
[[noreturn]] void accountSecurityFail(const QString& sentence) {
    throw ApiException(sentence);
}
[[noreturn]] void accountSecurityFail(const char* sentence) {
    accountSecurityFail(QString::fromUtf8(sentence));
}

// A copy of the key set that owns its own secrets, so a lock that wipes the held keys cannot reach the copy
// while a worker thread uses it.
KeySet accountSecurityOwnCopy(const KeySet& keys) {
    // Going through bytes gives the copy memory of its own. The serialized form holds the same
    // secrets, so it is wiped as well.
    Bytes serialized = keys.serialize();
    KeySet copy = KeySet::deserialize(serialized);
    wipe(serialized);
    return copy;
}

// Opens a master-password copy and checks that it holds the expected account key; the opened keys are wiped.
QCoro::Task<> accountSecurityOpenMasterCopy(std::string copy, QString password, std::string boxKeyId,
                                            std::string signKeyId, std::string userId, std::exception_ptr wrong) {
    std::optional<KeySet> opened;
    std::exception_ptr failure;
    try {
        auto unwrapping = unwrapAccountKeyWithPasswordAsync(std::move(copy), std::move(password), boxKeyId, userId);
        KeySet keys = co_await unwrapping;
        opened.emplace(std::move(keys));
    } catch (const CryptoError& error) {
        // A password that does not fit gives the caller's own exception, since its meaning depends
        // on the step: WrongPassword for the current copy, the not-served sentence for the copy
        // read back after an upload.
        if (error.code() == CryptoErrorCode::decryptFailed)
            failure = wrong;
        else if (error.code() == CryptoErrorCode::keyMismatch)
            failure = std::make_exception_ptr(ApiException(QString::fromUtf8(kCopyMismatchSentence)));
        else
            failure = std::make_exception_ptr(
                ApiException(QStringLiteral("The server's master-password copy could not be read (") +
                             QString::fromLatin1(error.codeName()) + QStringLiteral("). Nothing was changed.")));
    }
    if (failure)
        std::rethrow_exception(failure);
    // The unwrapping was given only the encryption key's id, so the signing key is compared here.
    // The result is taken before the wipe, and the wipe comes before the throw, so a mismatch
    // leaves no opened keys behind.
    const bool sameSigningKey = opened->sign.id() == signKeyId;
    opened->wipeKeys();
    if (!sameSigningKey)
        accountSecurityFail(kCopyMismatchSentence);
}

} // namespace

// Watches the state from the start of an operation: any notification that finds the vault closed, or another
// account or device in the keyring data, ends the session for good.
class AccountSecurity::Session {
public:
    // The user and device ids are copied, not referenced, because the keyring data may be gone or
    // replaced by the time they are compared.
    explicit Session(AppState& state)
        : _state(state)
        , _userId(state.keyringData ? state.keyringData->user.id : QString())
        , _deviceId(state.keyringData ? state.keyringData->deviceId : QString()) {
        // The connection captures this, so the object must stay at one address and disconnect when
        // it is destroyed; that is why copying is deleted.
        _connection = QObject::connect(&state, &AppState::changed, [this] { _check(); });
    }
    ~Session() { QObject::disconnect(_connection); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Checks once more, so a closed vault is seen even if no notification has come yet. A lock
    // followed by an unlock is caught only through the notification sent in between.
    bool open() {
        _check();
        return !_ended;
    }

private:
    void _check() {
        // The test for keyring data must stay first: the id comparisons at the end read through
        // it.
        if (!_state.keyringData || !_state.keyringUnlocked() || _state.stage == AppStage::locked ||
            _state.keyringData->user.id != _userId || _state.keyringData->deviceId != _deviceId)
            _ended = true;
    }

    AppState& _state;
    QString _userId;
    QString _deviceId;
    // Goes from false to true and is not set back, so unlocking again does not revive a session.
    bool _ended = false;
    QMetaObject::Connection _connection;
};

// The lock guard runs before the session is made, so the ids recorded are those of an open vault.
std::shared_ptr<AccountSecurity::Session> AccountSecurity::_openSession() {
    _state._requireUnlocked();
    return std::make_shared<Session>(_state);
}

// For operations that need the account key; a device that is unlocked but has not received the key
// yet fails here, before the server is called.
std::shared_ptr<AccountSecurity::Session> AccountSecurity::_unlockedAccount() {
    auto session = _openSession();
    if (!_state.keyringData->account)
        accountSecurityFail(kNoAccountKeySentence);
    return session;
}

// The cast is needed because open() may record the end of the session. Callers pass their own
// message where the server has already changed something by the time of the check.
void AccountSecurity::_requireSame(const Session& session, const char* message) const {
    if (!const_cast<Session&>(session).open() || !_state.keyringData || !_state.keyringUnlocked() ||
        _state.stage == AppStage::locked)
        accountSecurityFail(message);
}

// ---- Two-factor sign-in ----

QCoro::Task<TwoFactorStatus> AccountSecurity::twoFactorStatus() {
    // The session is held across the wait, so a vault that is locked and reopened before the
    // answer arrives still fails the check below.
    auto session = _unlockedAccount();
    auto call = _state.api->twoFactorStatus();
    TwoFactorStatus status = co_await call;
    _requireSame(*session);
    co_return status;
}

QCoro::Task<TwoFactorEnrolment> AccountSecurity::startTwoFactor(QString loginPassword) {
    auto session = _unlockedAccount();
    auto call = _state.api->startTwoFactor(std::move(loginPassword));
    TwoFactorEnrolment enrolment = co_await call;
    _requireSame(*session);
    co_return enrolment;
}

QCoro::Task<TwoFactorRecoveryCodes> AccountSecurity::confirmTwoFactor(QString code) {
    auto session = _unlockedAccount();
    auto call = _state.api->confirmTwoFactor(std::move(code));
    TwoFactorRecoveryCodes codes = co_await call;
    // The server has accepted the code by now, so a lock withholds the recovery codes but does not
    // undo the enrolment.
    _requireSame(*session, kConfirmLockedSentence);
    co_return codes;
}

QCoro::Task<TwoFactorStatus> AccountSecurity::disableTwoFactor(QString loginPassword, std::optional<QString> code) {
    auto session = _unlockedAccount();
    // Only the test trims: a code of three spaces becomes no code, while " 123456" is sent with
    // its space.
    if (code && code->trimmed().isEmpty())
        code.reset();
    auto call = _state.api->disableTwoFactor(std::move(loginPassword), std::move(code));
    TwoFactorStatus status = co_await call;
    _requireSame(*session);
    co_return status;
}

QCoro::Task<TwoFactorRecoveryCodes> AccountSecurity::renewTwoFactorRecoveryCodes(QString loginPassword, QString code) {
    auto session = _unlockedAccount();
    auto call = _state.api->renewTwoFactorRecoveryCodes(std::move(loginPassword), std::move(code));
    TwoFactorRecoveryCodes codes = co_await call;
    // A successful answer means the old codes have been replaced, hence the message that asks for
    // another renewal.
    _requireSame(*session, kRenewLockedSentence);
    co_return codes;
}

// ---- E-mail address ----

QCoro::Task<AccountEmail> AccountSecurity::accountEmail() {
    // The e-mail operations use _openSession, so they also work on a device that does not hold the
    // account key.
    auto session = _openSession();
    auto call = _state.api->accountEmail();
    AccountEmail email = co_await call;
    _requireSame(*session);
    co_return email;
}

QCoro::Task<AccountEmail> AccountSecurity::changeEmail(QString address, QString loginPassword) {
    auto session = _openSession();
    auto call = _state.api->changeEmail(std::move(address), std::move(loginPassword));
    AccountEmail email = co_await call;
    _requireSame(*session);
    co_return email;
}

QCoro::Task<AccountEmail> AccountSecurity::resendEmail() {
    auto session = _openSession();
    auto call = _state.api->resendEmail();
    AccountEmail email = co_await call;
    _requireSame(*session);
    co_return email;
}

QCoro::Task<AccountEmail> AccountSecurity::cancelEmailChange() {
    auto session = _openSession();
    auto call = _state.api->cancelEmailChange();
    AccountEmail email = co_await call;
    _requireSame(*session);
    co_return email;
}

// ---- Master password ----

QCoro::Task<> AccountSecurity::changeMasterPassword(QString current, QString next) {
    auto session = _unlockedAccount();
    // The length is counted in UTF-16 units: seven plain letters fail and eight pass. Both checks
    // on the new password come before any request or key copy is made.
    if (next.size() < minMasterPasswordLength)
        accountSecurityFail(kMasterTooShortSentence);
    if (next == current)
        accountSecurityFail(kMasterSameSentence);

    // The user id, keys and key ids are taken before the first wait, so the later steps do not
    // read keyring data that a lock may have cleared.
    const std::string userId = _state.keyringData->user.id.toStdString();
    KeySet account = accountSecurityOwnCopy(*_state.keyringData->account);
    const std::string boxKeyId = account.box.id();
    const std::string signKeyId = account.sign.id();
    // A failure in the steps below is parked here, so that the key copy is wiped before the
    // exception leaves.
    std::exception_ptr failure;
    try {
        auto firstRead = _state.api->accountKeyCopies();
        const AccountKeyCopies before = co_await firstRead;
        _requireSame(*session);
        if (!before.masterPasswordCopy)
            accountSecurityFail(kNoMasterCopySentence);
        // A missing key id passes, because opening the copy below compares both key ids anyway.
        if (before.encryptionKeyId && before.encryptionKeyId->toStdString() != boxKeyId)
            accountSecurityFail(kOtherAccountKeySentence);

        // Opening the present copy proves both the current password and that the copy holds this
        // device's keys. It must come before the upload, or a wrong current password could still
        // replace the copy.
        auto openingCurrent =
            accountSecurityOpenMasterCopy(before.masterPasswordCopy->toStdString(), current, boxKeyId, signKeyId,
                                          userId, std::make_exception_ptr(WrongPassword()));
        co_await openingCurrent;

        auto wrapping = wrapAccountKeyWithPasswordAsync(account, next, userId);
        const std::string wrapped = co_await wrapping;
        auto upload = _state.api->replaceMasterPasswordCopy(QString::fromStdString(wrapped));
        co_await upload;
        // The new copy has been sent, so from here a closed session gets the sentence that asks
        // for another change instead of the plain locked one.
        _requireSame(*session, kMasterCheckSentence);

        std::optional<AccountKeyCopies> after;
        std::optional<QString> readFailure;
        // A refused read-back does not mean the upload failed, so it is reported as an unfinished
        // check with the server's reason in brackets. Other exceptions go on to the outer handler.
        try {
            auto secondRead = _state.api->accountKeyCopies();
            AccountKeyCopies copies = co_await secondRead;
            after.emplace(std::move(copies));
        } catch (const ApiException& error) {
            readFailure = error.message();
        }
        if (readFailure)
            accountSecurityFail(QString::fromUtf8(kMasterCheckSentence) + QStringLiteral(" (") + *readFailure +
                                QStringLiteral(")"));
        _requireSame(*session, kMasterCheckSentence);
        if (!after->masterPasswordCopy)
            accountSecurityFail(kMasterCheckSentence);

        // Opening what the server now serves with the new password shows that it took effect. If
        // the old copy is still served, the new password does not open it and the not-served
        // sentence results.
        auto openingNext = accountSecurityOpenMasterCopy(
            after->masterPasswordCopy->toStdString(), next, boxKeyId, signKeyId, userId,
            std::make_exception_ptr(ApiException(QString::fromUtf8(kUploadNotServedSentence))));
        co_await openingNext;
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after success and after failure alike.
    account.wipeKeys();
    if (failure)
        std::rethrow_exception(failure);
}

// ---- Recovery code ----

QCoro::Task<QString> AccountSecurity::renewRecoveryCode(std::optional<QString> localSecret) {
    // The confirmation is awaited before the session starts, so the lock guard and the key check
    // see the vault as it is after that wait.
    if (localSecret) {
        auto verifying = _state.keyring().verifyPassword(*localSecret);
        co_await verifying;
    } else {
        // With biometric unlock turned off, this fails without showing a biometric check.
        if (!_state.biometricEnabled)
            throw BiometricConfirmationFailed();
        auto verifying = _state.keyring().verifyBiometrics();
        const bool confirmed = co_await verifying;
        if (!confirmed)
            throw BiometricConfirmationFailed();
    }

    auto session = _unlockedAccount();
    const std::string userId = _state.keyringData->user.id.toStdString();
    KeySet account = accountSecurityOwnCopy(*_state.keyringData->account);
    const std::string boxKeyId = account.box.id();
    QString code = generateRecoveryCode();
    std::exception_ptr failure;
    try {
        auto wrapping = wrapAccountKeyWithRecoveryCodeAsync(account, code, userId);
        const std::string wrapped = co_await wrapping;
        // The new copy is opened with the code before it is sent, so a copy the code cannot open
        // does not replace the one on the server. The opened keys serve only as proof and are
        // wiped at once.
        auto proving = unwrapAccountKeyWithRecoveryCodeAsync(wrapped, code, boxKeyId, userId);
        KeySet proved = co_await proving;
        proved.wipeKeys();

        const QString wrappedText = QString::fromStdString(wrapped);
        auto upload = _state.api->replaceRecoveryCodeCopy(wrappedText);
        co_await upload;
        // The upload has already replaced the old copy, so a lock here needs the message that
        // tells the user to create another code.
        _requireSame(*session, kRecoveryLostSentence);
        auto reread = _state.api->accountKeyCopies();
        const AccountKeyCopies after = co_await reread;
        _requireSame(*session, kRecoveryLostSentence);
        // Comparing the text is enough, since this very text was opened above. A missing copy
        // compares unequal too and fails the same way.
        if (after.recoveryCodeCopy != wrappedText)
            accountSecurityFail(kRecoveryNotKeptSentence);
    } catch (...) {
        failure = std::current_exception();
    }
    account.wipeKeys();
    if (failure) {
        // The characters are overwritten first because clear alone would drop the text without
        // erasing it.
        code.fill(QChar(u'0'));
        code.clear();
        std::rethrow_exception(failure);
    }
    co_return code;
}

// ---- Logins for the account's own authenticator ----

std::vector<VaultItem> AccountSecurity::loginsForOwnAuthenticator() const {
    std::vector<VaultItem> out;
    // Without keyring data or a personal vault there is nothing to offer, and the list is empty.
    if (!_state.keyringData || !_state.keyringData->personalVaultId)
        return out;
    const QString& personal = *_state.keyringData->personalVaultId;
    for (const VaultItem& item : _state.items) {
        if (item.type != VaultItemType::login || item.vaultId != personal || !item.canUpdate)
            continue;
        // The link is stored on the authenticator item, so the items are searched again for each
        // login. Login "a" is left out if an authenticator in the same vault has linkedItemId "a";
        // one in another vault does not count.
        const bool linked = std::any_of(_state.items.begin(), _state.items.end(), [&](const VaultItem& other) {
            return other.type == VaultItemType::totp && other.vaultId == item.vaultId && other.totp &&
                   other.totp->linkedItemId == item.id;
        });
        if (!linked)
            out.push_back(item);
    }
    return out;
}

} // namespace zelvon
