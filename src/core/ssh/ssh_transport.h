// The transport of a real server: an authenticated SSH connection with an interactive shell on a pseudo-terminal.
#pragma once

#include <memory>
#include <vector>

#include "core/ssh/ssh_connector.h"
#include "core/terminal/terminal_transport.h"

namespace zelvon {

class SshTransport : public TerminalTransport {
    Q_OBJECT
public:
    static constexpr const char* kTerminalType = "xterm-256color";

    SshTransport(SshCertificateProvider certificateProvider, SshItemLoader loadItem, Server server,
                 HostKeyVerifier verifyHostKey, QObject* parent = nullptr);
    ~SshTransport() override;

    QCoro::Task<> connect(int columns, int rows) override;
    void write(std::string_view bytes) override;
    void resize(int columns, int rows) override;
    void close() override;

private:
    void finishTransport();

    SshCertificateProvider _certificateProvider;
    SshItemLoader _loadItem;
    Server _server;
    HostKeyVerifier _verifyHostKey;
    // Empty until the connector has delivered a client; it stays set after closing, so the methods
    // check _closed as well.
    std::shared_ptr<SshClient> _client;
    // The connections to the client's signals, kept so that they can be cut before the end is
    // announced.
    std::vector<QMetaObject::Connection> _subscriptions;
    // Set once openShell has succeeded without close() having been called meanwhile.
    bool _shellOpen = false;
    // Set by close() and not reset, which also stops a connect() still under way.
    bool _closed = false;
};

} // namespace zelvon
