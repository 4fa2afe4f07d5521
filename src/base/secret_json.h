// JSON that carries secrets (keyring data, request bodies and heads, opened item payloads), written and read
// without leaving copies behind: the text is written into one buffer reserved at its exact size up front, strings
// are read straight into buffers of their final size (no growing token buffer), and a value holding secrets
// overwrites its strings before it is freed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/secret_text.h"

namespace zelvon {

// The text Json::dump(-1, ' ', false, errors) writes, in one SecretText of exactly its size. Invalid UTF-8 in a
// string throws nlohmann's type_error under the strict handler, like dump().
SecretText dumpSecretJson(const Json& value, Json::error_handler_t errors = Json::error_handler_t::strict);

// The value of `text`, read as parseJson reads it (strict JSON, strict UTF-8, nesting up to kJsonMaxDepth, a
// repeated key keeps its first place and takes the last value, a leading byte order mark skipped), or a discarded
// value. Strings go straight into buffers of their final size, and a value read only in part is wiped before it
// is dropped. The caller wipes the text.
Json parseSecretJson(std::string_view text);
Json parseSecretJson(std::span<const std::uint8_t> bytes);

// An empty object with room for `members` members. An object copies its members, secrets and all, each time it
// grows (its keys are constant, so they cannot be moved): objects that will hold secrets are made at their size.
Json reservedObject(std::size_t members);

// Overwrites every string value in the value (keys are names, not secrets). Walks without recursion.
void wipeJson(Json& value);

// A JSON value that holds secrets: its strings are overwritten when it is replaced or destroyed. Move-only.
class SecretJson {
public:
    SecretJson() = default;
    explicit SecretJson(Json&& value)
        : _value(std::move(value)) {}
    SecretJson(SecretJson&& other) noexcept
        : _value(std::move(other._value)) {}
    SecretJson& operator=(SecretJson&& other) noexcept;
    SecretJson(const SecretJson&) = delete;
    SecretJson& operator=(const SecretJson&) = delete;
    ~SecretJson() { wipeJson(_value); }

    const Json& value() const { return _value; }
    Json& value() { return _value; }
    const Json& operator*() const { return _value; }
    const Json* operator->() const { return &_value; }
    // The member of that name, or null when there is none (or the value is not an object).
    const Json& operator[](std::string_view key) const;
    // The member of that name; nlohmann's out_of_range when there is none.
    const Json& at(std::string_view key) const { return _value.at(key); }

    friend bool operator==(const SecretJson& a, const Json& b) { return a._value == b; }

private:
    Json _value;
};

} // namespace zelvon
