// The refresh cycle: brings the open vault up to date with the server. It lists vaults, items, organizations
// and devices, applies revocations, opens the organizations' trust and the vault keys, decrypts every item's
// metadata (in batches on worker threads), checks each item against what this device saw before, polls the
// access requests, loads the security alerts and starts the background followers. Also here: the seen
// markers, the terminal command histories, the alerts and the account's device list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/refresh_spare.h"
#include "core/records/server_records.h"

namespace zelvon {

// The server codes that end this device's access.
inline constexpr const char* kDeviceRevokedCode = "device_revoked";
inline constexpr const char* kDeviceDeniedCode = "device_denied";
inline constexpr const char* kAccountDeactivatedCode = "account_deactivated";
bool isEndOfAccessCode(const std::optional<std::string>& code);

inline constexpr const char* kDeviceRevokedSentence =
    "This device was signed out or revoked (from another device or by an administrator), so Zelvon erased its keys "
    "from it. Sign in again to set it up as a new device.";
inline constexpr const char* kAccountDeactivatedSentence =
    "This account was deactivated, so Zelvon erased its keys from this device. Ask your administrator if you think "
    "this is a mistake.";
// What deviceKeyId answers for a device whose encryption key does not decode.
inline constexpr const char* kInvalidDeviceKey = "invalid key";

// The side data names of the seen markers and the command histories.
inline constexpr const char* kSeenSideData = "seen";
inline constexpr const char* kHistorySideData = "history";

struct RefreshBuiltItems;

// The seen marker of a listed item: [item key version, update time in milliseconds since the epoch or 0].
std::vector<std::int64_t> seenMarkerOf(const EncryptedItem& item);

class RefreshCycle final : public AppStatePart {
public:
    // Items decrypted per worker task.
    static constexpr std::size_t kDecryptBatchSize = 256;
    // How long loaded alerts count as current, unless a full refresh or the alerts screen asks.
    static constexpr Microseconds kAlertsMaxAge = std::chrono::minutes(1);
    // How long after an item noted as seen the markers are written, so that a run of saves (an import) writes
    // them once rather than once per item. A refresh in between writes them at once.
    static constexpr Microseconds kSeenSaveDelay = std::chrono::seconds(1);

    explicit RefreshCycle(AppState& state);
    ~RefreshCycle() override;

    // Brings the open vault up to date. Does nothing unless the stage is ready with the account key held.
    // Server refusals end in syncError, sessionExpired or the end of this device's access; only other failures
    // reach the caller. full also reloads every organization's details and the alerts.
    QCoro::Task<> refresh(bool full = false);

    // ---- Alerts ----

    // Reloads the alerts at once and notifies.
    QCoro::Task<> refreshAlerts();
    // Closes the alert on the server ("rotated" or "dismissed") and reloads the alerts.
    QCoro::Task<> resolveAlert(SecurityAlert alert, QString resolution);
    // The loaded alerts that are open.
    std::vector<SecurityAlert> openAlerts() const;
    // The server's release log of the personal vault, or of one organization; nothing is kept.
    QCoro::Task<std::vector<ReleaseEntry>> releaseLog(std::optional<QString> organizationId = std::nullopt);

    // ---- Devices ----

    // Checks the local password or PIN, then seals the account keys to the device and sends them.
    QCoro::Task<> approveDevice(Device device, QString localPassword);
    QCoro::Task<> revokeDevice(QString deviceId);
    // The key id of the device's encryption key, or kInvalidDeviceKey.
    static QString deviceKeyId(const Device& device);

    // ---- Used by other groups ----

    // Signs out after the server ended this device's access, leaving the matching sentence in error.
    QCoro::Task<> _accessEnded(QString code);
    // Reads the seen markers; anything unreadable counts as empty. Unlock calls it with _loadHistories.
    QCoro::Task<> _loadSeen();
    // Records the marker of an item this device has just written, so it is not counted as rolled back, and
    // writes the markers kSeenSaveDelay later (one write for all the items noted until then).
    void _noteSeen(const EncryptedItem& item);
    // Writes the markers noted since the last write now, if any; the lock calls it before the keyring closes.
    void _writeNotedSeen();
    // Writes the seen markers while the keyring is open (the noted ones with them); failures are ignored.
    QCoro::Task<> _saveSeen();
    // Reads the command histories and drops their older storage in the settings.
    QCoro::Task<> _loadHistories();
    // Drops the items the last refresh built, so the next one opens every item; the lock calls it.
    void _forgetBuiltItems();
    // Clears the texts the array of a replaced list keeps for the next refresh; the lock calls it.
    void _forgetListTexts();

    QCoro::Task<> _openVaultKeys();
    QCoro::Task<> _decryptItems(std::vector<EncryptedItem> listed);
    QCoro::Task<> _loadAlerts(bool full);

    // The alerts as last loaded, and when.
    std::vector<SecurityAlert> _alerts;
    std::optional<TimePoint> _alertsLoadedAt;
    // The seen markers by item id: item key version and update time in milliseconds.
    std::map<QString, std::vector<std::int64_t>> _seen;
    // The array of the list the last refresh replaced, for the next one to build its list in.
    RefreshSpare _spare;

private:
    // The vault is not open: stage not ready, or no keyring data or account key.
    bool _closed() const;
    // Steps 3 to 15; answers early when the vault closed.
    QCoro::Task<> _refreshSteps(bool full);

    AppState& _state;
    // Markers noted since the last write, and the timer that writes them.
    bool _seenUnsaved = false;
    TimerHandle _seenSave;
    // The items the last refresh built, each with the listed record it was built from, for the next refresh to
    // take again those listed unchanged rather than open them.
    std::shared_ptr<RefreshBuiltItems> _built;
};

} // namespace zelvon
