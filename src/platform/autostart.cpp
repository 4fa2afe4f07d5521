/*
 * Turns start-at-login on and off through a desktop entry file in the autostart folder. The file
 * on disk is the only state: enabled() reads it again on each call, and set() ends with that same
 * check, so its answer is what the disk holds rather than what was asked. moveEarlierEntry()
 * builds on both to carry an older entry over before deleting it.
 */
#include "platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "platform/desktop_identity.h"

namespace zelvon {

namespace {

QString autostartFolder() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value is ignored like an empty one, since it would depend on the working
    // directory.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart");
}

QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QStringList entryLines(const QString& path) {
    QFile file(path);
    // A missing or unreadable file gives no lines, so callers see it as neither enabled nor an
    // earlier entry.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    for (QString& line : lines)
        line = line.trimmed();
    return lines;
}

// What earlier versions wrote: the name, and the quoted full path of the program they ran from.
bool isEarlierEntry(const QStringList& lines) {
    bool named = false;
    bool started = false;
    for (const QString& line : lines) {
        named = named || line == QLatin1String("Name=Zelvon");
        // Exec="/opt/zelvon" matches; an unquoted path or one followed by arguments does not.
        started = started || (line.startsWith(QLatin1String("Exec=\"")) && line.endsWith(QLatin1String("/zelvon\"")));
    }
    return named && started;
}

bool isHidden(const QStringList& lines) {
    return lines.contains(QStringLiteral("Hidden=true"));
}

} // namespace

QString AutostartEntry::path() {
    return autostartFolder() + u'/' + fromView(desktop_identity::applicationId) + QStringLiteral(".desktop");
}

QString AutostartEntry::earlierPath() {
    return autostartFolder() + QStringLiteral("/zelvon.desktop");
}

QByteArray AutostartEntry::entryText() {
    const QString program = fromView(desktop_identity::programName);
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Zelvon\nIcon=") +
                         fromView(desktop_identity::applicationId) + QStringLiteral("\nTryExec=") + program +
                         QStringLiteral("\nExec=") + program +
                         QStringLiteral("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

bool AutostartEntry::enabled() const {
    const QStringList lines = entryLines(path());
    const QString exec = QStringLiteral("Exec=") + fromView(desktop_identity::programName);
    // Whole lines are compared, so an Exec line with extra arguments counts as off.
    return lines.contains(exec) && !isHidden(lines);
}

bool AutostartEntry::set(bool enable) {
    const QString target = path();
    if (!enable) {
        QFile::remove(target);
        return enabled();
    }
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return enabled();
    QSaveFile file(target);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(entryText());
        // Only commit() replaces the target; if it fails, the previous entry stays as it was.
        file.commit();
    }
    return enabled();
}

void AutostartEntry::moveEarlierEntry() {
    const QString earlier = earlierPath();
    const QStringList lines = entryLines(earlier);
    if (!isEarlierEntry(lines))
        return;
    // The earlier entry goes only once nothing of the user's choice rests on it.
    if (!isHidden(lines) && !enabled() && !set(true))
        return;
    QFile::remove(earlier);
}

} // namespace zelvon
