/*
 * Scans the user's logins one at a time, opening each password, rating it, looking it up for
 * breaches and spotting reuse, and keeps the resulting report in memory and on the device.
 * HealthScan picks the items and builds a one-use HealthScanner from callbacks; its run()
 * coroutine does the work and reports progress through onChanged. VaultHealthState holds the
 * current scanner, report and error, and its generation number ties running work to one unlocked
 * session: _clear raises it, and results started under an earlier number are discarded. Cancelling
 * is cooperative, so the scan ends at its next _stop check.
 */
#include "core/app_state/health_scan.h"

#include <exception>
#include <utility>

#include <QPointer>
#include <QTimer>

#include "base/json_parse.h"
#include "core/api/api_exception.h"
#include "core/app_state/item_save.h"
#include "core/items/password_tools.h"
#include "crypto/encoding.h"
#include "crypto/sodium.h"

namespace zelvon {

namespace {

// The text form of a failure that stopped a scan.
QString healthFailureText(const std::exception_ptr& failure) {
    // Rethrows to find out the type. The handlers with their own message text come before the
    // std::exception one, which would otherwise take any of them derived from it.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& api) {
        return api.message();
    } catch (const BreachCheckUnavailable& unavailable) {
        return unavailable.message();
    } catch (const HealthStateError& refused) {
        return refused.message();
    } catch (const std::exception& other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
    }
    return QStringLiteral("an unexpected failure");
}

// The keyed BLAKE2b fingerprint of a password under the scan's key, as unpadded base64url.
QString healthReuseKeyOf(const Secret& key, const SecretText& password) {
    // Equal passwords give equal texts under one key, which is all that reuse detection needs.
    // Each scan makes its own random key, so fingerprints from two scans cannot be compared.
    Bytes out = keyedBlake2b({password.bytes()}, key.bytes(), 32);
    QString text = QString::fromStdString(toBase64Url(out));
    wipe(out);
    return text;
}

} // namespace

// ---- HealthScanner ----

// Waits for the first of the pause and the cancel signal.
struct HealthScanner::Pause {
    HealthScanner& scanner;
    Microseconds delay;

    // Does not suspend when the scan is already cancelled or the delay is zero or less; cancel()
    // has then run already and would not come again to wake the waiter.
    bool await_ready() const noexcept { return scanner._cancelled || delay <= Microseconds::zero(); }
    // The handle is stored before the timer is set, so that whichever of timer and cancel() comes
    // first finds something to resume.
    void await_suspend(std::coroutine_handle<> handle) {
        scanner._pauseWaiter = handle;
        HealthScanner* s = &scanner;
        scanner._pauseTimer = scanner._clock.schedule(delay, [s] { s->_wake(); });
    }
    void await_resume() const noexcept {}
};

HealthScanner::HealthScanner(Clock& clock, OpenPassword openPassword, ReuseKey reuseKey,
                             std::function<bool()> stillUnlocked, std::shared_ptr<BreachChecker> checker,
                             Microseconds pace)
    : _clock(clock)
    , _openPassword(std::move(openPassword))
    , _reuseKey(std::move(reuseKey))
    , _stillUnlocked(std::move(stillUnlocked))
    , _checker(std::move(checker))
    , _pace(pace) {}

void HealthScanner::_changed() {
    if (onChanged)
        onChanged();
}

void HealthScanner::_end() {
    _status = HealthScanStatus::cancelled;
    _changed();
}

void HealthScanner::_wake() {
    // Empties the stored handle before resuming: the resumed scan may reach its next Pause at once
    // and store a new handle, and a second wake-up for the same pause must find nothing.
    if (auto waiting = std::exchange(_pauseWaiter, {}))
        waiting.resume();
}

// Only raises the flag and ends a pause early. The status turns to cancelled in run(), and a
// password opening or look-up already under way finishes first. Repeated calls do nothing.
void HealthScanner::cancel() {
    if (_cancelled)
        return;
    _cancelled = true;
    if (_pauseWaiter) {
        _pauseTimer.cancel();
        // Resumed from the event loop, not from inside the caller (a lock clears the state while it cancels).
        QTimer::singleShot(0, this, [this] { _wake(); });
    }
}

// A missing stillUnlocked callback counts as locked, so a scanner built without one stops at its
// first check.
bool HealthScanner::_stop() const {
    return _cancelled || !(_stillUnlocked && _stillUnlocked());
}

