// The files that describe the program to the desktop (packaging/linux/) name it as the program does, and the
// metadata's newest release is the version being built.
#include <map>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include "platform/desktop_identity.h"
#include "zelvon_build_settings.h"

namespace zelvon {
namespace {

// A string view need not end in a zero byte, so the length is passed along with the pointer.
QString identityText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The macro has to be a string literal, since it is joined to the folder at compile time. The
// files are read from the source tree, not from an installed copy.
QString packagingPath(const QString& relative) {
    return QStringLiteral(ZELVON_SOURCE_DIR "/packaging/linux/") + relative;
}

// A file that cannot be opened reads as empty, so tests check for empty text before they look
// inside.
QByteArray packagingFile(const QString& relative) {
    QFile file(packagingPath(relative));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A desktop entry's groups and their keys.
std::map<QString, std::map<QString, QString>> desktopGroups(const QByteArray& text) {
    std::map<QString, std::map<QString, QString>> groups;
    QString group;
    for (const QString& line : QString::fromUtf8(text).split(u'\n')) {
        // Keys go to the group whose header came last. A line is split at its first equals sign,
        // so a value may contain more of them: a=b=c gives key a and value b=c. Blank lines,
        // comments and lines with no key are passed over, and a repeated key keeps its last value.
        if (line.startsWith(u'[') && line.endsWith(u']'))
            group = line.mid(1, line.size() - 2);
        else if (const qsizetype eq = line.indexOf(u'='); eq > 0 && !line.startsWith(u'#'))
            groups[group][line.left(eq)] = line.mid(eq + 1);
    }
    return groups;
}

TEST(DesktopIdentity, TheDesktopEntryStartsTheInstalledProgramAndOffersQuickSearch) {
    const QString id = identityText(desktop_identity::applicationId);
    const QString program = identityText(desktop_identity::programName);
    const QByteArray text = packagingFile(id + QStringLiteral(".desktop"));
    ASSERT_FALSE(text.isEmpty()) << "no desktop entry named after the application id";
    auto groups = desktopGroups(text);
    // The lookup creates a missing group or key as empty, so an absent one fails its comparison
    // instead of crashing. The reference stays valid when groups is indexed again below, because
    // inserting into a std::map moves no elements.
    auto& entry = groups[QStringLiteral("Desktop Entry")];
    EXPECT_EQ(entry[QStringLiteral("Exec")], program);
    EXPECT_EQ(entry[QStringLiteral("TryExec")], program);
    EXPECT_EQ(entry[QStringLiteral("Icon")], id);
    // The toolkit's window class is the application's name.
    EXPECT_EQ(entry[QStringLiteral("StartupWMClass")], QStringLiteral("Zelvon"));
    EXPECT_EQ(entry[QStringLiteral("Categories")], QStringLiteral("Utility;Security;Qt;"));
    EXPECT_EQ(entry[QStringLiteral("Actions")], QStringLiteral("quick-search;"));
    // The action listed above needs a group of its own, whose command is the program, a space and
    // the quick search switch.
    EXPECT_EQ(groups[QStringLiteral("Desktop Action quick-search")][QStringLiteral("Exec")],
              program + u' ' + identityText(desktop_identity::quickSearchSwitch));
}

TEST(DesktopIdentity, TheMetadataNamesTheEntryAndItsNewestReleaseIsThisVersion) {
    const QString id = identityText(desktop_identity::applicationId);
    const QByteArray text = packagingFile(id + QStringLiteral(".metainfo.xml"));
    ASSERT_FALSE(text.isEmpty()) << "no metadata named after the application id";
    // The component's own id and launchable, and the first release (releases are listed newest first).
    QString componentId;
    QString launchableType;
    QString launchable;
    QString newestRelease;
    QXmlStreamReader xml(text);
    // The loop also ends when the reader meets an error, so broken XML is noticed only by the
    // hasError() check after it.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        // Only the first id counts, so one that appears later in the document cannot replace the
        // component's own.
        if (xml.name() == QLatin1String("id") && componentId.isEmpty()) {
            componentId = xml.readElementText();
        } else if (xml.name() == QLatin1String("launchable")) {
            // The attribute is read first because readElementText() moves the reader on to the
            // closing tag.
            launchableType = xml.attributes().value(QStringLiteral("type")).toString();
            launchable = xml.readElementText();
        } else if (xml.name() == QLatin1String("release") && newestRelease.isEmpty()) {
            newestRelease = xml.attributes().value(QStringLiteral("version")).toString();
        }
    }
    ASSERT_FALSE(xml.hasError()) << qPrintable(xml.errorString());
    EXPECT_EQ(componentId, id);
    EXPECT_EQ(launchableType, QStringLiteral("desktop-id"));
    EXPECT_EQ(launchable, id + QStringLiteral(".desktop"));
    EXPECT_EQ(newestRelease, QString::fromUtf8(build_settings::kAppVersion));

    // The package's changelog begins with the same version.
    const QString changelog = QString::fromUtf8(packagingFile(QStringLiteral("debian/changelog")));
    // Matches only at the very start of the changelog and captures up to the hyphen before the
    // package revision: "zelvon (1.2.3-1)" gives 1.2.3. An entry without a revision does not
    // match.
    const auto first = QRegularExpression(QStringLiteral("\\Azelvon \\(([^)-]+)-[^)]+\\)")).match(changelog);
    ASSERT_TRUE(first.hasMatch()) << qPrintable(changelog.left(80));
    EXPECT_EQ(first.captured(1), QString::fromUtf8(build_settings::kAppVersion));
}

TEST(DesktopIdentity, TheIconsComeInTheSizesOfTheirFolders) {
    const QString id = identityText(desktop_identity::applicationId);
    EXPECT_TRUE(QFile::exists(packagingPath(QStringLiteral("icons/") + id + QStringLiteral(".svg"))));
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        SCOPED_TRACE(size);
        // The one argument fills both places, so 16 gives the folder icons/16x16/.
        const QImage icon(packagingPath(QStringLiteral("icons/%1x%1/").arg(size) + id + QStringLiteral(".png")));
        // An icon that is missing or unreadable loads as a null image of size 0 by 0, so this
        // check catches that as well as a wrong size.
        EXPECT_EQ(icon.size(), QSize(size, size));
        EXPECT_TRUE(icon.hasAlphaChannel());
    }
}

} // namespace
} // namespace zelvon
