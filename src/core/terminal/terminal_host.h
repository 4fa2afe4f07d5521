// What terminal and file sessions need of the application state, and the SSH connections built over it. The
// application state implements TerminalHost; it must outlive every session built over it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/records/server_records.h"
#include "core/records/vault_item.h"
#include "core/ssh/ssh_connector.h"

namespace zelvon {

class TerminalHost {
public:
    virtual ~TerminalHost() = default;

    // The application runs against the demo server.
    virtual bool isDemo() const = 0;
    // The trusted host-key pin line kept for a server id, or none.
    virtual std::optional<QString> knownHost(const QString& serverId) const = 0;
    // Records a trusted pin line for a server id and saves the keyring; its failure reaches the caller.
    virtual QCoro::Task<> trustHost(QString serverId, QString pinLine) = 0;
    // The commands stored for a server id, oldest first.
    virtual std::vector<QString> storedCommandHistory(const QString& serverId) const = 0;
    // Stores a server's commands (oldest first) and saves all histories; a failed save is ignored.
    virtual void storeCommandHistory(const QString& serverId, std::vector<QString> commands) = 0;
    // Whether the vault holds an item with the id.
    virtual bool hasItem(const QString& itemId) const = 0;
    // The item with its secrets loaded (takes a release lease); may fail, for example when it needs approval.
    // (QCoro moves from the object that co_return names: answer a copy, never a member held for later.)
    virtual QCoro::Task<VaultItem> revealItem(QString itemId) = 0;
    // Asks the server to certify the public key line for the item. A refusal with the code approval_required
    // arrives as the approval refusal built from its details; other refusals as ApiException.
    virtual QCoro::Task<SshCertificate> requestSshCertificate(QString itemId, QString publicKeyLine) = 0;
    // The vault is unlocked (stage ready with keyring data).
    virtual bool isVaultUnlocked() const = 0;
    // Copies a text as a secret: kept out of clipboard history and cleared after 45 seconds.
    virtual void copySecret(const QString& text) = 0;
};

// The loader of a server's sign-in item: none without a key item or when the vault has no such item, else the
// item revealed.
SshItemLoader vaultItemLoader(TerminalHost& host, std::optional<QString> keyItemId);

// For each connection attempt: a fresh Ed25519 key, a certificate for it from the server, the check that it was
// issued for exactly this server entry, and the identity presenting it. The key is wiped when the attempt stops
// before the identity is handed out.
SshCertificateProvider sshCertificateProvider(TerminalHost& host, Server server, QString keyItemId);

// The connector of a file session: refuses in the demo; a certificate provider only when the server uses a
// certificate and names its key item.
std::unique_ptr<SshConnector> makeSshConnector(TerminalHost& host, const Server& server, HostKeyVerifier verifier);

} // namespace zelvon
