// The check of a release manifest: its Ed25519 release signature over the exact bytes first, then every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QUrl>

#include "base/clock.h"
#include "core/updates/update_config.h"
#include "core/updates/update_refused.h"
#include "core/updates/update_version.h"
#include "crypto/encoding.h"

namespace zelvon {

// One downloadable installer of a verified manifest.
struct UpdateArtifact {
    QUrl url;              // https, with a host and no user information
    std::int64_t size = 0; // 1 to 1 GiB
    Bytes sha256;          // 32 bytes
    std::string kind;      // an installer kind of the build's platform ("deb", "msi", ...)

    bool operator==(const UpdateArtifact&) const = default;
};

// A verified release description. Immutable.
class UpdateManifest {
public:
    struct Fields {
        std::string version;
        std::int64_t build = 0;
        std::string minimumOs;
        std::int64_t minimumSupportedBuild = 0;
        bool critical = false;
        TimePoint issuedAt;
        QString releaseNotes;
        std::vector<UpdateArtifact> artifacts;
        std::set<std::string> allowedHosts;
    };

    explicit UpdateManifest(Fields fields)
        : _f(std::move(fields)) {}

    const std::string& version() const { return _f.version; }
    std::int64_t build() const { return _f.build; }
    // Empty, or dot-joined numbers.
    const std::string& minimumOs() const { return _f.minimumOs; }
    std::int64_t minimumSupportedBuild() const { return _f.minimumSupportedBuild; }
    bool critical() const { return _f.critical; }
    TimePoint issuedAt() const { return _f.issuedAt; }
    // At most 8000 UTF-16 code units; shown as plain text only.
    const QString& releaseNotes() const { return _f.releaseNotes; }
    // Only the artifacts for the build's platform, at most 8.
    const std::vector<UpdateArtifact>& artifacts() const { return _f.artifacts; }
    // Further hosts that a download may be redirected to, at most 8.
    const std::set<std::string>& allowedHosts() const { return _f.allowedHosts; }

    // True when the running version is known and its build is below the lowest build still supported.
    bool requiresUpdate(const AppVersion& running) const;
    // True when the running version is known, its build is below this build and this version does not sort
    // below the running one. A higher build with a lower version is not newer.
    bool isNewerThan(const AppVersion& running) const;

private:
    Fields _f;
};

// Checks one manifest and its signature file. Make a new one for each check.
class ManifestVerifier {
public:
    static constexpr std::size_t kMaxManifestBytes = 65'536;
    static constexpr std::size_t kMaxSignatureBytes = 4'096;

    // Keys that are not 32 bytes long are never used.
    ManifestVerifier(std::vector<Bytes> releaseKeys, UpdatePlatform platform, std::string channel);

    // The verified manifest, or UpdateRefused. newestIssuedAt is the newest issue time accepted before (none
    // when nothing was seen); now comes from the clock. Touches no file and no network.
    UpdateManifest verify(ByteView manifest, ByteView signatureFile, std::optional<TimePoint> newestIssuedAt,
                          TimePoint now) const;

private:
    bool _signed(ByteView manifest, ByteView signatureFile) const;

    std::vector<Bytes> _releaseKeys;
    UpdatePlatform _platform;
    std::string _channel;
};

// The installer kinds that a platform's updates may use ("linux": appimage, deb, rpm; ...).
const std::vector<std::string>& installerKinds(std::string_view os);

// An ISO 8601 UTC date-time "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (1 to 9 fraction digits, kept to the
// microsecond); none for any other text, an offset instead of "Z" included.
std::optional<TimePoint> parseUpdateTime(std::string_view text);

} // namespace zelvon
