// What the runner's Windows passkey plug-in and the application agree on over their channel, beside the channel's
// own messages: the HRESULTs of the plug-in's replies.
#pragma once

#include <cstdint>

namespace zelvon {

// HRESULTs of the plug-in's replies, as the runner and the application pass them. They travel as signed 32-bit
// integers.
namespace hresult {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t notImplemented = std::int32_t(0x80004001u);
inline constexpr std::int32_t pointer = std::int32_t(0x80004003u);
inline constexpr std::int32_t fail = std::int32_t(0x80004005u);
inline constexpr std::int32_t outOfMemory = std::int32_t(0x8007000Eu);
inline constexpr std::int32_t invalidArg = std::int32_t(0x80070057u);
inline constexpr std::int32_t badSignature = std::int32_t(0x80090006u);
inline constexpr std::int32_t exists = std::int32_t(0x8009000Fu);
inline constexpr std::int32_t notFound = std::int32_t(0x80090011u);
inline constexpr std::int32_t invalidParameter = std::int32_t(0x80090027u);
inline constexpr std::int32_t notSupported = std::int32_t(0x80090029u);
inline constexpr std::int32_t userCancelled = std::int32_t(0x80090036u);
inline constexpr std::int32_t busy = std::int32_t(0x800700AAu);
inline constexpr std::int32_t cancelled = std::int32_t(0x800704C7u);
inline constexpr std::int32_t timeout = std::int32_t(0x800705B4u);
} // namespace hresult

} // namespace zelvon
