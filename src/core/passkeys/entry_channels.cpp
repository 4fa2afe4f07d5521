/*
 * Turns JSON into channel values and back, and puts typed coroutine calls on top of three method
 * channels. A query goes out through requestAnswer, comes back as JSON and is parsed by the
 * request type's fromMap, so a failed call and a malformed answer both end as no request. Replies
 * on the Android channels go through quietCall and drop a missing handler or a platform error,
 * while the iOS replies call the channel directly and let such failures out. The channel objects
 * hold no state besides their MethodChannel.
 */
#include "core/passkeys/entry_channels.h"

#include <type_traits>
#include <variant>

namespace zelvon {

namespace {

// Sends a call whose answer does not matter: no native side and a platform error are swallowed; any other
// failure reaches the caller.
QCoro::Task<> quietCall(MethodChannel& channel, std::string method, ChannelValue arguments) {
    // The channel is held by reference across the suspension, so its owner must live until this
    // task ends; the method name and arguments are kept in the coroutine's own frame.
    try {
        auto calling = channel.call(std::move(method), std::move(arguments));
        co_await calling;
    } catch (const MissingChannelHandler&) {
    } catch (const ChannelMethodError&) {
    }
}

// The answer of a request call as JSON; null for no native side, a platform error or an unreadable answer.
QCoro::Task<Json> requestAnswer(MethodChannel& channel, std::string method) {
    // Starts as null and is assigned only after both the call and the conversion succeeded, so
    // each swallowed exception leaves null for fromMap to refuse.
    Json answer;
    try {
        auto calling = channel.call(std::move(method));
        const ChannelValue value = co_await calling;
        answer = channelValueToJson(value);
    } catch (const MissingChannelHandler&) {
    } catch (const ChannelMethodError&) {
    } catch (const ChannelCodecError&) {
    }
    co_return answer;
}

} // namespace

Json channelValueToJson(const ChannelValue& value) {
    // The branches are chosen at compile time for each alternative of the variant. One without a
    // branch of its own falls to the last, Json(v), so a new alternative must convert to Json or
    // get its own branch.
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return nullptr;
            else if constexpr (std::is_same_v<T, Bytes>)
                return Json::binary(std::vector<std::uint8_t>(v.begin(), v.end()));
            else if constexpr (std::is_same_v<T, ChannelList>) {
                Json out = Json::array();
                for (const ChannelValue& entry : v)
                    out.push_back(channelValueToJson(entry));
                return out;
            } else if constexpr (std::is_same_v<T, ChannelMap>) {
                Json out = Json::object();
                for (const auto& [key, entry] : v) {
                    // A single key that is not text discards the whole map, not just that entry:
                    // {"a": 1, 2: 3} gives null. Inside another map only the inner one becomes
                    // null, and the outer keeps it under its key.
                    const std::string* text = key.template getIf<std::string>();
                    if (!text)
                        return nullptr;
                    out[*text] = channelValueToJson(entry);
                }
                return out;
            } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>> ||
                                 std::is_same_v<T, std::vector<std::int64_t>> ||
                                 std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::vector<double>>) {
                Json out = Json::array();
                for (const auto entry : v)
                    out.push_back(entry);
                return out;
            } else
                return Json(v);
        },
        static_cast<const ChannelValueVariant&>(value));
}

ChannelValue jsonToChannelValue(const Json& value) {
    if (value.is_object()) {
        ChannelMap map;
        for (const auto& [key, entry] : value.items())
            map.append(ChannelValue(key), jsonToChannelValue(entry));
        return map;
    }
    // Typed arrays do not survive a round trip: an int32 array holding 1 and 2 becomes the JSON
    // list [1, 2] and goes out again as a ChannelList of two int64 values.
    if (value.is_array()) {
        ChannelList list;
        for (const Json& entry : value)
            list.push_back(jsonToChannelValue(entry));
        return list;
    }
    if (value.is_string())
        return ChannelValue(value.get<std::string>());
    if (value.is_boolean())
        return ChannelValue(value.get<bool>());
    if (value.is_number_integer())
        return ChannelValue(value.get<std::int64_t>());
    // A whole number stored as a float stays a double, so 2.0 is not sent as the integer 2.
    if (value.is_number_float())
        return ChannelValue(value.get<double>());
    if (value.is_binary())
        return ChannelValue(Bytes(value.get_binary().begin(), value.get_binary().end()));
    // Null ends here, like any JSON type that none of the tests above matched.
    return ChannelValue();
}

