// The device's settings store: plain values under text keys, kept in the user's configuration folder. Only
// settings live here, never secrets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace zelvon {

class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    // The stored value, or nothing when the key is absent.
    virtual std::optional<QVariant> value(const QString& key) const = 0;
    // Stores the value; the write reaches the disk without the caller waiting for anything else.
    virtual void setValue(const QString& key, const QVariant& value) = 0;
    virtual void remove(const QString& key) = 0;
    virtual QStringList keys() const = 0;

    // Typed readers: nothing when the key is absent or its value does not read as the type.
    std::optional<std::int64_t> intValue(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;
};

// A settings file in INI form. Every change is written to the file at once.
class FileSettingsStore final : public SettingsStore {
public:
    explicit FileSettingsStore(const QString& path);

    std::optional<QVariant> value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    QStringList keys() const override;

    QString path() const { return _settings.fileName(); }

private:
    mutable QSettings _settings;
};

// The settings file of this user: "settings.ini" in the application's folder under the user's configuration
// folder (XDG_CONFIG_HOME, else ~/.config, on Linux).
QString defaultSettingsPath();

} // namespace zelvon
