/*
 * Answers passkey registrations and assertions by checking the request, matching it against the
 * vault's items, asking the user and only then touching key material. Registration has the signer
 * generate a key pair, builds the authenticator data around it and saves the private key in the
 * vault. An assertion instead lends the stored key to a callback that passes a copy to the signer.
 * Since the vault can lock while a question is open, both paths check the lock before asking and
 * again after the user agrees. Refusals leave as PasskeyError with a code.
 */
#include "core/passkeys/passkey_authenticator.h"

#include <algorithm>

#include <QDateTime>

#include "core/passkeys/webauthn.h"
#include "crypto/encoding.h"
#include "crypto/libcrypto.h"

namespace zelvon {

namespace {

constexpr std::int64_t coseEs256 = -7;

// The credential id or user handle of a stored passkey; none when the stored text is not base64url (such an item
// can match no request).
std::optional<Bytes> storedBytes(const QString& b64url) {
    try {
        return fromB64url(b64url.toStdString());
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

// Credential ids are compared as decoded bytes, not as text. The call stands left of the "or" so
// that every candidate is compared even after a match, and the time taken does not show which
// entry matched.
bool idListed(const VaultItem& item, const std::vector<Bytes>& ids) {
    if (!item.passkey)
        return false;
    const std::optional<Bytes> id = storedBytes(item.passkey->credentialId);
    if (!id)
        return false;
    bool found = false;
    for (const Bytes& candidate : ids)
        found = passkeySameBytes(*id, candidate) || found;
    return found;
}

// Not a lambda: the callback handed to the vault only forwards to this coroutine.
// The signer gets a copy of its own, which it wipes.
QCoro::Task<Bytes> signForAssertion(PasskeySigner* signer, LentKey pkcs8, Bytes message) {
    // The lender zeroes its bytes when the call ends, so the signer receives a separate buffer.
    // The key arrives by value, which keeps the shared handle alive in the coroutine frame across
    // the suspension.
    auto task = signer->sign(Bytes(pkcs8.bytes().begin(), pkcs8.bytes().end()), std::move(message));
    Bytes signature = co_await task;
    co_return signature;
}

} // namespace

PasskeyError::PasskeyError(std::string error, QString message)
    : _error(std::move(error))
    , _message(std::move(message))
    , _what("PasskeyError(" + _error + "): " + _message.toStdString()) {}

Bytes passkeySecureRandom(std::size_t n) {
    Bytes out(n);
    if (!fillSecureRandom(out))
        throw std::runtime_error("The secure random source failed");
    return out;
}

// Differences are gathered with "or" instead of returning at the first one: 0x0F against 0x0D
// leaves 2 in diff, and no later equal byte can clear it. Unequal lengths return at once, so the
// length itself is not hidden.
bool passkeySameBytes(ByteView a, ByteView b) {
    if (a.size() != b.size())
        return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}

PasskeyAuthenticator::PasskeyAuthenticator(PasskeyChoose choose, QString name, PasskeySigner& signer,
                                           PasskeyVault& vault, PasskeyVerifyUser verifyUser, Clock& clock,
                                           PasskeyRandom random)
    : _choose(std::move(choose))
    , _name(std::move(name))
    , _signer(signer)
    , _vault(vault)
    , _verifyUser(std::move(verifyUser))
    , _clock(clock)
    , _random(std::move(random)) {}

QString PasskeyAuthenticator::normalRpId(const QString& rpId) {
    return rpId.trimmed().toLower();
}

void PasskeyAuthenticator::checkUnlocked() const {
    if (!_vault.isUnlocked())
        throw PasskeyError("locked", "Open Zelvon and unlock your vault.");
}

QCoro::Task<PasskeyCreateResult> PasskeyAuthenticator::create(PasskeyCreateRequest request) {
    const QString rpId = normalRpId(request.rpId);
    // The user handle must have 1 to 64 bytes, and the client data hash 32, the size of a SHA-256
    // digest. The relying-party id is tested after trimming, so one made of spaces is refused too.
    if (rpId.isEmpty() || request.userHandle.empty() || request.userHandle.size() > 64 ||
        request.clientDataHash.size() != 32)
        throw PasskeyError("not_allowed", "Bad request.");
    if (!request.algorithms.empty() &&
        std::find(request.algorithms.begin(), request.algorithms.end(), coseEs256) == request.algorithms.end())
        throw PasskeyError("not_supported", "This website asks for a key type Zelvon does not make.");
    checkUnlocked();

    bool excluded = false;
    // The match is computed for every item, without stopping at the first, and is only remembered
    // here; the refusal waits until the user has answered.
    for (const VaultItem& item : _vault.passkeysFor(rpId))
        excluded = idListed(item, request.excludeCredentials) || excluded;

    // The user is asked even for an excluded credential; the exclusion is reported only after they agreed.
    auto verifyTask = _verifyUser(QStringLiteral("Save a passkey for ") + rpId);
    const bool agreed = co_await verifyTask;
    if (!agreed)
        throw PasskeyError("not_allowed", "Cancelled.");
    if (excluded)
        throw PasskeyError("invalid_state", "You already have a passkey for this account in Zelvon.");
    // The vault may have been locked while the question was open, so the earlier check no longer
    // holds.
    checkUnlocked();

    PasskeyCreateResult result;
    result.credentialId = _random(16);
    auto generateTask = _signer.generate();
    P256KeyPair keyPair = co_await generateTask;
    // From here the pair holds a private key in memory; the catch-all wipes it when encoding or
    // saving fails, then passes the original failure on.
    try {
        const std::string rpIdUtf8 = rpId.toStdString();
        // The credential id and the public key are embedded in the authenticator data, so both
        // must exist before this call, and the attestation object below wraps these same bytes.
        result.authenticatorData = authenticatorData(rpIdUtf8, authFlagsDefault, ByteView(result.credentialId),
                                                     coseEs256Key(keyPair.x, keyPair.y));
        // The clock's time is cut to whole milliseconds and read in the local time zone, so the
        // stored day is the user's calendar day.
        const QDate today =
            QDateTime::fromMSecsSinceEpoch(
                std::chrono::duration_cast<std::chrono::milliseconds>(_clock.now().time_since_epoch()).count())
                .date();
        PasskeyInfo info;
        info.rpId = rpId;
        info.rpName = request.rpName;
        info.credentialId = QString::fromStdString(toBase64Url(result.credentialId));
        info.userHandle = QString::fromStdString(toBase64Url(request.userHandle));
        info.userName = request.userName;
        info.userDisplayName = request.userDisplayName;
        info.algorithm = coseEs256;
        info.createdOn = _name + QStringLiteral(", ") + today.toString(QStringLiteral("yyyy-MM-dd"));
        // The vault gets its own copy of the private key, because this coroutine still has to wipe
        // the one in the pair.
        auto saveTask = _vault.savePasskey(std::move(info), keyPair.pkcs8, request.vaultId);
        const VaultItem saved = co_await saveTask;
        result.recordId = saved.id;
        result.attestationObject = noneAttestationObject(result.authenticatorData);
    } catch (...) {
        keyPair.wipe();
        throw;
    }
    keyPair.wipe();
    result.x = keyPair.x;
    result.y = keyPair.y;
    co_return result;
}

QCoro::Task<PasskeyGetResult> PasskeyAuthenticator::get(PasskeyGetRequest request) {
    const QString rpId = normalRpId(request.rpId);
    if (request.clientDataHash.size() != 32)
        throw PasskeyError("not_allowed", "Bad request.");
    checkUnlocked();

    std::vector<VaultItem> candidates;
    // The vault answers with a list of its own, so matching items can be moved out of it. An item
    // has to pass all three filters: relying party, allow list if one is given, and record id if
    // one is given.
    for (VaultItem& item : _vault.passkeysFor(rpId)) {
        if (!item.passkey || item.passkey->rpId != rpId)
            continue;
        if (!request.allowCredentials.empty() && !idListed(item, request.allowCredentials))
            continue;
        if (request.recordId && item.id != *request.recordId)
            continue;
        candidates.push_back(std::move(item));
    }
    if (candidates.empty())
        throw PasskeyError("not_allowed", "Zelvon has no passkey for this website.");

    std::optional<VaultItem> chosen;
    // A single match skips the chooser; the user still confirms it in the verification that
    // follows.
    if (candidates.size() == 1) {
        chosen = candidates.front();
    } else {
        auto chooseTask = _choose(candidates);
        chosen = co_await chooseTask;
        if (!chosen)
            throw PasskeyError("not_allowed", "Cancelled.");
    }
    const VaultItem item = *chosen;

    auto verifyTask = _verifyUser(QStringLiteral("Sign in to ") + rpId + QStringLiteral(" as ") + item.username);
    const bool agreed = co_await verifyTask;
    if (!agreed)
        throw PasskeyError("not_allowed", "Cancelled.");
    checkUnlocked();

    PasskeyGetResult result;
    result.recordId = item.id;
    result.authenticatorData = authenticatorData(rpId.toStdString());
    // The order is fixed by WebAuthn: the signature covers the authenticator data followed by the
    // client data hash, and the relying party rebuilds the same sequence to verify it.
    const Bytes message = concatBytes({result.authenticatorData, request.clientDataHash});
    PasskeySigner* signer = &_signer;
    // The lambda is not a coroutine itself; it captures the signer pointer and message by value
    // and hands both to a coroutine that takes them as parameters, so nothing in flight depends on
    // the lambda's captures.
    PasskeySignCallback sign = [signer, message](LentKey pkcs8) {
        return signForAssertion(signer, std::move(pkcs8), message);
    };
    auto useTask = _vault.usePasskeyKey(item.id, request.clientDataHash, std::move(sign));
    result.signature = co_await useTask;
    // Stored ids are base64url text, while the result carries raw bytes. Text that does not decode
    // throws CryptoError here instead of giving a partial result.
    result.credentialId = fromB64url(item.passkey->credentialId.toStdString());
    result.userHandle = fromB64url(item.passkey->userHandle.toStdString());
    co_return result;
}

} // namespace zelvon
