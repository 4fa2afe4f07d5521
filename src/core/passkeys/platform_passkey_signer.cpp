/*
 * Makes P-256 keys and signatures through a platform method channel, with a software signer behind
 * it. Both operations follow one pattern: call the channel, note whether a handler was missing,
 * wipe the key bytes that travelled, then use the answer or fall back. A missing handler clears a
 * flag shared by both, so later calls skip the channel, whereas a null answer falls back for that
 * call alone. Platform errors and malformed answers become SignerError and do not fall back.
 */
#include "core/passkeys/platform_passkey_signer.h"

#include <optional>
#include <string>

namespace zelvon {

namespace {

// The byte array under a key of a map answer, or nothing.
std::optional<Bytes> answerBytes(const ChannelValue& answer, const char* key) {
    // Returns a copy, so the channel's answer can be wiped while the extracted bytes stay usable.
    const ChannelValue* value = answer.find(key);
    if (!value || !value->is<Bytes>())
        return std::nullopt;
    return *value->getIf<Bytes>();
}

SignerError platformFailure(const ChannelMethodError& error) {
    std::string text = "The platform signer failed: " + error.error().code;
    if (error.error().message)
        text += " (" + *error.error().message + ")";
    return SignerError(text);
}

// Wipes the byte arrays a call carried or answered once they are no longer needed. The entries belong to
// values this file made or received, never to constants, so writing through them is sound.
void wipeChannelBytes(const ChannelValue& value) {
    if (const auto* bytes = value.getIf<Bytes>()) {
        wipe(const_cast<Bytes&>(*bytes));
        return;
    }
    // Maps are followed recursively through their values; other kinds of value are left as they
    // are.
    if (const auto* map = value.getIf<ChannelMap>())
        for (const auto& entry : map->entries())
            wipeChannelBytes(entry.second);
}

} // namespace

PlatformPasskeySigner::PlatformPasskeySigner(ChannelMessenger& messenger)
    : _channel(messenger, channelName) {}

QCoro::Task<P256KeyPair> PlatformPasskeySigner::generate() {
    if (!_nativeAvailable) {
        auto local = _fallback.generate();
        P256KeyPair pair = co_await local;
        co_return pair;
    }
    ChannelValue answer;
    // C++ forbids co_await inside a catch handler, so the handler only sets this flag and the
    // fallback runs after the try block.
    bool missing = false;
    try {
        auto call = _channel.call("generate");
        answer = co_await call;
    } catch (const MissingChannelHandler&) {
        missing = true;
    } catch (const ChannelMethodError& error) {
        throw platformFailure(error);
    }
    if (missing)
        _nativeAvailable = false;
    if (missing || answer.isNull()) {
        auto local = _fallback.generate();
        P256KeyPair pair = co_await local;
        co_return pair;
    }
    auto pkcs8 = answerBytes(answer, "pkcs8");
    auto x = answerBytes(answer, "x");
    auto y = answerBytes(answer, "y");
    // The answer still holds the private key after the copies are taken, so it is wiped before the
    // checks that may throw.
    wipeChannelBytes(answer);
    if (!pkcs8 || !x || !y) {
        // Only the private part needs wiping; x and y are the public key.
        if (pkcs8)
            wipe(*pkcs8);
        throw SignerError("The platform signer's key pair lacks pkcs8, x or y.");
    }
    P256KeyPair pair{std::move(*pkcs8), std::move(*x), std::move(*y)};
    co_return pair;
}

QCoro::Task<Bytes> PlatformPasskeySigner::sign(Bytes pkcs8, Bytes message) {
    // The guard covers this coroutine's own key buffer on every way out. The fallback calls
    // therefore pass pkcs8 as a copy and do not move it, which would leave the guard an emptied
    // buffer.
    WipeOnExit wipeKey{&pkcs8};
    if (!_nativeAvailable) {
        auto local = _fallback.sign(pkcs8, std::move(message));
        Bytes signature = co_await local;
        co_return signature;
    }
    // Key and message are both copied into the map: the key copy needs its own wipe, and the
    // original message must survive for the fallback.
    ChannelValue arguments = ChannelMap{{"pkcs8", pkcs8}, {"message", message}};
    ChannelValue answer;
    bool missing = false;
    try {
        auto call = _channel.call("sign", arguments);
        answer = co_await call;
    } catch (const MissingChannelHandler&) {
        missing = true;
    } catch (const ChannelMethodError& error) {
        wipeChannelBytes(arguments);
        throw platformFailure(error);
    }
    wipeChannelBytes(arguments);
    if (missing)
        _nativeAvailable = false;
    if (missing || answer.isNull()) {
        auto local = _fallback.sign(pkcs8, std::move(message));
        Bytes signature = co_await local;
        co_return signature;
    }
    if (!answer.is<Bytes>())
        throw SignerError("The platform signer answered no signature.");
    Bytes signature = std::move(*answer.getIf<Bytes>());
    co_return signature;
}

} // namespace zelvon
