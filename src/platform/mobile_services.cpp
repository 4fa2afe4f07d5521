/*
 * Stands in for the phone services on the native end of a method channel. One handler splits the
 * incoming calls: the request method is answered from `request` or `requestError`, which stay set
 * and so serve repeated calls, and other calls are recorded in `received` before the virtual
 * `answer` decides the reply.
 */
#include "platform/mobile_services.h"

namespace zelvon {

SimulatedMobileService::SimulatedMobileService(ChannelMessenger& native, std::string channel, std::string requestMethod)
    : _channel(native, std::move(channel))
    , _requestMethod(std::move(requestMethod)) {
    _channel.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
        // The request call is not recorded, so `received` holds just what the application sent
        // back or asked besides.
        if (call.method == _requestMethod) {
            if (requestError)
                result.error(*requestError, "The service failed.");
            else
                result.success(request);
            return;
        }
        received.push_back(call);
        result.success(answer(call));
    });
}

std::vector<ChannelValue> SimulatedMobileService::argumentsOf(const std::string& method) const {
    std::vector<ChannelValue> out;
    for (const MethodCall& call : received)
        if (call.method == method)
            out.push_back(call.arguments);
    return out;
}

ChannelValue SimulatedMobileService::answer(const MethodCall& call) {
    (void)call;
    return {};
}

SimulatedAndroidCredentialService::SimulatedAndroidCredentialService(ChannelMessenger& native)
    : SimulatedMobileService(native, "zelvon/android_passkeys", "request") {}

// With "example.com" in listingSites, verifyApp for that rpId answers true; another site, a
// missing rpId or one that is not text answers false, not an error.
ChannelValue SimulatedAndroidCredentialService::answer(const MethodCall& call) {
    if (call.method != "verifyApp")
        return {};
    const ChannelValue* rpId = call.arguments.find("rpId");
    const std::string* text = rpId ? rpId->getIf<std::string>() : nullptr;
    return ChannelValue(text != nullptr && listingSites.contains(*text));
}

SimulatedAndroidAutofillService::SimulatedAndroidAutofillService(ChannelMessenger& native)
    : SimulatedMobileService(native, "zelvon/android_autofill", "fillRequest") {}

SimulatedIosCredentialExtension::SimulatedIosCredentialExtension(ChannelMessenger& native)
    : SimulatedMobileService(native, "zelvon/ios_autofill", "fillRequest") {}

} // namespace zelvon
