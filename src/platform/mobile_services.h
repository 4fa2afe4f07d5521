// The operating-system services that the mobile entry apps talk to, simulated over the method channels: Android's
// credential service, Android's autofill service and the iOS credential-provider extension. Each holds one waiting
// request, answers the application's calls on its channel as the real service would, and records the answers it
// was handed. Tests and the screen gallery drive the entry apps through them; the packaged services of the phones
// take their place there.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/method_channel.h"

namespace zelvon {

class SimulatedMobileService {
public:
    // Installs the handler of the channel on the native side's messenger, which must outlive the object.
    SimulatedMobileService(ChannelMessenger& native, std::string channel, std::string requestMethod);
    virtual ~SimulatedMobileService() = default;

    // The request map handed to the application (null: no request waits).
    ChannelValue request;
    // Answers the request call with this platform error instead.
    std::optional<std::string> requestError;
    // Every other call, in order.
    std::vector<MethodCall> received;

    // The calls of one method.
    std::vector<ChannelValue> argumentsOf(const std::string& method) const;

protected:
    // Answers a call other than the request; the default answers null.
    virtual ChannelValue answer(const MethodCall& call);

private:
    MethodChannel _channel;
    std::string _requestMethod;
};

// "zelvon/android_passkeys": "request", "verifyApp", "complete", "fail".
class SimulatedAndroidCredentialService final : public SimulatedMobileService {
public:
    explicit SimulatedAndroidCredentialService(ChannelMessenger& native);
    // The rp ids whose websites list the calling app as their own.
    std::set<std::string> listingSites;

protected:
    ChannelValue answer(const MethodCall& call) override;
};

// "zelvon/android_autofill": "fillRequest", "complete", "cancel".
class SimulatedAndroidAutofillService final : public SimulatedMobileService {
public:
    explicit SimulatedAndroidAutofillService(ChannelMessenger& native);
};

// "zelvon/ios_autofill": "fillRequest", "complete", "cancel".
class SimulatedIosCredentialExtension final : public SimulatedMobileService {
public:
    explicit SimulatedIosCredentialExtension(ChannelMessenger& native);
};

} // namespace zelvon
