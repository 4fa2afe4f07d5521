// What the browser bridge needs of the application state. The state implements it; the bridge calls nothing else.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include "base/secret_text.h"
#include "core/bridge/fill_consents.h"
#include "core/records/item_kinds.h"
#include "core/records/vault_item.h"

namespace zelvon {

class BridgeHost {
public:
    virtual ~BridgeHost() = default;

    // The vault can answer: the stage is ready, the keyring data holds the account keys and the server session
    // has not ended.
    virtual bool bridgeVaultUsable() const = 0;

    // Pairing of extensions, by caller id.
    virtual bool isExtensionApproved(const QString& callerId) const = 0;
    // Lets the application ask the user to approve the extension.
    virtual void requestExtensionApproval(const QString& callerId) = 0;

    // The logins offered for a page, in list order.
    virtual std::vector<VaultItem> loginsFor(const QUrl& page) = 0;
    virtual bool hasTotpFor(const VaultItem& item) = 0;

    // The item with its secrets (taking a release lease).
    virtual QCoro::Task<VaultItem> reveal(QString itemId) = 0;
    virtual QCoro::Task<TotpCode> totpForBrowser(VaultItem login) = 0;
    // A new login in the personal vault; answers the stored item.
    virtual QCoro::Task<VaultItem> saveLoginFromBrowser(QUrl page, QString userName, SecretText password) = 0;
    // False when the password is the one already stored.
    virtual QCoro::Task<bool> updatePasswordFromBrowser(VaultItem login, SecretText password) = 0;

    virtual void recordBrowserFill(const QString& host, const QString& itemLabel) = 0;
    virtual void noteBrowserRelease(const QString& callerId, const QUrl& page, const QString& itemId) = 0;

    // Asks the user through the fill consents (with the page's consent origin); none while another question waits.
    virtual QCoro::Task<std::optional<FillDecision>>
    confirmBrowser(std::function<bool()> connectionClosed, QString callerId, QString itemId, QString itemName,
                   BridgeAsk ask, QUrl page, std::optional<QString> topSite, QString userName) = 0;
};

} // namespace zelvon
