/*
 * Supplies what an SSH connection draws from the application state: a loader that reveals the
 * sign-in item and a provider that obtains a certificate for a fresh key. Both factories return
 * closures holding a plain pointer to the host, and each call of a closure starts the matching
 * coroutine above. makeSshConnector joins the two for one server entry and leaves the provider
 * empty unless a certificate is wanted and a key item is named.
 */
#include "core/terminal/terminal_host.h"

#include "core/api/api_exception.h"
#include "core/ssh/ssh_certificate.h"

namespace zelvon {

namespace {

QCoro::Task<std::optional<VaultItem>> loadTerminalVaultItem(TerminalHost* host, std::optional<QString> keyItemId) {
    if (!keyItemId || !host->hasItem(*keyItemId))
        co_return std::nullopt;
    QCoro::Task<VaultItem> revealing = host->revealItem(*keyItemId);
    VaultItem item = co_await revealing;
    co_return std::optional<VaultItem>(std::move(item));
}

QCoro::Task<std::shared_ptr<SshCertificateIdentity>> issueTerminalCertificate(TerminalHost* host, Server server,
                                                                              QString keyItemId) {
    EphemeralSshKey key = EphemeralSshKey::generate();
    std::optional<SshCertificate> certificate;
    // Failures are stored so that the key is wiped after the handler ends, and the same exception
    // is then rethrown.
    std::exception_ptr failure;
    try {
        QCoro::Task<SshCertificate> requesting = host->requestSshCertificate(keyItemId, key.publicKeyLine());
        certificate = co_await requesting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        key.wipe();
        std::rethrow_exception(failure);
    }
    // The vault can lock while the request is awaited, so its state is read again before the
    // certificate is used.
    if (!host->isVaultUnlocked()) {
        key.wipe();
        throw ApiException(QStringLiteral("The vault locked before this finished. Unlock and try again."));
    }
    const std::optional<QString> mismatch =
        approvedConnectionMismatch(server, certificate->host, certificate->port, certificate->username);
    if (mismatch) {
        key.wipe();
        throw TransportException(*mismatch);
    }
    try {
        co_return key.identity(certificate->certificate);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached only when building the identity threw; on success co_return has already left the
    // function.
    key.wipe();
    std::rethrow_exception(failure);
}

} // namespace

SshItemLoader vaultItemLoader(TerminalHost& host, std::optional<QString> keyItemId) {
    TerminalHost* target = &host;
    return [target, keyItemId] { return loadTerminalVaultItem(target, keyItemId); };
}

SshCertificateProvider sshCertificateProvider(TerminalHost& host, Server server, QString keyItemId) {
    TerminalHost* target = &host;
    return [target, server = std::move(server), keyItemId = std::move(keyItemId)] {
        return issueTerminalCertificate(target, server, keyItemId);
    };
}

std::unique_ptr<SshConnector> makeSshConnector(TerminalHost& host, const Server& server, HostKeyVerifier verifier) {
    if (host.isDemo())
        throw TransportException(
            QStringLiteral("The demo has no real servers to browse. Sign in to use file transfer."));
    SshCertificateProvider provider;
    // The second test also guards the dereference of keyItemId below.
    if (server.useCertificate && server.keyItemId)
        provider = sshCertificateProvider(host, server, *server.keyItemId);
    return std::make_unique<SshConnector>(server, vaultItemLoader(host, server.keyItemId), std::move(verifier),
                                          std::move(provider));
}

} // namespace zelvon
