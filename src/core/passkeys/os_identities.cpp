/*
 * Turns vault items into flat identity records and condenses a list of them into one comparable
 * text. For a login, its address and its decoded targets first become a list of distinct services,
 * and each service then yields a password record and, where there is a code, a one-time-code
 * record. Passkey items take a separate, shorter path with one record each. Both builders sort by
 * record id, so the order of the vault's list does not reach the signature when ids are distinct.
 * Everything here works on its arguments alone and keeps no state.
 */
#include "core/passkeys/os_identities.h"

#include <algorithm>
#include <cstdint>

#include <QStringList>

#include "core/bridge/url_matching.h"

namespace zelvon {

using namespace Qt::StringLiterals;

namespace {

// scheme://host[:port]/ of a parsed page, the port only when explicit.
QString serviceAddress(const QUrl& page) {
    QString host = pageHost(page);
    if (host.contains(u':'))
        host = u'[' + host + u']';
    QString out = page.scheme() + u"://"_s + host;
    if (hasExplicitPort(page))
        out += u':' + QString::number(page.port());
    return out + u'/';
}

// A missing key and a value that is not a string both give an empty text, so callers can compare
// the result without checking types first.
QString jsonText(const Json& map, const char* key) {
    const auto found = map.find(key);
    return found != map.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// Linear search keeps the order of first appearance, which the identity order and therefore the
// signature depend on.
void addOnce(std::vector<AutofillService>& services, AutofillService service) {
    if (std::find(services.begin(), services.end(), service) == services.end())
        services.push_back(std::move(service));
}

} // namespace

OsIdentityMap OsIdentity::map() const {
    if (kind == u"passkey"_s)
        return {{u"kind"_s, kind},         {u"recordId"_s, recordId},         {u"rpId"_s, rpId},
                {u"userName"_s, userName}, {u"credentialId"_s, credentialId}, {u"userHandle"_s, userHandle}};
    // The key order is part of the result, since the signature joins the values in this order. The
    // last key is "user" for a password and "label" for the one-time code.
    return {{u"kind"_s, kind},
            {u"recordId"_s, recordId},
            {u"serviceType"_s, service.serviceType},
            {u"service"_s, service.service},
            {kind == u"password"_s ? u"user"_s : u"label"_s, text}};
}

std::vector<OsIdentity> passkeyIdentitiesOf(const std::vector<VaultItem>& items) {
    std::vector<OsIdentity> out;
    for (const VaultItem& item : items) {
        if (item.type != VaultItemType::passkey || !item.passkey)
            continue;
        OsIdentity identity;
        identity.kind = u"passkey"_s;
        identity.recordId = item.id;
        identity.rpId = item.passkey->rpId;
        identity.userName = item.username.isEmpty() ? item.passkey->userDisplayName : item.username;
        identity.credentialId = item.passkey->credentialId;
        identity.userHandle = item.passkey->userHandle;
        out.push_back(std::move(identity));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const OsIdentity& a, const OsIdentity& b) { return a.recordId < b.recordId; });
    return out;
}

std::vector<AutofillService> servicesOf(const VaultItem& item, const std::vector<std::optional<Json>>& targets) {
    std::vector<AutofillService> services;
    const QString url = item.url.trimmed();
    if (!url.isEmpty()) {
        const QString address = url.contains(u"://"_s) ? url : u"https://"_s + url;
        if (const auto page = fillablePage(address))
            addOnce(services, {u"url"_s, serviceAddress(*page)});
    }
    for (const std::optional<Json>& target : targets) {
        // A target that could not be opened or is malformed is skipped alone; the others still
        // count.
        if (!target || !target->is_object())
            continue;
        const auto rawValue = target->find("value");
        if (rawValue == target->end() || !rawValue->is_string())
            continue;
        const QString value = QString::fromStdString(rawValue->get<std::string>()).trimmed();
        if (value.isEmpty())
            continue;
        const QString type = jsonText(*target, "match_type");
        if (type == u"domain"_s) {
            // A domain target flagged sensitive is narrowed to the single https address of that
            // host, while an ordinary one is stored as a "domain" service. The flag counts only as
            // a JSON boolean true.
            const auto sensitive = target->find("sensitive");
            if (sensitive != target->end() && sensitive->is_boolean() && sensitive->get<bool>())
                addOnce(services, {u"url"_s, u"https://"_s + value.toLower() + u'/'});
            else
                addOnce(services, {u"domain"_s, value.toLower()});
        } else if (type == u"host"_s) {
            // Only a protocol of exactly "http" gives http; an absent or different one falls back
            // to https.
            QString address =
                (jsonText(*target, "protocol") == u"http"_s ? u"http"_s : u"https"_s) + u"://"_s + value.toLower();
            const auto port = target->find("port");
            if (port != target->end() && port->is_number_integer())
                address += u':' + QString::number(port->get<std::int64_t>());
            else if (port != target->end() && port->is_string() && !port->get<std::string>().empty())
                address += u':' + QString::fromStdString(port->get<std::string>());
            if (const auto page = fillablePage(address + u'/'))
                addOnce(services, {u"url"_s, serviceAddress(*page)});
        } else if (type == u"exact_url"_s || type == u"starts_with"_s) {
            // Here the page check only filters: the full trimmed value is stored, path included,
            // unlike the host case, which keeps just the origin.
            if (fillablePage(value))
                addOnce(services, {u"url"_s, value});
        }
    }
    return services;
}

std::vector<OsIdentity>
autofillIdentitiesOf(std::span<const VaultItem> items, const std::function<bool(const VaultItem&)>& hasCode,
                     const std::function<std::vector<std::optional<Json>>(const VaultItem&)>& targetsOf) {
    // Pointers are sorted instead of items to avoid copying them; they point into the caller's
    // span, which must stay unchanged until the function returns.
    std::vector<const VaultItem*> logins;
    for (const VaultItem& item : items) {
        if (item.type == VaultItemType::login)
            logins.push_back(&item);
    }
    std::stable_sort(logins.begin(), logins.end(),
                     [](const VaultItem* a, const VaultItem* b) { return a->id < b->id; });
    std::vector<OsIdentity> out;
    for (const VaultItem* login : logins) {
        const bool code = hasCode(*login);
        for (const AutofillService& service : servicesOf(*login, targetsOf(*login))) {
            out.push_back({u"password"_s, login->id, service, login->username});
            if (code) {
                // The label tells apart several accounts of one site: name Mail with user ann
                // gives "Mail (ann)", and without a user name it is just "Mail".
                const QString label =
                    login->username.isEmpty() ? login->name : login->name + u" ("_s + login->username + u')';
                out.push_back({u"oneTimeCode"_s, login->id, service, label});
            }
        }
    }
    return out;
}

// Only values enter the text, not keys, and order matters: the same identities in another order
// give another signature. An empty list gives an empty text.
QString identitySignature(const std::vector<OsIdentity>& identities) {
    QStringList parts;
    for (const OsIdentity& identity : identities) {
        QStringList values;
        for (const auto& [key, value] : identity.map())
            values << value;
        parts << values.join(QChar(0));
    }
    return parts.join(QChar(1));
}

} // namespace zelvon
