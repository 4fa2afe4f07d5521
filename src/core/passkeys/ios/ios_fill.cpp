/*
 * Validates requests sent as JSON maps and answers them with passwords, codes, passkey signatures
 * or new passkeys from the vaults. IosFillRequest::fromMap is the gate: it builds the request,
 * then tests the fields its kind needs through the same accessors that later callers use. IosFill
 * passes password and code work to OsAutofill and passkey work to PasskeyAuthenticator, both
 * sharing one verification callback. Calls that name a record first run notGated, while the two
 * listing methods leave out items that need approval. Results are JSON objects tagged with a
 * "kind", with binary values as base64url text.
 */
#include "core/passkeys/ios/ios_fill.h"

#include <algorithm>

#include "base/secret_text.h"
#include "base/utf8.h"
#include "core/passkeys/webauthn.h"
#include "crypto/encoding.h"

namespace zelvon {

namespace {

// A text as the extension sent it: a leading U+FEFF stays part of it, so that "\uFEFFexample.com" is no host.
QString textAt(const Json& map, const char* key) {
    // A missing key and a value of another type both give an empty text, so callers need only test
    // isEmpty().
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string())
        return {};
    return exactUtf8Text(it->get_ref<const std::string&>());
}

// A non-empty base64url text; anything else is empty bytes.
Bytes bytesOf(const Json& value) {
    if (!value.is_string() || value.get<std::string>().empty())
        return {};
    try {
        return fromB64url(value.get<std::string>());
    } catch (const CryptoError&) {
        // A decoding failure looks the same as an absent value; callers detect both by the size of
        // the result.
        return {};
    }
}

Bytes bytesAt(const Json& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() ? Bytes{} : bytesOf(*it);
}

std::vector<Bytes> bytesListAt(const Json& map, const char* key) {
    std::vector<Bytes> out;
    const auto it = map.find(key);
    // Unreadable entries are kept as empty bytes instead of being dropped. An allow list of [5]
    // thus becomes one empty entry and matches no passkey; dropping it would leave an empty list,
    // which passkeyOptions reads as no restriction.
    if (it != map.end() && it->is_array())
        for (const Json& entry : *it)
            out.push_back(bytesOf(entry));
    return out;
}

std::optional<IosFillKind> kindOf(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    // The match is exact and case-sensitive: "List" is no kind, and fromMap then refuses the
    // request.
    const std::string text = value.get<std::string>();
    if (text == "password")
        return IosFillKind::password;
    if (text == "oneTimeCode")
        return IosFillKind::oneTimeCode;
    if (text == "list")
        return IosFillKind::list;
    if (text == "get")
        return IosFillKind::get;
    if (text == "create")
        return IosFillKind::create;
    return std::nullopt;
}

// Wraps the plain bool of the Verify callback in a task, the form in which OsAutofill and the
// authenticator await their verification.
QCoro::Task<bool> answered(bool yes) {
    co_return yes;
}

QString placeOf(const AutofillService& service) {
    // A service that yields no page is shown by its raw text instead of a host.
    const std::optional<QUrl> page = service.page();
    return page ? page->host() : service.service;
}

} // namespace

QString iosFillKindText(IosFillKind kind) {
    switch (kind) {
    case IosFillKind::password:
        return QStringLiteral("IosFillKind.password");
    case IosFillKind::oneTimeCode:
        return QStringLiteral("IosFillKind.oneTimeCode");
    case IosFillKind::list:
        return QStringLiteral("IosFillKind.list");
    case IosFillKind::get:
        return QStringLiteral("IosFillKind.get");
    case IosFillKind::create:
        return QStringLiteral("IosFillKind.create");
    }
    return {};
}

std::optional<IosFillRequest> IosFillRequest::fromMap(const Json& map) {
    if (!map.is_object())
        return std::nullopt;
    const auto kindValue = map.find("kind");
    if (kindValue == map.end())
        return std::nullopt;
    const std::optional<IosFillKind> kind = kindOf(*kindValue);
    if (!kind)
        return std::nullopt;
    // Built before it is validated, so that the checks below see exactly what the accessors will
    // return later, after trimming and decoding.
    IosFillRequest request(*kind, map);
    switch (*kind) {
    case IosFillKind::password:
    case IosFillKind::oneTimeCode:
        if (request.recordId().isEmpty() || !request.service())
            return std::nullopt;
        break;
    case IosFillKind::list:
        // Entries that do not parse are not counted: a list of only malformed services is refused
        // like an empty one.
        if (request.services().empty())
            return std::nullopt;
        break;
    case IosFillKind::get:
    case IosFillKind::create:
        // The hash is a SHA-256 digest, hence 32 bytes. A missing or undecodable hash has size 0
        // and fails the same test, and an rpId of only spaces is empty after trimming.
        if (request.rpId().isEmpty() || request.clientDataHash().size() != 32)
            return std::nullopt;
        break;
    }
    return request;
}

