/*
 * Carries a passkey request from the platform's map to the WebAuthn response text.
 * AndroidPasskeyRequest::fromMap reads the map, then AndroidPasskeys::prepare parses the options,
 * settles which rp id the caller may use and fixes the client data hash. signIn or registerPasskey
 * hands the prepared request to the authenticator and wraps its result as JSON. These two do not
 * repeat the caller checks, so prepare has to come first. candidates narrows the vault's passkeys
 * to those that fit a prepared request.
 */
#include "core/passkeys/android/android_passkeys.h"

#include <QRegularExpression>
#include <QUrl>

#include "base/utf8.h"
#include "core/passkeys/webauthn.h"
#include "crypto/encoding.h"
#include "crypto/libcrypto.h"

namespace zelvon {

namespace {

const QString appOriginPrefix = QStringLiteral("android:apk-key-hash:");

// The common exit for structural faults. Being noreturn, it can stand where a value would
// otherwise have to be returned, as in the catch blocks below.
[[noreturn]] void malformed() {
    throw PasskeyError("not_allowed", "This sign-in request is malformed.");
}

// A text as the native side sent it: a leading U+FEFF stays part of it, so that "\uFEFFexample.com" is no host.
QString textOf(const Json& value) {
    return exactUtf8Text(value.get_ref<const std::string&>());
}

// A missing key and a value of another type both give none. An empty text is returned as it is, so
// callers that need content test for it themselves.
std::optional<QString> optionalText(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return textOf(*it);
}

Json decodeOptions(const QString& json) {
    Json options;
    try {
        options = Json::parse(json.toStdString());
    } catch (const Json::exception&) {
        malformed();
    }
    // Valid JSON such as an array or a number parses without error, yet has no members to read, so
    // it is refused here.
    if (!options.is_object())
        malformed();
    return options;
}

const Json& objectMember(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object())
        malformed();
    return *it;
}

// A non-empty text that decodes as base64url once every "=" is removed.
Bytes b64Member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        malformed();
    std::string text = it->get<std::string>();
    std::erase(text, '=');
    // Tested after the padding is gone, so that a text of nothing but "=" is refused like an empty
    // one.
    if (text.empty())
        malformed();
    try {
        return fromBase64Url(text);
    } catch (const CryptoError&) {
        malformed();
    }
}

// A missing or non-array list counts as empty, which in candidates means no restriction. Entries
// that are no objects or have another type are skipped, and a missing type passes as "public-key".
// Once an entry is accepted, an unreadable id fails the whole request instead of being dropped.
std::vector<Bytes> credentialIds(const Json& object, const char* key) {
    std::vector<Bytes> ids;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        return ids;
    for (const Json& entry : *it) {
        if (!entry.is_object())
            continue;
        const auto type = entry.find("type");
        if (type != entry.end() && *type != "public-key")
            continue;
        ids.push_back(b64Member(entry, "id"));
    }
    return ids;
}

// The 43 characters are the length of 32 bytes in base64url without padding: 256 bits at 6 bits a
// character, rounded up.
bool isAppOrigin(const QString& origin) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("android:apk-key-hash:[A-Za-z0-9_-]{43}")));
    return pattern.match(origin).hasMatch();
}

// "shop.example.com" gives "com". Without a dot lastIndexOf returns -1, so the text is taken from
// position 0, which is all of it.
QString lastLabel(const QString& host) {
    return host.mid(host.lastIndexOf(QLatin1Char('.')) + 1);
}

} // namespace

