/*
 * Starts and stops the browser bridge, keeps the list of approved extensions, and answers the
 * bridge's questions about logins, codes and fills. Vault items, keys and keyring data belong to
 * AppState; this class adds the bridge itself, the pending pairing request, the fill log, the fill
 * consents and a cache of decrypted targets. Saving and revealing go through ItemSave, and
 * one-time codes through Authenticators. The coroutines that start the bridge or change pairings
 * hold a QPointer to AppState and check it after a wait before they touch members again. Changes
 * the screens show end in a notify.
 */
#include "core/app_state/bridge_state.h"

#include <algorithm>
#include <coroutine>
#include <utility>
#include <vector>

#include <QDir>
#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>

#include "core/api/api_exception.h"
#include "core/app_state/authenticators.h"
#include "core/app_state/item_save.h"
#include "core/bridge/browser_bridge.h"
#include "core/bridge/url_matching.h"
#include "crypto/key_wrap.h"

Q_LOGGING_CATEGORY(bridgeStateLog, "zelvon.bridge_state")

namespace zelvon {

namespace {

const QString kBrowserBridgeSetting = QStringLiteral("browser_bridge");

// The host a login saved from a page is named after: lower case, without one leading "www.".
QString savedLoginName(const QUrl& page) {
    QString host = pageHost(page);
    if (host.startsWith(QLatin1String("www.")))
        host.remove(0, 4);
    return host;
}

// Scheme, host and the port when it is not the scheme's default.
QString pageOrigin(const QUrl& page) {
    return page.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded);
}

} // namespace

// A start in progress: later callers wait for the first one to finish it.
struct BridgeStart {
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;

    void finish() {
        // Set before anyone is resumed, so code that awaits this start from a resumed waiter goes
        // straight on. The list is swapped out first, because a resumed waiter could otherwise
        // change it during the loop.
        done = true;
        for (std::coroutine_handle<> waiter : std::exchange(waiters, {}))
            waiter.resume();
    }
};

namespace {

struct BridgeStartAwaiter {
    // Keeps the start alive while this caller is suspended, even after _starting has been reset.
    std::shared_ptr<BridgeStart> start;

