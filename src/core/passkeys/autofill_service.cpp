/*
 * Reads and writes a service identifier, a "domain" or "url" type with its text, and derives the
 * page to fill from it. AutofillService::fromMap admits just these two types, and page relies on
 * that when it treats everything but "domain" as a URL.
 */
#include "core/passkeys/autofill_service.h"

#include "base/utf8.h"
#include "core/bridge/url_matching.h"

namespace zelvon {

std::optional<AutofillService> AutofillService::fromMap(const Json& map) {
    if (!map.is_object())
        return std::nullopt;
    const auto type = map.find("serviceType");
    const auto service = map.find("service");
    if (type == map.end() || service == map.end() || !type->is_string() || !service->is_string())
        return std::nullopt;
    const std::string typeText = type->get<std::string>();
    if ((typeText != "domain" && typeText != "url") || service->get<std::string>().empty())
        return std::nullopt;
    // The service as sent: a leading U+FEFF stays part of it.
    return AutofillService{QString::fromStdString(typeText), exactUtf8Text(service->get_ref<const std::string&>())};
}

Json AutofillService::toMap() const {
    return Json{{"serviceType", serviceType.toStdString()}, {"service", service.toStdString()}};
}

// Joins both parts, as in "domain:example.com".
QString AutofillService::text() const {
    return serviceType + QLatin1Char(':') + service;
}

std::optional<QUrl> AutofillService::page() const {
    if (serviceType == QStringLiteral("domain"))
        return fillablePage(QStringLiteral("https://") + service + QLatin1Char('/'));
    return fillablePage(service);
}

// The service is flattened under the keys that AutofillService::fromMap reads, so it can be
// recovered from this map.
Json AutofillChoice::toMap() const {
    return Json{{"recordId", recordId.toStdString()},       {"name", name.toStdString()},
                {"username", username.toStdString()},       {"serviceType", service.serviceType.toStdString()},
                {"service", service.service.toStdString()}, {"code", code}};
}

} // namespace zelvon
