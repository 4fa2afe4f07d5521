// The browser bridge as the state runs it: the setting and the running bridge, the pairing of extensions, what the
// bridge asks of the vault (logins of a page, fills, codes, saves) and the user's consent before a secret leaves,
// with the short log of recent fills. The bridge itself is made here and holds this part as its host.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include "base/json.h"
#include "core/app_state/app_state.h"
#include "core/app_state/authenticators.h"
#include "core/app_state/item_save.h"
#include "core/bridge/bridge_host.h"
#include "core/bridge/fill_consents.h"

namespace zelvon {

class BrowserBridge;

inline constexpr const char* kBridgeStartFailedSentence = "The browser bridge could not start on this device.";
inline constexpr const char* kNoBrowserCodeSentence = "No two-factor code for this login.";
// Records kept in the fill log.
inline constexpr std::size_t kFillLogLimit = 20;

// One fill released to the browser: when, for which host, and the item label (the item's name, or the name
// followed by " (code)" for a two-factor code).
struct FillLogEntry {
    TimePoint time{};
    QString host{};
    QString label{};
};

class BridgeState final : public AppStatePart, public BridgeHost {
public:
    static constexpr int kFloor = 11;

    BridgeState(AppState& state, Authenticators& authenticators, ItemSave& itemSave);
    ~BridgeState() override;
    BridgeState(const BridgeState&) = delete;
    BridgeState& operator=(const BridgeState&) = delete;

    // ---- What the screens show ----

    // The setting: the bridge should run.
    bool enabled() const { return _enabled; }
    bool isRunning() const;
    // The sentence of the last failed start; none once a start succeeded.
    const std::optional<QString>& error() const { return _error; }
    // The one extension that asks to be approved now.
    const std::optional<QString>& extensionRequest() const { return _extensionRequest; }
    // Recent fills, newest first.
    const std::vector<FillLogEntry>& fillLog() const { return _fillLog; }
    // The approved extensions in the order approved; empty without keyring data.
    std::vector<QString> approvedExtensions() const;
    // The fill request waiting for the user, or null.
    std::shared_ptr<FillRequest> pendingFill() const;
    // The running bridge's file, or an empty text while stopped.
    QString bridgeFilePath() const;
    // The running bridge's port; 0 while stopped.
    quint16 bridgePort() const;

    // ---- What the screens change ----

    // Turns the bridge on or off and stores the choice. A bridge that cannot start sets error(); nothing is thrown.
    // The bridge file goes into `directory`, or into the platform's folder when none is given.
    QCoro::Task<> setBrowserBridge(bool on, std::optional<QString> directory = std::nullopt);
    // Checks the local secret, then adds the extension to the approved ones and stores the keyring.
    QCoro::Task<> approveExtension(QString extensionId, QString localSecret);
    // The extension asks again on its next request.
    void dismissExtensionRequest();
    // Removes the extension from the approved ones and stores the keyring; an id not listed changes nothing.
    QCoro::Task<> revokeExtension(QString extensionId);
    // The user's answer to the waiting fill request; an answer to another request is ignored.
    void answerFill(const std::shared_ptr<FillRequest>& request, FillDecision decision);

    // ---- What the bridge asks (BridgeHost) ----

    bool bridgeVaultUsable() const override;
    bool isExtensionApproved(const QString& callerId) const override;
    void requestExtensionApproval(const QString& callerId) override;
    std::vector<VaultItem> loginsFor(const QUrl& page) override;
    bool hasTotpFor(const VaultItem& item) override;
    QCoro::Task<VaultItem> reveal(QString itemId) override;
    QCoro::Task<TotpCode> totpForBrowser(VaultItem login) override;
    QCoro::Task<VaultItem> saveLoginFromBrowser(QUrl page, QString userName, SecretText password) override;
    QCoro::Task<bool> updatePasswordFromBrowser(VaultItem login, SecretText password) override;
    void recordBrowserFill(const QString& host, const QString& itemLabel) override;
    void noteBrowserRelease(const QString& callerId, const QUrl& page, const QString& itemId) override;
    QCoro::Task<std::optional<FillDecision>> confirmBrowser(std::function<bool()> connectionClosed, QString callerId,
                                                            QString itemId, QString itemName, BridgeAsk ask, QUrl page,
                                                            std::optional<QString> topSite, QString userName) override;

    // ---- For the other parts ----

    // Boot: the stored setting.
    void _readSetting(bool on) { _enabled = on; }
    // Starts the bridge unless it runs; concurrent callers share one start. Never throws.
    QCoro::Task<> _startBridge(std::optional<QString> directory = std::nullopt);
    // The folder of the bridge file when none is given.
    static QString _bridgeDirectory();
    // The decrypted autofill targets of the item in target order, none for a target that does not open.
    std::vector<std::optional<Json>> _autofillTargets(const VaultItem& item);
    // Lock and sign-out: forgets the pairing request, the fill log, the consents and the decrypted targets.
    void _clearSecrets();

    FillConsents& fillConsents();

private:
    QCoro::Task<> bindBridge(std::optional<QString> directory);
    void stopBridge();

    AppState& _state;
    Authenticators& _authenticators;
    ItemSave& _itemSave;
    bool _enabled = false;
    std::unique_ptr<BrowserBridge> _bridge;
    // The start in progress, shared by concurrent callers.
    std::shared_ptr<struct BridgeStart> _starting;
    // The bridge of that start, while it starts: the program may end before the start goes on.
    BrowserBridge* _startingBridge = nullptr;
    std::optional<QString> _error;
    std::optional<QString> _extensionRequest;
    std::vector<FillLogEntry> _fillLog;
    std::unique_ptr<FillConsents> _fillConsents;
    std::map<QString, std::optional<Json>> _targetCache;
};

} // namespace zelvon
