// Small helpers of the readers of JSON exports: the document of a file, the text of a bare value, optional
// lists, and the cheap look at the start of a file that detection uses.
#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>

#include <QString>

#include "base/json.h"
#include "core/importers/import_record.h"

namespace zelvon {

// A value of an export that has the wrong shape for the reader (a list where an object is due, text where a
// number is due). It is not a format refusal: the import shows its general could-not-read sentence.
class ImportShapeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file's text (decodeText: refuses files over 50 MiB) read as JSON; none when it is not JSON.
std::optional<Json> readJsonExport(const ImportInput& input);

// The text of a value itself: a text unchanged, a number or boolean as its text form, anything else empty.
QString jsonValueText(const Json& value);

// object[key] when it is a list; null for an absent key, a null value or a value that is not an object.
// Throws ImportShapeError for a present value of another type.
const Json* optionalJsonList(const Json& object, std::string_view key);

// The length of optionalJsonList(object, key), 0 when there is none.
int jsonListLength(const Json& object, std::string_view key);

// Whether the text, after leading white space, begins with "{".
bool startsWithJsonObject(const QString& text);

} // namespace zelvon
