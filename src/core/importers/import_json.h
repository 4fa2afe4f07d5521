// Reading the loosely typed JSON of other programs' exports: the list or object under a key, the text of a
// value, and the text of one archive member. Nesting is bounded by `tryJson`, which refuses documents deeper
// than 1,000 levels before they reach anything that recurses.
#pragma once

#include <string>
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

// A file's text as UTF-8 for a JSON reader: the same characters as decodeText gives, so the same document as
// `tryJson(decodeText(bytes))` reads. Text that is strict UTF-8 already (after an optional mark) is read where it
// lies; any other (UTF-16, malformed UTF-8) is decoded into a copy that is overwritten when this object goes.
// Throws ImportFormatException "That file is too large to import." as decodeText does.
class ImportJsonText {
public:
    explicit ImportJsonText(ByteView bytes);
    // Of a text already decoded: a UTF-8 copy, overwritten when this object goes.
    explicit ImportJsonText(const QString& text);
    ~ImportJsonText();
    ImportJsonText(const ImportJsonText&) = delete;
    ImportJsonText& operator=(const ImportJsonText&) = delete;

    std::string_view utf8() const { return _utf8; }

private:
    std::string _copy;
    std::string_view _utf8;
};

// One archive member as text: read (size and CRC-32 checked), decoded, and its bytes overwritten with zeros
// right after, also when decoding fails.
QString readZipMemberText(SafeZip& zip, const ZipEntry& entry);

} // namespace zelvon
