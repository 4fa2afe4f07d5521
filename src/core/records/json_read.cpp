/*
 * Reads values out of JSON records in two manners built on shared number, text and member helpers.
 * The lenient readers answer a fallback or nothing for unsuitable input, while the strict ones
 * accept an absent or null member but throw RecordTypeError for one of the wrong type. Strict
 * readers look up their key through member, which makes null and absent the same case. Pointers
 * and references handed out lead into the caller's JSON, apart from the shared null of
 * memberValue, so that JSON must outlive them.
 */
#include "core/records/json_read.h"

#include <cmath>
#include <limits>

#include "core/records/time_format.h"

namespace zelvon {

namespace {

// These phrases fill the "holds %2" part of the error sentence, so each carries its own article
// where it needs one. Null and binary values share the last phrase.
const char* typeWord(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return "text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return "a number";
    case Json::value_t::boolean:
        return "a true/false value";
    case Json::value_t::array:
        return "a list";
    case Json::value_t::object:
        return "an object";
    default:
        return "another kind of value";
    }
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

RecordTypeError::RecordTypeError(std::string key, std::string expected, const Json& found)
    : _key(std::move(key)) {
    // Only the kind of the found value goes into the message, never its content, so a mistyped
    // secret does not end up in error text. The text uses _key because the parameter has been
    // moved from.
    _message =
        QStringLiteral("The record could not be read: \"%1\" holds %2 where %3 is expected.")
            .arg(QString::fromStdString(_key), QString::fromUtf8(typeWord(found)), QString::fromStdString(expected));
    _what = _message.toStdString();
}

// Fractions are cut towards zero, so -2.9 gives -2. Finite values out of range stop at the nearest
// limit, so 1e300 gives the largest integer, while NaN and the infinities give nothing.
std::optional<std::int64_t> truncateToInt64(double value) {
    if (!std::isfinite(value))
        return std::nullopt;
    // 2^63 is exact as a double; every double below it and at least -2^63 converts without overflow.
    constexpr double upper = 9223372036854775808.0;
    // The two limits are not symmetric: 2^63 itself does not fit and is caught here, while -2^63
    // fits exactly and passes the next test to be converted.
    if (value >= upper)
        return std::numeric_limits<std::int64_t>::max();
    if (value < -upper)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(value));
}

std::optional<std::int64_t> numberAsInt(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_integer:
        return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // An unsigned value above the signed range stops at the maximum instead of wrapping to a
        // negative number.
        return static_cast<std::int64_t>(u > max ? max : u);
    }
    case Json::value_t::number_float:
        return truncateToInt64(value.get<double>());
    default:
        return std::nullopt;
    }
}

// Accepts blanks around the number and one sign, so " +42 " gives 42, while "-", "4 2" and "1.5"
// give nothing. Unlike numberAsInt, a number out of range is refused, not held at the limit.
std::optional<std::int64_t> parseDecimalInt(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Accumulate as a negative number so that the lowest value fits.
    std::int64_t result = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Division cuts towards zero, which for negative numbers rounds up, so this tests exactly
        // whether the next step fits. After the prefix -922337203685477580 a digit 8 reaches the
        // minimum and is accepted, while a 9 is refused.
        if (result < (min + digit) / 10)
            return std::nullopt;
        result = result * 10 - digit;
    }
    if (negative)
        return result;
    // The lowest value has no positive counterpart, so negating it would overflow.
    if (result == min)
        return std::nullopt;
    return -result;
}

// Text comes back without quotes, other values as their JSON form, so true gives "true" and 42
// gives "42".
QString jsonTextForm(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return jsonString(value);
    case Json::value_t::null:
    case Json::value_t::discarded:
        return QStringLiteral("null");
    default:
        return QString::fromStdString(value.dump());
    }
}

// Null becomes the empty id, not the text "null" that jsonTextForm would give.
QString readId(const Json& value) {
    if (value.is_null())
        return {};
    return jsonTextForm(value);
}

