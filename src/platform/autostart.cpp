#include "platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace zelvon {

AutostartEntry::AutostartEntry(QString program)
    : _program(std::move(program)) {}

QString AutostartEntry::path() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart/zelvon.desktop");
}

QString AutostartEntry::_execLine() const {
    // A quoted argument escapes ", `, $ and \ with a backslash; the desktop file's string escaping then doubles
    // every backslash.
    QString quoted;
    for (QChar c : _program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    return QStringLiteral("Exec=\"") + quoted + u'"';
}

bool AutostartEntry::enabled() const {
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool ours = false;
    bool hidden = false;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    for (const QString& line : lines) {
        if (line.trimmed() == _execLine())
            ours = true;
        if (line.trimmed() == QLatin1String("Hidden=true"))
            hidden = true;
    }
    return ours && !hidden;
}

bool AutostartEntry::set(bool enable) {
    const QString target = path();
    if (!enable) {
        QFile::remove(target);
        return enabled();
    }
    if (_program.isEmpty() || !QDir().mkpath(QFileInfo(target).absolutePath()))
        return enabled();
    QSaveFile file(target);
    if (file.open(QIODevice::WriteOnly)) {
        const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Zelvon\n") + _execLine() +
                             QStringLiteral("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
        file.write(text.toUtf8());
        file.commit();
    }
    return enabled();
}

} // namespace zelvon
