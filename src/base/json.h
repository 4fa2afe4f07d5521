// The one JSON type of the program: objects keep the key order in which they were written or read,
// integers stay apart from floating-point numbers, and invalid UTF-8 is refused.
#pragma once

#include <nlohmann/json.hpp>

namespace zelvon {

using Json = nlohmann::ordered_json;

} // namespace zelvon
