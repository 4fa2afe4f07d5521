// Small helpers of the importer tests: inputs from text, the sentence of a refusal.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QString>

#include "core/importers/import_record.h"

namespace zelvon::test {

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Joins texts (a plain loop: GCC 12 warns falsely on std::string's operator+ with literals).
template <typename... Parts> std::string concat(const Parts&... parts) {
    std::string out;
    (out.append(std::string_view(parts)), ...);
    return out;
}

inline ImportInput inputOf(std::string_view text, const char* name = "export.csv") {
    return ImportInput{bytesOf(text), QString::fromUtf8(name)};
}

inline QStringList texts(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* item : items)
        out.append(QString::fromUtf8(item));
    return out;
}

// The message of the ImportFormatException the action throws, "(no failure)" when it throws none.
inline QString formatErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ImportFormatException& e) {
        return e.message();
    }
    return QStringLiteral("(no failure)");
}

} // namespace zelvon::test

namespace zelvon {

inline void PrintTo(const ImportWarning& warning, std::ostream* os) {
    *os << "{" << static_cast<int>(warning.kind) << ", \"" << warning.toString().toStdString() << "\"}";
}

} // namespace zelvon

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE
