// The one observable object of the application: the stage of the session, the signed-in account's local data,
// the server connection, the lists the screens show, the keys of the open vault and the device settings. It
// emits changed() after every change; views read its fields again on each notification and keep no copies.
//
// How the state grows: each group of operations is a class of its own in this folder, named after its file,
// derived from AppStatePart; it keeps its own state and gives screens what they need through const accessors. The
// state owns one instance per class (part<T>()). The parts stand on floors: each names its floor in kFloor and
// takes the state, then the parts it calls, in its constructor; part<T>() makes those first. A part tells the parts
// above it what happened through its signals. Members whose names begin with an underscore belong to those groups;
// screens never read them. The hook slots below are for calls into what is built above the core (CONTRIBUTING.md
// lists them and the floors).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "core/api/zelvon_api.h"
#include "core/app_state/app_stage.h"
#include "core/app_state/device_platform.h"
#include "core/app_state/settings_store.h"
#include "core/device/keyring.h"
#include "core/device/keyring_data.h"
#include "core/device/secret_store.h"
#include "core/records/item_list.h"
#include "core/records/server_records.h"
#include "core/records/vault_item.h"
#include "crypto/keys.h"
#include "crypto/org_trust.h"

namespace zelvon {

class AppState;

// Types of later groups that the state holds; each is defined by the group that owns it.
class TerminalSession;
struct ItemLease;

// The base of every operation group and per-state holder.
class AppStatePart {
public:
    virtual ~AppStatePart() = default;
};

namespace app_state_parts {

// The most parts one part's constructor may take.
inline constexpr std::size_t kMostReceived = 24;

// A part other than Owner.
template <typename Part, typename Owner>
concept OtherPart = std::is_base_of_v<AppStatePart, Part> && !std::is_same_v<std::remove_cv_t<Part>, Owner>;

// One argument of the constructor of the part Owner while the state makes it: it turns into the part that the
// constructor takes in that place, made first when the state has none yet. A part takes only parts on floors
// below its own (each part names its floor in kFloor), so making one never comes back to it.
template <typename Owner> struct Received {
    AppState* state;
    template <OtherPart<Owner> Part> operator Part&() const;
};
template <typename Owner, std::size_t> using ReceivedAt = Received<Owner>;

template <typename T, std::size_t... I> constexpr bool takes(std::index_sequence<I...>) {
    return std::is_constructible_v<T, AppState&, ReceivedAt<T, I>...>;
}

// How many parts the constructor of T takes after the state.
template <typename T, std::size_t N = 0> constexpr std::size_t receivedCount() {
    if constexpr (takes<T>(std::make_index_sequence<N>{}))
        return N;
    else if constexpr (N < kMostReceived)
        return receivedCount<T, N + 1>();
    else
        static_assert(N < kMostReceived, "a part's constructor takes the state, then references to the parts it calls");
}

} // namespace app_state_parts

// The two kinds of device-seal refusal that boot tells apart.
enum class SealProblem {
    // The stored keys were sealed for another device, or the key that protects them is gone.
    otherDevice,
    // An unprotected copy stands where the sealed keys were.
    unprotectedCopy,
};

// The kind of a device-seal failure: the code "unprotected_copy" names the second kind, any other the first.
SealProblem sealProblemOf(const std::string& deviceSealCode);

// The sentence the lock guard fails with.
inline constexpr const char* kVaultLockedSentence = "The vault locked before this finished. Unlock and try again.";
inline constexpr const char* kSodiumLoadSentence = "The encryption library could not be loaded on this device.";

// The long-lived services above the core that boot starts after the stage is set, beside the update checks it
// starts itself. Each slot is installed by the service that owns it; an empty slot does nothing.
struct BootServices {
    std::function<void()> startPasskeyProvider;
    std::function<void()> startWindowsPasskeys;
};

// What closing the vault clears above the core: a terminal session ended for good. The slot is installed by the
// feature that owns it; an empty slot does nothing.
struct VaultHooks {
    std::function<void(TerminalSession&)> disposeSession;
};

// What the state is built with. Every member has the program's default; tests replace what they need.
struct AppStateOptions {
    // The source of time and timers; the default clock when none is given.
    Clock* clock = nullptr;
    // The platform words; the running platform when none is given.
    const DevicePlatform* platform = nullptr;
    // Where the keyring and its side data live; the operating system's store when none is given.
    std::shared_ptr<SecretStore> secretStore{};
    std::shared_ptr<BiometricStore> biometricStore{};
    // Opens the settings store at boot; the user's settings file when none is given.
    std::function<std::unique_ptr<SettingsStore>()> openSettings{};
    // Loads the cryptography library at boot; libsodium's loader when none is given.
    std::function<QCoro::Task<>()> loadCrypto{};
    // The cost of sealing the keyring's master key (tests use a small one).
    std::optional<std::int64_t> keyringMasterKeyMemory{};
    // The default server's address; the one fixed when the program was built when none is given.
    std::optional<QString> serverAddress{};
    // The first unlock against a fresh demo server fills it with the sample data; screen tests that start from
    // an empty vault turn it off.
    bool seedDemoData = true;
};

class AppState : public QObject {
    Q_OBJECT
public:
    using ApiFactory =
        std::function<std::shared_ptr<ZelvonApi>(const QString& baseUrl, const std::vector<std::string>& pins)>;

    // Every field takes its initial value; nothing is read or written until boot.
    explicit AppState(AppStateOptions options = {}, QObject* parent = nullptr);
    ~AppState() override;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // ---- Notification ----

    // Emits changed(): every operation calls it after changing a field a screen shows.
    void notify();
    // Sets the stage and notifies.
    void setStage(AppStage stage);

    // ---- Boot and device settings ----

    // Reads the settings, loads the cryptography library, asks the keyring whether this device holds an
    // account and sets the stage to locked or signedOut, then starts the long-lived services. Never fails: a
    // library or storage failure ends in signedOut with a sentence in error.
    QCoro::Task<> boot();

    void setThemeMode(ThemeMode mode);
    // Clamped to 9..28.
    void setTerminalFontSize(double size);
    void setKeyBarOnDesktop(bool show);
    // The selected destination of the navigation shell; not stored.
    void setNavIndex(int index);
    // 0 means never.
    void setAutoLockMinutes(int minutes);
    void setKeepSessionsOnLock(bool keep);
    // Turning it on checks the local secret first; a keyring failure reaches the caller and changes nothing.
    QCoro::Task<> setBiometricUnlock(bool enabled, std::optional<QString> localPassword = std::nullopt);

    // ---- Idle lock and lifecycle: passed on to the idle lock ----

    void noteActivity();
    void onBackgrounded();
    void onResumed();

    // ---- Queries ----

    // True when an api is set and it is the demo server.
    bool isDemo() const;
    // The name this device registers under when the user gives none.
    QString defaultDeviceName() const { return _platform->defaultDeviceName(); }
    const DevicePlatform& platform() const { return *_platform; }
    Clock& clock() const { return *_clock; }
    // The default server address fixed when the program was built.
    static QString zelvonServerUrl();
    // The address of the default server that this state signs in to: zelvonServerUrl unless the state was built
    // with another.
    const QString& serverAddress() const { return _serverAddress; }

    // The local keyring, made on first use over secretStore and biometricStore.
    Keyring& keyring();
    std::shared_ptr<Keyring> keyringRef();
    // Replaces the keyring by a fresh one over the given stores (after sign-out, starting over, the demo).
    void resetKeyring(std::shared_ptr<SecretStore> store, std::shared_ptr<BiometricStore> biometrics);
    bool keyringUnlocked() const { return _keyring && _keyring->isUnlocked(); }

    // The settings store once boot opened it; null before.
    SettingsStore* prefs() const { return _prefs.get(); }

    // The lock guard: fails with an ApiException carrying kVaultLockedSentence unless keyringData is set, the
    // keyring holds its master key and the stage is not locked. Operations call it after every wait before they
    // touch keys or vault data.
    void _requireUnlocked() const;

    // True while entering the demo fills a fresh demo server.
    bool seedingDemo() const { return _seedingDemo; }
    // Whether the first unlock against a fresh demo server fills it.
    bool seedsDemoData() const { return _seedDemoData; }
    // True when the key of the vault is held.
    bool holdsVaultKey(const QString& vaultId) const { return _vaultKeys.contains(vaultId); }

    // ---- Operation groups and per-state holders ----

    // The state's one instance of the group, made on first use. Its constructor takes the state, then the parts
    // it calls, which are made before it if need be.
    template <typename T> T& part() {
        static_assert(std::is_base_of_v<AppStatePart, T>, "operation groups derive from AppStatePart");
        if (T* made = existingPart<T>())
            return *made;
        std::unique_ptr<T> made = _makePart<T>(std::make_index_sequence<app_state_parts::receivedCount<T>()>{});
        T& kept = *made;
        _keepPart(std::type_index(typeid(T)), std::move(made));
        return kept;
    }
    // The instance if it was made, else null.
    template <typename T> T* existingPart() const {
        const auto found = _parts.find(std::type_index(typeid(T)));
        return found == _parts.end() ? nullptr : static_cast<T*>(found->second);
    }

