/*
 * Drives self-update from a timer to an installer on disk. Timer ticks lead to check(), which
 * admits one run at a time; that run fetches the manifest and its signature, verifies them,
 * compares builds and, where this machine can install, downloads the artifact. install() later
 * hashes the saved file again before handing it over. Status, error and progress are shared
 * members, and their changes are announced through changed(). Because coroutines can resume after
 * the controller is destroyed, they hold a copy of the alive flag and test it after off-thread
 * waits before touching members.
 */
#include "core/updates/update_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/worker_outcome.h"
#include "core/records/time_format.h"
#include "crypto/libcrypto.h"

namespace zelvon {

namespace {

// A whole number drawn uniformly from 0 to maxInclusive with the system's secure random source.
std::int64_t secureUniform(std::int64_t maxInclusive) {
    // Zero or a negative bound gives 0 without touching the random source, so a jitter below one
    // second adds nothing.
    if (maxInclusive <= 0)
        return 0;
    const std::uint64_t range = static_cast<std::uint64_t>(maxInclusive) + 1;
    // Rejection sampling: values at or above the largest multiple of the range would favour small results.
    const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % range);
    while (true) {
        std::uint64_t value = 0;
        if (!fillSecureRandom(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value)))
            throw UpdateRefused(UpdateRefusal::unsupported, QStringLiteral("The update check failed."));
        // With maxInclusive 60 the range is 61, and a drawn value of 123 gives 123 % 61 = 1. A
        // redraw happens only for the topmost values of the 64-bit range, at most `range` of them,
        // so the loop rarely repeats.
        if (value < limit)
            return static_cast<std::int64_t>(value % range);
    }
}

// Picks the refusals that raise the lasting verification warning in _fail(). Others, such as an
// unreachable server, only set the failed status.
bool isVerificationRefusal(UpdateRefusal kind) {
    return kind == UpdateRefusal::hashMismatch || kind == UpdateRefusal::truncated || kind == UpdateRefusal::tooLarge ||
           kind == UpdateRefusal::badSignature;
}

// Letters, digits, "." and "-" stay; everything else becomes "_".
QString installerNamePart(const std::string& text) {
    QString out;
    for (const char c : text) {
        // Works byte by byte, so a character that UTF-8 stores in two bytes becomes two
        // underscores. A path separator becomes "_" as well, which keeps the version text within a
        // single file name.
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        out.append(keep ? QChar::fromLatin1(c) : QLatin1Char('_'));
    }
    return out;
}

// Length and SHA-256 against the artifact; any failure counts as no match. Reads the whole file: off the UI thread.
bool fileMatchesArtifact(const QString& path, std::int64_t size, const Bytes& sha256) {
    try {
        const QFileInfo info(path);
        // The cheap size comparison comes first, so a file of the wrong length is rejected without
        // being read.
        if (!info.isFile() || info.size() != size)
            return false;
        return equalBytes(sha256OfFile(path), sha256);
    } catch (...) {
        return false;
    }
}

// Takes its arguments by value: the coroutine outlives the call expression, and the worker gets
// its own copies, so neither depends on the controller while the hash is computed.
QCoro::Task<bool> installerMatches(QString path, UpdateArtifact artifact) {
    auto hashing = offThread<bool>(
        [path, size = artifact.size, sha256 = artifact.sha256] { return fileMatchesArtifact(path, size, sha256); });
    const bool matches = co_await hashing;
    co_return matches;
}

} // namespace

// Awaiter for callers that arrive during a running check. It parks their coroutine in
// _checkWaiters, and _finishCheck() resumes it; when no check is running it does not suspend at
// all.
struct UpdateController::CheckJoin {
    UpdateController* controller;
    bool await_ready() const noexcept { return !controller->_checking; }
    void await_suspend(std::coroutine_handle<> handle) { controller->_checkWaiters.push_back(handle); }
    void await_resume() const noexcept {}
};

