// Signing in: from signedOut to setupDevice with a new device key set, on the default server or on a new
// in-process demo server; creating an account and asking for its verification mail again; the server-key pins
// that protect the request channel from one sign-in to the next; and signing an unlocked device in again after
// the server ended its session.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/app_state_updates.h"
#include "core/app_state/refresh_cycle.h"
#include "zelvon_build_settings.h"

namespace zelvon {

class HttpZelvonApi;

// The settings key under which the pins are kept: a JSON object from server host to a list of
// "<key id>:<key>" texts.
inline const QString kServerKeyPinsSetting = QStringLiteral("server_key_pins");

// The master password of the demo account (a build setting). The demo's vault holds sample data only and lives in
// memory, so the device set-up uses this instead of asking.
inline const QString kDemoMasterPassword = QString::fromUtf8(build_settings::kDemoMasterPassword);

// How long a demo colleague takes to approve an access request.
inline constexpr std::chrono::seconds kDemoApprovalDelay{6};

inline constexpr const char* kSignInStorageUnreadableSentence =
    "This device's secure storage could not be read. Signing in to an account needs the system's secret store: unlock "
    "it, or start a Secret Service such as GNOME Keyring or KWallet, then reopen the app. The demo works without it.";
inline constexpr const char* kDeviceNoLongerAcceptedSentence =
    "This device was signed out or revoked, so its keys are no longer accepted. Sign out here, then sign in again "
    "to set it up as a new device.";
inline constexpr const char* kOtherAccountOrDeviceSentence = "That sign-in is for a different account or device.";
inline constexpr const char* kSignInInterruptedSentence =
    "Signing in was interrupted because this device's state changed meanwhile. Sign in again.";

class SignIn final : public AppStatePart {
public:
    static constexpr int kFloor = 10;

    SignIn(AppState& state, RefreshCycle& refreshCycle, AppStateUpdates& appStateUpdates);

    // Signs in to the default server with a new device key set and moves to setupDevice. The device name is
    // trimmed; an empty one registers the platform's default name. Server refusals ("two_factor_required",
    // "invalid_two_factor_code", field errors, channel key changes) reach the caller unchanged and leave the state
    // and no key material behind.
    QCoro::Task<> login(QString email, QString password, QString deviceName,
                        std::optional<QString> twoFactorCode = std::nullopt);
    // Creates an account on the default server; opens no session and changes nothing in the state.
    QCoro::Task<> registerAccount(QString email, QString name, QString password);
    // Asks the default server to send the verification mail again.
    QCoro::Task<> resendVerification(QString email);
    // Signs in to a new in-process demo server over a keyring in memory, and keeps the demo's master password for
    // the device set-up.
    QCoro::Task<> startDemo();

    // True when pins are remembered for the default server's host.
    bool hasRememberedServerKey() const;
    // Forgets the pins of the default server's host, so the next sign-in starts from the built-in pin.
    QCoro::Task<> forgetServerKey();

    // Signs the unlocked device in again after the server refused its session, with the account's login password
    // (the master password never leaves the device). The answer must be for this account and this device; its
    // token is then kept in the keyring and a refresh runs.
    QCoro::Task<> reauthenticate(QString password, std::optional<QString> twoFactorCode = std::nullopt);

    // ---- Shared with the other groups of the state ----

    // The common sign-in of login and the demo.
    QCoro::Task<> _signIn(std::shared_ptr<ZelvonApi> api, QString baseUrl, QString email, QString password,
                          std::optional<QString> deviceName, std::optional<QString> twoFactorCode);
    // The normalised default server address; fails with normalizeBaseUrl's sentence.
    QString _defaultBaseUrl() const;
    // A new HTTPS client for the address with the pins remembered for its host.
    std::shared_ptr<ZelvonApi> _makeApi(const QString& baseUrl) const;
    // The host key of the pin map: the host in lower case, then ":" and the port when the address names one; a
    // text without a host unchanged.
    static QString _hostOf(const QString& baseUrl);
    // The pins remembered for the address's host; empty when none.
    std::vector<std::string> _rememberedServerKeys(const QString& baseUrl) const;
    // Keeps the pins for the address's host; nothing for an empty list or the demo.
    void _rememberServerKeys(const QString& baseUrl, const std::vector<std::string>& pins);

private:
    std::shared_ptr<HttpZelvonApi> _accountClient();

    AppState& _state;
    RefreshCycle& _refreshCycle;
    AppStateUpdates& _appStateUpdates;
};

} // namespace zelvon