// Takes the candidates strictly one after another and answers an empty optional when stopped, so
// no partial report gets out. _stop is checked again after each wait, because a lock or a cancel
// can happen during any of them. A scanner runs once only; a second call is refused by its status.
QCoro::Task<std::optional<HealthReport>> HealthScanner::run(std::vector<VaultItem> items, bool includeTeams) {
    if (_status != HealthScanStatus::idle)
        throw HealthStateError(QString::fromLatin1(kHealthScannerOnceSentence));

    HealthReport report;
    std::vector<VaultItem> candidates;
    // Items that must not be opened are counted here and left out of the total, so progress covers
    // only the candidates.
    for (VaultItem& item : items) {
        if (const std::optional<HealthSkip> reason = healthSkipFor(item))
            report.countSkipped(*reason);
        else
            candidates.push_back(std::move(item));
    }
    _total = static_cast<int>(candidates.size());
    _done = 0;
    _status = HealthScanStatus::running;
    _changed();

    // The fingerprint stays beside the entry and not inside it, so it never reaches the report;
    // group numbers replace it at the end.
    std::vector<std::pair<ItemHealth, QString>> kept;
    // Breach answers by fingerprint, so a password shared by several items is looked up once after
    // a successful answer.
    std::map<QString, std::pair<BreachStatus, std::int64_t>> lookups;
    int failuresInRow = 0;
    const auto countAs = [&](HealthSkip reason) {
        report.countSkipped(reason);
        ++_done;
        _changed();
    };

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const VaultItem& item = candidates[i];
        if (_stop()) {
            _end();
            co_return std::nullopt;
        }
        // The pause goes between items: none before the first, so five candidates make four
        // pauses.
        if (i > 0) {
            co_await Pause{*this, _pace};
            if (_stop()) {
                _end();
                co_return std::nullopt;
            }
        }

        std::optional<SecretText> password;
        bool opened = false;
        bool limited = false;
        try {
            auto opening = _openPassword(item);
            password = co_await opening;
            opened = true;
        } catch (const ApiException& refused) {
            // HTTP status 429 means too many requests; it is the one failure that earns a second
            // try. Other failures count the item as couldNotOpen straight away.
            limited = refused.status() == 429;
        } catch (...) {
        }
        if (!opened) {
            // Asked before counting, because a lock during the opening also makes it fail and
            // would otherwise be booked as an item that could not be opened.
            if (_stop()) {
                _end();
                co_return std::nullopt;
            }
            if (!limited) {
                countAs(HealthSkip::couldNotOpen);
                continue;
            }
            // The wait stands outside the handler because C++ does not allow co_await inside a
            // catch block.
            co_await Pause{*this, kHealthRateLimitWait};
            if (_stop()) {
                _end();
                co_return std::nullopt;
            }
            // The one retry. Whatever goes wrong this time, another 429 included, counts the item
            // as couldNotOpen and the scan moves on.
            try {
                auto again = _openPassword(item);
                password = co_await again;
                opened = true;
            } catch (...) {
            }
            if (!opened) {
                if (_stop()) {
                    _end();
                    co_return std::nullopt;
                }
                countAs(HealthSkip::couldNotOpen);
                continue;
            }
        }
        if (_stop()) {
            _end();
            co_return std::nullopt;
        }
        if (!password || password->empty()) {
            countAs(HealthSkip::noPassword);
            continue;
        }

        const QString key = _reuseKey(*password);
        BreachStatus breach = BreachStatus::off;
        std::int64_t breachCount = 0;
        if (_checker) {
            // Cached answers are used even after the checker has been given up on, so a repeat of
            // an earlier password still gets its real result.
            if (const auto cached = lookups.find(key); cached != lookups.end()) {
                breach = cached->second.first;
                breachCount = cached->second.second;
            } else if (failuresInRow < kHealthBreachFailureRun) {
                try {
                    auto lookup = _checker->count(*password);
                    breachCount = co_await lookup;
                    // Any count from 1 up means found; 0 means the password was looked up and is
                    // not listed.
                    breach = breachCount >= 1 ? BreachStatus::found : BreachStatus::notFound;
                    lookups[key] = {breach, breachCount};
                    failuresInRow = 0;
                } catch (const BreachCheckUnavailable&) {
                    // A failed look-up is not cached, so the same password may be asked about
                    // again later. Only failures in a row add up, as a success sets the counter
                    // back to 0; at kHealthBreachFailureRun the remaining uncached passwords are
                    // marked unavailable without a request.
                    breach = BreachStatus::unavailable;
                    breachCount = 0;
                    ++failuresInRow;
                }
                if (_stop()) {
                    _end();
                    co_return std::nullopt;
                }
            } else {
                breach = BreachStatus::unavailable;
            }
        }

        ItemHealth entry;
        entry.itemId = item.id;
        entry.vaultId = item.vaultId;
        entry.strength = passwordStrength(*password);
        entry.weak = isWeakPassword(*password);
        entry.breach = breach;
        entry.breachCount = breachCount;
        // This is the time from the item list taken at the start. If the item changes while the
        // scan runs, its live time differs and HealthReport::current drops the entry.
        entry.updatedAt = item.updatedAt;
        // Lets go of the password as soon as the entry is filled, so it is not held through the
        // next pause.
        password.reset();
        kept.emplace_back(std::move(entry), key);
        ++_done;
        _changed();
    }
    if (_stop()) {
        _end();
        co_return std::nullopt;
    }

    // Reuse can be judged only now that all fingerprints are known. For fingerprints x, y, x, z, z
    // the counts are 2, 1 and 2, so the entries get groups 1, none, 1, 2, 2.
    std::map<QString, int> shared;
    for (const auto& [entry, key] : kept)
        ++shared[key];
    std::map<QString, int> numbers;
    for (auto& [entry, key] : kept) {
        if (shared[key] < 2)
            continue;
        // The number is taken from the map's size before the insertion, plus one; for a
        // fingerprint already present emplace changes nothing and slot gives the earlier number.
        const auto [slot, added] = numbers.emplace(key, static_cast<int>(numbers.size()) + 1);
        entry.reuseGroup = slot->second;
    }
    for (auto& [entry, key] : kept)
        report.entries.push_back(std::move(entry));
    kept.clear();
    lookups.clear();
    shared.clear();
    numbers.clear();
    _status = HealthScanStatus::done;
    _changed();

    report.at = _clock.now();
    report.teams = includeTeams;
    report.breach = _checker != nullptr;
    report.simulated = _checker && _checker->simulated();
    co_return report;
}

