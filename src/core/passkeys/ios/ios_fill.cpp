#include "core/passkeys/ios/ios_fill.h"

#include <algorithm>

#include "core/passkeys/webauthn.h"
#include "crypto/encoding.h"

namespace zelvon {

namespace {

QString textAt(const Json& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

// A non-empty base64url text; anything else is empty bytes.
Bytes bytesOf(const Json& value) {
    if (!value.is_string() || value.get<std::string>().empty())
        return {};
    try {
        return fromB64url(value.get<std::string>());
    } catch (const CryptoError&) {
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
    if (it != map.end() && it->is_array())
        for (const Json& entry : *it)
            out.push_back(bytesOf(entry));
    return out;
}

std::optional<IosFillKind> kindOf(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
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

QCoro::Task<bool> answered(bool yes) {
    co_return yes;
}

QString placeOf(const AutofillService& service) {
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
    IosFillRequest request(*kind, map);
    switch (*kind) {
    case IosFillKind::password:
    case IosFillKind::oneTimeCode:
        if (request.recordId().isEmpty() || !request.service())
            return std::nullopt;
        break;
    case IosFillKind::list:
        if (request.services().empty())
            return std::nullopt;
        break;
    case IosFillKind::get:
    case IosFillKind::create:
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
    return _map.value("codesOnly", Json()) == Json(true);
}

QString IosFillRequest::rpId() const {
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
    if (it == _map.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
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

IosFill::IosFill(QString name, PasskeyVault& passkeyVault, Verify verify, AutofillVault& autofillVault,
                 PasskeySigner& signer)
    : _autofillVault(autofillVault)
    , _passkeyVault(passkeyVault)
    , _verify(std::move(verify))
    , _authenticator([](std::vector<VaultItem>) -> QCoro::Task<std::optional<VaultItem>> { co_return std::nullopt; },
                     std::move(name), signer, passkeyVault,
                     [verify = _verify](QString) { return answered(verify()); }) {}

void IosFill::notGated(const QString& recordId) {
    const std::optional<VaultItem> item = _autofillVault.itemById(recordId);
    if (item && _autofillVault.needsApproval(*item))
        throw PasskeyError("not_allowed", "This item needs approval. Open it in Zelvon to ask for access.");
}

// The check before any secret leaves: unlocked, a login, saved for the service's page.
VaultItem IosFill::checkedLogin(const QString& recordId, const AutofillService& service) {
    if (!_autofillVault.isUnlocked())
        throw PasskeyError("locked", "Zelvon is locked. Unlock it to continue.");
    const std::optional<VaultItem> item = _autofillVault.itemById(recordId);
    if (!item || item->type != VaultItemType::login)
        throw PasskeyError("not_allowed", "This login is no longer in your vault.");
    if (const std::optional<QUrl> page = service.page())
        for (const VaultItem& login : _autofillVault.loginsFor(*page))
            if (login.id == item->id)
                return *item;
    throw PasskeyError("not_allowed", "This login is not saved for this site.");
}

QCoro::Task<void> IosFill::verifyUser(QString reason) {
    (void)reason;
    if (!_verify())
        throw PasskeyError("not_allowed", "Cancelled.");
    co_return;
}

QCoro::Task<Json> IosFill::password(QString recordId, AutofillService service) {
    notGated(recordId);
    const VaultItem item = checkedLogin(recordId, service);
    auto verifying = verifyUser(QStringLiteral("fill your %1 password").arg(item.name));
    co_await verifying;
    Json answer;
    try {
        auto revealing = _autofillVault.reveal(recordId);
        const VaultItem revealed = co_await revealing;
        answer = Json{{"kind", "password"},
                      {"user", revealed.username.toStdString()},
                      {"password", std::string(revealed.password.view())}};
    } catch (...) {
        _autofillVault.forgetRelease(recordId);
        throw;
    }
    _autofillVault.forgetRelease(recordId);
    co_return answer;
}

QCoro::Task<Json> IosFill::oneTimeCode(QString recordId, AutofillService service) {
    notGated(recordId);
    const VaultItem item = checkedLogin(recordId, service);
    const std::optional<VaultItem> authenticator = _autofillVault.totpFor(item);
    if (!authenticator)
        throw PasskeyError("not_allowed", "This login has no verification code in Zelvon.");
    auto verifying = verifyUser(QStringLiteral("fill the %1 verification code").arg(item.name));
    co_await verifying;
    auto computing = _autofillVault.totpCode(authenticator->id);
    const TotpCode code = co_await computing;
    co_return Json{{"kind", "oneTimeCode"}, {"code", code.code.toStdString()}};
}

QCoro::Task<Json> IosFill::passkeyGet(IosFillRequest request, QString recordId) {
    notGated(recordId);
    PasskeyGetRequest get;
    get.rpId = request.rpId();
    get.clientDataHash = request.clientDataHash();
    get.allowCredentials = request.allowCredentials();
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
    if (!_autofillVault.isUnlocked())
        throw PasskeyError("locked", "Zelvon is locked. Unlock it to continue.");
    std::vector<AutofillChoice> out;
    for (const AutofillService& service : services) {
        const std::optional<QUrl> page = service.page();
        if (!page)
            continue;
        for (const VaultItem& login : _autofillVault.loginsFor(*page)) {
            const bool hasCode = _autofillVault.totpFor(login).has_value();
            if (codesOnly && !hasCode)
                continue;
            if (std::any_of(out.begin(), out.end(), [&](const AutofillChoice& c) { return c.recordId == login.id; }))
                continue;
            out.push_back({login.id, login.name, login.username, service, hasCode});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const AutofillChoice& a, const AutofillChoice& b) {
        return a.name.toLower() < b.name.toLower();
    });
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
    if (const std::optional<QUrl> page = service.page())
        for (const VaultItem& login : _autofillVault.loginsFor(*page))
            if (login.id == item->id)
                return *item;
    throw PasskeyError("not_allowed", "This login is not saved for this site.");
}

std::vector<VaultItem> IosFill::passkeyOptions(const IosFillRequest& request) {
    std::vector<VaultItem> out;
    if (!_passkeyVault.isUnlocked())
        return out;
    const QString rpId = request.rpId();
    const QString recordId = request.recordId();
    const std::vector<Bytes> allowed = request.allowCredentials();
    for (VaultItem& item : _passkeyVault.passkeysFor(rpId)) {
        if (_autofillVault.needsApproval(item) || !item.passkey || item.passkey->rpId != rpId)
            continue;
        if (!recordId.isEmpty() && item.id != recordId)
            continue;
        if (!allowed.empty()) {
            const Bytes stored = bytesOf(Json(item.passkey->credentialId.toStdString()));
            if (stored.empty() || std::find(allowed.begin(), allowed.end(), stored) == allowed.end())
                continue;
        }
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace zelvon
