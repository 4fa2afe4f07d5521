// The state's side of self-update: the one update controller of an AppState, the server clients that tell the
// server this build and hear when it is too old, and the start of the update checks at boot.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/updates/update_controller.h"

namespace zelvon {

// The update controller's preferences over the state's settings store, whichever store the state holds at the
// time of the call; with none, reads answer nothing and writes do nothing.
class SharedPrefsUpdatePrefs final : public UpdatePrefs {
public:
    explicit SharedPrefsUpdatePrefs(AppState& state)
        : _state(state) {}

    std::optional<bool> getBool() override;
    void setBool(bool value) override;
    std::optional<QString> getString(const QString& key) override;
    void setString(const QString& key, const QString& value) override;

private:
    AppState& _state;
};

class AppStateUpdates final : public AppStatePart {
public:
    static constexpr int kFloor = 1;

    explicit AppStateUpdates(AppState& state)
        : _state(state) {}
    ~AppStateUpdates() override;

    // Makes the controller from the busy test and the preferences; left empty, the build's update settings and
    // the running system's services are used (the state's clock included). Set before the first use.
    std::function<std::unique_ptr<UpdateController>(std::function<bool()> busy, std::shared_ptr<UpdatePrefs> prefs)>
        makeController;

    // The one update controller of this state, made on first use.
    UpdateController& updates();

    // A server client from the state's factory that tells the server this build and raises the controller's
    // minimum build when the server refuses it as too old.
    std::shared_ptr<ZelvonApi> _makeApi(const QString& baseUrl, const std::vector<std::string>& pins);
    // The platform's name, "/" and the build number of the running program; none while the version is unknown.
    QCoro::Task<std::optional<QString>> _appBuildLabel();
    // Starts the controller's schedule (boot, once the stage is set).
    void _startUpdates();

private:
    bool _busy() const;

    AppState& _state;
    std::unique_ptr<UpdateController> _controller;
};

} // namespace zelvon
