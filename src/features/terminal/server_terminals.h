// The application state's side of terminal and file sessions: the state as the TerminalHost that sessions call
// back into (pinned host keys, command histories, the sign-in item, certificates, the clipboard), and opening
// terminal and file sessions for a server. It lives in the application module because the terminal sessions it
// makes and the secure clipboard it copies through live there; the lists it fills belong to the state
// (ServerConnections).
#pragma once

#include <memory>

#include "core/app_state/app_state.h"
#include "core/terminal/terminal_host.h"
#include "features/terminal/terminal_session.h"

namespace zelvon {

class ServerTerminals final : public AppStatePart, public TerminalHost {
public:
    // Installs the state's disposal of a closed session when nothing else has.
    explicit ServerTerminals(AppState& state);

    // A new session for the server, appended to the state's sessions and selected; it starts connecting at once.
    std::shared_ptr<TerminalSession> openTerminal(const Server& server);

    // ---- TerminalHost ----
    bool isDemo() const override;
    std::optional<QString> knownHost(const QString& serverId) const override;
    QCoro::Task<> trustHost(QString serverId, QString pinLine) override;
    std::vector<QString> storedCommandHistory(const QString& serverId) const override;
    void storeCommandHistory(const QString& serverId, std::vector<QString> commands) override;
    bool hasItem(const QString& itemId) const override;
    QCoro::Task<VaultItem> revealItem(QString itemId) override;
    QCoro::Task<SshCertificate> requestSshCertificate(QString itemId, QString publicKeyLine) override;
    bool isVaultUnlocked() const override;
    void copySecret(const QString& text) override;

private:
    AppState& _state;
};

} // namespace zelvon