std::optional<AndroidPasskeyRequest> AndroidPasskeyRequest::fromMap(const Json& map) {
    if (!map.is_object())
        return std::nullopt;
    const std::optional<QString> mode = optionalText(map, "mode");
    // An empty optional differs from both texts, so a missing mode is refused here too and the
    // later *mode has a value.
    if (mode != QStringLiteral("get") && mode != QStringLiteral("create"))
        return std::nullopt;
    const std::optional<QString> requestJson = optionalText(map, "requestJson");
    if (!requestJson)
        return std::nullopt;

    AndroidPasskeyRequest request;
    request.create = *mode == QStringLiteral("create");
    request.requestJson = *requestJson;
    const std::optional<QString> recordId = optionalText(map, "recordId");
    if (recordId && !recordId->isEmpty())
        request.recordId = recordId;

    const std::optional<QString> packageName = optionalText(map, "packageName");
    const std::optional<QString> webOrigin = optionalText(map, "webOrigin");
    const std::optional<QString> appOrigin = optionalText(map, "appOrigin");
    // The two has_value results differ only when exactly one origin is set. With both, neither or
    // no package name the request is still returned, but without a caller, and prepare then
    // refuses it with the "security" code.
    if (packageName && !packageName->isEmpty() && webOrigin.has_value() != appOrigin.has_value()) {
        PasskeyCaller caller;
        caller.packageName = *packageName;
        caller.webOrigin = webOrigin;
        caller.appOrigin = appOrigin;
        // Suffixes are lower-cased because they are later looked up with the lower-case hosts of
        // rpIdHost. Without a list the set stays empty, and then an rp id must equal the page's
        // host.
        const auto suffixes = map.find("publicSuffixes");
        if (suffixes != map.end() && suffixes->is_array())
            for (const Json& entry : *suffixes)
                if (entry.is_string())
                    caller.publicSuffixes.insert(textOf(entry).toLower());
        request.caller = std::move(caller);
    }

    // A hash is read for websites only; one sent for an app is ignored, so prepare builds the
    // client data for it. Only the encoding is tested here, the length in prepare.
    if (request.caller && request.caller->isWebsite()) {
        if (const std::optional<QString> hash = optionalText(map, "clientDataHash")) {
            try {
                request.clientDataHash = fromB64url(hash->toStdString());
            } catch (const CryptoError&) {
                return std::nullopt;
            }
        }
    }
    return request;
}

// The rp and user objects, the challenge and the user id are required and raise the malformed
// error when absent. Names fall back to empty texts, and a missing rp id stays none so that
// prepare can decide by kind of caller.
WebAuthnCreateOptions WebAuthnCreateOptions::parse(const QString& json) {
    const Json options = decodeOptions(json);
    const Json& rp = objectMember(options, "rp");
    const Json& user = objectMember(options, "user");
    WebAuthnCreateOptions out;
    out.challenge = b64Member(options, "challenge");
    out.rpId = optionalText(rp, "id");
    out.rpName = optionalText(rp, "name").value_or(QString());
    out.userId = b64Member(user, "id");
    out.userName = optionalText(user, "name").value_or(QString());
    out.userDisplayName = optionalText(user, "displayName").value_or(QString());
    const auto params = options.find("pubKeyCredParams");
    if (params != options.end() && params->is_array())
        for (const Json& entry : *params) {
            // Stricter than credentialIds: here an entry without a type is skipped as well.
            if (!entry.is_object() || entry.value("type", Json()) != "public-key")
                continue;
            const auto alg = entry.find("alg");
            // Only whole numbers are taken, in the order the site listed them; an algorithm given
            // as the text "-7" is dropped.
            if (alg != entry.end() && alg->is_number_integer())
                out.algorithms.push_back(alg->get<std::int64_t>());
        }
    out.excludeCredentials = credentialIds(options, "excludeCredentials");
    const auto selection = options.find("authenticatorSelection");
    if (selection != options.end() && selection->is_object())
        out.authenticatorAttachment = optionalText(*selection, "authenticatorAttachment");
    const auto extensions = options.find("extensions");
    // Anything but a literal true, including a missing member, leaves credProps off.
    out.credProps =
        extensions != options.end() && extensions->is_object() && extensions->value("credProps", Json()) == Json(true);
    return out;
}

WebAuthnGetOptions WebAuthnGetOptions::parse(const QString& json) {
    const Json options = decodeOptions(json);
    WebAuthnGetOptions out;
    out.challenge = b64Member(options, "challenge");
    out.rpId = optionalText(options, "rpId");
    out.allowCredentials = credentialIds(options, "allowCredentials");
    return out;
}

QString PreparedPasskeyRequest::destination() const {
    const PasskeyCaller& caller = *request.caller;
    if (!caller.isWebsite())
        return QStringLiteral("the app %1, which %2 lists as its own").arg(caller.packageName, rpId);
    const QString host = QUrl(origin).host();
    return QStringLiteral("the website ") + (host.isEmpty() ? origin : host);
}

