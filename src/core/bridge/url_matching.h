// Which pages may be filled at all, and which stored logins and autofill rules belong to a page.
//
// Page addresses are RFC 3986 URIs in their normalised form: scheme and host in lower case, host names in their
// ASCII (punycode) form, and the scheme's default port (80 for http, 443 for https) dropped. An address has an
// explicit port when it names another port; its port is that one, else the scheme's default.
#pragma once

#include <optional>

#include <QString>
#include <QUrl>

#include "base/json.h"

namespace zelvon {

// The page of a value from outside: a text that parses as an address with a host, with the scheme https, or http
// on a loopback name (localhost, 127.0.0.1, [::1]); anything else is no page.
std::optional<QUrl> fillablePage(const Json& value);
std::optional<QUrl> fillablePage(const QString& value);

// Whether a login's stored address belongs to the page: same scheme (https, or http on a loopback name), the same
// host once one leading "www." is ignored on each side, and the same port. A stored text without "://" is read as
// https.
bool matchesPage(const QString& stored, const QUrl& page);

// Whether an autofill rule {"value", "match_type", "sensitive"} matches the page. The types are "domain" (the host
// or, unless sensitive, any subdomain of it), "host" (the host only), "exact_url", "starts_with" and "regex" (over
// the page's normalised address). Pages with an explicit port never match "domain" or "host" rules.
bool matchesTarget(const Json& rule, const QUrl& page);

// The address parsed and normalised, when it parses.
std::optional<QUrl> parsePageAddress(const QString& text);

// The host in lower case and ASCII form; IPv6 addresses without brackets.
QString pageHost(const QUrl& page);
// The explicit port, or the scheme's default (443 for https, 80 for http; -1 for a scheme without one).
int pagePort(const QUrl& page);
// True when the address names a port other than its scheme's default.
bool hasExplicitPort(const QUrl& page);
// One of localhost, 127.0.0.1, [::1] and ::1.
bool isLoopbackHost(const QString& host);

// The origin a consent is kept for: the host in lower case, ":" and the port (the default port when none is named).
QString consentOrigin(const QUrl& page);

} // namespace zelvon
