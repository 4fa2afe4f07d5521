#include "core/importers/json_export.h"

#include "core/importers/text_decoding.h"

namespace zelvon {

std::optional<Json> readJsonExport(const ImportInput& input) {
    return tryJson(decodeText(input.bytes));
}

QString jsonValueText(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return QString::fromStdString(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
        // The same text form as str() gives for a value inside an object.
        Json holder = Json::object();
        holder["v"] = value;
        return str(holder, "v");
    }
    default:
        return {};
    }
}

const Json* optionalJsonList(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null())
        return nullptr;
    if (!it->is_array()) {
        std::string message(1, '"');
        message.append(key).append("\" is not a list");
        throw ImportShapeError(message);
    }
    return &*it;
}

int jsonListLength(const Json& object, std::string_view key) {
    const Json* list = optionalJsonList(object, key);
    return list ? static_cast<int>(list->size()) : 0;
}

bool startsWithJsonObject(const QString& text) {
    for (const QChar c : text) {
        if (c.isSpace())
            continue;
        return c == u'{';
    }
    return false;
}

} // namespace zelvon
