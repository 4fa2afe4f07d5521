/*
 * Turns the raw setting texts of the build into a checked UpdateConfig and derives the server
 * addresses from it. Each setting is checked on its own and left empty when it fails, so callers
 * ask isConfigured() before they use an address. UpdatePlatform translates Qt's system names into
 * the words that the addresses and the manifest check use.
 */
#include "core/updates/update_config.h"

#include <QDir>
#include <QStandardPaths>
#include <QSysInfo>

#include "base/ascii.h"
#include "zelvon_build_settings.h"

namespace zelvon {

namespace {

QString trimmedText(std::string_view text) {
    // The length is passed because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
}

// ^[a-z0-9][a-z0-9-]{0,31}$
bool isChannelName(const std::string& text) {
    // "beta-2" passes; "-beta" and "Beta" do not. manifestUri puts the name into a path as it
    // stands, so characters such as "/" and "%" must not get through.
    if (text.empty() || text.size() > 32 || text.front() == '-')
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || isAsciiDigit(c) || c == '-'))
            return false;
    return true;
}

std::optional<QUrl> checkedBaseUri(std::string_view setting) {
    const QString text = trimmedText(setting);
    if (text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    // manifestUri appends the channel and file name to the end of this address; after a query or
    // fragment they would not become part of the path.
    if (!url.isValid() || url.isRelative() || url.scheme() != QStringLiteral("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    return url;
}

// An item that is blank, undecodable or not 32 bytes long is dropped without affecting the others,
// so one bad key does not disable the rest.
std::vector<Bytes> checkedKeys(std::string_view setting) {
    std::vector<Bytes> keys;
    const QStringList items =
        QString::fromUtf8(setting.data(), static_cast<qsizetype>(setting.size())).split(QLatin1Char(','));
    for (const QString& item : items) {
        const QString text = item.trimmed();
        if (text.isEmpty())
            continue;
        try {
            Bytes key = fromBase64Url(text);
            if (key.size() == 32)
                keys.push_back(std::move(key));
        } catch (const CryptoError&) {
            // A key that does not decode is left out.
        }
    }
    return keys;
}

} // namespace

UpdatePlatform UpdatePlatform::current() {
    return forSystem(QSysInfo::kernelType().toStdString(), QSysInfo::productType().toStdString(),
                     QSysInfo::currentCpuArchitecture().toStdString());
}

UpdatePlatform UpdatePlatform::forSystem(std::string_view kernelType, std::string_view productType,
                                         std::string_view cpuArchitecture) {
    std::string os;
    // The product is looked at before the kernel, because Android reports the kernel "linux" and
    // iOS "darwin".
    if (productType == "android" || productType == "ios")
        os = productType;
    else if (productType == "macos" || productType == "osx" || kernelType == "darwin")
        os = "macos";
    else if (kernelType == "winnt")
        os = "windows";
    else
        os = kernelType;

    std::string arch;
    if (cpuArchitecture == "x86_64")
        arch = "x64";
    else if (cpuArchitecture == "i386")
        arch = "x86";
    else
        arch = cpuArchitecture;
    // Names without a rule pass through unchanged: a "linux" kernel with "arm64" gives
    // linux-arm64.
    return UpdatePlatform{os, arch};
}

std::optional<std::string> UpdatePlatform::currentOsVersion() {
    // The number is the kernel's: "linux 6.1.0-18-amd64" gives "6.1.0".
    const QString text = QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion();
    return osVersionIn(text.toStdString());
}

// Scans from the left and passes over lone numbers: in "build 7 v6.1.0" the 7 has no dotted group,
// so the answer is "6.1.0".
std::optional<std::string> UpdatePlatform::osVersionIn(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (!isAsciiDigit(text[i])) {
            ++i;
            continue;
        }
        // A run of digits; a match starting inside it would end at the same place, so try its start only.
        const std::size_t start = i;
        while (i < n && isAsciiDigit(text[i]))
            ++i;
        std::size_t end = i;
        int groups = 0;
        // A dot counts only with a digit after it, so "5.10." ends as "5.10".
        while (end + 1 < n && text[end] == '.' && isAsciiDigit(text[end + 1])) {
            end += 1;
            while (end < n && isAsciiDigit(text[end]))
                ++end;
            ++groups;
        }
        if (groups > 0)
            return std::string(text.substr(start, end - start));
        i = end;
    }
    return std::nullopt;
}

UpdateBuildSettings UpdateBuildSettings::ofThisBuild() {
    // Filled by position into five strings, so the order must follow the declaration; a swap would
    // still compile.
    return UpdateBuildSettings{build_settings::kUpdateBaseUri, build_settings::kUpdateReleaseKeys,
                               build_settings::kUpdateChannel, build_settings::kUpdateInstallMode,
                               build_settings::kUpdateInstallerPublisher};
}

UpdateConfig UpdateConfig::parse() {
    return parse(UpdateBuildSettings::ofThisBuild());
}

UpdateConfig UpdateConfig::parse(const UpdateBuildSettings& settings) {
    UpdateConfig config;
    config._baseUri = checkedBaseUri(settings.baseUri);
    config._releaseKeys = checkedKeys(settings.releaseKeys);
    const std::string channel = trimmedText(settings.channel).toStdString();
    if (isChannelName(channel))
        config._channel = channel;
    // The match is exact after trimming: "Store" counts as a direct install.
    config._storeInstall = trimmedText(settings.installMode) == QStringLiteral("store");
    config._installerPublisher = trimmedText(settings.installerPublisher);
    return config;
}

QUrl UpdateConfig::manifestUri(const UpdatePlatform& platform) const {
    QString base = _baseUri ? _baseUri->toString(QUrl::FullyEncoded) : QString();
    // Removes every trailing slash, so the path below joins with exactly one. A base ending in
    // "/app/" with channel "stable" gives "/app/stable/linux-x64.json".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QString path = QLatin1Char('/') + QString::fromStdString(_channel) + QLatin1Char('/') +
                         QString::fromStdString(platform.toString()) + QStringLiteral(".json");
    return QUrl(base + path, QUrl::StrictMode);
}

QUrl UpdateConfig::signatureUri(const UpdatePlatform& platform) const {
    const QUrl manifest = manifestUri(platform);
    // The base has no query or fragment, so the suffix lands on the file name.
    return QUrl(manifest.toString(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::StrictMode);
}

QString updatesDirectory() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Without this return the folder name would be resolved against the current working directory.
    if (base.isEmpty())
        return {};
    return QDir(base).filePath(QStringLiteral("updates"));
}

} // namespace zelvon
