// Passkey requests of Android's credential service: who asks (a website through a trusted browser, or an app
// named by its signing-key hash), the relying party it may use, the client data, and the WebAuthn response JSON
// that goes back to the caller. Every refusal is a PasskeyError whose code and sentence go back to the platform.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/bytes.h"
#include "base/json.h"
#include "core/passkeys/passkey_authenticator.h"

namespace zelvon {

// Who asks. Exactly one of webOrigin and appOrigin is set.
struct PasskeyCaller {
    QString packageName{};
    std::optional<QString> webOrigin{};
    // "android:apk-key-hash:" followed by the base64url hash of the app's signing key.
    std::optional<QString> appOrigin{};
    // Lower case.
    std::set<QString> publicSuffixes{};

    bool isWebsite() const { return webOrigin.has_value(); }
};

struct AndroidPasskeyRequest {
    // True for "create", false for "get".
    bool create = false;
    QString requestJson{};
    // The item the user picked in the system's account sheet; never empty when set.
    std::optional<QString> recordId{};
    std::optional<PasskeyCaller> caller{};
    // A browser's own hash of its client data (32 bytes once checked).
    std::optional<Bytes> clientDataHash{};

    // The request map of the native side; none when it is not a map, its mode or request text is unreadable, or
    // a website's hash is not base64url.
    static std::optional<AndroidPasskeyRequest> fromMap(const Json& map);
};

struct WebAuthnCreateOptions {
    Bytes challenge{};
    std::optional<QString> rpId{};
    QString rpName{};
    Bytes userId{};
    QString userName{};
    QString userDisplayName{};
    std::vector<std::int64_t> algorithms{};
    std::vector<Bytes> excludeCredentials{};
    std::optional<QString> authenticatorAttachment{};
    bool credProps = false;

    // Any structural fault raises the malformed-request error.
    static WebAuthnCreateOptions parse(const QString& json);
};

struct WebAuthnGetOptions {
    Bytes challenge{};
    std::optional<QString> rpId{};
    std::vector<Bytes> allowCredentials{};

    static WebAuthnGetOptions parse(const QString& json);
};

// A request that passed every check.
struct PreparedPasskeyRequest {
    AndroidPasskeyRequest request{};
    QString rpId{};
    QString origin{};
    Bytes clientDataHash{};
    // The bytes whose SHA-256 is the hash, when they were built here; none when a browser sent its own hash.
    std::optional<Bytes> clientDataJson{};
    std::optional<WebAuthnGetOptions> getOptions{};
    std::optional<WebAuthnCreateOptions> createOptions{};

    // Names the caller on the screens.
    QString destination() const;
};

// The "fail" code for a PasskeyError code: "invalid_state", "not_supported", "cancel", "no_credential" and
// "security" pass, every other code becomes "not_allowed".
struct AndroidPasskeyError {
    static std::string of(const std::string& code);
};

// The relying-party host: trimmed and lower-cased, 1 to 253 characters with a dot, not a dotted number, every label
// a valid host label; none otherwise.
std::optional<QString> rpIdHost(const QString& text);
// The host of a plain https origin (no user, path "/" or empty, no query or fragment; a port is allowed).
std::optional<QString> webOriginHost(const QString& origin);
// Equal hosts, or a host under the rp id when the host's top-level label is a known public suffix and the rp id is
// not one itself.
bool rpIdMatchesHost(const QString& rpId, const QString& host, const std::set<QString>& publicSuffixes);

// {"type","challenge","origin","crossOrigin":false[,"androidPackageName"]} without spaces, as UTF-8.
Bytes clientDataJson(const QString& type, ByteView challenge, const QString& origin,
                     const std::optional<QString>& packageName);
// The DER SubjectPublicKeyInfo of an uncompressed P-256 point.
Bytes p256Spki(ByteView x, ByteView y);
std::string assertionResponseJson(const PreparedPasskeyRequest& prepared, const PasskeyGetResult& result);
std::string registrationResponseJson(const PreparedPasskeyRequest& prepared, const PasskeyCreateResult& result);

class AndroidPasskeys {
public:
    // Whether the website of an rp id lists the calling app as its own.
    using VerifyApp = std::function<QCoro::Task<bool>(QString rpId)>;
    using PasskeyLookup = std::function<std::vector<VaultItem>(const QString& rpId)>;

    // The authenticator must outlive the flow.
    AndroidPasskeys(PasskeyAuthenticator& authenticator, VerifyApp verifyApp);

    QCoro::Task<PreparedPasskeyRequest> prepare(AndroidPasskeyRequest request);
    // The assertion response JSON.
    QCoro::Task<std::string> signIn(PreparedPasskeyRequest prepared);
    // Saves a new passkey (none: the personal vault) and answers the registration response JSON.
    QCoro::Task<std::string> registerPasskey(PreparedPasskeyRequest prepared, std::optional<QString> vaultId);
    // The passkey items a get request can use, in the lookup's order.
    static std::vector<VaultItem> candidates(const PreparedPasskeyRequest& prepared, const PasskeyLookup& lookup);

private:
    PasskeyAuthenticator& _authenticator;
    VerifyApp _verifyApp;
};

} // namespace zelvon
