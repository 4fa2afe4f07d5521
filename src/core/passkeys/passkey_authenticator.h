// WebAuthn registrations and assertions over the passkey items of the vault. Transports (the security-key path,
// the platform providers) build one with their own ways of asking the user and hand it plain requests.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/bytes.h"
#include "base/clock.h"
#include "core/passkeys/passkey_vault.h"
#include "core/records/vault_item.h"
#include "crypto/p256.h"

namespace zelvon {

struct PasskeyCreateRequest {
    QString rpId{};
    QString rpName{};
    Bytes userHandle{};
    QString userName{};
    QString userDisplayName{};
    Bytes clientDataHash{};
    std::vector<Bytes> excludeCredentials{};
    // COSE algorithm numbers offered; empty accepts the one this authenticator makes.
    std::vector<std::int64_t> algorithms{};
    // The vault to store the passkey in; none for the personal vault.
    std::optional<QString> vaultId{};
};

struct PasskeyCreateResult {
    QString recordId{};
    Bytes credentialId{};
    Bytes authenticatorData{};
    Bytes attestationObject{};
    Bytes x{};
    Bytes y{};
};

struct PasskeyGetRequest {
    QString rpId{};
    Bytes clientDataHash{};
    // Empty admits every passkey of the relying party.
    std::vector<Bytes> allowCredentials{};
    // Restricts the assertion to this item.
    std::optional<QString> recordId{};
};

struct PasskeyGetResult {
    QString recordId{};
    Bytes credentialId{};
    Bytes authenticatorData{};
    // DER ECDSA signature over the authenticator data followed by the client data hash.
    Bytes signature{};
    Bytes userHandle{};
};

// Asks the user; true means approved. The reason names what is asked.
using PasskeyVerifyUser = std::function<QCoro::Task<bool>(QString reason)>;
// Picks one of several passkey items, or none.
using PasskeyChoose = std::function<QCoro::Task<std::optional<VaultItem>>(std::vector<VaultItem> items)>;
// n bytes from a cryptographically secure source.
using PasskeyRandom = std::function<Bytes(std::size_t n)>;

// The process's secure random source (OpenSSL).
Bytes passkeySecureRandom(std::size_t n);

// Equality of two byte sequences in time that does not depend on where they differ.
bool passkeySameBytes(ByteView a, ByteView b);

// Keeps no state between calls. The vault and signer must outlive every call.
class PasskeyAuthenticator {
public:
    PasskeyAuthenticator(PasskeyChoose choose, QString name, PasskeySigner& signer, PasskeyVault& vault,
                         PasskeyVerifyUser verifyUser, Clock& clock = Clock::defaultClock(),
                         PasskeyRandom random = passkeySecureRandom);

    QCoro::Task<PasskeyCreateResult> create(PasskeyCreateRequest request);
    QCoro::Task<PasskeyGetResult> get(PasskeyGetRequest request);

    // Trimmed, then lower-cased.
    static QString normalRpId(const QString& rpId);

private:
    void checkUnlocked() const;

    PasskeyChoose _choose;
    QString _name;
    PasskeySigner& _signer;
    PasskeyVault& _vault;
    PasskeyVerifyUser _verifyUser;
    Clock& _clock;
    PasskeyRandom _random;
};

} // namespace zelvon
