/*
 * Turns the untyped answers of the virtual value() into integers, doubles, booleans and texts, and
 * backs them with a QSettings INI file. The typed readers sit in the base class and reach storage
 * through value() alone, so another store gets the same conversions by overriding it. A value that
 * does not convert gives nothing instead of a default, which leaves the fallback to the caller.
 */
#include "core/app_state/settings_store.h"

#include <cmath>

#include <QDir>
#include <QStandardPaths>

namespace zelvon {

std::optional<std::int64_t> SettingsStore::intValue(const QString& key) const {
    const auto stored = value(key);
    if (!stored)
        return std::nullopt;
    bool ok = false;
    const qlonglong number = stored->toLongLong(&ok);
    if (ok)
        return number;
    // A whole number written as a floating-point one ("2.0") still counts.
    const double real = stored->toDouble(&ok);
    // The bound keeps the cast inside std::int64_t and below 2^53 (about 9.007e15), up to which a
    // double holds whole numbers exactly. The text "2.5" fails the floor test, "1e16" the bound.
    if (ok && std::isfinite(real) && real == std::floor(real) && std::abs(real) < 9.0e15)
        return static_cast<std::int64_t>(real);
    return std::nullopt;
}

std::optional<double> SettingsStore::doubleValue(const QString& key) const {
    const auto stored = value(key);
    if (!stored)
        return std::nullopt;
    bool ok = false;
    const double number = stored->toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    return number;
}

std::optional<bool> SettingsStore::boolValue(const QString& key) const {
    const auto stored = value(key);
    if (!stored)
        return std::nullopt;
    if (stored->typeId() == QMetaType::Bool)
        return stored->toBool();
    // INI files keep booleans as the words true and false.
    const QString text = stored->toString().trimmed().toLower();
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    return std::nullopt;
}

std::optional<QString> SettingsStore::stringValue(const QString& key) const {
    const auto stored = value(key);
    if (!stored || !stored->canConvert<QString>())
        return std::nullopt;
    return stored->toString();
}

FileSettingsStore::FileSettingsStore(const QString& path)
    : _settings(path, QSettings::IniFormat) {}

std::optional<QVariant> FileSettingsStore::value(const QString& key) const {
    // Asking first tells an absent key from a stored value that is empty.
    if (!_settings.contains(key))
        return std::nullopt;
    return _settings.value(key);
}

void FileSettingsStore::setValue(const QString& key, const QVariant& value) {
    _settings.setValue(key, value);
    // Without sync() QSettings would hold the change until its own delayed write.
    _settings.sync();
}

void FileSettingsStore::remove(const QString& key) {
    _settings.remove(key);
    _settings.sync();
}

QStringList FileSettingsStore::keys() const {
    return _settings.allKeys();
}

QString defaultSettingsPath() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    // The generic folder carries no application name, so one is added.
    if (folder.isEmpty())
        folder = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
                     .filePath(QStringLiteral("zelvon"));
    return QDir(folder).filePath(QStringLiteral("settings.ini"));
}

} // namespace zelvon