std::optional<QString> readOptionalText(const Json& value) {
    if (value.is_null())
        return std::nullopt;
    return jsonTextForm(value);
}

bool readFlag(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

// Takes numbers and decimal text alike, so 12.7 and "12" both give 12, while "12.7" gives the
// fallback.
std::int64_t readInt(const Json& value, std::int64_t fallback) {
    if (value.is_number())
        return numberAsInt(value).value_or(fallback);
    if (value.is_string())
        return parseDecimalInt(value.get_ref<const std::string&>()).value_or(fallback);
    // The text forms of null, flags, lists and objects are never decimal integers.
    return fallback;
}

std::optional<TimePoint> readTime(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    return parseIsoTime(std::string_view(value.get_ref<const std::string&>()));
}

std::optional<std::int64_t> readUnixSeconds(const Json& value) {
    if (value.is_number())
        return numberAsInt(value);
    if (!value.is_string())
        return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    // Digits are tried before dates, so a text like "20240101" is read as a count of seconds and
    // not as a day.
    if (auto number = parseDecimalInt(text))
        return number;
    if (auto time = parseIsoTime(std::string_view(text)))
        return std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
    return std::nullopt;
}

// Elements that are not objects are passed over, so a position in the result need not match the
// position in the list. The references point into value and nothing is copied.
std::vector<std::reference_wrapper<const Json>> readMaps(const Json& value) {
    std::vector<std::reference_wrapper<const Json>> maps;
    if (!value.is_array())
        return maps;
    for (const Json& element : value)
        if (element.is_object())
            maps.emplace_back(element);
    return maps;
}

// Only text that a number would print back unchanged becomes a number: "42" does, while "007",
// "-5" and the empty id stay text. Reading the result with readId therefore gives the same id
// again.
Json idValue(const QString& id) {
    const std::string text = id.toStdString();
    const bool plain = !text.empty() && (text == "0" || (text[0] >= '1' && text[0] <= '9')) &&
                       text.find_first_not_of("0123456789") == std::string::npos;
    if (plain)
        if (auto number = parseDecimalInt(text))
            return *number;
    return text;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    // The object check comes first because find is meant for objects; callers can thus pass
    // details of any kind and simply get nothing.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

const Json& memberValue(const Json& object, std::string_view key) {
    // One static null serves each miss, so a reference can be returned without pointing at a
    // temporary.
    static const Json none;
    const Json* value = member(object, key);
    return value ? *value : none;
}

QString strictText(const Json& object, std::string_view key, const QString& fallback) {
    const Json* value = member(object, key);
    if (!value)
        return fallback;
    if (!value->is_string())
        throw RecordTypeError(std::string(key), "text", *value);
    return jsonString(*value);
}

// An absent secret is an empty one here; callers cannot tell it from a stored empty text.
SecretText strictSecretText(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value)
        return {};
    if (!value->is_string())
        throw RecordTypeError(std::string(key), "text", *value);
    return SecretText(std::string_view(value->get_ref<const std::string&>()));
}

// Keeps absent apart from empty, which strictText with an empty fallback would merge.
std::optional<QString> strictOptionalText(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        throw RecordTypeError(std::string(key), "text", *value);
    return jsonString(*value);
}

std::optional<std::int64_t> strictOptionalInt(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value)
        return std::nullopt;
    // A fraction is not an error: 30.7 reads as 30. Text such as "30" throws, although readInt
    // would accept it.
    auto number = numberAsInt(*value);
    if (!number)
        throw RecordTypeError(std::string(key), "a number", *value);
    return number;
}

// Answers null when the list is absent, so callers must test the pointer. The elements themselves
// are not checked.
const Json* strictList(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value && !value->is_array())
        throw RecordTypeError(std::string(key), "a list", *value);
    return value;
}

} // namespace zelvon