// ---- VaultHealthState ----

void VaultHealthState::_clear() {
    // Raised before the scanner is cancelled, so a scan that resumes afterwards already sees a
    // generation that is not its own and publishes nothing.
    ++generation;
    if (scanner)
        scanner->cancel();
    scanner.reset();
    report.reset();
    error.reset();
    loaded = false;
    notify();
}

// ---- HealthScan ----

HealthScan::HealthScan(AppState& state, ItemSave& itemSave)
    : _state(state)
    , _itemSave(itemSave) {}

HealthScan::~HealthScan() = default;

// Off unless the user has turned it on: without a settings store, or without a stored value, the
// answer is false.
bool HealthScan::breachCheckEnabled() const {
    const SettingsStore* prefs = _state.prefs();
    return prefs && prefs->boolValue(QString::fromLatin1(kBreachCheckSetting)).value_or(false);
}

bool HealthScan::breachCheckAvailable() const {
    return _state.isDemo() || breachCheckEnabled();
}

QCoro::Task<> HealthScan::setBreachCheckEnabled(bool enabled) {
    if (SettingsStore* prefs = _state.prefs())
        prefs->setValue(QString::fromLatin1(kBreachCheckSetting), enabled);
    vaultHealth().notify();
    co_return;
}

// Demo mode uses the simulated source whatever the setting says. Null means that no breach check
// takes part, and the scan then leaves each entry's status at off.
std::shared_ptr<BreachChecker> HealthScan::_newBreachChecker() {
    if (_state.isDemo())
        return std::make_shared<BreachChecker>(std::make_unique<DemoBreachSource>());
    if (!breachCheckEnabled())
        return nullptr;
    return std::make_shared<BreachChecker>(std::make_unique<HibpRangeSource>(_state.clock(), breachRangeUrl));
}

