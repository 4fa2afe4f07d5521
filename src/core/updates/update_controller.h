// The one self-update state machine of the application: it schedules checks, fetches and verifies the manifest,
// downloads and re-verifies the installer, hands it over when the user asks, remembers the lowest build the
// server still serves, and tells its views through changed().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "base/clock.h"
#include "core/updates/manifest_verifier.h"
#include "core/updates/update_config.h"
#include "core/updates/update_http.h"
#include "core/updates/update_installer.h"
#include "core/updates/update_refused.h"
#include "core/updates/update_version.h"

namespace zelvon {

enum class UpdateStatus {
    off,         // self-update is not configured; never left
    idle,        // configured, no check yet
    checking,    //
    upToDate,    //
    available,   // a newer release is known and not downloaded
    downloading, //
    ready,       // a verified installer is on disk
    failed,      //
};

// The preference store of self-update, kept by the application state in its settings store.
class UpdatePrefs {
public:
    virtual ~UpdatePrefs() = default;
    // "updates_enabled"; none when unset.
    virtual std::optional<bool> getBool() = 0;
    virtual void setBool(bool value) = 0;
    // A text setting ("updates_last_check", "updates_newest_issued_at"); none when unset.
    virtual std::optional<QString> getString(const QString& key) = 0;
    virtual void setString(const QString& key, const QString& value) = 0;
};

// The seams of the controller; each one left empty takes the running system's.
struct UpdateServices {
    Clock* clock = nullptr;
    std::function<AppVersion()> versionSource;                     // platformAppVersion
    std::optional<UpdatePlatform> platform;                        // UpdatePlatform::current()
    std::function<std::optional<std::string>()> osVersion;         // UpdatePlatform::currentOsVersion
    std::function<std::unique_ptr<UpdateHttp>()> makeHttp;         // the plain client on the clock, one per check
    std::shared_ptr<UpdateInstaller> installer;                    // SystemUpdateInstaller with the build's publisher
    std::optional<QString> directory;                              // updatesDirectory()
    std::function<std::int64_t(std::int64_t maxInclusive)> jitter; // uniform whole seconds, secure random
};

class UpdateController : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kFirstCheckDelay{45};
    static constexpr std::chrono::seconds kFirstCheckJitter{60};
    static constexpr std::chrono::seconds kFirstTick{106};
    static constexpr std::chrono::seconds kTickInterval{600};
    static constexpr std::chrono::hours kCheckInterval{24};
    static constexpr std::chrono::hours kCheckJitter{2};
    static constexpr std::chrono::hours kRetryDelay{1};
    static constexpr std::chrono::minutes kRetryJitter{30};

    static inline const QString kEnabledKey = QStringLiteral("updates_enabled");
    static inline const QString kLastCheckKey = QStringLiteral("updates_last_check");
    static inline const QString kNewestIssuedAtKey = QStringLiteral("updates_newest_issued_at");

    // `busy` answers true while the application loads, refreshes with the server or seeds demo data.
    UpdateController(std::function<bool()> busy, UpdateConfig config, std::shared_ptr<UpdatePrefs> prefs,
                     UpdateServices services = {}, QObject* parent = nullptr);
    ~UpdateController() override;

    // ---- State ----
    UpdateStatus status() const { return _status; }
    const AppVersion& version() const { return _version; }
    const std::optional<UpdateManifest>& manifest() const { return _manifest; }
    const std::optional<QString>& downloaded() const { return _downloaded; }
    // Present only while downloading, 0 to 1.
    std::optional<double> progress() const { return _progress; }
    const std::optional<QString>& error() const { return _error; }
    bool verificationFailed() const { return _verificationFailed; }
    std::optional<TimePoint> nextCheck() const { return _nextCheck; }
    bool started() const { return _started; }
    std::int64_t minimumBuild() const { return _minimumBuild; }
    const UpdateConfig& config() const { return _config; }
    const QString& directory() const { return _directory; }

    // ---- Derived ----
    bool configured() const { return _config.isConfigured(); }
    InstallMode installMode() const;
    bool enabled() const;
    std::optional<TimePoint> lastCheck() const;
    bool updateKnown() const;
    bool serverRequired() const;
    bool updateRequired() const;
    bool urgent() const;
    bool osTooOld() const;

    // ---- Operations ----
    // Begins the schedule; only the first call has an effect.
    void start();
    // The automatic check: only when configured, enabled, due and the application is not busy.
    QCoro::Task<> tick();
    // A check now, whatever `enabled` says. Joins a running check. Never fails: failures become `failed`.
    QCoro::Task<> check();
    // Hands the downloaded installer over or reveals it, by the install mode. Never fails.
    QCoro::Task<> install();
    void setEnabled(bool on);
    // The server's lowest supported build; only ever raised.
    void serverRequires(std::int64_t build);
    void dismissVerificationFailure();
    // The running version, read once it is known.
    QCoro::Task<AppVersion> loadVersion();

Q_SIGNALS:
    void changed();

private:
    struct CheckJoin;

    QCoro::Task<> _runCheck();
    QCoro::Task<> _download(UpdateManifest manifest);
    void _fail(const UpdateRefused& refusal);
    void _publishProgress(std::int64_t received, std::int64_t total);
    void _deleteInstallers(const std::optional<QString>& spare);
    void _deletePartials();
    QString _installerPath(const UpdateManifest& manifest, const UpdateArtifact& artifact) const;
    bool _matches(const QString& path, const UpdateArtifact& artifact) const;
    std::optional<TimePoint> _readTime(const QString& key) const;
    Microseconds _jitter(Microseconds max) const;
    void _scheduleTick(Microseconds delay, bool periodic);
    void _finishCheck();

    std::function<bool()> _busy;
    UpdateConfig _config;
    std::shared_ptr<UpdatePrefs> _prefs;
    Clock& _clock;
    std::function<AppVersion()> _versionSource;
    UpdatePlatform _platform;
    std::function<std::optional<std::string>()> _osVersion;
    std::function<std::unique_ptr<UpdateHttp>()> _makeHttp;
    std::shared_ptr<UpdateInstaller> _installer;
    QString _directory;
    std::function<std::int64_t(std::int64_t)> _randomSeconds;

    UpdateStatus _status;
    AppVersion _version;
    std::optional<UpdateManifest> _manifest;
    std::optional<QString> _downloaded;
    std::optional<double> _progress;
    std::optional<QString> _error;
    bool _verificationFailed = false;
    std::optional<TimePoint> _nextCheck;
    bool _started = false;
    std::int64_t _minimumBuild = 0;

    bool _checking = false;
    std::vector<std::coroutine_handle<>> _checkWaiters;
    std::unique_ptr<UpdateHttp> _http;
    TimerHandle _firstTick;
    TimerHandle _periodicTick;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

const char* updateStatusName(UpdateStatus status);

} // namespace zelvon
