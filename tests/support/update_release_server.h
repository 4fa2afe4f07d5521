// A release server on loopback HTTPS for the self-update tests: it serves a signed manifest, its signature and
// the installer it names, and builds controllers that check against it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "core/updates/update_controller.h"
#include "crypto/keys.h"
#include "support/tls_test_server.h"

namespace zelvon::test {

// Preferences kept in memory.
class MemoryUpdatePrefs final : public UpdatePrefs {
public:
    std::optional<bool> enabled;
    std::map<QString, QString> texts;

    std::optional<bool> getBool() override { return enabled; }
    void setBool(bool value) override { enabled = value; }
    std::optional<QString> getString(const QString& key) override {
        const auto it = texts.find(key);
        return it == texts.end() ? std::nullopt : std::optional(it->second);
    }
    void setString(const QString& key, const QString& value) override { texts[key] = value; }
};

// Records what it was asked to open instead of opening it.
class RecordingInstaller final : public UpdateInstaller {
public:
    InstallMode mode = InstallMode::revealOnly;
    std::vector<QString> installed;
    std::vector<QString> revealed;

    InstallMode modeFor(const UpdatePlatform&, const UpdateConfig&) const override { return mode; }
    QCoro::Task<> install(QString path) override {
        installed.push_back(path);
        co_return;
    }
    QCoro::Task<> reveal(QString path) override {
        revealed.push_back(path);
        co_return;
    }
};

class UpdateReleaseServer {
public:
    // Serves the manifest of `manifestJson` (signed by `signer` at each request) for linux-x64 on the stable
    // channel, and `servedInstaller` at its download address.
    explicit UpdateReleaseServer(Clock& clock);

    TlsTestServer server;
    Clock& clock;
    SignKeyPair releaseKey = SignKeyPair::fromSeed(Bytes(32, 7));
    SignKeyPair strangerKey = SignKeyPair::fromSeed(Bytes(32, 8));
    const SignKeyPair* signer = &releaseKey;
    QByteArray signedInstaller;
    QByteArray servedInstaller;
    Json manifestJson;

    const std::string manifestPath = "/updates/stable/linux-x64.json";
    const std::string installerPath = "/files/zelvon.deb";

    // A manifest of the version and build whose one artifact is the signed installer, issued an hour ago.
    Json manifestFor(const std::string& version, int build) const;
    std::string signLine(const std::string& bytes) const;

    // What a controller of a linux-x64 build running `running` needs to check against this server; `configured`
    // false leaves the address and keys out, as in a build without self-update.
    UpdateServices services(std::function<AppVersion()> running, std::shared_ptr<UpdateInstaller> installer,
                            const QString& directory, std::function<std::optional<std::string>()> osVersion);
    UpdateConfig config(bool configured = true) const;
};

} // namespace zelvon::test
