// The browser bridge as the state holds it: the fill consents the bridge asks through, and the user's answer to an
// extension that asks to be approved.
#pragma once

#include <memory>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"

namespace zelvon {

// Defined by the bridge, which makes it with notify() as its change callback.
class FillConsents;

class BridgeState final : public AppStatePart {
public:
    explicit BridgeState(AppState& state)
        : _state(state) {}

    // The fill consents once the bridge installed them; null before.
    FillConsents* fillConsents() const { return _fillConsents.get(); }
    void setFillConsents(std::shared_ptr<FillConsents> consents) { _fillConsents = std::move(consents); }

    // Checks the local secret, then adds the extension to the approved ones and stores the keyring.
    QCoro::Task<> approveExtension(QString extensionId, QString localSecret);
    // The extension asks again on its next request.
    void dismissExtensionRequest();

private:
    AppState& _state;
    std::shared_ptr<FillConsents> _fillConsents;
};

} // namespace zelvon
