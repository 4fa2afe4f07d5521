// The channel codecs must refuse or read every input, never crash; what they read writes again, and reads
// back to the same value (compared by its bytes, so that NaN compares equal to itself).
#include <cstdint>
#include <cstdlib>

#include "platform/channel_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const zelvon::ByteView bytes(data, size);
    try {
        const zelvon::Bytes once = zelvon::StandardMessageCodec::encode(zelvon::StandardMessageCodec::decode(bytes));
        if (zelvon::StandardMessageCodec::encode(zelvon::StandardMessageCodec::decode(once)) != once)
            std::abort();
    } catch (const zelvon::ChannelCodecError&) {
    }
    try {
        using Codec = zelvon::StandardMethodCodec;
        const zelvon::Bytes once = Codec::encodeMethodCall(Codec::decodeMethodCall(bytes));
        if (Codec::encodeMethodCall(Codec::decodeMethodCall(once)) != once)
            std::abort();
    } catch (const zelvon::ChannelCodecError&) {
    }
    try {
        (void)zelvon::StandardMethodCodec::decodeEnvelope(bytes);
    } catch (const zelvon::ChannelCodecError&) {
    }
    return 0;
}