AndroidPasskeyChannel::AndroidPasskeyChannel(ChannelMessenger& messenger)
    : _channel(messenger, channelName) {}

QCoro::Task<std::optional<AndroidPasskeyRequest>> AndroidPasskeyChannel::request() {
    auto asking = requestAnswer(_channel, "request");
    const Json answer = co_await asking;
    co_return AndroidPasskeyRequest::fromMap(answer);
}

QCoro::Task<bool> AndroidPasskeyChannel::verifyApp(QString rpId) {
    bool listed = false;
    try {
        auto calling = _channel.call("verifyApp", ChannelMap{{"rpId", rpId.toStdString()}});
        const ChannelValue answer = co_await calling;
        // The answer must equal the boolean value true; the text "true" does not count. A codec
        // error is not caught here, unlike in requestAnswer, and reaches the caller.
        listed = answer == ChannelValue(true);
    } catch (const MissingChannelHandler&) {
    } catch (const ChannelMethodError&) {
    }
    co_return listed;
}

QCoro::Task<> AndroidPasskeyChannel::complete(std::string json) {
    auto calling = quietCall(_channel, "complete", ChannelMap{{"json", std::move(json)}});
    co_await calling;
}

QCoro::Task<> AndroidPasskeyChannel::fail(std::string error, std::optional<QString> message) {
    ChannelMap arguments{{"error", std::move(error)}};
    // Without a message the key is left out of the map altogether, rather than sent with a null
    // value.
    if (message)
        arguments.append("message", message->toStdString());
    auto calling = quietCall(_channel, "fail", std::move(arguments));
    co_await calling;
}

AndroidAutofillChannel::AndroidAutofillChannel(ChannelMessenger& messenger)
    : _channel(messenger, channelName) {}

QCoro::Task<std::optional<AndroidFillRequest>> AndroidAutofillChannel::fillRequest() {
    auto asking = requestAnswer(_channel, "fillRequest");
    const Json answer = co_await asking;
    co_return AndroidFillRequest::fromMap(answer);
}

QCoro::Task<> AndroidAutofillChannel::complete(QString user, SecretText password) {
    // The task also ends normally when no native side took the values, so its end is no proof that
    // the form was filled.
    auto calling = quietCall(_channel, "complete",
                             ChannelMap{{"user", user.toStdString()}, {"password", std::string(password.view())}});
    co_await calling;
}

QCoro::Task<> AndroidAutofillChannel::cancel(QString message) {
    auto calling = quietCall(_channel, "cancel", ChannelMap{{"message", message.toStdString()}});
    co_await calling;
}

IosAutofillChannel::IosAutofillChannel(ChannelMessenger& messenger)
    : _channel(messenger, channelName) {}

QCoro::Task<std::optional<IosFillRequest>> IosAutofillChannel::fillRequest() {
    auto asking = requestAnswer(_channel, "fillRequest");
    const Json answer = co_await asking;
    co_return IosFillRequest::fromMap(answer);
}

QCoro::Task<> IosAutofillChannel::complete(Json answer) {
    // The call is awaited without quietCall, so a missing handler or a platform error is thrown to
    // the caller. Answers built by IosFill hold only texts, with binary fields already in
    // base64url, and therefore arrive as a map of strings.
    auto calling = _channel.call("complete", jsonToChannelValue(answer));
    co_await calling;
}

QCoro::Task<> IosAutofillChannel::cancel(std::string error) {
    auto calling = _channel.call("cancel", ChannelMap{{"error", std::move(error)}});
    co_await calling;
}

} // namespace zelvon
