// A service that an operating system's fill request names: a domain or a URL.
#pragma once

#include <optional>

#include <QString>
#include <QUrl>

#include "base/json.h"

namespace zelvon {

struct AutofillService {
    // "domain" or "url".
    QString serviceType{};
    // Never empty.
    QString service{};

    // From {"serviceType", "service"}; any other type, or an empty service, is no service.
    static std::optional<AutofillService> fromMap(const Json& map);
    Json toMap() const;
    // The type, ":" and the service.
    QString text() const;
    // The fillable page of "https://<service>/" for a domain, else of the service itself.
    std::optional<QUrl> page() const;

    bool operator==(const AutofillService& other) const = default;
};

// One login offered to the operating system.
struct AutofillChoice {
    QString recordId{};
    QString name{};
    QString username{};
    AutofillService service{};
    // The login has a linked authenticator code.
    bool code = false;

    // {"recordId", "name", "username", "serviceType", "service", "code"}
    Json toMap() const;
};

} // namespace zelvon
