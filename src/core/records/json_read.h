// Readers of JSON values for records and server answers.
//
// Two families:
// - lenient readers of single values (server answers): they never fail, and give a text form, a fallback or
//   nothing for a value of another type;
// - strict member readers (stored documents such as item metadata): an absent or null member takes its default,
//   but a present value of the wrong type fails the whole reading with RecordTypeError.
// JSON null counts as absent everywhere.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "base/secret_text.h"

namespace zelvon {

// A record member of the wrong JSON type. Its code is "wrong_type"; its message is a sentence for the user.
class RecordTypeError : public std::exception {
public:
    RecordTypeError(std::string key, std::string expected, const Json& found);

    const char* code() const { return "wrong_type"; }
    // The JSON key that held the wrong type.
    const std::string& key() const { return _key; }
    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    std::string _key;
    QString _message;
    std::string _what;
};

// ---- Numbers ----

// A double truncated toward zero to a whole number; values beyond the 64-bit range give its nearest end;
// NaN and infinities give nothing.
std::optional<std::int64_t> truncateToInt64(double value);

// A JSON number truncated to a whole number (unsigned numbers beyond the range give its upper end); any other
// value, or a non-finite number, gives nothing.
std::optional<std::int64_t> numberAsInt(const Json& value);

// A decimal integer: optional blanks around, an optional "+" or "-", then digits; nothing when the text is not
// one or lies outside the 64-bit range.
std::optional<std::int64_t> parseDecimalInt(std::string_view text);

// ---- Lenient readers of single values ----

// The text form of any value: a string as it is, a number in decimal ("1", "2.5"), "true", "false", "null",
// lists and objects as compact JSON.
QString jsonTextForm(const Json& value);

// An id: the text form of the value; absent or null gives the empty text.
QString readId(const Json& value);

// Text or nothing: absent or null gives nothing; any other value its text form.
std::optional<QString> readOptionalText(const Json& value);

// True only for the JSON value true.
bool readFlag(const Json& value);

// A number truncated to a whole number; otherwise the text form parsed as a decimal integer; otherwise the
// fallback.
std::int64_t readInt(const Json& value, std::int64_t fallback = 1);

// A text parsed as an ISO-8601 date-time; anything else, or text that does not parse, gives nothing.
std::optional<TimePoint> readTime(const Json& value);

// A number truncated; a decimal-integer text; an ISO-8601 text as its whole seconds since 1970; else nothing.
std::optional<std::int64_t> readUnixSeconds(const Json& value);

// The objects of a list, in order; a value that is not a list gives none; other entries are skipped.
// The result refers into the value, which must outlive it.
std::vector<std::reference_wrapper<const Json>> readMaps(const Json& value);

// An id for a request body: a JSON number when the id is a decimal integer in its plain form (no sign, no
// leading zeros, no blanks), otherwise the text.
Json idValue(const QString& id);

// ---- Members of an object ----

// The member under the key, or null when the value is not an object, the key is absent or its value is null.
const Json* member(const Json& object, std::string_view key);

// The member under the key, or a JSON null when there is none; for the lenient readers above.
const Json& memberValue(const Json& object, std::string_view key);

// Text member: absent or null gives the fallback; a string gives itself; anything else fails.
QString strictText(const Json& object, std::string_view key, const QString& fallback = {});
// Text member or nothing; anything but a string fails.
std::optional<QString> strictOptionalText(const Json& object, std::string_view key);
// Number member truncated to a whole number, or nothing when absent; anything but a finite number fails.
std::optional<std::int64_t> strictOptionalInt(const Json& object, std::string_view key);
// List member, or null when absent; anything but a list fails.
const Json* strictList(const Json& object, std::string_view key);

// Text from a JSON string (the caller has checked the type).
inline QString jsonString(const Json& value) {
    return QString::fromStdString(value.get_ref<const std::string&>());
}

// A secret text member, read straight from the document's bytes: absent or null gives the empty text; a
// string gives itself; anything else fails.
SecretText strictSecretText(const Json& object, std::string_view key);

// A JSON string holding the secret's bytes, with no other copy made on the heap; its holder wipes it (wipeJson).
inline Json secretJsonString(const SecretText& text) {
    return Json(std::string(text.view()));
}

} // namespace zelvon