QString IosFillRequest::recordId() const {
    return textAt(_map, "recordId");
}

std::optional<AutofillService> IosFillRequest::service() const {
    // The service fields lie in the request's own map beside "kind" and "recordId", not under a
    // key of their own.
    return AutofillService::fromMap(_map);
}

std::vector<AutofillService> IosFillRequest::services() const {
    std::vector<AutofillService> out;
    const auto it = _map.find("services");
    if (it != _map.end() && it->is_array())
        for (const Json& entry : *it)
            if (std::optional<AutofillService> service = AutofillService::fromMap(entry))
                out.push_back(std::move(*service));
    return out;
}

bool IosFillRequest::codesOnly() const {
    // Only the JSON boolean true counts; a missing key gives null and the text "true" differs in
    // type, so both mean false.
    return _map.value("codesOnly", Json()) == Json(true);
}

QString IosFillRequest::rpId() const {
    // For example, " Example.COM " becomes "example.com". passkeyOptions compares this form
    // exactly with the stored rpId.
    return textAt(_map, "rpId").trimmed().toLower();
}

Bytes IosFillRequest::clientDataHash() const {
    return bytesAt(_map, "clientDataHash");
}

QString IosFillRequest::userName() const {
    return textAt(_map, "userName");
}

QString IosFillRequest::userDisplayName() const {
    return textAt(_map, "userDisplayName");
}

Bytes IosFillRequest::userHandle() const {
    return bytesAt(_map, "userHandle");
}

std::vector<std::int64_t> IosFillRequest::algorithms() const {
    std::vector<std::int64_t> out;
    const auto it = _map.find("algorithms");
    // Entries that are not integers are skipped, and the rest keep the order in which they were
    // sent.
    if (it != _map.end() && it->is_array())
        for (const Json& entry : *it)
            if (entry.is_number_integer())
                out.push_back(entry.get<std::int64_t>());
    return out;
}

std::vector<Bytes> IosFillRequest::excludeCredentials() const {
    return bytesListAt(_map, "excludeCredentials");
}

std::vector<Bytes> IosFillRequest::allowCredentials() const {
    return bytesListAt(_map, "allowCredentials");
}

std::optional<QString> IosFillRequest::rpName() const {
    const auto it = _map.find("rpName");
    // None is kept apart from an empty text: passkeyCreate falls back to the rpId only for none,
    // so a name sent as "" stays "".
    if (it == _map.end() || !it->is_string())
        return std::nullopt;
    return exactUtf8Text(it->get_ref<const std::string&>());
}

QString IosFillRequest::destination() const {
    switch (_kind) {
    case IosFillKind::get:
    case IosFillKind::create:
        return rpId();
    case IosFillKind::password:
    case IosFillKind::oneTimeCode:
        if (const std::optional<AutofillService> own = service())
            return placeOf(*own);
        break;
    case IosFillKind::list: {
        const std::vector<AutofillService> all = services();
        if (!all.empty())
            return placeOf(all.front());
        break;
    }
    }
    return QStringLiteral("this site");
}

// Members are initialised in the order of their declaration, so _verify must stay declared before
// _osAutofill and _authenticator, whose lambdas copy it. The lambdas ignore the prompt text they
// are given. The chooser passed to the authenticator picks nothing, because the item to use comes
// from the recordId that passkeyGet sets.
IosFill::IosFill(QString name, PasskeyVault& passkeyVault, Verify verify, AutofillVault& autofillVault,
                 PasskeySigner& signer)
    : _autofillVault(autofillVault)
    , _passkeyVault(passkeyVault)
    , _verify(std::move(verify))
    , _osAutofill(autofillVault, [verify = _verify](QString) { return answered(verify()); })
    , _authenticator([](std::vector<VaultItem>) -> QCoro::Task<std::optional<VaultItem>> { co_return std::nullopt; },
                     std::move(name), signer, passkeyVault,
                     [verify = _verify](QString) { return answered(verify()); }) {}

void IosFill::notGated(const QString& recordId) {
    // An id that is not found passes here; the password and code paths refuse it afterwards in
    // OsAutofill::login.
    const std::optional<VaultItem> item = _autofillVault.itemById(recordId);
    if (item && _autofillVault.needsApproval(*item))
        throw PasskeyError("not_allowed", "This item needs approval. Open it in Zelvon to ask for access.");
}

QCoro::Task<Json> IosFill::password(QString recordId, AutofillService service) {
    notGated(recordId);
    auto filling = _osAutofill.password(std::move(recordId), std::move(service));
    // The pair holds the password first and the user name second.
    std::pair<QString, QString> filled = co_await filling;
    std::string secret = filled.first.toStdString();
    wipeText(filled.first);
    // The secret is copied into the answer, not moved, so that the temporary string still holds
    // its characters and can be wiped before returning.
    Json answer{{"kind", "password"}, {"user", filled.second.toStdString()}, {"password", secret}};
    wipe(secret);
    co_return answer;
}

