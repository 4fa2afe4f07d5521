/*
 * Carries the seal's destroy call over the method channel and turns the channel's own failures
 * into DeviceSealException; forgetDevice waits for that call before it resets the store's key
 * state.
 */
#include "core/device/device_seal.h"

#include <utility>

namespace zelvon {

ChannelNotHandled::ChannelNotHandled(std::string channel, std::string method)
    : _channel(std::move(channel))
    , _method(std::move(method)) {
    // Built from the members because the parameters have been moved from by now, and stored
    // because what() only hands out a pointer into it.
    _what = "No handler for the method " + _method + " on the channel " + _channel;
}

ChannelCallError::ChannelCallError(std::string code, std::optional<std::string> message)
    : _code(std::move(code))
    , _message(std::move(message)) {
    _what = "Channel call failed: " + _code;
    if (_message)
        _what += " (" + *_message + ")";
}

DeviceSealException::DeviceSealException(std::string code)
    : _code(std::move(code)) {
    _message = QStringLiteral("Device seal error: ") + QString::fromStdString(_code);
    _what = _message.toStdString();
}

QCoro::Task<Json> MethodChannelDeviceSeal::_invoke(std::string method, Json arguments) {
    if (_invoker == nullptr)
        throw DeviceSealException("unavailable");
    try {
        co_return co_await _invoker->invokeMethod(kDeviceSealChannel, std::move(method), std::move(arguments));
    } catch (const ChannelNotHandled&) {
        throw DeviceSealException("unavailable");
    } catch (const ChannelCallError& error) {
        throw DeviceSealException(error.code());
    }
}

QCoro::Task<> MethodChannelDeviceSeal::destroy() {
    co_await _invoke("destroy", nullptr);
}

QCoro::Task<> DeviceSealedStore::forgetDevice() {
    try {
        co_await _seal->destroy();
    } catch (const DeviceSealException& error) {
        // With "unavailable" control goes on to the two resets as after a success; any other code
        // leaves here, rethrown as the original exception.
        if (error.code() != "unavailable")
            throw;
    }
    _hardwareBound.reset();
    _deviceKeyReady = false;
}

} // namespace zelvon