    // ==== Fields ====

    // ---- Platform and storage ----
    std::shared_ptr<SecretStore> secretStore;
    std::shared_ptr<BiometricStore> biometricStore;
    // Every HTTPS client of the state is made through it.
    ApiFactory apiFactory;

    // ---- Session ----
    AppStage stage = AppStage::loading;
    std::optional<QString> error;
    bool storageUnreadable = false;
    std::optional<SealProblem> sealProblem;
    // The text "demo" in demo mode.
    QString baseUrl;
    std::optional<KeyringData> keyringData;
    std::shared_ptr<ZelvonApi> api;
    std::optional<User> user;
    std::optional<QString> deviceId;
    std::optional<Device> device;
    std::optional<AuthResult> pendingSignIn;
    std::optional<QString> presetMasterPassword;
    std::optional<KeySet> deviceKeys;
    std::optional<KeySet> pendingAccountKeys;
    std::optional<QString> recoveryCode;

    // ---- Lists and sync state ----
    std::vector<Vault> vaults;
    // Newest update first.
    ItemList items;
    std::vector<Organization> organizations;
    std::vector<Device> devices;
    std::vector<AccessRequest> requests;
    bool syncing = false;
    bool hasSynced = false;
    bool _seedingDemo = false;
    std::optional<QString> syncError;
    bool sessionExpired = false;
    int rolledBackItems = 0;
    int unreadableVaults = 0;
    TimePoint _requestsCheckedAt;
    // Counts the writes whose answers changed the items or organizations here. A refresh whose lists were asked
    // for before such an answer lists again, so that it does not put back what the write changed.
    std::uint64_t _localWrites = 0;

    // ---- Keys and caches of the open vault ----
    std::map<QString, OrganizationTrust> trusts;
    std::map<QString, QString> pendingOrgFingerprints;
    std::map<QString, QString> orgProblems;
    std::map<QString, SymmetricKey> _vaultKeys;
    std::map<QString, EncryptedItem> _encrypted;
    std::map<QString, std::shared_ptr<ItemLease>> _leases;

    // ---- Device settings ----
    ThemeMode themeMode = ThemeMode::system;
    double terminalFontSize = 14;
    bool keyBarOnDesktop = false;
    int autoLockMinutes = 5;
    bool keepSessionsOnLock = false;
    bool biometricsAvailable = false;
    bool biometricEnabled = false;
    LocalSecretKind localSecretKind = LocalSecretKind::password;
    int navIndex = 0;

    // ---- Hooks installed from outside the state ----
    // Run whenever the vault's secrets are cleared, so a secret copied to the clipboard goes too.
    std::function<void()> clearClipboardHook;
    BootServices bootServices;
    VaultHooks vaultHooks;

Q_SIGNALS:
    void changed();
    // The user locked the open vault (lockNow moved the stage from ready to locked). What reacts to that above
    // the core connects to it; any number may.
    void locked();

private:
    void _readDeviceSettings();
    // Saves keyringData without the caller waiting; a failure goes to the debug output.
    void _saveKeyringLater();

    Clock* _clock;
    const DevicePlatform* _platform;
    std::function<std::unique_ptr<SettingsStore>()> _openSettings;
    std::function<QCoro::Task<>()> _loadCrypto;
    KeyringOptions _keyringOptions;
    QString _serverAddress;
    bool _seedDemoData;
    std::unique_ptr<SettingsStore> _prefs;
    std::shared_ptr<Keyring> _keyring;
    // The parts in the order they were made, which puts every part after those it took; they go in reverse.
    std::vector<std::pair<std::type_index, std::unique_ptr<AppStatePart>>> _madeParts;
    std::unordered_map<std::type_index, AppStatePart*> _parts;

    template <typename T, std::size_t... I> std::unique_ptr<T> _makePart(std::index_sequence<I...>) {
        return std::make_unique<T>(*this, app_state_parts::ReceivedAt<T, I>{this}...);
    }
    void _keepPart(std::type_index type, std::unique_ptr<AppStatePart> made);
};

template <typename Owner>
template <app_state_parts::OtherPart<Owner> Part>
app_state_parts::Received<Owner>::operator Part&() const {
    static_assert(Part::kFloor < Owner::kFloor, "a part takes only parts on floors below its own");
    return state->template part<std::remove_cv_t<Part>>();
}

} // namespace zelvon