QCoro::Task<Json> IosFill::oneTimeCode(QString recordId, AutofillService service) {
    notGated(recordId);
    auto computing = _osAutofill.oneTimeCode(std::move(recordId), std::move(service));
    const QString code = co_await computing;
    co_return Json{{"kind", "oneTimeCode"}, {"code", code.toStdString()}};
}

QCoro::Task<Json> IosFill::passkeyGet(IosFillRequest request, QString recordId) {
    notGated(recordId);
    PasskeyGetRequest get;
    get.rpId = request.rpId();
    get.clientDataHash = request.clientDataHash();
    get.allowCredentials = request.allowCredentials();
    // Names the chosen item for the authenticator, in place of any record id in the request's map.
    get.recordId = recordId;
    auto signing = _authenticator.get(std::move(get));
    const PasskeyGetResult result = co_await signing;
    co_return Json{{"kind", "get"},
                   {"credentialId", toBase64Url(result.credentialId)},
                   {"authenticatorData", toBase64Url(result.authenticatorData)},
                   {"signature", toBase64Url(result.signature)},
                   {"userHandle", toBase64Url(result.userHandle)}};
}

QCoro::Task<Json> IosFill::passkeyCreate(IosFillRequest request) {
    PasskeyCreateRequest create;
    create.rpId = request.rpId();
    create.rpName = request.rpName().value_or(request.rpId());
    create.userHandle = request.userHandle();
    create.userName = request.userName();
    create.userDisplayName = request.userDisplayName();
    create.clientDataHash = request.clientDataHash();
    create.excludeCredentials = request.excludeCredentials();
    create.algorithms = request.algorithms();
    auto creating = _authenticator.create(std::move(create));
    const PasskeyCreateResult result = co_await creating;
    co_return Json{{"kind", "create"},
                   {"credentialId", toBase64Url(result.credentialId)},
                   {"attestationObject", toBase64Url(result.attestationObject)}};
}

std::vector<AutofillChoice> IosFill::choices(const std::vector<AutofillService>& services, bool codesOnly) {
    std::vector<AutofillChoice> out = _osAutofill.choices(services, codesOnly);
    // OsAutofill::choices throws when the vault is locked, so the filter runs only on an unlocked
    // one. A choice whose item can no longer be found is kept.
    std::erase_if(out, [this](const AutofillChoice& choice) {
        const std::optional<VaultItem> item = _autofillVault.itemById(choice.recordId);
        return item && _autofillVault.needsApproval(*item);
    });
    return out;
}

VaultItem IosFill::login(const QString& recordId, const AutofillService& service) {
    notGated(recordId);
    if (!_autofillVault.isUnlocked())
        throw PasskeyError("locked", "Zelvon is locked.");
    const std::optional<VaultItem> item = _autofillVault.itemById(recordId);
    if (!item || item->type != VaultItemType::login)
        throw PasskeyError("not_allowed", "This login is no longer in your vault.");
    // A service without a page skips the search and ends in the refusal below, as does a page
    // whose logins do not include this id.
    if (const std::optional<QUrl> page = service.page())
        for (const VaultItem& login : _autofillVault.loginsFor(*page))
            if (login.id == item->id)
                return *item;
    throw PasskeyError("not_allowed", "This login is not saved for this site.");
}

std::vector<VaultItem> IosFill::passkeyOptions(const IosFillRequest& request) {
    std::vector<VaultItem> out;
    // A locked vault gives an empty list here, whereas choices and login throw a "locked" error.
    if (!_passkeyVault.isUnlocked())
        return out;
    const QString rpId = request.rpId();
    const QString recordId = request.recordId();
    const std::vector<Bytes> allowed = request.allowCredentials();
    for (VaultItem& item : _passkeyVault.passkeysFor(rpId)) {
        // The rpId is compared again for equality, so an item that passkeysFor returns under a
        // different rpId is not offered.
        if (_autofillVault.needsApproval(item) || !item.passkey || item.passkey->rpId != rpId)
            continue;
        // An empty recordId leaves every passkey of the site eligible; otherwise only the named
        // one remains.
        if (!recordId.isEmpty() && item.id != recordId)
            continue;
        if (!allowed.empty()) {
            // Credential ids are compared as decoded bytes. The empty test matters because the
            // allow list may contain empty entries for unreadable ids: without it, a stored id
            // that fails to decode would equal such an entry and be offered.
            const Bytes stored = bytesOf(Json(item.passkey->credentialId.toStdString()));
            if (stored.empty() || std::find(allowed.begin(), allowed.end(), stored) == allowed.end())
                continue;
        }
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace zelvon