// Checks a single password outside any scan. The exception is held back so that the checker is
// closed on success and on failure alike.
QCoro::Task<std::int64_t> HealthScan::checkPasswordBreach(QString password) {
    const std::shared_ptr<BreachChecker> checker = _newBreachChecker();
    if (!checker)
        throw HealthStateError(QString::fromLatin1(kBreachCheckOffSentence));
    std::int64_t count = 0;
    std::exception_ptr failure;
    try {
        auto counting = checker->count(std::move(password));
        count = co_await counting;
    } catch (...) {
        failure = std::current_exception();
    }
    checker->close();
    if (failure)
        std::rethrow_exception(failure);
    co_return count;
}

VaultHealthState& HealthScan::vaultHealth() {
    if (!_health)
        _health = std::make_unique<VaultHealthState>();
    return *_health;
}

// True only while the same generation is current and the vault is open. Work that was started
// before a lock fails this even if the user has unlocked again since.
bool HealthScan::_healthLive(int gen) const {
    return _health && _health->generation == gen && _state.stage == AppStage::ready && _state.keyringData &&
           _state.keyringUnlocked();
}

// Prepares scope, checker and key, runs the scanner and publishes its report if the session is
// still the same. An empty result means the scan was cancelled, failed or outlived its session; a
// failure also leaves its text in health.error. A second call while a scan is running throws.
QCoro::Task<std::optional<HealthReport>> HealthScan::startHealthScan(bool includeTeams) {
    VaultHealthState& health = vaultHealth();
    if (health.scanner && health.scanner->status() == HealthScanStatus::running)
        throw HealthStateError(QString::fromLatin1(kHealthScanRunningSentence));
    if (_state.stage != AppStage::ready || !_state.keyringData)
        throw ApiException(QString::fromLatin1(kHealthUnlockFirstSentence));
    const int gen = health.generation;

    // Without team vaults only items of the personal vault are in scope, and if no personal vault
    // id is known the scope is empty.
    const std::optional<QString> personal = _state.keyringData->personalVaultId;
    std::vector<VaultItem> scope;
    for (const VaultItem& item : _state.items)
        if (includeTeams || (personal && item.vaultId == *personal))
            scope.push_back(item);

    const std::shared_ptr<BreachChecker> checker = _newBreachChecker();
    std::shared_ptr<Secret> key;
    try {
        // Creating the key can throw, and the checker already exists by then, so it is closed
        // before the exception goes on.
        key = std::make_shared<Secret>(Secret::takeOver(randomBytes(32)));
    } catch (...) {
        if (checker)
            checker->close();
        throw;
    }

    QPointer<AppState> self(&_state);
    HealthScan* access = this;
    auto scanner = std::make_shared<HealthScanner>(
        _state.clock(), [access](VaultItem item) { return access->_openPasswordForHealth(std::move(item)); },
        [key](const SecretText& password) { return healthReuseKeyOf(*key, password); },
        [self, access, gen] { return self && access->_healthLive(gen); }, checker, health.pace);
    VaultHealthState* healthState = &health;
    scanner->onChanged = [healthState] { healthState->notify(); };
    health.scanner = scanner;
    health.error.reset();
    health.notify();

    std::optional<HealthReport> report;
    std::exception_ptr failure;
    try {
        auto running = scanner->run(std::move(scope), includeTeams);
        report = co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    // Done on every outcome, before any early return: once the fingerprints have become group
    // numbers, the key has no further use.
    key->wipeNow();
    if (checker)
        checker->close();
    // Comes before anything that reads health or the state, as both may be gone after the long
    // wait.
    if (!self)
        co_return std::nullopt;
    if (failure) {
        if (_healthLive(gen))
            health.error = QString::fromLatin1(kHealthScanStoppedPrefix) + healthFailureText(failure);
        report.reset();
    }
    if (report && _healthLive(gen)) {
        // Memory first, then storage: the screen shows the result at once, and a failed write does
        // not take it away. Setting loaded keeps a later loadHealthReport from reading the stored
        // form.
        health.report = *report;
        health.loaded = true;
        health.notify();
        auto store = _storeHealthReport(*report);
        co_await store;
        co_return report;
    }
    // Tells listeners about a cancelled or failed scan. After a _clear the generation differs and
    // this is skipped, since _clear has sent its own notice.
    if (self && _health && _health->generation == gen)
        health.notify();
    co_return std::nullopt;
}

void HealthScan::cancelHealthScan() {
    if (_health && _health->scanner)
        _health->scanner->cancel();
}

// Gives the stored report filtered against the live items on each call, so edited or deleted items
// vanish from it without a new scan.
std::optional<HealthReport> HealthScan::healthReport() const {
    if (!_health || !_health->report)
        return std::nullopt;
    std::map<QString, std::optional<TimePoint>> updateTimes;
    for (const VaultItem& item : _state.items)
        updateTimes.emplace(item.id, item.updatedAt);
    return _health->report->current(updateTimes);
}

int HealthScan::healthChangedSinceScan() const {
    const std::optional<HealthReport> current = healthReport();
    if (!current)
        return 0;
    // The difference is the number of findings that current() dropped: 12 entries scanned and 9
    // still matching give 3. Items added since the scan are not counted.
    return static_cast<int>(_health->report->entries.size() - current->entries.size());
}

// Reads the saved report once per session. An absent, unreadable or mistyped one simply means no
// report, and loaded is set all the same, so it is not tried again until _clear resets it.
QCoro::Task<> HealthScan::loadHealthReport() {
    VaultHealthState& health = vaultHealth();
    if (health.loaded || !_state.keyringData || !_state.keyringUnlocked())
        co_return;
    const int gen = health.generation;
    QPointer<AppState> self(&_state);
    std::optional<HealthReport> stored;
    try {
        std::shared_ptr<Keyring> ring = _state.keyringRef();
        auto read = ring->readSideData(kHealthSideData, _state.keyringData->user.id);
        std::optional<std::string> text = co_await read;
        if (text) {
            const Json value = parseJson(*text);
            wipe(*text);
            if (value.is_object())
                stored = HealthReport::fromJson(value);
        }
    } catch (const std::exception&) {
        stored.reset();
    }
    // Drops what was read if the vault was locked or cleared during the read, so that one
    // session's report does not appear in another.
    if (!self || health.generation != gen || _state.stage != AppStage::ready)
        co_return;
    health.loaded = true;
    // A scan may have finished while the file was being read; its newer report wins over the
    // stored one.
    if (!health.report)
        health.report = std::move(stored);
    health.notify();
}

// Takes the report by value, so the copy being written does not depend on the state while the
// write is awaited.
QCoro::Task<> HealthScan::_storeHealthReport(HealthReport report) {
    if (!_state.keyringData || !_state.keyringUnlocked())
        co_return;
    try {
        std::shared_ptr<Keyring> ring = _state.keyringRef();
        auto write = ring->writeSideData(kHealthSideData, _state.keyringData->user.id, report.toJson().dump());
        co_await write;
    } catch (const std::exception&) {
        // The report stays in memory; the next scan stores it again.
    }
}

// Saves the report held in memory again, unfiltered; without one it does nothing.
QCoro::Task<> HealthScan::_rewriteHealthCache() {
    if (!_health || !_health->report)
        co_return;
    auto store = _storeHealthReport(*_health->report);
    co_await store;
}

void HealthScan::_clearVaultHealth() {
    if (_health)
        _health->_clear();
}

// Opens an item through a lease and gives the lease back afterwards, unless one was valid
// beforehand. That one belongs to another use of the item, and dropping it would take the open
// item away from there.
QCoro::Task<std::optional<SecretText>> HealthScan::_openPasswordForHealth(VaultItem item) {
    const QString itemId = item.id;
    const auto held = _state._leases.find(itemId);
    // Must be worked out before _lease is called, since afterwards a lease made for this scan
    // could not be told from one that was there already.
    const bool alreadyLeased = held != _state._leases.end() && held->second && held->second->valid();
    QPointer<AppState> self(&_state);
    auto leasing = _itemSave._lease(itemId);
    const std::shared_ptr<ItemLease> lease = co_await leasing;
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultIsLockedSentence));
    if (_state.stage == AppStage::ready) {
        // Copied before the lease is dropped, so the returned password does not depend on the
        // lease any more.
        SecretText password = lease->item.password;
        if (!alreadyLeased)
            _itemSave._dropLease(itemId);
        co_return password;
    }
    // The vault was locked while the lease was being fetched: the lease is still given back, and
    // the password is withheld by throwing.
    if (!alreadyLeased)
        _itemSave._dropLease(itemId);
    throw ApiException(QString::fromLatin1(kVaultIsLockedSentence));
}

} // namespace zelvon