const char* updateStatusName(UpdateStatus status) {
    switch (status) {
    case UpdateStatus::off:
        return "off";
    case UpdateStatus::idle:
        return "idle";
    case UpdateStatus::checking:
        return "checking";
    case UpdateStatus::upToDate:
        return "upToDate";
    case UpdateStatus::available:
        return "available";
    case UpdateStatus::downloading:
        return "downloading";
    case UpdateStatus::ready:
        return "ready";
    case UpdateStatus::failed:
        return "failed";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new status is left out.
    return "unknown";
}

// Fills each empty service with the system's own. Members initialize in declaration order, so
// _status reads the _config member, which is already set, and not the parameter, which has been
// moved from.
UpdateController::UpdateController(std::function<bool()> busy, UpdateConfig config, std::shared_ptr<UpdatePrefs> prefs,
                                   UpdateServices services, QObject* parent)
    : QObject(parent)
    , _busy(std::move(busy))
    , _config(std::move(config))
    , _prefs(std::move(prefs))
    , _clock(services.clock ? *services.clock : Clock::defaultClock())
    , _versionSource(services.versionSource ? std::move(services.versionSource) : platformAppVersion)
    , _platform(services.platform ? *services.platform : UpdatePlatform::current())
    , _osVersion(services.osVersion ? std::move(services.osVersion) : UpdatePlatform::currentOsVersion)
    , _makeHttp(std::move(services.makeHttp))
    , _installer(std::move(services.installer))
    , _directory(services.directory ? *services.directory : updatesDirectory())
    , _randomSeconds(services.jitter ? std::move(services.jitter) : secureUniform)
    , _status(_config.isConfigured() ? UpdateStatus::idle : UpdateStatus::off) {
    if (!_makeHttp) {
        // Points at the clock itself, not at this object, because _clock is a reference. The
        // factory therefore needs the clock to outlive it, but not the controller.
        Clock* clock = &_clock;
        _makeHttp = [clock] { return std::make_unique<UpdateHttp>(UpdateHttpOptions{clock, std::nullopt}); };
    }
    if (!_installer)
        _installer = std::make_shared<SystemUpdateInstaller>(_config.installerPublisher(), _platform);
}

// Clears the flag first, so coroutines and timer callbacks holding it see that the controller is
// gone. Closing the client then drops replies in flight without waking their waiters, so a check
// suspended on the network does not resume into destroyed members.
UpdateController::~UpdateController() {
    *_alive = false;
    if (_http)
        _http->close();
}

// ---- Derived values ----

InstallMode UpdateController::installMode() const {
    return _installer->modeFor(_platform, _config);
}

// Updates count as on when there is no preference store or the setting was never written.
bool UpdateController::enabled() const {
    if (!_prefs)
        return true;
    return _prefs->getBool().value_or(true);
}

std::optional<TimePoint> UpdateController::lastCheck() const {
    return _readTime(kLastCheckKey);
}

bool UpdateController::updateKnown() const {
    return _manifest && _manifest->isNewerThan(_version);
}

// An unknown running version is never reported as too old. With a minimum of 120, build 118 must
// update and build 120 need not.
bool UpdateController::serverRequired() const {
    return _version.isKnown() && _version.build < _minimumBuild;
}

bool UpdateController::updateRequired() const {
    return (_manifest && _manifest->requiresUpdate(_version)) || serverRequired();
}

bool UpdateController::urgent() const {
    return updateRequired() || (updateKnown() && _manifest->critical());
}

// Answers true only on evidence: a manifest without a minimum, or a system version that cannot be
// read, does not block the download.
bool UpdateController::osTooOld() const {
    if (!_manifest || _manifest->minimumOs().empty())
        return false;
    const std::optional<std::string> running = _osVersion();
    return running && compareVersions(*running, _manifest->minimumOs()) < 0;
}

// ---- Operations ----

void UpdateController::start() {
    if (_started)
        return;
    // Set before the configured test, so a later call returns early even when self-update is off.
    _started = true;
    // Answers at once: the version record is part of the program.
    auto loading = loadVersion();
    if (!configured())
        return;
    _deletePartials();
    // The first check falls due 45 to 105 seconds from now. The single early tick comes at 106
    // seconds, just past the latest due time, so it does not have to wait for the 600-second tick.
    _nextCheck = _clock.now() + kFirstCheckDelay + _jitter(kFirstCheckJitter);
    _scheduleTick(kTickInterval, true);
    _scheduleTick(kFirstTick, false);
}

// Arms one timer, and a periodic one arms its successor when it fires. The handles are kept in
// members, with one slot for each kind, so that re-arming the periodic tick leaves the early one
// alone.
void UpdateController::_scheduleTick(Microseconds delay, bool periodic) {
    std::weak_ptr<bool> alive = _alive;
    TimerHandle timer = _clock.schedule(delay, [this, alive, delay, periodic] {
        auto living = alive.lock();
        if (!living || !*living)
            return;
        // Re-arms before the tick runs, so the schedule does not depend on how long the check
        // takes or how it ends.
        if (periodic)
            _scheduleTick(delay, true);
        auto ticking = tick();
    });
    if (periodic)
        _periodicTick = std::move(timer);
    else
        _firstTick = std::move(timer);
}

QCoro::Task<> UpdateController::tick() {
    if (!configured() || !enabled())
        co_return;
    // Ticks are only opportunities; _nextCheck decides. A tick that is skipped here or for a busy
    // application leaves _nextCheck unchanged, so the next tick tries again.
    if (_nextCheck && _clock.now() < *_nextCheck)
        co_return;
    if (_busy && _busy())
        co_return;
    auto checking = check();
    co_await checking;
}

QCoro::Task<> UpdateController::check() {
    if (!configured())
        co_return;
    if (_checking) {
        co_await CheckJoin{this};
        co_return;
    }
    // Must be set before _runCheck() is called: the task starts running at once and emits
    // changed(), and a listener that calls check() from there has to join instead of starting a
    // second run.
    _checking = true;
    std::shared_ptr<bool> alive = _alive;
    auto running = _runCheck();
    co_await running;
    if (*alive)
        _finishCheck();
}

// Ends the run before waking anyone, so a resumed caller can start a new check. The waiters are
// swapped into a local list first, since such a check may add entries to _checkWaiters during the
// loop.
void UpdateController::_finishCheck() {
    _checking = false;
    std::vector<std::coroutine_handle<>> waiters;
    waiters.swap(_checkWaiters);
    for (auto handle : waiters)
        handle.resume();
}

// Performs one check with its own HTTP client. Refusals and other exceptions inside the try block
// are collected in `failure` and handled after it, because co_await is not allowed in a catch
// handler and the alive test must come before members are touched.
QCoro::Task<> UpdateController::_runCheck() {
    std::shared_ptr<bool> alive = _alive;
    _http = _makeHttp();
    // Leaving `ready` makes install() a no-op during the check. The earlier _manifest stays, so
    // updateKnown() and updateRequired() keep answering from it, even if this check fails.
    _status = UpdateStatus::checking;
    _error.reset();
    Q_EMIT changed();

    std::optional<UpdateRefused> failure;
    try {
        auto loading = loadVersion();
        co_await loading;
        const TimePoint now = _clock.now();
        const std::optional<TimePoint> newestSeen = _readTime(kNewestIssuedAtKey);

        auto fetchingManifest = _http->getBytes(_config.manifestUri(_platform), ManifestVerifier::kMaxManifestBytes);
        const Bytes manifestBytes = co_await fetchingManifest;
        auto fetchingSignature = _http->getBytes(_config.signatureUri(_platform), ManifestVerifier::kMaxSignatureBytes);
        const Bytes signatureBytes = co_await fetchingSignature;

        const ManifestVerifier verifier(_config.releaseKeys(), _platform, _config.channel());
        const UpdateManifest manifest = verifier.verify(manifestBytes, signatureBytes, newestSeen, now);

        // Written only after verification succeeded, so a refused manifest moves neither the
        // newest issue time that later checks are compared with nor the time of the last check.
        if (_prefs) {
            _prefs->setString(kNewestIssuedAtKey, formatIsoUtcText(manifest.issuedAt()));
            _prefs->setString(kLastCheckKey, formatIsoUtcText(now));
        }
        // Set before the download, which may still fail. A check at 12:00 makes the next one due
        // between 12:00 and 14:00 the following day; a failure at 12:05 replaces that with 13:05
        // to 13:35.
        _nextCheck = now + kCheckInterval + _jitter(kCheckJitter);
        _manifest = manifest;

        if (manifest.isNewerThan(_version)) {
            _status = UpdateStatus::available;
            Q_EMIT changed();
            // Without an install mode, or on a system that is too old, the status stays
            // `available` and nothing is fetched.
            if (installMode() != InstallMode::none && !osTooOld()) {
                auto downloading = _download(manifest);
                co_await downloading;
            }
        } else {
            _status = UpdateStatus::upToDate;
            _deleteInstallers(std::nullopt);
            Q_EMIT changed();
        }
    } catch (const UpdateRefused& refusal) {
        failure = refusal;
    } catch (...) {
        failure = UpdateRefused(UpdateRefusal::unsupported, QStringLiteral("The update check failed."));
    }
    if (!*alive)
        co_return;
    if (failure) {
        _nextCheck = _clock.now() + kRetryDelay + _jitter(kRetryJitter);
        _fail(*failure);
    }
    if (_http) {
        _http->close();
        _http.reset();
    }
}

// Leaves a verified installer at the path built from the manifest, reusing one already there.
// Refusals are thrown to _runCheck(), which turns them into the failed status.
QCoro::Task<> UpdateController::_download(UpdateManifest manifest) {
    std::shared_ptr<bool> alive = _alive;
    if (!manifest.isNewerThan(_version))
        throw UpdateRefused(UpdateRefusal::notNewer, QStringLiteral("That update is not newer than this version."));
    if (manifest.artifacts().empty())
        throw UpdateRefused(UpdateRefusal::unsupported,
                            QStringLiteral("There is no download of this update for this computer."));
    const UpdateArtifact artifact = manifest.artifacts().front();
    // The installer is written where no one but this user can change it.
    const bool made = !_directory.isEmpty() && !QFileInfo::exists(_directory);
    if (_directory.isEmpty() || !QDir().mkpath(_directory) ||
        (made && !QFile::setPermissions(_directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)))
        throw UpdateRefused(UpdateRefusal::unsupported, QStringLiteral("The update could not be saved to disk."));
    const QString path = _installerPath(manifest, artifact);
    _deleteInstallers(path);

    // An installer from an earlier run saves the transfer, but only after its size and hash match
    // the newly verified manifest. One that does not match is removed and downloaded again.
    if (QFileInfo::exists(path)) {
        auto matching = installerMatches(path, artifact);
        const bool matches = co_await matching;
        if (!*alive)
            co_return;
        if (matches) {
            _downloaded = path;
            _status = UpdateStatus::ready;
            Q_EMIT changed();
            co_return;
        }
        QFile::remove(path);
    }

    _status = UpdateStatus::downloading;
    _progress = 0.0;
    Q_EMIT changed();

    UpdateHttp::Progress progress = [this](std::int64_t received, std::int64_t total) {
        _publishProgress(received, total);
    };
    try {
        auto transfer = _http->download(artifact, path, manifest.allowedHosts(), progress);
        co_await transfer;
    } catch (...) {
        // Progress exists only during a transfer, so it is cleared on failure too, unless the
        // controller has gone in the meantime.
        if (*alive)
            _progress.reset();
        throw;
    }
    _progress.reset();
    _downloaded = path;
    _status = UpdateStatus::ready;
    Q_EMIT changed();
}

// Limits changed() to steps of about one percent. After 0.50 was published, 505 of 1000 bytes is
// skipped and 515 is published. The final chunk always gets through, and a total of zero counts as
// 0.0 instead of dividing by it.
void UpdateController::_publishProgress(std::int64_t received, std::int64_t total) {
    const double fraction = total == 0 ? 0.0 : static_cast<double>(received) / static_cast<double>(total);
    if (_progress && fraction - *_progress < 0.01 && received != total)
        return;
    _progress = fraction;
    Q_EMIT changed();
}

QCoro::Task<> UpdateController::install() {
    if (!_manifest || !_downloaded || _status != UpdateStatus::ready)
        co_return;
    std::shared_ptr<bool> alive = _alive;
    // Copies, because a check may replace or clear these members while the file is being hashed.
    const UpdateManifest manifest = *_manifest;
    const QString path = *_downloaded;

    std::optional<UpdateRefused> failure;
    try {
        if (manifest.artifacts().empty())
            throw UpdateRefused(UpdateRefusal::unsupported,
                                QStringLiteral("There is no download of this update for this computer."));
        const UpdateArtifact artifact = manifest.artifacts().front();
        if (!manifest.isNewerThan(_version))
            throw UpdateRefused(UpdateRefusal::notNewer, QStringLiteral("That update is not newer than this version."));
        // The file was verified when it was saved, but may have changed on disk since. A mismatch
        // deletes it and, through _fail(), raises the verification warning.
        auto matching = installerMatches(path, artifact);
        const bool matches = co_await matching;
        if (!*alive)
            co_return;
        if (!matches) {
            QFile::remove(path);
            _downloaded.reset();
            throw UpdateRefused(UpdateRefusal::hashMismatch,
                                QStringLiteral("The downloaded update changed on disk and was deleted."));
        }
        switch (installMode()) {
        case InstallMode::handOff: {
            auto handing = _installer->install(path);
            co_await handing;
            break;
        }
        case InstallMode::revealOnly: {
            auto revealing = _installer->reveal(path);
            co_await revealing;
            break;
        }
        case InstallMode::none:
            break;
        }
    } catch (const UpdateRefused& refusal) {
        failure = refusal;
    } catch (...) {
        failure = UpdateRefused(UpdateRefusal::unsupported, QStringLiteral("The installer could not be opened."));
    }
    // The hand-over may finish after the controller is destroyed, so the flag is tested once more
    // before the failure is recorded.
    if (*alive && failure)
        _fail(*failure);
}

void UpdateController::setEnabled(bool on) {
    if (_prefs)
        _prefs->setBool(on);
    Q_EMIT changed();
}

// Keeps the highest build reported so far: after 120, a report of 100 changes nothing and emits
// nothing.
void UpdateController::serverRequires(std::int64_t build) {
    if (build <= _minimumBuild)
        return;
    _minimumBuild = build;
    Q_EMIT changed();
}

void UpdateController::dismissVerificationFailure() {
    _verificationFailed = false;
    Q_EMIT changed();
}

// Contains no co_await, so it completes within the call and start() can drop the returned task. A
// source that throws yields the unknown version, and the next call asks the source again.
QCoro::Task<AppVersion> UpdateController::loadVersion() {
    // A copy: this compiler may move a co_returned member out of the object.
    if (_version.isKnown())
        co_return AppVersion(_version);
    AppVersion version;
    try {
        version = _versionSource();
    } catch (...) {
        version = AppVersion::unknown();
    }
    _version = version;
    Q_EMIT changed();
    co_return version;
}

// ---- Helpers ----

void UpdateController::_fail(const UpdateRefused& refusal) {
    _status = UpdateStatus::failed;
    _error = refusal.message();
    // Sticky: a later successful check does not clear the warning, only
    // dismissVerificationFailure() does.
    if (isVerificationRefusal(refusal.kind()))
        _verificationFailed = true;
    Q_EMIT changed();
}

// Removes every file with the prefix used by _installerPath(), except the spare. Without a spare,
// the remembered download is forgotten too, since its file is about to go.
void UpdateController::_deleteInstallers(const std::optional<QString>& spare) {
    if (!spare)
        _downloaded.reset();
    if (_directory.isEmpty())
        return;
    const QString spared = spare ? QFileInfo(*spare).absoluteFilePath() : QString();
    const QFileInfoList entries = QDir(_directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (!entry.fileName().startsWith(QStringLiteral("Zelvon-")))
            continue;
        if (spare && entry.absoluteFilePath() == spared)
            continue;
        QFile::remove(entry.absoluteFilePath());
    }
}

// Removes transfers cut short by an earlier run. start() calls it before any tick is scheduled, so
// it cannot hit a download begun by the schedule.
void UpdateController::_deletePartials() {
    if (_directory.isEmpty())
        return;
    const QFileInfoList entries = QDir(_directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries)
        if (entry.fileName().endsWith(QStringLiteral(".download")))
            QFile::remove(entry.absoluteFilePath());
}

// Version "1.4 beta", build 57 and kind "dmg" give "Zelvon-1.4_beta-57.dmg". The "Zelvon-" prefix
// must stay the same as in _deleteInstallers(), or old installers would pile up.
QString UpdateController::_installerPath(const UpdateManifest& manifest, const UpdateArtifact& artifact) const {
    const QString extension =
        artifact.kind == "appimage" ? QStringLiteral("AppImage") : QString::fromStdString(artifact.kind);
    const QString name = QStringLiteral("Zelvon-") + installerNamePart(manifest.version()) + QLatin1Char('-') +
                         QString::number(manifest.build()) + QLatin1Char('.') + extension;
    return QDir(_directory).filePath(name);
}

std::optional<TimePoint> UpdateController::_readTime(const QString& key) const {
    if (!_prefs)
        return std::nullopt;
    const std::optional<QString> text = _prefs->getString(key);
    if (!text)
        return std::nullopt;
    return parseUpdateTime(text->toStdString());
}

// Draws whole seconds from 0 up to and including `max`: 30 minutes becomes 1800, so the result
// lies between 0 and 1800 seconds. A fraction of a second in `max` is dropped.
Microseconds UpdateController::_jitter(Microseconds max) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(max).count();
    return std::chrono::seconds(_randomSeconds(seconds));
}

} // namespace zelvon
