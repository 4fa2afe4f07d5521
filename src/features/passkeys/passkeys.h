// What other areas reach of the passkey services: their start at boot and the settings' Passkeys section.
#pragma once

#include <QWidget>

namespace zelvon {

class AppState;
class ChannelMessenger;

// Installs the state's passkey-provider start: at boot it builds the provider channel, the identity sync and the
// Linux security key (which runs while the user has it on). The messenger must outlive the state.
void installPasskeyProvider(AppState& state, ChannelMessenger& messenger);

// Installs the state's Windows passkey start: at boot it builds the client of the runner's passkey plug-in, the
// handler of its requests and their questions. The messenger must outlive the state.
void installWindowsPasskeys(AppState& state, ChannelMessenger& messenger);

// The Passkeys section's card of the settings: the security key for the browsers of this computer.
QWidget* makePasskeySettingsCard(AppState& state, QWidget* parent);

// The Passkeys section's card on Windows: adds the vault to Windows as a passkey manager or removes it.
QWidget* makeWindowsPasskeyCard(AppState& state, QWidget* parent);

} // namespace zelvon
