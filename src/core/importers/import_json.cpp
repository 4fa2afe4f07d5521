/*
 * Gives the JSON readers forgiving access to loosely typed documents and hands them file text as
 * UTF-8 with few copies. The lookups return references, either into the caller's document or to a
 * shared empty value, so a result must not outlive the document. ImportJsonText likewise may point
 * into the caller's bytes, which must then stay unchanged while its view is used.
 */
#include "core/importers/import_json.h"

#include <stdexcept>
#include <string>

#include "base/secret_text.h"
#include "base/utf8.h"
#include "core/importers/import_record.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

const Json& jsonListAt(const Json& object, std::string_view key) {
    // One shared empty list, so that a reference can be returned even when nothing is found.
    static const Json kNoList = Json::array();
    if (!object.is_object())
        return kNoList;
    const auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null())
        return kNoList;
    if (!it->is_array())
        throw std::runtime_error("the export holds \"" + std::string(key) + "\" as something other than a list");
    return *it;
}

const Json& jsonObjectAt(const Json& object, std::string_view key) {
    static const Json kNoObject = Json::object();
    if (!object.is_object())
        return kNoObject;
    const auto it = object.find(std::string(key));
    // A value of the wrong type gives the empty object here, where jsonListAt throws.
    if (it == object.end() || !it->is_object())
        return kNoObject;
    return *it;
}

QString jsonText(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return QString::fromStdString(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    // Signed and unsigned numbers are read separately, so that 18446744073709551615, which does
    // not fit a signed 64-bit integer, keeps its digits.
    case Json::value_t::number_integer:
        return QString::number(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return QString::number(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return QString::fromStdString(value.dump());
    default:
        return {};
    }
}

ImportJsonText::ImportJsonText(ByteView bytes) {
    // The limit is checked first, because the path that reads the bytes in place never reaches
    // decodeText.
    if (bytes.size() > kMaxImportTextBytes)
        throw ImportFormatException(QStringLiteral("That file is too large to import."));
    const bool utf16Mark =
        bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF));
    if (!utf16Mark) {
        const bool utf8Mark = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
        const ByteView body = utf8Mark ? bytes.subspan(3) : bytes;
        // Strict UTF-8 decodes to the same characters and encodes back to the same bytes.
        if (isValidUtf8(body)) {
            // Only a view: _copy stays empty, and the bytes remain the caller's to overwrite.
            _utf8 = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
            return;
        }
    }
    QString text = decodeText(bytes);
    _copy = text.toStdString();
    // The UTF-16 text is a second copy of the file's secrets, and the destructor only reaches
    // _copy.
    wipeText(text);
    // Set after _copy has its final content, since a later change to that string could leave the
    // view dangling.
    _utf8 = _copy;
}

// Relies on _copy being declared before _utf8: members are initialised in that order, and the view
// needs the finished string.
ImportJsonText::ImportJsonText(const QString& text)
    : _copy(text.toStdString())
    , _utf8(_copy) {}

ImportJsonText::~ImportJsonText() {
    wipe(_copy);
}

QString readZipMemberText(SafeZip& zip, const ZipEntry& entry) {
    Bytes bytes = zip.read(entry);
    try {
        QString text = decodeText(bytes);
        wipe(bytes);
        return text;
    } catch (...) {
        // The buffer is overwritten on this path too before the error goes on. The returned text
        // is the caller's to wipe.
        wipe(bytes);
        throw;
    }
}

} // namespace zelvon
