// The SSH servers of the vault and the open terminal sessions, as the application state keeps them. A server is
// not an item of its own: it is an entry in the connections of the login or SSH-key item that signs in to it, so
// saving or removing one re-seals that item's metadata. Host keys are pinned per server entry in the keyring;
// each server's command history lives in the keyring's side data "history". The sessions themselves are made by
// the terminal feature (it owns libvterm and libssh); this group keeps their list and the selected one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/seen_markers.h"
#include "core/records/server_records.h"
#include "core/records/vault_item.h"

namespace zelvon {

// The side data name of the command histories.
inline constexpr const char* kHistorySideData = "history";

inline constexpr const char* kPickServerKeySentence = "Pick the SSH key or login this server uses.";
inline constexpr const char* kCertificatesNeedSharedKeySentence =
    "Certificates need an SSH key item that is shared with an organization.";
inline constexpr const char* kCertificateAlreadyUsedSentence =
    "Another server already uses certificates with this item. Add a separate SSH item for this one.";
inline constexpr const char* kCannotChangeServersSentence = "You cannot change the servers that use this key.";

class ServerConnections final : public AppStatePart {
public:
    static constexpr int kFloor = 3;

    ServerConnections(AppState& state, ApprovalPolicy& approvalPolicy, ItemQueries& itemQueries,
                      SeenMarkers& seenMarkers);

    // ---- Servers ----

    // Every server entry of every item, item by item in the item list's order, each item's entries in order.
    std::vector<Server> servers() const;
    // The entry with the id, or none.
    std::optional<Server> serverById(const QString& serverId) const;
    // Stores the server in its key item (moving it out of any other item that held its id) and answers the
    // stored entry. A server with an empty id gets a new one.
    QCoro::Task<Server> saveServer(Server server);
    // Removes the entry from every item that holds it, clears certificate bindings and forgets the host key.
    QCoro::Task<> deleteServer(QString serverId);
    // Short-lived certificates need an SSH-key item in a vault that may be shared; never in the demo.
    bool canUseCertificates(const VaultItem& item) const;
    // Saves the item's metadata with these entries (the item must be editable and its vault key held).
    QCoro::Task<> _saveConnections(VaultItem item, std::vector<Server> entries);

    // ---- Host keys ----

    // The pin line trusted for the server id; none without keyring data.
    std::optional<QString> knownHost(const QString& serverId) const;
    QCoro::Task<> forgetHost(QString serverId);
    QCoro::Task<> trustHost(QString serverId, QString pinLine);

    // ---- Certificates ----

    // Asks the server to certify the key line for the item; "approval_required" becomes the approval refusal.
    QCoro::Task<SshCertificate> requestCertificate(QString itemId, QString publicKeyLine);

    // ---- Command histories ----

    std::vector<QString> storedHistory(const QString& serverId) const;
    // Keeps the server's commands and starts saving all histories without waiting.
    void storeHistory(const QString& serverId, std::vector<QString> commands);
    // Reads the command histories and drops their older storage in the settings; unlock calls it.
    QCoro::Task<> _loadHistories();
    // Writes the histories into the keyring's side data; every failure is ignored.
    QCoro::Task<> _saveHistories();
    // Forgets every history and deletes the side data; the histories held by open sessions stay.
    QCoro::Task<> clearCommandHistory();

    // ---- Open terminal sessions ----

    // Appends an opened session, selects it and notifies.
    void addSession(std::shared_ptr<TerminalSession> session);
    // Removes and disposes the session; the selection keeps its index, or moves to the last session.
    void closeSession(const TerminalSession* session);
    void selectSession(int index);
    // Moves the selection by the step, wrapping at both ends.
    void cycleSession(int step);
    // The selected session, or null without sessions.
    TerminalSession* selected() const;
    // The open sessions in tab order, and the index of the selected one (0 without sessions).
    const std::vector<std::shared_ptr<TerminalSession>>& sessions() const { return _sessions; }
    int selectedIndex() const { return _selected; }

    // ---- Used by the lock and the refresh ----

    // Ends every session for good and empties the list.
    void _closeAllSessions();
    // The histories as the keyring's side data held them; the lock forgets them.
    void _setHistories(std::map<QString, std::vector<QString>> histories);
    void _forgetHistories();

private:
    AppState& _state;
    ApprovalPolicy& _approvalPolicy;
    ItemQueries& _itemQueries;
    SeenMarkers& _seenMarkers;
    std::vector<std::shared_ptr<TerminalSession>> _sessions;
    int _selected = 0;
    // Server id to its commands, oldest first.
    std::map<QString, std::vector<QString>> _histories;
};

} // namespace zelvon
