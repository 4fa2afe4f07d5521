// The security key this program offers on Linux: the CTAPHID framing over a report transport (the kernel's uhid
// device, or a socket in tests) with the CTAP2 authenticator of the vault's passkeys behind it.
#pragma once

#include <memory>

#include "core/passkeys/ctap2.h"
#include "core/passkeys/ctaphid.h"

namespace zelvon {

class LinuxSecurityKey {
public:
    // The vault, signer and user must outlive the key; send writes one 64-byte report to the host.
    LinuxSecurityKey(PasskeyVault& vault, PasskeySigner& signer, SecurityKeyUser& user, QString name,
                     std::function<bool()> vaultReady, CtapHidServer::Send send, Clock& clock = Clock::defaultClock(),
                     Microseconds timeout = Ctap2Authenticator::defaultTimeout);

    // One report from the host.
    void receive(ByteView report) { _hid.receive(report); }

private:
    Ctap2Authenticator _authenticator;
    CtapHidServer _hid;
};

} // namespace zelvon
