// The passkey signer that asks the platform first: the native side of the method channel "zelvon/p256" makes
// keys and signs when it is there; without it the software signer serves for the rest of the run.
#pragma once

#include <memory>

#include "crypto/p256.h"
#include "platform/method_channel.h"

namespace zelvon {

class PlatformPasskeySigner final : public PasskeySigner {
public:
    static constexpr const char* channelName = "zelvon/p256";

    // The messenger must outlive the signer.
    explicit PlatformPasskeySigner(ChannelMessenger& messenger);

    // Asks "generate"; a null answer, or no native side, uses the software signer. A map answer must hold the
    // byte arrays "pkcs8", "x" and "y"; one that lacks any fails with SignerError, as does any other platform
    // error.
    QCoro::Task<P256KeyPair> generate() override;
    // Asks "sign" with {"pkcs8", "message"}; the answer is the DER signature. Null, or no native side, uses the
    // software signer; another answer that is not bytes, or a platform error, fails with SignerError.
    QCoro::Task<Bytes> sign(Bytes pkcs8, Bytes message) override;

    // False once the native side was found missing; it stays false for the life of the object.
    bool nativeAvailable() const { return _nativeAvailable; }

private:
    MethodChannel _channel;
    SoftwarePasskeySigner _fallback;
    bool _nativeAvailable = true;
};

} // namespace zelvon
