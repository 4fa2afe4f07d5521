#include "core/importers/import_json.h"

#include <stdexcept>
#include <string>

#include "core/importers/text_decoding.h"

namespace zelvon {

const Json& jsonListAt(const Json& object, std::string_view key) {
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

QString readZipMemberText(SafeZip& zip, const ZipEntry& entry) {
    Bytes bytes = zip.read(entry);
    try {
        QString text = decodeText(bytes);
        wipe(bytes);
        return text;
    } catch (...) {
        wipe(bytes);
        throw;
    }
}

} // namespace zelvon
