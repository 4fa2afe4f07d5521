// The device seal: a native key store bound to the device's hardware, reached over the method channel
// "zelvon/device_seal", and the secret store whose values it seals. The program calls only "destroy" on it.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QString>

#include "base/json.h"
#include "core/device/secret_store.h"

namespace zelvon {

inline constexpr const char* kDeviceSealChannel = "zelvon/device_seal";

// ---- Calling methods on the native side ----

// No handler answers the channel, or its handler does not know the method.
class ChannelNotHandled : public std::exception {
public:
    ChannelNotHandled(std::string channel, std::string method);
    const std::string& channel() const { return _channel; }
    const std::string& method() const { return _method; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    std::string _channel;
    std::string _method;
    std::string _what;
};

// The native side answered a call with an error.
class ChannelCallError : public std::exception {
public:
    ChannelCallError(std::string code, std::optional<std::string> message = std::nullopt);
    const std::string& code() const { return _code; }
    const std::optional<std::string>& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    std::string _code;
    std::optional<std::string> _message;
    std::string _what;
};

// Calls methods on named channels of the native side. The application wires this to its messenger; arguments
// and answers are JSON values (null, booleans, numbers, texts, lists and maps).
class MethodInvoker {
public:
    virtual ~MethodInvoker() = default;
    // Answers the native side's result. Throws ChannelNotHandled when nothing handles the call and
    // ChannelCallError when the native side answers with an error.
    virtual QCoro::Task<Json> invokeMethod(std::string channel, std::string method, Json arguments) = 0;
};

// ---- Device seal ----

// A failure of the device seal. Its text is "Device seal error: " followed by the code; the code
// "unavailable" means that no native side answers the channel, any other is the native side's own code.
class DeviceSealException : public std::exception {
public:
    explicit DeviceSealException(std::string code);
    const std::string& code() const { return _code; }
    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    std::string _code;
    QString _message;
    std::string _what;
};

class DeviceSeal {
public:
    virtual ~DeviceSeal() = default;
    // Deletes the device-bound key that seals this device's stored keys.
    virtual QCoro::Task<> destroy() = 0;
};

// The client of the channel "zelvon/device_seal". Without an invoker (no native side on this platform) every
// call fails with DeviceSealException("unavailable").
class MethodChannelDeviceSeal final : public DeviceSeal {
public:
    // The invoker must outlive the seal.
    explicit MethodChannelDeviceSeal(MethodInvoker* invoker = nullptr)
        : _invoker(invoker) {}

    QCoro::Task<> destroy() override;

private:
    // Every channel call goes this way: a missing handler becomes "unavailable", a native error its code;
    // other failures pass unchanged.
    QCoro::Task<Json> _invoke(std::string method, Json arguments);

    MethodInvoker* _invoker;
};

// A secret store whose values are sealed with a device-bound key. Reading and writing sealed values belong to
// the platform's own store; this base keeps the seal and the state that forgetting the device resets.
class DeviceSealedStore : public SecretStore {
public:
    explicit DeviceSealedStore(std::shared_ptr<DeviceSeal> seal)
        : _seal(std::move(seal)) {}

    // Asks the seal to destroy the device key ("unavailable" is ignored; any other failure passes on and
    // leaves the state as it was), then marks the hardware binding undetermined and the key not ready.
    QCoro::Task<> forgetDevice();

    // Whether the device key is bound to hardware: true, false, or not determined yet.
    std::optional<bool> hardwareBound() const { return _hardwareBound; }
    bool deviceKeyReady() const { return _deviceKeyReady; }

protected:
    DeviceSeal& seal() { return *_seal; }
    void setHardwareBound(std::optional<bool> bound) { _hardwareBound = bound; }
    void setDeviceKeyReady(bool ready) { _deviceKeyReady = ready; }

private:
    std::shared_ptr<DeviceSeal> _seal;
    std::optional<bool> _hardwareBound;
    bool _deviceKeyReady = false;
};

} // namespace zelvon
