// The passkey services of one application state, built once at boot: the provider channel to the operating
// system's credential provider with the identity sync that keeps its list in step, and the Linux security key,
// whose HID device the system's security-key service makes for this program while the user has it on.
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>

#include "core/app_state/passkey_vaults.h"
#include "core/passkeys/linux_security_key.h"
#include "core/passkeys/os_autofill.h"
#include "core/passkeys/passkey_authenticator.h"
#include "core/passkeys/platform_passkey_signer.h"
#include "core/passkeys/security_key_prompts.h"
#include "platform/method_channel.h"
#include "platform/security_key_device.h"

namespace zelvon {

class PasskeyProvider : public QObject {
    Q_OBJECT

public:
    static constexpr const char* channelName = "zelvon/passkeys";

    // Made as a child of the state; the messenger must outlive it.
    PasskeyProvider(AppState& state, ChannelMessenger& messenger,
                    QString keyServiceSocket = QString::fromLatin1(uhid_wire::socketPath));
    ~PasskeyProvider() override;

    // The state's provider, or null before boot started it.
    static PasskeyProvider* of(const AppState& state);

    // The questions of the Linux security key, shown by the prompt layer over the window.
    SecurityKeyPrompts* securityKeyPrompts() const { return _prompts; }

    // Pushes the identity list to the operating system's credential provider; quiet when nothing answers.
    void replaceIdentities(const std::vector<OsIdentity>& identities);
    void clearIdentities();

    // The sentence the settings show when the security key's device is missing.
    static QString keyProblem(const SecurityKeyFailure& failure);

    // Answers one call of the operating system's credential provider on "zelvon/passkeys".
    QCoro::Task<> answer(MethodCall call, MethodResult result);

private:
    // Starts or stops the security key as the user's setting says.
    void followKeySetting();
    // The service's word on the device: it exists, or it is gone.
    void deviceStatus(const std::optional<SecurityKeyFailure>& failure);
    void dropKey();
    QString authenticatorName() const;

    AppState& _state;
    QString _keyServiceSocket;
    PlatformPasskeySigner _signer;
    AppPasskeyVault _vault;
    PasskeyAuthenticator _authenticator;
    AppAutofillVault _autofillVault;
    OsAutofill _autofill;
    MethodChannel _channel;
    PasskeyIdentitySync _sync;
    QPointer<SecurityKeyPrompts> _prompts;
    std::unique_ptr<LinuxSecurityKey> _key;
    std::unique_ptr<SecurityKeyDevice> _device;
    // The last try failed: the key waits until the user turns it on again (or signs in again).
    bool _failed = false;
};

} // namespace zelvon
