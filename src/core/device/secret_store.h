// Stores of device secrets: text values under text keys in the operating system's secret store, and the one
// biometric-protected value (the keyring's master key copy). In-memory stores stand in for the demo, so that
// nothing of it reaches the disk.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QString>

namespace zelvon {

// The key of the biometric copy of the keyring's master key.
inline constexpr const char* kBiometricKey = "zelvon.keyring.biometric";
// The service and account name under which every entry of the operating system's store is kept.
inline constexpr const char* kSecretStoreService = "Zelvon";

// The operating system's secret store refused or failed a call. A store that cannot be reached or read (no
// secret service, a locked collection, access refused) fails this way; it never reads as an empty store.
class SecretStoreError : public std::exception {
public:
    // Codes: "unavailable" (no secret service can be reached), "access_denied" (the store or the user refused
    // access, a locked collection included), "failed" (anything else).
    SecretStoreError(std::string code, QString message, QString detail = {});

    const std::string& code() const { return _code; }
    // A sentence for the user.
    const QString& message() const { return _message; }
    // What the store itself said, for diagnostics.
    const QString& detail() const { return _detail; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    std::string _code;
    QString _message;
    QString _detail;
    std::string _what;
};

// Text values under text keys. Values are UTF-8 text (JSON records and envelopes).
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored text, or nothing when there is none.
    virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
    // Replaces any earlier value.
    virtual QCoro::Task<> write(std::string key, std::string value) = 0;
    // Deleting a missing key is no failure.
    virtual QCoro::Task<> remove(std::string key) = 0;
};

// The one biometric-protected value: the copy of the keyring's master key under kBiometricKey.
class BiometricStore {
public:
    virtual ~BiometricStore() = default;

    // Whether biometric unlock can be offered on this device.
    virtual QCoro::Task<bool> isAvailable() = 0;
    // The stored copy, or nothing. On platforms that ask the user, this is where the user is asked.
    virtual QCoro::Task<std::optional<std::string>> read() = 0;
    virtual QCoro::Task<> write(std::string value) = 0;
    virtual QCoro::Task<> remove() = 0;
};

// The operating system's secret store (the Secret Service on Linux), standard profile. Every entry is kept
// under the service name (the account "Zelvon") with the key as its account. Values never fall back to plain
// files. Failures of the store pass to the caller as SecretStoreError. An entry that is not found reads as
// nothing only while the store can really be read: without a session bus, without a default keyring, or with
// the keyring locked, reading (and deleting) fails instead, since a locked keyring hides its entries.
class PlatformSecretStore final : public SecretStore {
public:
    // Tests keep their entries apart from the program's under a service name of their own.
    explicit PlatformSecretStore(QString service = QString::fromUtf8(kSecretStoreService))
        : _service(std::move(service)) {}

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<> write(std::string key, std::string value) override;
    QCoro::Task<> remove(std::string key) override;

private:
    QString _service;
};

// The biometric profile of the operating system's store. Linux has no biometric-protected profile, so
// isAvailable answers false, read finds nothing, remove has nothing to delete, and write refuses with
// SecretStoreError "unavailable": the master key copy is never kept where no biometric check guards it.
class PlatformBiometricStore final : public BiometricStore {
public:
    QCoro::Task<bool> isAvailable() override;
    QCoro::Task<std::optional<std::string>> read() override;
    QCoro::Task<> write(std::string value) override;
    QCoro::Task<> remove() override;
};

// A map from key to value, empty at the start. Never fails.
class MemorySecretStore final : public SecretStore {
public:
    MemorySecretStore() = default;
    ~MemorySecretStore() override;
    MemorySecretStore(const MemorySecretStore&) = delete;
    MemorySecretStore& operator=(const MemorySecretStore&) = delete;

    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<> write(std::string key, std::string value) override;
    QCoro::Task<> remove(std::string key) override;

    // The stored entries, for inspection.
    const std::map<std::string, std::string>& entries() const { return _entries; }

private:
    std::map<std::string, std::string> _entries;
};

// An availability flag (false in the demo) and a map; never fails.
class MemoryBiometricStore final : public BiometricStore {
public:
    explicit MemoryBiometricStore(bool available = false)
        : _available(available) {}
    ~MemoryBiometricStore() override;
    MemoryBiometricStore(const MemoryBiometricStore&) = delete;
    MemoryBiometricStore& operator=(const MemoryBiometricStore&) = delete;

    QCoro::Task<bool> isAvailable() override;
    QCoro::Task<std::optional<std::string>> read() override;
    QCoro::Task<> write(std::string value) override;
    QCoro::Task<> remove() override;

    void setAvailable(bool available) { _available = available; }

private:
    bool _available;
    std::map<std::string, std::string> _entries;
};

// Opens the connection to the operating system's secret service and a session with it, as the keychain library
// opens them on its first call, so that a PlatformSecretStore's first call finds them ready instead of opening
// them while the window starts. It reads and changes nothing; a service that cannot be reached is left for the
// store's calls to report. openSecretService waits for the opening; prepareSecretService runs it on a thread of
// its own and returns at once, and a PlatformSecretStore call made before that opening ends waits for it (two
// seconds at most), so that it uses the session being opened rather than open a second one beside it.
void openSecretService();
void prepareSecretService();

// The stores the application builds its keyring on.
std::unique_ptr<SecretStore> defaultSecretStore();
std::unique_ptr<BiometricStore> defaultBiometricStore();

} // namespace zelvon
