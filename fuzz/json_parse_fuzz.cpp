// The bounded JSON reader over any bytes: it reads what the library reads (same value, same key order) unless the
// text nests deeper than the limit, refuses what the library refuses, and what it reads prints, copies and is read
// by the field readers without running out of stack. The reader and writer for JSON that carries secrets agree with
// it on every input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_parse.h"
#include "base/secret_json.h"
#include "core/records/json_read.h"

using namespace zelvon;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

// Every field reader on one value; the typed ones may refuse.
void readFields(const Json& value) {
    try {
        readId(value);
        readOptionalText(value);
        readFlag(value);
        readInt(value);
        readTime(value);
        readUnixSeconds(value);
        numberAsInt(value);
        jsonTextForm(value);
        readMaps(value);
    } catch (const RecordTypeError&) {
    }
    if (!value.is_object())
        return;
    for (const auto& [key, member] : value.items()) {
        try {
            strictText(value, key);
        } catch (const RecordTypeError&) {
        }
        try {
            strictOptionalText(value, key);
        } catch (const RecordTypeError&) {
        }
        try {
            strictOptionalInt(value, key);
        } catch (const RecordTypeError&) {
        }
        try {
            strictList(value, key);
        } catch (const RecordTypeError&) {
        }
        memberValue(value, key);
    }
}

// Walks the value without recursion, reading every nested value.
void readAll(const Json& root) {
    std::vector<const Json*> pending{&root};
    while (!pending.empty()) {
        const Json* value = pending.back();
        pending.pop_back();
        readFields(*value);
        if (value->is_structured())
            for (const Json& child : *value)
                pending.push_back(&child);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Json value = parseJson(text);
    const nlohmann::json sorted = parseSortedJson(text);
    check(value.is_discarded() == sorted.is_discarded());
    Json secret = parseSecretJson(text);
    check(secret.is_discarded() == value.is_discarded());
    if (!value.is_discarded()) {
        check(secret == value);
        const std::string plain = value.dump();
        check(dumpSecretJson(secret).view() == plain);
    }
    wipeJson(secret);
    // The library's own reader builds deep trees without recursion; only its verdict is compared for those.
    const bool libraryReads = Json::accept(text);
    if (value.is_discarded()) {
        if (libraryReads) {
            // Only for nesting past the limit.
            std::size_t depth = 0;
            std::size_t deepest = 0;
            bool inString = false;
            for (std::size_t i = 0; i < size; ++i) {
                const char c = text[i];
                if (inString) {
                    if (c == '\\')
                        ++i;
                    else if (c == '"')
                        inString = false;
                } else if (c == '"') {
                    inString = true;
                } else if (c == '[' || c == '{') {
                    deepest = std::max(deepest, ++depth);
                } else if (c == ']' || c == '}') {
                    --depth;
                }
            }
            check(deepest > kJsonMaxDepth);
        }
        return 0;
    }
    check(libraryReads);
    const std::string printed = value.dump();
    check(printed == Json::parse(text).dump());
    check(sorted.dump() == nlohmann::json::parse(text).dump());
    const Json copy = value;
    check(copy == value);
    check(parseJson(printed) == value);
    readAll(value);
    return 0;
}