// Codes the platform side does not distinguish are folded together; "locked", for instance,
// becomes "not_allowed".
std::string AndroidPasskeyError::of(const std::string& code) {
    if (code == "invalid_state" || code == "not_supported" || code == "cancel" || code == "no_credential" ||
        code == "security")
        return code;
    return "not_allowed";
}

std::optional<QString> rpIdHost(const QString& text) {
    static const QRegularExpression dottedNumber(QRegularExpression::anchoredPattern(QStringLiteral("[0-9.]+")));
    static const QRegularExpression label(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9]([a-z0-9-]*[a-z0-9])?")));
    const QString host = text.trimmed().toLower();
    if (host.isEmpty() || host.size() > 253 || !host.contains(QLatin1Char('.')) || dottedNumber.match(host).hasMatch())
        return std::nullopt;
    for (const QString& part : host.split(QLatin1Char('.')))
        if (!label.match(part).hasMatch())
            return std::nullopt;
    return host;
}

std::optional<QString> webOriginHost(const QString& origin) {
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return std::nullopt;
    const QString path = url.path();
    if (!path.isEmpty() && path != QStringLiteral("/"))
        return std::nullopt;
    // The encoded form gives an international host in ASCII (Punycode), which the label pattern
    // can accept; its Unicode form would fail. The port is not part of the host and so plays no
    // role in matching.
    return rpIdHost(url.host(QUrl::FullyEncoded));
}

// Both texts go through rpIdHost again, so letter case and outer spaces do not matter and an
// invalid side never matches, not even an equal one.
bool rpIdMatchesHost(const QString& rpId, const QString& host, const std::set<QString>& publicSuffixes) {
    const std::optional<QString> rp = rpIdHost(rpId);
    const std::optional<QString> page = rpIdHost(host);
    if (!rp || !page)
        return false;
    if (*rp == *page)
        return true;
    // With the suffixes "com", "uk" and "co.uk", the page "login.example.com" may use
    // "example.com". "shop.co.uk" may not use "co.uk", as that is a suffix itself. The added dot
    // keeps "badexample.com" from passing as a host under "example.com".
    return page->endsWith(QLatin1Char('.') + *rp) && publicSuffixes.contains(lastLabel(*page)) &&
           !publicSuffixes.contains(*rp);
}

Bytes clientDataJson(const QString& type, ByteView challenge, const QString& origin,
                     const std::optional<QString>& packageName) {
    Json data = Json::object();
    data["type"] = type.toStdString();
    data["challenge"] = toBase64Url(challenge);
    data["origin"] = origin.toStdString();
    data["crossOrigin"] = false;
    // Present for apps only; prepare passes none for a website.
    if (packageName)
        data["androidPackageName"] = packageName->toStdString();
    const std::string text = data.dump();
    return Bytes(text.begin(), text.end());
}

