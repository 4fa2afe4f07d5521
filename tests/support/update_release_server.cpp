/*
 * Plays the release site of the self-update tests on top of TlsTestServer. The constructor builds
 * a manifest around the installer's bytes and sets a handler that dumps and signs it at each
 * request, so changing manifestJson, signer or servedInstaller changes the next answers.
 * services() and config() supply the other side: the address, the trusted certificate, the release
 * key and the test's clock.
 */
#include "support/update_release_server.h"

#include <date/date.h>
#include <sodium.h>

#include "core/updates/update_http.h"
#include "crypto/encoding.h"
#include "crypto/libcrypto.h"

namespace zelvon::test {

namespace {

// Byte i is (31 * i + 3) modulo 256, so the file starts 3, 34, 65 and is the same in every run, as
// is its hash.
QByteArray releaseInstallerBytes() {
    QByteArray bytes(120'000, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31 + 3) & 0xFF);
    return bytes;
}

// Cut to whole seconds first, because %T would otherwise print the fraction too.
std::string releaseIsoSeconds(TimePoint t) {
    return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t));
}

} // namespace

UpdateReleaseServer::UpdateReleaseServer(Clock& c)
    : clock(c)
    , signedInstaller(releaseInstallerBytes())
    , servedInstaller(signedInstaller) {
    // Needs the server's port and signedInstaller, both ready by the time the constructor's body
    // runs.
    manifestJson = manifestFor("2.1.0", 345);
    server.setHandler([this](const TlsTestRequest& request) {
        if (request.path == manifestPath)
            return TlsTestReply::ok(QByteArray::fromStdString(manifestJson.dump()));
        // The signature covers the very text the manifest address returns; the newline is added
        // after signing and is not part of it.
        if (request.path == manifestPath + ".sig")
            return TlsTestReply::ok(QByteArray::fromStdString(signLine(manifestJson.dump()) + "\n"));
        if (request.path == installerPath)
            return TlsTestReply::ok(servedInstaller);
        return TlsTestReply::withStatus(404);
    });
}

// Size and hash come from signedInstaller, so a test that swaps servedInstaller serves a file the
// manifest does not describe. The two times are fixed when the manifest is built: moving the clock
// on by more than 30 days makes it expire.
Json UpdateReleaseServer::manifestFor(const std::string& version, int build) const {
    Sha256Stream hash;
    hash.add(signedInstaller.constData(), static_cast<std::size_t>(signedInstaller.size()));
    Json m;
    m["schema"] = 1;
    m["product"] = "zelvon";
    m["platform"] = "linux";
    m["arch"] = "x64";
    m["channel"] = "stable";
    m["issued_at"] = releaseIsoSeconds(clock.now() - std::chrono::hours(1));
    m["expires_at"] = releaseIsoSeconds(clock.now() + std::chrono::days(30));
    m["version"] = version;
    m["build"] = build;
    m["artifacts"] = Json::array({Json{{"url", server.urlText(installerPath)},
                                       {"size", signedInstaller.size()},
                                       {"sha256", toHex(hash.finish())},
                                       {"kind", "deb"}}});
    return m;
}

// Reads signer at each call. Pointed at strangerKey, it gives a well-formed signature that does
// not verify under releaseKey.
std::string UpdateReleaseServer::signLine(const std::string& bytes) const {
    Bytes signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                         signer->privateKey().data());
    return toBase64Url(signature);
}

UpdateConfig UpdateReleaseServer::config(bool configured) const {
    UpdateBuildSettings settings;
    if (configured) {
        settings.baseUri = server.urlText("/updates/");
        // Always the release key, whoever signs.
        settings.releaseKeys = toBase64Url(releaseKey.bytes());
    }
    settings.channel = "stable";
    settings.installMode = "direct";
    return UpdateConfig::parse(settings);
}

UpdateServices UpdateReleaseServer::services(std::function<AppVersion()> running,
                                             std::shared_ptr<UpdateInstaller> installer, const QString& directory,
                                             std::function<std::optional<std::string>()> osVersion) {
    UpdateServices services;
    services.clock = &clock;
    services.versionSource = std::move(running);
    services.platform = UpdatePlatform{"linux", "x64"};
    services.osVersion = std::move(osVersion);
    // The factory captures this server, which must outlive the services and whatever they build.
    services.makeHttp = [this] { return std::make_unique<UpdateHttp>(UpdateHttpOptions{&clock, server.clientTls()}); };
    services.installer = std::move(installer);
    services.directory = directory;
    // The largest jitter, so that every due time is the latest the schedule allows.
    services.jitter = [](std::int64_t max) { return max; };
    return services;
}

} // namespace zelvon::test
