/*
 * Offers logins for services and releases a password or a one-time code after checks and a user
 * verification. Both release methods first call login, which requires an unlocked vault, an
 * existing login item and a match with the service's page. Only then do they await the
 * verification callback, and only after agreement do they ask the vault for the secret. Refusals
 * are thrown as PasskeyError.
 */
#include "core/passkeys/os_autofill.h"

#include <algorithm>

namespace zelvon {

namespace {

bool listsItem(const std::vector<VaultItem>& items, const QString& id) {
    return std::any_of(items.begin(), items.end(), [&id](const VaultItem& item) { return item.id == id; });
}

} // namespace

OsAutofill::OsAutofill(AutofillVault& vault, PasskeyVerifyUser verifyUser)
    : _vault(vault)
    , _verifyUser(std::move(verifyUser)) {}

void OsAutofill::checkUnlocked() const {
    if (!_vault.isUnlocked())
        throw PasskeyError("locked", "Zelvon is locked. Unlock it to continue.");
}

std::vector<AutofillChoice> OsAutofill::choices(const std::vector<AutofillService>& services, bool codesOnly) {
    checkUnlocked();
    std::vector<AutofillChoice> out;
    for (const AutofillService& service : services) {
        const std::optional<QUrl> page = service.page();
        if (!page)
            continue;
        for (const VaultItem& login : _vault.loginsFor(*page)) {
            const bool code = _vault.totpFor(login).has_value();
            if (codesOnly && !code)
                continue;
            // A login that matches several services is listed once, with the first of them in the
            // given order as its service.
            if (std::any_of(out.begin(), out.end(),
                            [&login](const AutofillChoice& chosen) { return chosen.recordId == login.id; }))
                continue;
            out.push_back({login.id, login.name, login.username, service, code});
        }
    }
    // Case is ignored and the sort is stable, so "Bank" and "bank" keep the order in which they
    // were found.
    std::stable_sort(out.begin(), out.end(), [](const AutofillChoice& a, const AutofillChoice& b) {
        return a.name.toLower() < b.name.toLower();
    });
    return out;
}

VaultItem OsAutofill::login(const QString& recordId, const AutofillService& service) {
    checkUnlocked();
    const std::optional<VaultItem> item = _vault.itemById(recordId);
    if (!item || item->type != VaultItemType::login)
        throw PasskeyError("not_allowed", "This login is no longer in your vault.");
    const std::optional<QUrl> page = service.page();
    if (!page || !listsItem(_vault.loginsFor(*page), recordId))
        throw PasskeyError("not_allowed", "This login is not saved for this site.");
    return *item;
}

QCoro::Task<std::pair<QString, QString>> OsAutofill::password(QString recordId, AutofillService service) {
    // Throws before the user is asked, so no prompt appears for a login that cannot be filled.
    const VaultItem item = login(recordId, service);
    auto verifying = _verifyUser(QStringLiteral("fill your ") + item.name + QStringLiteral(" password"));
    const bool agreed = co_await verifying;
    if (!agreed)
        throw PasskeyError("not_allowed", "Cancelled.");
    std::optional<std::pair<QString, QString>> answer;
    // The exception is stored rather than let through, so that forgetRelease runs after a failed
    // reveal as well as a successful one; it is rethrown afterwards.
    std::exception_ptr failure;
    try {
        auto revealing = _vault.reveal(recordId);
        const VaultItem revealed = co_await revealing;
        answer.emplace(QString::fromUtf8(revealed.password.data(), qsizetype(revealed.password.size())),
                       revealed.username);
    } catch (...) {
        failure = std::current_exception();
    }
    _vault.forgetRelease(recordId);
    if (failure)
        std::rethrow_exception(failure);
    co_return *answer;
}

QCoro::Task<QString> OsAutofill::oneTimeCode(QString recordId, AutofillService service) {
    const VaultItem item = login(recordId, service);
    // Looked up before the prompt, so a login without a code fails without asking the user. The
    // code is then computed from the id of the item found here, not from recordId.
    const std::optional<VaultItem> authenticator = _vault.totpFor(item);
    if (!authenticator)
        throw PasskeyError("not_allowed", "This login has no verification code in Zelvon.");
    auto verifying = _verifyUser(QStringLiteral("fill the ") + item.name + QStringLiteral(" verification code"));
    const bool agreed = co_await verifying;
    if (!agreed)
        throw PasskeyError("not_allowed", "Cancelled.");
    auto coding = _vault.totpCode(authenticator->id);
    const TotpCode code = co_await coding;
    co_return code.code;
}

} // namespace zelvon
