// What self-update needs to know about this build: the update settings fixed when it was built, the platform
// words under which the update server names it, and the folder that holds downloaded installers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QUrl>

#include "crypto/encoding.h"

namespace zelvon {

// The identity of a build as the update server names it: "linux" and "x64", "windows" and "x64", ...
struct UpdatePlatform {
    std::string os;
    std::string arch;

    // The running platform.
    static UpdatePlatform current();
    // The words for a system as Qt describes it (QSysInfo::kernelType, productType and
    // currentCpuArchitecture): ("winnt", "windows", "x86_64") gives windows and x64.
    static UpdatePlatform forSystem(std::string_view kernelType, std::string_view productType,
                                    std::string_view cpuArchitecture);

    // The running operating system's version number, for example "6.1.0"; none when it cannot be told.
    static std::optional<std::string> currentOsVersion();
    // The first run of at least two dot-joined numbers in an operating-system version text.
    static std::optional<std::string> osVersionIn(std::string_view text);

    // os, "-" and arch: "linux-x64".
    std::string toString() const { return os + "-" + arch; }

    bool operator==(const UpdatePlatform&) const = default;
};

// The five update settings of a build, as texts, before they are checked.
struct UpdateBuildSettings {
    std::string baseUri;
    std::string releaseKeys; // comma-separated base64url Ed25519 public keys
    std::string channel;
    std::string installMode; // "store" or anything else for a direct install
    std::string installerPublisher;

    // The settings this program was built with.
    static UpdateBuildSettings ofThisBuild();
};

// The update settings, checked. Immutable.
class UpdateConfig {
public:
    // The settings of this build. Never fails: a setting that does not pass its check is left empty.
    static UpdateConfig parse();
    static UpdateConfig parse(const UpdateBuildSettings& settings);

    // An https address with a host and no user information, query or fragment.
    const std::optional<QUrl>& baseUri() const { return _baseUri; }
    // 32-byte Ed25519 public keys.
    const std::vector<Bytes>& releaseKeys() const { return _releaseKeys; }
    // Lower-case letters, digits and "-", at most 32; empty when the setting did not pass.
    const std::string& channel() const { return _channel; }
    bool storeInstall() const { return _storeInstall; }
    // The subject of the code-signing certificate a downloaded Windows installer must carry; may be empty.
    const QString& installerPublisher() const { return _installerPublisher; }

    // Self-update is on only when the base address, at least one release key and the channel are set.
    bool isConfigured() const { return _baseUri.has_value() && !_releaseKeys.empty() && !_channel.empty(); }

    // <base address without trailing "/">/<channel>/<os>-<arch>.json. Only for a complete configuration.
    QUrl manifestUri(const UpdatePlatform& platform) const;
    // The manifest address with ".sig" appended.
    QUrl signatureUri(const UpdatePlatform& platform) const;

private:
    UpdateConfig() = default;

    std::optional<QUrl> _baseUri;
    std::vector<Bytes> _releaseKeys;
    std::string _channel;
    bool _storeInstall = false;
    QString _installerPublisher;
};

// <application-support folder>/updates; not created here. Empty when the system names no such folder.
QString updatesDirectory();

} // namespace zelvon
