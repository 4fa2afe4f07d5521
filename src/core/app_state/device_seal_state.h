// Starting over after the device seal refused the stored keys: the keys are erased so that this computer can sign
// in again as a new device.
#pragma once

#include <QCoroTask>

#include "core/app_state/app_state.h"

namespace zelvon {

class DeviceSealState final : public AppStatePart {
public:
    static constexpr int kFloor = 1;

    explicit DeviceSealState(AppState& state)
        : _state(state) {}

    // Only while a seal problem is recorded (otherwise nothing happens): destroys the stored keyring, takes a fresh
    // one over the same stores, clears the problem, the unreadable-storage flag and the message, and returns to
    // signedOut.
    QCoro::Task<> startOverAsNewDevice();

private:
    AppState& _state;
};

} // namespace zelvon
