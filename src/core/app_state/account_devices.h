// The devices of the account as the settings list them (the refresh loads the list): approving a device that waits
// for the account key, by sealing the key to it, and revoking a device.
#pragma once

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/records/server_records.h"

namespace zelvon {

// What deviceKeyId answers for a device whose encryption key does not decode.
inline constexpr const char* kInvalidDeviceKey = "invalid key";

class AccountDevices final : public AppStatePart {
public:
    static constexpr int kFloor = 1;

    explicit AccountDevices(AppState& state);

    // Checks the local password or PIN, then seals the account keys to the device and sends them.
    QCoro::Task<> approveDevice(Device device, QString localPassword);
    QCoro::Task<> revokeDevice(QString deviceId);
    // The key id of the device's encryption key, or kInvalidDeviceKey.
    static QString deviceKeyId(const Device& device);

private:
    AppState& _state;
};

} // namespace zelvon
