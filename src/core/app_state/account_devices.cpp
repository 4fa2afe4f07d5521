/*
 * Changes the account's devices on the server first and in the state's list afterwards, so a call
 * that throws leaves the list as it was. Both operations take a guarded pointer to the state
 * before they wait and stop quietly if the state is gone when they resume.
 */
#include "core/app_state/account_devices.h"

#include <memory>
#include <string>

#include <QPointer>

#include "core/api/api_exception.h"
#include "crypto/account_keys.h"

namespace zelvon {

AccountDevices::AccountDevices(AppState& state)
    : _state(state) {}

QCoro::Task<> AccountDevices::approveDevice(Device device, QString localPassword) {
    QPointer<AppState> self(&_state);
    // The shared reference keeps the keyring alive while the password check waits.
    std::shared_ptr<Keyring> ring = _state.keyringRef();
    auto verify = ring->verifyPassword(localPassword);
    co_await verify;
    if (!self)
        co_return;
    // The vault may have locked during that wait, so this comes after it. Nothing suspends between
    // here and the sealing, which keeps the reference to the keyring data good.
    _state._requireUnlocked();
    if (!_state.keyringData->account)
        throw ApiException(QString::fromUtf8(kVaultLockedSentence));
    const KeyringData& data = *_state.keyringData;
    const PublicKey deviceKey = PublicKey::decode(device.publicEncryptionKey.toStdString());
    const std::string sealed = wrapAccountKeyForDevice(*data.account, deviceKey, device.id.toStdString(),
                                                       data.device.sign, data.user.id.toStdString());
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto approve = api->approveDevice(device.id, QString::fromStdString(sealed));
    const Device approved = co_await approve;
    if (!self)
        co_return;
    // Replaces the entry in place; an id that is not listed is not added.
    for (Device& listed : _state.devices) {
        if (listed.id == approved.id)
            listed = approved;
    }
    _state.notify();
}

QCoro::Task<> AccountDevices::revokeDevice(QString deviceId) {
    QPointer<AppState> self(&_state);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto revoke = api->revokeDevice(deviceId);
    co_await revoke;
    if (!self)
        co_return;
    std::erase_if(_state.devices, [&](const Device& listed) { return listed.id == deviceId; });
    _state.notify();
}

QString AccountDevices::deviceKeyId(const Device& device) {
    try {
        return QString::fromStdString(PublicKey::decode(device.publicEncryptionKey.toStdString()).id());
    } catch (const CryptoError&) {
        return QString::fromUtf8(kInvalidDeviceKey);
    }
}

} // namespace zelvon
