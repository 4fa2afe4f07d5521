/*
 * Turns an Android autofill map into a request and releases the login's password only after the
 * login is matched to the asking app or page. The map becomes an AndroidFillRequest with a
 * FillParty inside. AndroidFill::check compares the vault item with that party, and
 * AndroidFill::password runs check before and after the user's verification, then reveals the
 * item. An unreadable map gives an empty optional, whereas a refusal is thrown as a PasskeyError.
 */
#include "core/passkeys/android/android_fill.h"

#include <QRegularExpression>

#include "base/utf8.h"
#include "core/bridge/url_matching.h"

namespace zelvon {

namespace {

// A missing, non-text or invalid host gives none without failing the whole party. "Example.com"
// becomes "example.com"; "localhost" fails for want of a dot, and "a..b" fails because its empty
// middle label cannot match.
std::optional<QString> validHost(const Json& map, const char* key) {
    static const QRegularExpression label(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9]([a-z0-9-]*[a-z0-9])?")));
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string())
        return std::nullopt;
    // As sent: a leading U+FEFF stays, and fails the check of the labels.
    const QString host = exactUtf8Text(it->get_ref<const std::string&>()).toLower();
    if (host.isEmpty() || host.size() > 253 || !host.contains(QLatin1Char('.')))
        return std::nullopt;
    for (const QString& part : host.split(QLatin1Char('.')))
        if (!label.match(part).hasMatch())
            return std::nullopt;
    return host;
}

} // namespace

std::optional<FillParty> FillParty::fromMap(const Json& map) {
    if (!map.is_object())
        return std::nullopt;
    const auto name = map.find("packageName");
    if (name == map.end() || !name->is_string() || name->get<std::string>().empty())
        return std::nullopt;
    FillParty party;
    party.packageName = exactUtf8Text(name->get_ref<const std::string&>());
    // Only the JSON value true marks a browser. A missing key or the text "true" makes the party
    // an app.
    party.browser = map.value("browser", Json()) == Json(true);
    // Just the domain that fits the kind of party is read, so a webDomain sent for an app is
    // ignored and at most one of the two is set.
    if (party.browser)
        party.webDomain = validHost(map, "webDomain");
    else
        party.verifiedDomain = validHost(map, "verifiedDomain");
    return party;
}

QString FillParty::label() const {
    if (browser)
        return webDomain.value_or(packageName);
    return verifiedDomain ? QStringLiteral("%1 (%2)").arg(packageName, *verifiedDomain) : packageName;
}

std::optional<QUrl> FillParty::page() const {
    const std::optional<QString>& domain = browser ? webDomain : verifiedDomain;
    if (!domain)
        return std::nullopt;
    return fillablePage(QStringLiteral("https://") + *domain + QLatin1Char('/'));
}

QString FillParty::destination() const {
    if (browser && webDomain)
        return QStringLiteral("the page ") + *webDomain;
    QString text = QStringLiteral("the app ") + packageName;
    if (verifiedDomain)
        text += QStringLiteral(", which %1 lists as its own").arg(*verifiedDomain);
    return text;
}

std::optional<AndroidFillRequest> AndroidFillRequest::fromMap(const Json& map) {
    if (!map.is_object())
        return std::nullopt;
    const auto record = map.find("recordId");
    if (record == map.end() || !record->is_string() || record->get<std::string>().empty())
        return std::nullopt;
    std::optional<FillParty> party = FillParty::fromMap(map);
    if (!party)
        return std::nullopt;
    return AndroidFillRequest{exactUtf8Text(record->get_ref<const std::string&>()), std::move(*party)};
}

std::optional<QString> androidAppOf(const QString& url) {
    static const QRegularExpression package(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z][A-Za-z0-9_]*(\\.[A-Za-z][A-Za-z0-9_]*)+")));
    const QString text = url.trimmed();
    const QString scheme = QStringLiteral("androidapp://");
    if (!text.startsWith(scheme, Qt::CaseInsensitive))
        return std::nullopt;
    QString rest = text.mid(scheme.size());
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    if (!package.match(rest).hasMatch())
        return std::nullopt;
    return rest;
}

AndroidFill::AndroidFill(AutofillVault& vault, VerifyUser verifyUser)
    : _vault(vault)
    , _verifyUser(std::move(verifyUser)) {}

VaultItem AndroidFill::check(const QString& recordId, const FillParty& party) const {
    if (!_vault.isUnlocked())
        throw PasskeyError("locked", "Zelvon is locked.");
    const std::optional<VaultItem> item = _vault.itemById(recordId);
    if (!item || item->type != VaultItemType::login)
        throw PasskeyError("not_allowed", "This login is no longer in your vault.");
    if (_vault.needsApproval(*item))
        throw PasskeyError("not_allowed", "This login needs approval. Open it in Zelvon to ask for access.");
    // An app may claim an item by its exact package name; an item URL without a package is none
    // and equals no name. A browser skips this test, so its own package never entitles it to a
    // login.
    if (!party.browser && androidAppOf(item->url) == party.packageName)
        return *item;
    // Otherwise the vault's own page matching decides: the item must be among the logins it
    // returns for the party's page.
    if (const std::optional<QUrl> page = party.page())
        for (const VaultItem& login : _vault.loginsFor(*page))
            if (login.id == item->id)
                return *item;
    throw PasskeyError("not_allowed", QStringLiteral("This login is not saved for %1.").arg(party.label()));
}

// Parameters are taken by value because the coroutine suspends, and references to the caller's
// strings could dangle by the time it resumes.
QCoro::Task<FilledLogin> AndroidFill::password(QString recordId, FillParty party) {
    const VaultItem item = check(recordId, party);
    auto asking = _verifyUser(QStringLiteral("fill your %1 password").arg(item.name));
    const bool verified = co_await asking;
    if (!verified)
        throw PasskeyError("not_allowed", "Cancelled.");
    // The vault may have locked or the item may have changed while the prompt was open, so the
    // earlier answer no longer counts.
    check(recordId, party);
    FilledLogin filled;
    try {
        auto revealing = _vault.reveal(recordId);
        const VaultItem revealed = co_await revealing;
        // Revealing suspends as well, so the lock is tested once more. The throw sits inside the
        // try block so that this refusal also passes through forgetRelease.
        if (!_vault.isUnlocked())
            throw PasskeyError("locked", "Zelvon is locked.");
        filled.password = SecretText(revealed.password.view());
        filled.user = revealed.username;
    } catch (...) {
        // Failure and success each need their own forgetRelease call; the bare throw then passes
        // on the original exception.
        _vault.forgetRelease(recordId);
        throw;
    }
    _vault.forgetRelease(recordId);
    co_return filled;
}

} // namespace zelvon