    bool await_ready() const noexcept { return start->done; }
    void await_suspend(std::coroutine_handle<> handle) { start->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

} // namespace

BridgeState::BridgeState(AppState& state, Authenticators& authenticators, ItemSave& itemSave)
    : _state(state)
    , _authenticators(authenticators)
    , _itemSave(itemSave) {}

BridgeState::~BridgeState() {
    // The bridge's connections reach this part; it goes first. A question still waiting is never answered.
    _bridge.reset();
    // A start whose file may be written already, when the program ends before the start goes on: the file goes.
    if (_startingBridge)
        _startingBridge->stop();
}

// ---- What the screens show ----

bool BridgeState::isRunning() const {
    return _bridge && _bridge->isRunning();
}

std::vector<QString> BridgeState::approvedExtensions() const {
    return _state.keyringData ? _state.keyringData->approvedExtensions : std::vector<QString>{};
}

std::shared_ptr<FillRequest> BridgeState::pendingFill() const {
    // Reads without creating: before the first use of fillConsents() there can be no pending
    // request.
    return _fillConsents ? _fillConsents->pending() : nullptr;
}

QString BridgeState::bridgeFilePath() const {
    return isRunning() ? _bridge->bridgeFilePath() : QString();
}

quint16 BridgeState::bridgePort() const {
    return isRunning() ? _bridge->port() : 0;
}

FillConsents& BridgeState::fillConsents() {
    if (!_fillConsents) {
        // The callback tests a QPointer instead of capturing this, so a late call after AppState
        // has gone does nothing.
        QPointer<AppState> state(&_state);
        _fillConsents = std::make_unique<FillConsents>(
            [state] {
                if (state)
                    state->notify();
            },
            _state.clock());
    }
    return *_fillConsents;
}

// ---- Lifetime ----

QCoro::Task<> BridgeState::setBrowserBridge(bool on, std::optional<QString> directory) {
    QPointer<AppState> self(&_state);
    // Recorded before the start, because bindBridge reads it again after its wait. Switching off
    // meanwhile makes the finished start stop itself; switching off and on again lets it stand.
    _enabled = on;
    if (SettingsStore* prefs = _state.prefs())
        prefs->setValue(kBrowserBridgeSetting, on);
    if (on) {
        auto starting = _startBridge(std::move(directory));
        co_await starting;
        if (!self)
            co_return;
    } else {
        // Reaches only a bridge that is already bound; one still starting is stopped by bindBridge
        // when it sees _enabled is false. Open questions are dropped, but approved extensions stay
        // approved.
        stopBridge();
        _extensionRequest.reset();
        if (_fillConsents)
            _fillConsents->clear();
    }
    _state.notify();
}

QCoro::Task<> BridgeState::_startBridge(std::optional<QString> directory) {
    if (isRunning())
        co_return;
    if (_starting) {
        // A second caller joins the start under way, and its own directory is not used. It gets no
        // result either; success shows in isRunning().
        BridgeStartAwaiter waiting{_starting};
        co_await waiting;
        co_return;
    }
    // The local copy lets finish() run even when this object has gone during the wait, so the
    // waiting callers are not left suspended.
    auto start = std::make_shared<BridgeStart>();
    _starting = start;
    QPointer<AppState> self(&_state);
    auto binding = bindBridge(std::move(directory));
    co_await binding;
    // Cleared before finish(), so a resumed caller that starts the bridge again begins a new start
    // instead of joining the finished one.
    if (self && _starting == start)
        _starting.reset();
    start->finish();
}

QCoro::Task<> BridgeState::bindBridge(std::optional<QString> directory) {
    QPointer<AppState> self(&_state);
    const QString folder = directory.value_or(_bridgeDirectory());
    auto bridge = std::make_unique<BrowserBridge>(*this, folder, _state.clock());
    bool started = false;
    // The bridge is owned by this coroutine until the start succeeds; the raw pointer only lets
    // the destructor stop it in the meantime.
    _startingBridge = bridge.get();
    try {
        auto starting = bridge->start();
        co_await starting;
        started = true;
    } catch (const std::exception& failure) {
        // The cause stays in the debug output; the user is shown the one sentence.
        qCDebug(bridgeStateLog, "The browser bridge could not start: %s", failure.what());
    }
    // Members are out of reach from here on; returning destroys the local bridge.
    if (!self)
        co_return;
    if (_startingBridge == bridge.get())
        _startingBridge = nullptr;
    // The setting was switched off during the wait: the bridge is stopped and never stored, and
    // _error stays as it was because nothing failed.
    if (started && !_enabled) {
        bridge->stop();
        co_return;
    }
    if (started) {
        _bridge = std::move(bridge);
        _error.reset();
    } else {
        _error = QString::fromUtf8(kBridgeStartFailedSentence);
    }
    _state.notify();
}

void BridgeState::stopBridge() {
    // Moved out first, so isRunning() is already false while stop() runs, and a second call finds
    // nothing to do.
    if (auto bridge = std::move(_bridge))
        bridge->stop();
}

QString BridgeState::_bridgeDirectory() {
    // Windows sets this variable, and the folder is then built under it; where it is empty, Qt's
    // own application data folder is used.
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (!local.isEmpty())
        return QDir(local).filePath(QStringLiteral("com.zelvon/zelvon"));
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// ---- Pairing ----

bool BridgeState::isExtensionApproved(const QString& callerId) const {
    // Without keyring data no extension counts as approved, whatever was approved earlier.
    if (!_state.keyringData)
        return false;
    const std::vector<QString>& approved = _state.keyringData->approvedExtensions;
    return std::find(approved.begin(), approved.end(), callerId) != approved.end();
}

void BridgeState::requestExtensionApproval(const QString& callerId) {
    // An extension that repeats its request causes no further notify. A different one replaces the
    // request before it, so at most one is pending.
    if (_extensionRequest == callerId)
        return;
    _extensionRequest = callerId;
    _state.notify();
}

QCoro::Task<> BridgeState::approveExtension(QString extensionId, QString localSecret) {
    AppState* state = &_state;
    QPointer<AppState> self(state);
    // Held as a shared_ptr so the keyring outlives both waits, even if AppState lets go of it. A
    // failure thrown by verifyPassword leaves before the list is touched.
    std::shared_ptr<Keyring> ring = state->keyringRef();
    auto verify = ring->verifyPassword(std::move(localSecret));
    co_await verify;
    if (!self)
        co_return;
    // The app may have locked while the password was verified, so this check comes after the wait
    // and before keyringData is dereferenced.
    state->_requireUnlocked();
    std::vector<QString>& approved = state->keyringData->approvedExtensions;
    // An extension already on the list is not added twice, and nothing is saved for it.
    if (std::find(approved.begin(), approved.end(), extensionId) == approved.end()) {
        approved.push_back(extensionId);
        auto save = ring->save(*state->keyringData);
        co_await save;
        if (!self)
            co_return;
    }
    // Another extension may have asked during the waits; its request is kept.
    if (_extensionRequest == extensionId)
        _extensionRequest.reset();
    state->notify();
}

void BridgeState::dismissExtensionRequest() {
    // The refusal is not remembered: the same extension can ask again and will be shown again.
    _extensionRequest.reset();
    _state.notify();
}

QCoro::Task<> BridgeState::revokeExtension(QString extensionId) {
    if (!_state.keyringData)
        co_return;
    std::vector<QString>& approved = _state.keyringData->approvedExtensions;
    const auto found = std::find(approved.begin(), approved.end(), extensionId);
    if (found == approved.end())
        co_return;
    // Removed from memory before the save, so isExtensionApproved refuses the extension at once
    // and not only when the write has finished.
    approved.erase(found);
    QPointer<AppState> self(&_state);
    std::shared_ptr<Keyring> ring = _state.keyringRef();
    auto save = ring->save(*_state.keyringData);
    co_await save;
    if (self)
        _state.notify();
}

// ---- Serving the bridge ----

bool BridgeState::bridgeVaultUsable() const {
    return _state.stage == AppStage::ready && _state.keyringData && _state.keyringData->account &&
           !_state.sessionExpired;
}

std::vector<VaultItem> BridgeState::loginsFor(const QUrl& page) {
    std::vector<VaultItem> out;
    for (const VaultItem& item : _state.items) {
        if (item.type != VaultItemType::login)
            continue;
        // The item's own address is tried first; its targets are decrypted only when that does not
        // match. One matching target is enough, and the item is listed once.
        bool listed = matchesPage(item.url, page);
        if (!listed) {
            for (const std::optional<Json>& target : _autofillTargets(item)) {
                if (target && matchesTarget(*target, page)) {
                    listed = true;
                    break;
                }
            }
        }
        if (listed)
            out.push_back(item);
    }
    return out;
}

// Gives one entry per target, empty for a target that could not be decrypted. The whole list is
// empty when the item's encrypted record or its vault's key is not at hand.
std::vector<std::optional<Json>> BridgeState::_autofillTargets(const VaultItem& item) {
    std::vector<std::optional<Json>> out;
    const auto encrypted = _state._encrypted.find(item.id);
    if (encrypted == _state._encrypted.end())
        return out;
    const auto key = _state._vaultKeys.find(encrypted->second.vaultId);
    if (key == _state._vaultKeys.end())
        return out;
    for (const ItemTarget& target : encrypted->second.targets) {
        // The encrypted text is part of the key, so an edited target misses the cache and is
        // decrypted anew. The entry for its former text remains until _clearSecrets.
        const QString cacheKey =
            item.id + QLatin1Char('|') + target.targetId + QLatin1Char('|') + target.encryptedTarget;
        auto cached = _targetCache.find(cacheKey);
        if (cached == _targetCache.end()) {
            std::optional<Json> value;
            try {
                value = decryptItemTarget(target.encryptedTarget.toStdString(), key->second, item.id.toStdString(),
                                          target.targetId.toStdString());
            } catch (const std::exception&) {
                // The failure is cached as an empty value too, so a target that cannot be
                // decrypted is not tried again on every page.
                value.reset();
            }
            cached = _targetCache.emplace(cacheKey, std::move(value)).first;
        }
        out.push_back(cached->second);
    }
    return out;
}

bool BridgeState::hasTotpFor(const VaultItem& item) {
    return _authenticators.hasTotpFor(item);
}

QCoro::Task<VaultItem> BridgeState::reveal(QString itemId) {
    return _itemSave.reveal(std::move(itemId));
}

// Not a coroutine itself, as it only passes on the task from totpCode; a login without an
// authenticator therefore throws at the call and not at the await.
QCoro::Task<TotpCode> BridgeState::totpForBrowser(VaultItem login) {
    const VaultItem* authenticator = _authenticators.totpFor(login);
    if (!authenticator)
        throw ApiException(QString::fromUtf8(kNoBrowserCodeSentence));
    return _authenticators.totpCode(authenticator->id, QStringLiteral("autofill"));
}

QCoro::Task<VaultItem> BridgeState::saveLoginFromBrowser(QUrl page, QString userName, SecretText password) {
    VaultItem login;
    login.type = VaultItemType::login;
    login.name = savedLoginName(page);
    login.username = std::move(userName);
    login.url = pageOrigin(page);
    login.password = std::move(password);
    auto saving = _itemSave.saveItem(std::move(login));
    VaultItem saved = co_await saving;
    co_return saved;
}

QCoro::Task<bool> BridgeState::updatePasswordFromBrowser(VaultItem login, SecretText password) {
    auto revealing = _itemSave.reveal(login.id);
    VaultItem revealed = co_await revealing;
    // False means the stored password is already the same, and no save is made. The comparison
    // uses the revealed item, not the password in the login passed in.
    if (revealed.password == password)
        co_return false;
    // Only the password changes; the other fields go back as they were revealed.
    revealed.password = std::move(password);
    auto saving = _itemSave.saveItem(std::move(revealed));
    co_await saving;
    co_return true;
}

void BridgeState::recordBrowserFill(const QString& host, const QString& itemLabel) {
    // Newest first. Each call adds one entry, so removing a single one from the end is enough to
    // keep the limit.
    _fillLog.insert(_fillLog.begin(), FillLogEntry{_state.clock().now(), host, itemLabel});
    if (_fillLog.size() > kFillLogLimit)
        _fillLog.pop_back();
    _state.notify();
}

void BridgeState::noteBrowserRelease(const QString& callerId, const QUrl& page, const QString& itemId) {
    // The page is reduced by consentOrigin here as it is in confirmBrowser, so a release and a
    // later question from the same page are recorded under the same origin.
    fillConsents().noteReleased(callerId, consentOrigin(page), itemId);
}

QCoro::Task<std::optional<FillDecision>> BridgeState::confirmBrowser(std::function<bool()> connectionClosed,
                                                                     QString callerId, QString itemId, QString itemName,
                                                                     BridgeAsk ask, QUrl page,
                                                                     std::optional<QString> topSite, QString userName) {
    return fillConsents().ask(std::move(connectionClosed), std::move(callerId), std::move(itemId), std::move(itemName),
                              ask, consentOrigin(page), std::move(topSite), std::move(userName));
}

void BridgeState::answerFill(const std::shared_ptr<FillRequest>& request, FillDecision decision) {
    // Uses the member directly, since without consents there is no question to answer and none
    // should be created for it.
    if (_fillConsents && request)
        _fillConsents->answer(request, decision);
}

// Empties what came from the unlocked vault, including the decrypted targets. It neither stops the
// bridge nor notifies, so both remain with the caller.
void BridgeState::_clearSecrets() {
    _extensionRequest.reset();
    _fillLog.clear();
    if (_fillConsents)
        _fillConsents->clear();
    _targetCache.clear();
}

} // namespace zelvon
