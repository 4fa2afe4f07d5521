// The one reader for JSON text that comes from outside the process: server answers, refusals, keyring records,
// import files, manifests and bridge requests. Nesting is limited before any deep tree exists, so code that walks
// a parsed value (printing, wiping, copying) never recurses deeper than the stack can hold, and the tree is built
// by moving values into place, never by copying them.
#pragma once

#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelvon {

// Deeper than any format of ours nests.
inline constexpr std::size_t kJsonMaxDepth = 128;

// The value of `text`, or a discarded value (`is_discarded()`) when the text is not one strict JSON value or
// nests arrays and objects deeper than `kJsonMaxDepth`.
Json parseJson(std::string_view text);
Json parseJson(std::span<const std::uint8_t> bytes);

// The same for the few readers that keep members sorted by key instead of in written order.
nlohmann::json parseSortedJson(std::string_view text);

} // namespace zelvon
