/*
 * Connects the update controller to the application state. The controller is made on first use and
 * gets a busy check that reads the state, plus a preferences adapter over the settings store.
 * HTTPS clients made here send their build label and pass on the server's demand for a newer build
 * through that same controller. boot opens the settings store before it calls _startUpdates, so
 * the stored preferences can be read by then.
 */
#include "core/app_state/app_state_updates.h"

#include <QPointer>

#include "core/app_state/settings_store.h"
#include "core/https/http_zelvon_api.h"

namespace zelvon {

namespace {

// Both parameters are copies held by the coroutine, so it can outlast the function object that
// started it. With os "linux" and build 42 the label is "linux/42"; an unknown version gives no
// label.
QCoro::Task<std::optional<QString>> updatesBuildLabel(QPointer<UpdateController> controller, UpdatePlatform platform) {
    if (!controller)
        co_return std::nullopt;
    auto loading = controller->loadVersion();
    const AppVersion version = co_await loading;
    if (!version.isKnown())
        co_return std::nullopt;
    const QString label = QString::fromStdString(platform.os) + QLatin1Char('/') + QString::number(version.build);
    co_return label;
}

} // namespace

// ---- Preferences ----

std::optional<bool> SharedPrefsUpdatePrefs::getBool() {
    // The store is looked up on each call, since it is null until boot opens it.
    SettingsStore* store = _state.prefs();
    if (!store)
        return std::nullopt;
    const std::optional<QVariant> value = store->value(UpdateController::kEnabledKey);
    // Nothing is returned for a missing value, so the caller can tell "not set" from a stored
    // false.
    if (!value || !value->isValid())
        return std::nullopt;
    return value->toBool();
}

void SharedPrefsUpdatePrefs::setBool(bool value) {
    if (SettingsStore* store = _state.prefs())
        store->setValue(UpdateController::kEnabledKey, value);
}

std::optional<QString> SharedPrefsUpdatePrefs::getString(const QString& key) {
    SettingsStore* store = _state.prefs();
    if (!store)
        return std::nullopt;
    const std::optional<QVariant> value = store->value(key);
    if (!value || !value->isValid())
        return std::nullopt;
    return value->toString();
}

void SharedPrefsUpdatePrefs::setString(const QString& key, const QString& value) {
    if (SettingsStore* store = _state.prefs())
        store->setValue(key, value);
}

// ---- The controller ----

AppStateUpdates::~AppStateUpdates() = default;

bool AppStateUpdates::_busy() const {
    return _state.stage == AppStage::loading || _state.syncing || _state._seedingDemo;
}

UpdateController& AppStateUpdates::updates() {
    if (_controller)
        return *_controller;
    // Evaluated each time the controller asks, so it sees the current stage and sync state. It
    // captures this, so the controller must not call it after this part is gone.
    auto busy = [this] { return _busy(); };
    auto prefs = std::make_shared<SharedPrefsUpdatePrefs>(_state);
    // makeController has to be installed before the first call of updates; once _controller exists
    // it is not consulted.
    if (makeController) {
        _controller = makeController(std::move(busy), std::move(prefs));
    } else {
        UpdateServices services;
        services.clock = &_state.clock();
        _controller = std::make_unique<UpdateController>(std::move(busy), UpdateConfig::parse(), std::move(prefs),
                                                         std::move(services));
    }
    return *_controller;
}

std::shared_ptr<ZelvonApi> AppStateUpdates::_makeApi(const QString& baseUrl, const std::vector<std::string>& pins) {
    std::shared_ptr<ZelvonApi> api = _state.apiFactory(baseUrl, pins);
    // Only the real HTTPS client has these two slots; any other api, such as a test's, is returned
    // as the factory made it.
    if (auto* http = dynamic_cast<HttpZelvonApi*>(api.get())) {
        // The client is shared and may outlive the controller. The QPointer then turns null: the
        // label comes back empty and the build demand is dropped.
        QPointer<UpdateController> controller(&updates());
        const UpdatePlatform platform = UpdatePlatform::current();
        http->buildLabelSource = [controller, platform] { return updatesBuildLabel(controller, platform); };
        http->onClientTooOld = [controller](std::int64_t build) {
            if (controller)
                controller->serverRequires(build);
        };
    }
    return api;
}

QCoro::Task<std::optional<QString>> AppStateUpdates::_appBuildLabel() {
    auto label = updatesBuildLabel(QPointer<UpdateController>(&updates()), UpdatePlatform::current());
    std::optional<QString> answer = co_await label;
    co_return answer;
}

void AppStateUpdates::_startUpdates() {
    updates().start();
}

} // namespace zelvon
