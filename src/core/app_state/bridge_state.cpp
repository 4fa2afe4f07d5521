#include "core/app_state/bridge_state.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QPointer>

namespace zelvon {

QCoro::Task<> BridgeState::approveExtension(QString extensionId, QString localSecret) {
    AppState* state = &_state;
    QPointer<AppState> self(state);
    std::shared_ptr<Keyring> ring = state->keyringRef();
    auto verify = ring->verifyPassword(std::move(localSecret));
    co_await verify;
    if (!self)
        co_return;
    state->_requireUnlocked();
    std::vector<QString>& approved = state->keyringData->approvedExtensions;
    if (std::find(approved.begin(), approved.end(), extensionId) == approved.end()) {
        approved.push_back(extensionId);
        auto save = ring->save(*state->keyringData);
        co_await save;
        if (!self)
            co_return;
    }
    if (state->extensionRequest == extensionId)
        state->extensionRequest.reset();
    state->notify();
}

void BridgeState::dismissExtensionRequest() {
    _state.extensionRequest.reset();
    _state.notify();
}

} // namespace zelvon