// Both coordinates must have their full 32 bytes, leading zeros included, because the prefix is
// fixed and carries the lengths. The result is then 27 + 64 = 91 bytes.
Bytes p256Spki(ByteView x, ByteView y) {
    Bytes out{0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
              0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
    out.insert(out.end(), x.begin(), x.end());
    out.insert(out.end(), y.begin(), y.end());
    return out;
}

namespace {

// The id and rawId members hold the same base64url text, since JSON has no type for raw bytes.
Json responseHead(ByteView credentialId) {
    Json out = Json::object();
    out["id"] = toBase64Url(credentialId);
    out["rawId"] = toBase64Url(credentialId);
    out["type"] = "public-key";
    out["authenticatorAttachment"] = "platform";
    return out;
}

Json responseBody(const PreparedPasskeyRequest& prepared) {
    Json response = Json::object();
    // With a hash supplied by the browser the client data bytes are unknown here, so the member is
    // left out rather than filled with bytes that would not fit the signature.
    if (prepared.clientDataJson)
        response["clientDataJSON"] = toBase64Url(*prepared.clientDataJson);
    return response;
}

} // namespace

std::string assertionResponseJson(const PreparedPasskeyRequest& prepared, const PasskeyGetResult& result) {
    Json out = responseHead(result.credentialId);
    Json response = responseBody(prepared);
    response["authenticatorData"] = toBase64Url(result.authenticatorData);
    response["signature"] = toBase64Url(result.signature);
    response["userHandle"] = toBase64Url(result.userHandle);
    out["response"] = std::move(response);
    // The member is written even though there are no extension results, so the caller finds an
    // object and not a gap.
    out["clientExtensionResults"] = Json::object();
    return out.dump();
}

std::string registrationResponseJson(const PreparedPasskeyRequest& prepared, const PasskeyCreateResult& result) {
    Json out = responseHead(result.credentialId);
    Json response = responseBody(prepared);
    response["authenticatorData"] = toBase64Url(result.authenticatorData);
    response["transports"] = Json::array({"internal", "hybrid"});
    // The key is sent in its SubjectPublicKeyInfo form, and the algorithm -7 that goes with it is
    // ES256, the one for P-256 keys.
    response["publicKey"] = toBase64Url(p256Spki(result.x, result.y));
    response["publicKeyAlgorithm"] = -7;
    response["attestationObject"] = toBase64Url(result.attestationObject);
    out["response"] = std::move(response);
    Json extensions = Json::object();
    // credProps is answered only if the site asked for it; otherwise the extension results stay an
    // empty object.
    if (prepared.createOptions && prepared.createOptions->credProps)
        extensions["credProps"] = Json{{"rk", true}};
    out["clientExtensionResults"] = std::move(extensions);
    return out.dump();
}

AndroidPasskeys::AndroidPasskeys(PasskeyAuthenticator& authenticator, VerifyApp verifyApp)
    : _authenticator(authenticator)
    , _verifyApp(std::move(verifyApp)) {}

// Throws a PasskeyError at the first check that fails, so a returned value has an rp id the caller
// may use, an origin and a hash. The request is taken by value because the app check suspends the
// coroutine.
QCoro::Task<PreparedPasskeyRequest> AndroidPasskeys::prepare(AndroidPasskeyRequest request) {
    if (!request.caller)
        throw PasskeyError("security", "Zelvon cannot tell which website or app is asking, so it will not answer.");
    const PasskeyCaller caller = *request.caller;

    PreparedPasskeyRequest prepared;
    std::optional<QString> askedRpId;
    Bytes challenge;
    // Exactly one of createOptions and getOptions gets set. signIn and registerPasskey test for
    // theirs and thereby reject a request of the other kind.
    if (request.create) {
        prepared.createOptions = WebAuthnCreateOptions::parse(request.requestJson);
        askedRpId = prepared.createOptions->rpId;
        challenge = prepared.createOptions->challenge;
    } else {
        prepared.getOptions = WebAuthnGetOptions::parse(request.requestJson);
        askedRpId = prepared.getOptions->rpId;
        challenge = prepared.getOptions->challenge;
    }

    std::optional<QString> packageName;
    if (!caller.isWebsite()) {
        const std::optional<QString> rpId = askedRpId ? rpIdHost(*askedRpId) : std::nullopt;
        // An app has no page whose host could stand in for a missing rp id, so it must name one.
        // The forms are checked before _verifyApp is asked, which keeps unusable values out of
        // that query.
        if (!caller.appOrigin || !isAppOrigin(*caller.appOrigin) || !rpId)
            throw PasskeyError("security", "This app did not say which website it signs in to.");
        auto verifying = _verifyApp(*rpId);
        const bool listed = co_await verifying;
        if (!listed)
            throw PasskeyError("security",
                               QStringLiteral("%1 does not list the app %2 as its own, so Zelvon will not use its "
                                              "passkeys there.")
                                   .arg(*rpId, caller.packageName));
        prepared.rpId = *rpId;
        // The app's key-hash origin goes into the client data, so the relying party sees the app
        // and not a web address.
        prepared.origin = *caller.appOrigin;
        packageName = caller.packageName;
    } else {
        const std::optional<QString> pageHost = webOriginHost(*caller.webOrigin);
        if (!pageHost)
            throw PasskeyError("security", "Passkeys work only on secure (https) websites.");
        const std::optional<QString> rpId = rpIdHost(askedRpId.value_or(*pageHost));
        if (!rpId || !rpIdMatchesHost(*rpId, *pageHost, caller.publicSuffixes))
            throw PasskeyError("security",
                               QStringLiteral("The website %1 asked for a passkey for another site.").arg(*pageHost));
        prepared.rpId = *rpId;
        // The origin is kept as sent, port included; only the matching works on the bare host.
        prepared.origin = *caller.webOrigin;
    }

    // An absent attachment is no demand and passes. Any value other than "platform" ends the
    // request as "not_supported".
    if (prepared.createOptions && prepared.createOptions->authenticatorAttachment &&
        *prepared.createOptions->authenticatorAttachment != QStringLiteral("platform"))
        throw PasskeyError("not_supported", "This website wants a security key, not a passkey manager.");

    if (!request.clientDataHash) {
        const QString type = request.create ? QStringLiteral("webauthn.create") : QStringLiteral("webauthn.get");
        // The hash is taken over the very bytes that are stored and later sent back. Serialising
        // the data a second time for the response could yield other bytes, and the signature would
        // no longer verify.
        prepared.clientDataJson = clientDataJson(type, challenge, prepared.origin, packageName);
        prepared.clientDataHash = sha256(*prepared.clientDataJson);
    } else {
        // fromMap already drops an app's hash, but a request can be filled in by other means, so
        // the rule is enforced here as well, together with the SHA-256 length.
        if (!caller.isWebsite() || request.clientDataHash->size() != kSha256Bytes)
            malformed();
        prepared.clientDataHash = *request.clientDataHash;
    }
    // Moved last, because the steps above still read the request's mode and hash.
    prepared.request = std::move(request);
    co_return prepared;
}

QCoro::Task<std::string> AndroidPasskeys::signIn(PreparedPasskeyRequest prepared) {
    if (!prepared.getOptions)
        malformed();
    PasskeyGetRequest get;
    // The fields are copied, not moved, out of the prepared request, because assertionResponseJson
    // needs it again after the wait. A set recordId limits the signing request to the item the
    // user picked.
    get.rpId = prepared.rpId;
    get.clientDataHash = prepared.clientDataHash;
    get.allowCredentials = prepared.getOptions->allowCredentials;
    get.recordId = prepared.request.recordId;
    auto signing = _authenticator.get(std::move(get));
    const PasskeyGetResult result = co_await signing;
    co_return assertionResponseJson(prepared, result);
}

QCoro::Task<std::string> AndroidPasskeys::registerPasskey(PreparedPasskeyRequest prepared,
                                                          std::optional<QString> vaultId) {
    if (!prepared.createOptions)
        malformed();
    // The reference points into the by-value parameter, which lives in the coroutine's frame, so
    // it stays valid across the wait below.
    const WebAuthnCreateOptions& options = *prepared.createOptions;
    PasskeyCreateRequest create;
    create.rpId = prepared.rpId;
    create.rpName = options.rpName;
    create.userHandle = options.userId;
    create.userName = options.userName;
    create.userDisplayName = options.userDisplayName;
    create.clientDataHash = prepared.clientDataHash;
    create.excludeCredentials = options.excludeCredentials;
    // The list goes on unfiltered, empty or not; no algorithm is chosen here.
    create.algorithms = options.algorithms;
    create.vaultId = std::move(vaultId);
    auto creating = _authenticator.create(std::move(create));
    const PasskeyCreateResult result = co_await creating;
    co_return registrationResponseJson(prepared, result);
}

std::vector<VaultItem> AndroidPasskeys::candidates(const PreparedPasskeyRequest& prepared,
                                                   const PasskeyLookup& lookup) {
    std::vector<VaultItem> out;
    // A create request has no allow list, so for it this is empty and filters nothing.
    const std::vector<Bytes> allowed =
        prepared.getOptions ? prepared.getOptions->allowCredentials : std::vector<Bytes>{};
    for (VaultItem& item : lookup(prepared.rpId)) {
        if (!item.passkey || item.passkey->rpId != prepared.rpId)
            continue;
        // If the user already picked an item in the account sheet, no other one is offered.
        if (prepared.request.recordId && item.id != *prepared.request.recordId)
            continue;
        if (!allowed.empty()) {
            std::optional<Bytes> stored;
            // An unreadable stored id leaves the optional empty and so equals no listed id. Such
            // an item is dropped when the site sent an allow list, but kept when the list is
            // empty, since its id is then not looked at.
            try {
                stored = fromB64url(item.passkey->credentialId.toStdString());
            } catch (const CryptoError&) {
            }
            bool listed = false;
            for (const Bytes& id : allowed)
                listed = listed || (stored && *stored == id);
            if (!listed)
                continue;
        }
        // Moving is fine because the loop runs over the temporary vector that the lookup returned,
        // not over the vault's own items.
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace zelvon
