/*
 * Erases a refused keyring and brings the state back to signedOut, with every state change made
 * after the erase is done.
 */
#include "core/app_state/device_seal_state.h"

#include <QPointer>

namespace zelvon {

QCoro::Task<> DeviceSealState::startOverAsNewDevice() {
    AppState& state = _state;
    if (!state.sealProblem)
        co_return;
    QPointer<AppState> self(&state);
    std::shared_ptr<Keyring> ring = state.keyringRef();
    auto destroy = ring->destroy();
    // If destroy throws, sealProblem stays recorded and the call can be made again.
    co_await destroy;
    if (!self)
        co_return;
    state.resetKeyring(state.secretStore, state.biometricStore);
    state.sealProblem.reset();
    state.storageUnreadable = false;
    state.error.reset();
    state.setStage(AppStage::signedOut);
}

} // namespace zelvon
