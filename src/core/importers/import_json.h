// Reading the loosely typed JSON of other programs' exports: the list or object under a key, the text of a
// value, and the text of one archive member. Nesting is bounded by `tryJson`, which refuses documents deeper
// than 1,000 levels before they reach anything that recurses.
#pragma once

#include <string_view>

#include <QString>

#include "base/json.h"
#include "core/importers/safe_zip.h"

namespace zelvon {

// The list under `key` of an object: an empty list when the key is missing, null, or `object` is not an
// object. A value of another type is a broken file that no sentence of ours describes: std::runtime_error,
// which the import shows with its general sentence.
const Json& jsonListAt(const Json& object, std::string_view key);

// The object under `key`, or an empty object when it is missing or of another type.
const Json& jsonObjectAt(const Json& object, std::string_view key);

// The text of a value itself, by the rule of `str`: a text unchanged, a number or boolean as its text form,
// anything else the empty text.
QString jsonText(const Json& value);

// One archive member as text: read (size and CRC-32 checked), decoded, and its bytes overwritten with zeros
// right after, also when decoding fails.
QString readZipMemberText(SafeZip& zip, const ZipEntry& entry);

} // namespace zelvon
