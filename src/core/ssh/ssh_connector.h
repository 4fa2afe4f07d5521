// One authenticated SSH connection to a server with the sign-in that the vault holds for it; every way this can
// fail becomes a TransportException with a sentence for the user. Also the check that a short-lived
// certificate was issued for exactly the server entry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/records/vault_item.h"
#include "core/ssh/ssh_certificate.h"
#include "core/ssh/ssh_client.h"
#include "core/terminal/terminal_transport.h"

namespace zelvon {

// Answers the vault item that holds the server's sign-in with its secrets loaded, or none.
using SshItemLoader = std::function<QCoro::Task<std::optional<VaultItem>>()>;
// Answers an identity that presents a short-lived certificate.
using SshCertificateProvider = std::function<QCoro::Task<std::shared_ptr<SshCertificateIdentity>>()>;

// One prompt of a keyboard-interactive request.
struct KeyboardInteractivePrompt {
    QString text;
    bool echo = false;
};

// The answers to a keyboard-interactive request when signing in with a password: none for a request without
// prompts; the password for one hidden prompt, the first time only (passwordGiven records it); otherwise no
// answer (none).
std::optional<std::vector<QString>> keyboardInteractiveAnswers(const std::vector<KeyboardInteractivePrompt>& prompts,
                                                               const QString& password, bool& passwordGiven);

// Whether the private key text is encrypted (a PEM key with an encryption header, a PKCS#8 encrypted key, or an
// OpenSSH key whose cipher is not "none"); throws std::runtime_error when an OpenSSH key cannot be read.
bool isEncryptedPrivateKey(const QString& privateKey);

// None when the server entry matches the connection the certificate was approved for; otherwise the sentence
// that explains the difference.
std::optional<QString> approvedConnectionMismatch(const Server& server, const std::optional<QString>& host,
                                                  const std::optional<std::int64_t>& port,
                                                  const std::optional<QString>& user);

class SshConnector {
public:
    SshConnector(Server server, SshItemLoader loadItem, HostKeyVerifier verifyHostKey,
                 SshCertificateProvider certificateProvider = {});

    // An authenticated client, or TransportException.
    QCoro::Task<std::shared_ptr<SshClient>> connect();

private:
    Server _server;
    SshItemLoader _loadItem;
    HostKeyVerifier _verifyHostKey;
    SshCertificateProvider _certificateProvider;
};

} // namespace zelvon
