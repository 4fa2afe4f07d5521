/*
 * Wraps an account's key set into an envelope and opens it again, with a password, a recovery code
 * or a device key pair. The two secret-based ways share one path: the secret becomes bytes, a key
 * is derived from them, and the serialized key set is sealed under that key. Opening with any of
 * the three ends in openKeySet, which reads the key set and compares its key id with the expected
 * one. The asynchronous variants run the synchronous functions on a worker thread, so both give
 * the same results and failures.
 */
#include "crypto/account_keys.h"

#include <exception>
#include <memory>

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "base/secret_text.h"
#include "crypto/envelope.h"
#include "crypto/recovery_code.h"

namespace zelvon {

namespace {

// These ids go into the envelope when it is sealed and are compared when it is opened; changing
// one would make envelopes already stored under it refused.
constexpr std::string_view kPasswordKid = "pw";
constexpr std::string_view kRecoveryCodeKid = "rc";

// A byte buffer that is wiped when its last holder lets go, also when that is a worker thread.
struct WipedBytes {
    Bytes bytes;
    WipedBytes() = default;
    explicit WipedBytes(Bytes&& b)
        : bytes(std::move(b)) {}
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { wipe(bytes); }
};

// Shared by the worker and the waiting coroutine, so the worker still has a live place to write to
// when the coroutine is dropped early. Once the work has ended, either the value or the error is
// set.
template <typename T> struct WorkerOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    ~WorkerOutcome() {
        if constexpr (std::is_same_v<T, Bytes>) {
            if (value)
                wipe(*value); // a derived key that nobody collected
        }
    }
};

// Both parameters are taken by value, so the coroutine's own frame keeps them alive while it is
// suspended.
template <typename T> QCoro::Task<T> collectOutcome(QFuture<void> done, std::shared_ptr<WorkerOutcome<T>> outcome) {
    // The outcome may only be read after this: until the future finishes, the worker may still be
    // writing to it.
    co_await done;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
}

// Runs work on a worker thread and hands its result or its failure back to the awaiting coroutine. Failures travel
// as they are (QFuture would wrap anything that is not a QException). Not a coroutine itself: the work is moved
// into the thread pool before anything is awaited.
template <typename T, typename F> QCoro::Task<T> onWorker(F&& work) {
    auto outcome = std::make_shared<WorkerOutcome<T>>();
    // The captured work is const inside this lambda, so it must be callable as const; a mutable
    // lambda would not compile.
    QFuture<void> done = QtConcurrent::run([outcome, work = std::forward<F>(work)] {
        try {
            outcome->value.emplace(work());
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    return collectOutcome<T>(std::move(done), std::move(outcome));
}

// Wrapping and unwrapping with a secret both build their context here, which keeps the two sides
// identical.
EnvelopeContext userContext(std::string_view userId) {
    return EnvelopeContext{{"user", std::string(userId)}};
}

// The key set's encryption key must be the account's, when the caller knows which that is. A key set that is not
// is wiped before the refusal.
KeySet checkAccount(KeySet keys, const std::optional<std::string>& expectedKeyId) {
    // Without an expected id any readable key set passes.
    if (expectedKeyId && keys.box.id() != *expectedKeyId) {
        keys.wipeKeys();
        fail(CryptoErrorCode::keyMismatch, "Unwrapped account key does not match the expected account public key");
    }
    return keys;
}

// Takes the caller's buffer by reference and wipes it on every way out, also when deserializing or
// the account check throws.
KeySet openKeySet(Bytes& plaintext, const std::optional<std::string>& expectedKeyId) {
    WipeOnExit guard{&plaintext};
    return checkAccount(KeySet::deserialize(plaintext), expectedKeyId);
}

std::string wrapWithSecret(const KdfParams& params, const KeySet& keys, ByteView secret, std::string_view kid,
                           std::string_view purpose, std::string_view userId) {
    // The key set is read first, so that a wiped one fails before a derivation is spent on it.
    Bytes plaintext = keys.serialize();
    // Declared empty ahead of the guard, so that the guard already covers it when it is filled and
    // a failure while sealing leaves neither key nor plaintext behind.
    Bytes key;
    WipeOnExit guard{&plaintext, &key};
    key = deriveKey(secret, params);
    // The derivation parameters travel inside the envelope. Unwrapping reads them from there, so
    // envelopes sealed with other parameters than today's still open.
    return aeadSeal(userContext(userId), key, kid, plaintext, purpose, AeadSealOptions{.kdf = params});
}

KeySet unwrapWithSecret(std::string_view envelope, ByteView secret, std::string_view kid, std::string_view purpose,
                        std::string_view userId, const std::optional<std::string>& expectedKeyId) {
    const ParsedEnvelope parsed = parseEnvelope(envelope);
    const KdfParams params = kdfOf(parsed);
    // Compared before the costly derivation: a recovery code envelope carries "rc", so handing it
    // to the password function ends here with contextMismatch.
    if (parsed.header().purpose() != purpose || parsed.header().keyId() != kid)
        fail(CryptoErrorCode::contextMismatch, "Envelope is for a different purpose");

    Bytes key;
    Bytes plaintext;
    WipeOnExit guard{&key, &plaintext};
    try {
        key = deriveKey(secret, params);
    } catch (const CryptoError& e) {
        // The parameters come from the stored envelope: out of range, they make the envelope unreadable.
        if (e.code() == CryptoErrorCode::invalidArgument)
            fail(CryptoErrorCode::malformed, "Envelope KDF parameters out of range");
        // Other failures of the derivation say nothing about the envelope and pass on unchanged.
        throw;
    }
    // The expected algorithm is fixed here and not taken from the envelope's own header.
    plaintext = aeadOpen(parsed, userContext(userId), key, kid, purpose, AeadOpenOptions{.alg = kAlgArgon2idXc20p});
    // The key has done its work, so it is wiped before the key set is read; the guard covers the
    // case that opening throws.
    wipe(key);
    return openKeySet(plaintext, expectedKeyId);
}

Bytes recoveryCodeBytes(const QString& recoveryCode) {
    // Wrapping and unwrapping both normalise here, so two spellings with the same normal form give
    // the same secret.
    return utf8Bytes(normalizeRecoveryCode(recoveryCode));
}

} // namespace

// NFKC makes the bytes independent of how the text was typed: "é" as one character or as "e" with
// a combining accent both give C3 A9. Another normal form here would derive different keys for
// such passwords and lock their envelopes.
Bytes passwordBytes(const QString& password) {
    QString normalized = password.normalized(QString::NormalizationForm_KC);
    Bytes bytes = utf8Bytes(normalized);
    // A text that needed normalising is a fresh copy of the password.
    wipeText(normalized);
    return bytes;
}

QCoro::Task<Bytes> deriveKeyAsync(Bytes secret, KdfParams params) {
    // Copies of the lambda share this one buffer instead of copying the secret; it is wiped when
    // the last of them is destroyed.
    auto input = std::make_shared<WipedBytes>(std::move(secret));
    return onWorker<Bytes>([input, params] { return deriveKey(input->bytes, params); });
}

namespace detail {

// Takes the parameters from its caller, so that the public functions can pass new ones while the
// sealing path stays the same.
std::string wrapAccountKeyWithPassword(const KdfParams& params, const KeySet& keys, const QString& password,
                                       std::string_view userId) {
    Bytes secret = passwordBytes(password);
    WipeOnExit guard{&secret};
    return wrapWithSecret(params, keys, secret, kPasswordKid, purposes::accountKeyPassword, userId);
}

std::string wrapAccountKeyWithRecoveryCode(const KdfParams& params, const KeySet& keys, const QString& recoveryCode,
                                           std::string_view userId) {
    Bytes secret = recoveryCodeBytes(recoveryCode);
    WipeOnExit guard{&secret};
    return wrapWithSecret(params, keys, secret, kRecoveryCodeKid, purposes::accountKeyRecoveryCode, userId);
}

QCoro::Task<std::string> wrapAccountKeyWithPasswordAsync(KdfParams params, KeySet keys, QString password,
                                                         std::string userId) {
    // Everything is captured by value, because the worker may run after this function has returned
    // and its parameters are gone.
    return onWorker<std::string>(
        [params, keys, password, userId] { return wrapAccountKeyWithPassword(params, keys, password, userId); });
}

QCoro::Task<std::string> wrapAccountKeyWithRecoveryCodeAsync(KdfParams params, KeySet keys, QString recoveryCode,
                                                             std::string userId) {
    return onWorker<std::string>([params, keys, recoveryCode, userId] {
        return wrapAccountKeyWithRecoveryCode(params, keys, recoveryCode, userId);
    });
}

} // namespace detail

std::string wrapAccountKeyWithPassword(const KeySet& keys, const QString& password, std::string_view userId) {
    // Each wrap asks for its own parameters; unwrapping has no counterpart to this, since it finds
    // them in the envelope.
    return detail::wrapAccountKeyWithPassword(newKdf(), keys, password, userId);
}

KeySet unwrapAccountKeyWithPassword(std::string_view envelope, const QString& password,
                                    const std::optional<std::string>& expectedKeyId, std::string_view userId) {
    Bytes secret = passwordBytes(password);
    WipeOnExit guard{&secret};
    return unwrapWithSecret(envelope, secret, kPasswordKid, purposes::accountKeyPassword, userId, expectedKeyId);
}

std::string wrapAccountKeyWithRecoveryCode(const KeySet& keys, const QString& recoveryCode, std::string_view userId) {
    return detail::wrapAccountKeyWithRecoveryCode(newKdf(), keys, recoveryCode, userId);
}

KeySet unwrapAccountKeyWithRecoveryCode(std::string_view envelope, const QString& recoveryCode,
                                        const std::optional<std::string>& expectedKeyId, std::string_view userId) {
    Bytes secret = recoveryCodeBytes(recoveryCode);
    WipeOnExit guard{&secret};
    return unwrapWithSecret(envelope, secret, kRecoveryCodeKid, purposes::accountKeyRecoveryCode, userId,
                            expectedKeyId);
}

std::string wrapAccountKeyForDevice(const KeySet& keys, const PublicKey& deviceKey, std::string_view deviceId,
                                    const SignKeyPair& signer, std::string_view userId) {
    Bytes plaintext = keys.serialize();
    WipeOnExit guard{&plaintext};
    // The context names the device as well as the user, and unwrapAccountKeyWithDevice must build
    // it with the same entries. No key is derived here: the key set is sealed to the device's
    // public key and signed with the signer's pair.
    const EnvelopeContext context{{"user", std::string(userId)}, {"device", std::string(deviceId)}};
    return boxSeal(context, plaintext, purposes::accountKey, deviceKey, BoxSealOptions{.signer = signer});
}

KeySet unwrapAccountKeyWithDevice(std::string_view envelope, const BoxKeyPair& device, std::string_view deviceId,
                                  const std::optional<std::string>& expectedKeyId, std::string_view userId,
                                  const PublicKey& verifier) {
    const ParsedEnvelope parsed = parseEnvelope(envelope);
    const EnvelopeContext context{{"user", std::string(userId)}, {"device", std::string(deviceId)}};
    // The verifying key comes from the caller, not from the envelope. The plaintext needs no guard
    // here because openKeySet takes over wiping it at once.
    Bytes plaintext = boxOpen(parsed, context, device, purposes::accountKey, BoxOpenOptions{.verifier = verifier});
    return openKeySet(plaintext, expectedKeyId);
}

QCoro::Task<std::string> wrapAccountKeyWithPasswordAsync(KeySet keys, QString password, std::string userId) {
    // newKdf runs on the calling thread; deriving the key and sealing are left to the worker.
    return detail::wrapAccountKeyWithPasswordAsync(newKdf(), std::move(keys), std::move(password), std::move(userId));
}

QCoro::Task<KeySet> unwrapAccountKeyWithPasswordAsync(std::string envelope, QString password,
                                                      std::optional<std::string> expectedKeyId, std::string userId) {
    // Parsing runs on the worker too, so even a malformed envelope is reported when the task is
    // awaited and not by this call.
    return onWorker<KeySet>([envelope, password, expectedKeyId, userId] {
        return unwrapAccountKeyWithPassword(envelope, password, expectedKeyId, userId);
    });
}

QCoro::Task<std::string> wrapAccountKeyWithRecoveryCodeAsync(KeySet keys, QString recoveryCode, std::string userId) {
    return detail::wrapAccountKeyWithRecoveryCodeAsync(newKdf(), std::move(keys), std::move(recoveryCode),
                                                       std::move(userId));
}

QCoro::Task<KeySet> unwrapAccountKeyWithRecoveryCodeAsync(std::string envelope, QString recoveryCode,
                                                          std::optional<std::string> expectedKeyId,
                                                          std::string userId) {
    // The worker uses the synchronous function with its own copies, so the checks of key id,
    // purpose and account are the same as there.
    return onWorker<KeySet>([envelope, recoveryCode, expectedKeyId, userId] {
        return unwrapAccountKeyWithRecoveryCode(envelope, recoveryCode, expectedKeyId, userId);
    });
}

} // namespace zelvon
