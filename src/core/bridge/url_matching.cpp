#include "core/bridge/url_matching.h"

#include <QRegularExpression>

namespace zelvon {

namespace {

// The host without one leading "www.", so that "www.example.com" and "example.com" are the same site.
QString bareMatchHost(const QString& host) {
    QString lower = host.toLower();
    if (lower.startsWith(QLatin1String("www.")))
        lower.remove(0, 4);
    return lower;
}

int defaultPortOf(const QString& scheme) {
    if (scheme == QLatin1String("https"))
        return 443;
    if (scheme == QLatin1String("http"))
        return 80;
    // QUrl::port() also gives -1 when no port is named, so callers test for -1 before they compare
    // a port with this result.
    return -1;
}

// The normalised text of an address, with "/" as the path when it has none.
QString normalisedHref(QUrl url) {
    if (url.path().isEmpty())
        url.setPath(QStringLiteral("/"));
    return url.toString(QUrl::FullyEncoded);
}

// The text as an http or https address with a host, when it reads as one.
std::optional<QUrl> parseWebUrl(const QString& text) {
    auto url = parsePageAddress(text);
    if (!url || pageHost(*url).isEmpty())
        return std::nullopt;
    if (url->scheme() != QLatin1String("https") && url->scheme() != QLatin1String("http"))
        return std::nullopt;
    return url;
}

// A rule's host value in the form page hosts are compared in: lower case, international names in ASCII.
QString ruleHost(const QString& value) {
    const QString ace = QString::fromLatin1(QUrl::toAce(value));
    // toAce gives an empty result for a name it cannot encode; the lower-cased raw text is
    // compared then.
    return ace.isEmpty() ? value.toLower() : ace.toLower();
}

// The value of an "exact_url" or "starts_with" rule, normalised like page addresses when it is one.
QString ruleHref(const QString& value) {
    const auto url = parseWebUrl(value);
    // A value such as "example.com/login" has no scheme, so it stays as typed and cannot equal a
    // page's full address.
    return url ? normalisedHref(*url) : value;
}

} // namespace

std::optional<QUrl> parsePageAddress(const QString& text) {
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const int port = url.port();
    if (port != -1 && port == defaultPortOf(url.scheme()))
        url.setPort(-1);
    return url;
}

QString pageHost(const QUrl& page) {
    return page.host(QUrl::EncodeUnicode).toLower();
}

int pagePort(const QUrl& page) {
    return page.port(defaultPortOf(page.scheme().toLower()));
}

bool hasExplicitPort(const QUrl& page) {
    const int port = page.port();
    return port != -1 && port != defaultPortOf(page.scheme().toLower());
}

bool isLoopbackHost(const QString& host) {
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("[::1]") ||
           host == QLatin1String("::1");
}

QString consentOrigin(const QUrl& page) {
    return pageHost(page) + QLatin1Char(':') + QString::number(pagePort(page));
}

std::optional<QUrl> fillablePage(const QString& value) {
    auto url = parsePageAddress(value);
    if (!url || pageHost(*url).isEmpty())
        return std::nullopt;
    const QString scheme = url->scheme().toLower();
    if (scheme == QLatin1String("https"))
        return url;
    if (scheme == QLatin1String("http") && isLoopbackHost(pageHost(*url)))
        return url;
    return std::nullopt;
}

std::optional<QUrl> fillablePage(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    return fillablePage(QString::fromStdString(value.get<std::string>()));
}

bool matchesPage(const QString& stored, const QUrl& page) {
    QString text = stored.trimmed();
    if (text.isEmpty())
        return false;
    // Without a scheme "example.com" would parse as a bare path with no host, and the login would
    // match nothing.
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("https://"));
    const auto url = parsePageAddress(text);
    if (!url)
        return false;
    const QString storedHost = pageHost(*url);
    if (storedHost.isEmpty())
        return false;
    const QString scheme = url->scheme().toLower();
    if (scheme != page.scheme().toLower())
        return false;
    if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && isLoopbackHost(storedHost)))
        return false;
    if (bareMatchHost(storedHost) != bareMatchHost(pageHost(page)))
        return false;
    return pagePort(*url) == pagePort(page);
}

bool matchesTarget(const Json& rule, const QUrl& page) {
    if (!rule.is_object())
        return false;
    const auto valueIt = rule.find("value");
    if (valueIt == rule.end() || !valueIt->is_string() || valueIt->get_ref<const std::string&>().empty())
        return false;
    const QString host = pageHost(page);
    if (host.isEmpty())
        return false;
    const QString value = QString::fromStdString(valueIt->get<std::string>());
    const auto typeIt = rule.find("match_type");
    const std::string type = typeIt != rule.end() && typeIt->is_string() ? typeIt->get<std::string>() : std::string();

    if (type == "domain") {
        if (hasExplicitPort(page))
            return false;
        const QString domain = ruleHost(value);
        const auto sensitiveIt = rule.find("sensitive");
        const bool sensitive = sensitiveIt != rule.end() && sensitiveIt->is_boolean() && sensitiveIt->get<bool>();
        if (sensitive)
            return host == domain;
        // The added dot keeps the match on a label boundary: "login.example.com" belongs to
        // "example.com", "myexample.com" does not.
        return host == domain || host.endsWith(QLatin1Char('.') + domain);
    }
    if (type == "host") {
        if (hasExplicitPort(page))
            return false;
        return host == ruleHost(value);
    }
    if (type == "exact_url")
        return normalisedHref(page) == ruleHref(value);
    if (type == "starts_with")
        return normalisedHref(page).startsWith(ruleHref(value));
    if (type == "regex") {
        const QRegularExpression expression(value);
        if (!expression.isValid())
            return false;
        // The pattern may match anywhere in the address unless it carries its own anchors.
        return expression.match(normalisedHref(page)).hasMatch();
    }
    // A missing or unknown match type matches nothing.
    return false;
}

} // namespace zelvon
