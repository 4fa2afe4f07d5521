// Text helpers shared by the format readers: file bytes to text whatever the byte-order mark, the start of a
// file for detection, loosely typed JSON values, folder paths, address lists and HTML character references.
// Plain functions without state; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <QString>
#include <QStringList>

#include "base/json.h"
#include "crypto/encoding.h"

namespace zelvon {

// The largest file that is turned into text: 50 MiB.
inline constexpr std::size_t kMaxImportTextBytes = 52'428'800;

// The whole file as text: UTF-16 (either byte order, after its mark), else UTF-8 with or without its mark.
// Malformed UTF-8 never fails: each malformed sequence becomes U+FFFD. A trailing odd byte of UTF-16 is dropped.
// Throws ImportFormatException "That file is too large to import." above 50 MiB.
QString decodeText(ByteView bytes);

// The start of the file (at most `limit` bytes) as text, for detection; never refuses. A multi-byte character
// cut at the limit becomes U+FFFD. While a SniffCache is open on the calling thread the text shares its characters
// with the cache, which overwrites them when it closes; otherwise the caller wipes it.
QString sniffText(ByteView bytes, std::size_t limit = 4096);

// The heads of the files that detection shows every reader: each is decoded once per file and length, and is
// overwritten when the cache closes, so that the passwords in a file's first rows are not left behind by the
// readers' look at it. Opened on a thread for the length of one detection; a cache opened inside another lets the
// outer one serve.
class SniffCache {
public:
    SniffCache();
    ~SniffCache();
    SniffCache(const SniffCache&) = delete;
    SniffCache& operator=(const SniffCache&) = delete;

private:
    friend QString sniffText(ByteView bytes, std::size_t limit);

    struct Head {
        ByteView bytes;
        std::size_t limit;
        QString text;
    };
    std::vector<Head> _heads;
    bool _serving = false;
};

// UTF-8 with every malformed sequence (its maximal invalid part) replaced by U+FFFD.
QString decodeUtf8Lenient(ByteView bytes);
// decodeUtf8Lenient written at `out`, which has room for one code unit per byte; answers the end of what was written.
// Units of the room past that end may be set to 0, never to anything else.
char16_t* decodeUtf8LenientInto(ByteView bytes, char16_t* out);

// The text of value[key] when value is an object: a text unchanged, a number or boolean as its text form,
// anything else (missing, null, list, object) the empty text.
QString str(const Json& value, std::string_view key);

// Whether a loosely typed value means yes: booleans as they are, numbers unless 0, texts "1", "true", "yes",
// "y", "x" or "on" (trimmed, any case).
bool truthy(const Json& value);
bool truthy(const QString& text);

// The JSON value of the text, or none when it is not valid JSON (or nests deeper than 128 levels).
std::optional<Json> tryJson(const QString& text);

// Folder path parts: cut at every separator character, each piece trimmed, empty pieces dropped.
QStringList splitFolder(const QString& text, const QString& separators = QStringLiteral("/\\"));

// The web addresses of a cell: split at runs of line breaks and at commas (with the white space after them)
// that are directly followed by a scheme and "://". Parts trimmed, empty parts dropped.
QStringList splitUrls(const QString& text);

// HTML character references resolved: decimal and hexadecimal codes from 1 to U+10FFFF, and amp, lt, gt, quot,
// apos and nbsp in any case. Anything else is left as written.
QString decodeEntities(const QString& text);

} // namespace zelvon
