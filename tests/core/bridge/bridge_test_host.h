// A small application state for the bridge's tests: a list of logins, a pairing set, real fill consents, and a
// record of what the bridge asked of it.
#pragma once

#include <set>
#include <stdexcept>
#include <vector>

#include "core/api/api_exception.h"
#include "core/bridge/bridge_host.h"
#include "core/bridge/fill_consents.h"
#include "core/bridge/url_matching.h"

namespace zelvon::test {

// Builds a login in the form the host's list keeps: password in place and secretsLoaded set.
// loginsFor hands out copies without either, so a test that compares passwords must look in logins
// itself.
inline VaultItem bridgeLogin(const char* id, const char* name, const char* url, const char* username,
                             const char* password) {
    VaultItem item;
    item.id = QString::fromUtf8(id);
    item.type = VaultItemType::login;
    item.name = QString::fromUtf8(name);
    item.url = QString::fromUtf8(url);
    item.username = QString::fromUtf8(username);
    item.password = SecretText(QString::fromUtf8(password));
    item.secretsLoaded = true;
    return item;
}

// Answers the bridge from plain fields that a test may change between two calls or while a
// question is open. Only the consents have behaviour of their own: a question waits in them until
// the test answers it or the clock lets it expire.
class TestBridgeHost : public BridgeHost {
public:
    // The clock is kept by reference and shared with the consents, so it must outlive the host.
    explicit TestBridgeHost(Clock& clock)
        : consents([this] { ++consentChanges; }, clock)
        , _clock(clock) {}

    bool usable = true;
    std::set<QString> approved;
    std::vector<QString> approvalRequests;
    std::vector<VaultItem> logins;
    std::set<QString> withTotp;
    // Makes reveal, totpForBrowser and saveLoginFromBrowser throw. loginsFor and
    // updatePasswordFromBrowser ignore it, so an item can be listed and still fail when its secret
    // is wanted.
    bool failSecrets = false;
    FillConsents consents;
    int consentChanges = 0;
    // Raised on entry to reveal, before the delay and the failure check, so a reveal that still
    // sleeps or later throws is counted too.
    int reveals = 0;
    Microseconds revealDelay{};
    std::vector<std::pair<QString, QString>> fills;
    std::vector<QString> saved;
    std::vector<QUrl> asked;

    bool bridgeVaultUsable() const override { return usable; }
    bool isExtensionApproved(const QString& callerId) const override { return approved.contains(callerId); }
    void requestExtensionApproval(const QString& callerId) override { approvalRequests.push_back(callerId); }

    std::vector<VaultItem> loginsFor(const QUrl& page) override {
        std::vector<VaultItem> out;
        for (const VaultItem& item : logins) {
            if (item.type != VaultItemType::login || !matchesPage(item.url, page))
                continue;
            // A stripped copy: the password of a listed login is empty, so a fill answer with the
            // right password must have gone through reveal.
            VaultItem listed = item;
            listed.password.clear();
            listed.secretsLoaded = false;
            out.push_back(std::move(listed));
        }
        return out;
    }

    bool hasTotpFor(const VaultItem& item) override { return withTotp.contains(item.id); }

    QCoro::Task<VaultItem> reveal(QString itemId) override {
        ++reveals;
        // The vault takes its time, as a server would, when the test says so.
        if (revealDelay > Microseconds::zero())
            co_await _clock.sleep(revealDelay);
        // Looked at after the sleep, as the list is below. A switch set or an item erased during
        // the delay therefore still makes this reveal fail.
        if (failSecrets)
            throw ApiException(QStringLiteral("This item is not available."));
        for (const VaultItem& item : logins)
            if (item.id == itemId)
                co_return item;
        throw ApiException(QStringLiteral("This item is not available."));
    }

    QCoro::Task<TotpCode> totpForBrowser(VaultItem login) override {
        if (failSecrets || !withTotp.contains(login.id))
            throw ApiException(QStringLiteral("No two-factor code for this login."));
        // The end is counted from the host's clock, so with a manual clock that stands still a
        // test can work out the same instant exactly.
        co_return TotpCode{QStringLiteral("123456"), _clock.now() + std::chrono::seconds(17)};
    }

    QCoro::Task<VaultItem> saveLoginFromBrowser(QUrl page, QString userName, SecretText password) override {
        if (failSecrets)
            throw ApiException(QStringLiteral("The item could not be saved."));
        VaultItem item;
        // Numbered by the length of the list: with three logins present the first new one is
        // new-4.
        item.id = QStringLiteral("new-%1").arg(logins.size() + 1);
        item.name = pageHost(page);
        item.url = page.toString();
        item.username = userName;
        item.password = SecretText(password);
        logins.push_back(item);
        saved.push_back(item.id);
        co_return item;
    }

    QCoro::Task<bool> updatePasswordFromBrowser(VaultItem login, SecretText password) override {
        for (VaultItem& item : logins) {
            if (item.id != login.id)
                continue;
            // An equal password changes neither the list nor saved. The false returned here is
            // what the bridge reports as "changed": false.
            if (item.password == password)
                co_return false;
            item.password = SecretText(password);
            saved.push_back(item.id);
            co_return true;
        }
        throw ApiException(QStringLiteral("This item is not available."));
    }

    void recordBrowserFill(const QString& host, const QString& itemLabel) override {
        fills.emplace_back(host, itemLabel);
    }

    // Files the release under the page's origin and not its full address, so another path of the
    // same host and port counts as released as well.
    void noteBrowserRelease(const QString& callerId, const QUrl& page, const QString& itemId) override {
        consents.noteReleased(callerId, consentOrigin(page), itemId);
    }

    QCoro::Task<std::optional<FillDecision>> confirmBrowser(std::function<bool()> connectionClosed, QString callerId,
                                                            QString itemId, QString itemName, BridgeAsk ask, QUrl page,
                                                            std::optional<QString> topSite, QString userName) override {
        // Noted before the question is put, so pages whose question is denied, expires or cannot
        // be asked are listed too.
        asked.push_back(page);
        auto asking =
            consents.ask(std::move(connectionClosed), std::move(callerId), std::move(itemId), std::move(itemName), ask,
                         consentOrigin(page), std::move(topSite), std::move(userName));
        std::optional<FillDecision> decision = co_await asking;
        co_return decision;
    }

private:
    Clock& _clock;
};

} // namespace zelvon::test
