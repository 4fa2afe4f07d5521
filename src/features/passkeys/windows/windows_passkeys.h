// The Windows passkey plug-in's services of one application state, built once at boot: the client of the runner's
// channel, the queue of questions its requests ask in the window, and the handler that answers them from the vault.
#pragma once

#include <QObject>
#include <QPointer>

#include "core/app_state/passkey_vaults.h"
#include "core/app_state/windows_passkey_state.h"
#include "core/passkeys/security_key_prompts.h"
#include "core/passkeys/windows_plugin_handler.h"

namespace zelvon {

class WindowsPasskeyService : public QObject {
    Q_OBJECT

public:
    // Made as a child of the state; the messenger must outlive it. checkUser: the operating system's own
    // confirmation of the user before the plug-in is registered.
    WindowsPasskeyService(AppState& state, ChannelMessenger& messenger, WindowsLocalUserCheck checkUser);
    ~WindowsPasskeyService() override;

    // The state's service, or null before boot started it.
    static WindowsPasskeyService* of(const AppState& state);

    // The questions of the plug-in's requests, shown by the Windows prompt layer.
    SecurityKeyPrompts* prompts() const { return _prompts; }
    WindowsPluginHandler& handler() { return *_handler; }

private:
    MethodChannelWindowsPlugin _plugin;
    SoftwarePasskeySigner _signer;
    AppPasskeyVault _vault;
    QPointer<SecurityKeyPrompts> _prompts;
    std::unique_ptr<WindowsPluginHandler> _handler;
};

} // namespace zelvon
