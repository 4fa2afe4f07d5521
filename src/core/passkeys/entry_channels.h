// The application's side of the method channels over which the mobile entry apps meet the operating system's
// services: Android's credential service ("zelvon/android_passkeys"), Android's autofill service
// ("zelvon/android_autofill") and the iOS credential-provider extension ("zelvon/ios_autofill"). Every call goes
// from the application to the native side.
#pragma once

#include <optional>
#include <string>

#include <QCoroTask>
#include <QString>

#include "base/json.h"
#include "base/secret_text.h"
#include "core/passkeys/android/android_fill.h"
#include "core/passkeys/android/android_passkeys.h"
#include "core/passkeys/ios/ios_fill.h"
#include "platform/method_channel.h"

namespace zelvon {

// A channel value as JSON: maps with text keys become objects (a map with another key is null), byte arrays
// binary values, typed arrays lists of numbers.
Json channelValueToJson(const ChannelValue& value);
// A JSON value for the channel: objects become maps, integers int64.
ChannelValue jsonToChannelValue(const Json& value);

class AndroidPasskeyChannel {
public:
    static constexpr const char* channelName = "zelvon/android_passkeys";

    // The messenger must outlive the channel.
    explicit AndroidPasskeyChannel(ChannelMessenger& messenger);

    // The waiting request; none for null, a malformed answer, no native side, or a platform or format error.
    QCoro::Task<std::optional<AndroidPasskeyRequest>> request();
    // True only when the native side answers true.
    QCoro::Task<bool> verifyApp(QString rpId);
    QCoro::Task<> complete(std::string json);
    QCoro::Task<> fail(std::string error, std::optional<QString> message);

private:
    MethodChannel _channel;
};

class AndroidAutofillChannel {
public:
    static constexpr const char* channelName = "zelvon/android_autofill";

    explicit AndroidAutofillChannel(ChannelMessenger& messenger);

    QCoro::Task<std::optional<AndroidFillRequest>> fillRequest();
    QCoro::Task<> complete(QString user, SecretText password);
    QCoro::Task<> cancel(QString message);

private:
    MethodChannel _channel;
};

class IosAutofillChannel {
public:
    static constexpr const char* channelName = "zelvon/ios_autofill";

    explicit IosAutofillChannel(ChannelMessenger& messenger);

    QCoro::Task<std::optional<IosFillRequest>> fillRequest();
    // A failure of these two calls reaches the caller.
    QCoro::Task<> complete(Json answer);
    QCoro::Task<> cancel(std::string error);

private:
    MethodChannel _channel;
};

} // namespace zelvon
