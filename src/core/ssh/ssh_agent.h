// An in-process SSH agent that offers one certificate identity to libssh over a socket pair and signs through
// the identity, so that the private key never leaves its guarded holder.
#pragma once

#include <memory>
#include <thread>

#include "core/ssh/ssh_certificate.h"

namespace zelvon {

class SshIdentityAgent {
public:
    explicit SshIdentityAgent(std::shared_ptr<const SshCertificateIdentity> identity);
    ~SshIdentityAgent();
    SshIdentityAgent(const SshIdentityAgent&) = delete;
    SshIdentityAgent& operator=(const SshIdentityAgent&) = delete;

    // A new descriptor of the client end, for the SSH client to own and close; -1 when the agent could not start.
    int takeClientSocket();

private:
    void serve();

    std::shared_ptr<const SshCertificateIdentity> _identity;
    int _agentSocket = -1;
    int _clientSocket = -1;
    std::thread _thread;
};

} // namespace zelvon
