// The refresh cycle: brings the open vault up to date with the server. It lists vaults, items, organizations
// and devices, applies revocations, opens the organizations' trust and the vault keys, decrypts every item's
// metadata (in batches on worker threads), checks each item against the seen markers, polls the access requests,
// loads the security alerts and starts the background followers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "core/app_state/access_requests.h"
#include "core/app_state/alerts.h"
#include "core/app_state/app_state.h"
#include "core/app_state/approval_conversion.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/follow_ups.h"
#include "core/app_state/group_vault_keys.h"
#include "core/app_state/key_maintenance.h"
#include "core/app_state/member_removal_actions.h"
#include "core/app_state/organization_recovery.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_spare.h"
#include "core/app_state/seen_markers.h"
#include "core/app_state/trash.h"
#include "core/app_state/vault_recipients.h"
#include "core/records/server_records.h"

namespace zelvon {

struct RefreshBuiltItems;

class RefreshCycle final : public QObject, public AppStatePart {
    Q_OBJECT
public:
    static constexpr int kFloor = 9;

    // Items decrypted per worker task.
    static constexpr std::size_t kDecryptBatchSize = 256;
    // How many times a refresh asks for its lists when writes keep answering while they are out; the last lists
    // are applied whatever answered meanwhile, so that writes that never stop do not hold the refresh up.
    static constexpr int kListingAttempts = 3;

    RefreshCycle(AppState& state, MemberRemovalActions& memberRemovalActions, KeyMaintenance& keyMaintenance,
                 AccessRequests& accessRequests, ApprovalConversion& approvalConversion,
                 OrganizationRecovery& organizationRecovery, Organizations& organizations,
                 GroupVaultKeys& groupVaultKeys, ApprovalPolicy& approvalPolicy, Trash& trash,
                 VaultRecipients& vaultRecipients, Alerts& alerts, SeenMarkers& seenMarkers);
    ~RefreshCycle() override;

    // Brings the open vault up to date. Does nothing unless the stage is ready with the account key held.
    // Server refusals end in syncError, sessionExpired or the end of this device's access; only other failures
    // reach the caller. full also reloads every organization's details and the alerts.
    QCoro::Task<> refresh(bool full = false);

    // ---- Used by the lock ----

    // Drops the items the last refresh built, so the next one opens every item.
    void _forgetBuiltItems();
    // Clears the texts the array of a replaced list keeps for the next refresh.
    void _forgetListTexts();

    // ---- Steps ----

    QCoro::Task<> _openVaultKeys();
    // Opens the listed items and makes them the state's list. With `unlessWrittenSince`, a count of the state's
    // writes, the list is left as it was when a write answered since that count was taken (the listing may be
    // older than what it wrote): answers false then, true when the list was replaced.
    QCoro::Task<bool> _decryptItems(std::vector<EncryptedItem> listed,
                                    std::optional<std::uint64_t> unlessWrittenSince = std::nullopt);

    // The array of the list the last refresh replaced, for the next one to build its list in.
    RefreshSpare _spare;

Q_SIGNALS:
    // The server refused a refresh with a code that ends this device's access (one of isEndOfAccessCode's); the
    // unlock and lock part signs out. The refresh does not wait for it.
    void accessEnded(QString code, FollowUps& followUps);

private:
    // The vault is not open: stage not ready, or no keyring data or account key.
    bool _closed() const;
    // Steps 3 to 15; answers early when the vault closed.
    QCoro::Task<> _refreshSteps(bool full);
    // How a pass of listing and applying ended.
    enum class ListingPass {
        applied,
        // A write answered while the lists were out or the items were opened: the items were not applied, and
        // the lists are to be asked for again.
        olderThanAWrite,
        // The vault closed or the state went away.
        stopped,
    };
    // Lists and applies everything up to the followers. Unless `last`, lists older than a write that answered
    // meanwhile are not applied.
    QCoro::Task<ListingPass> _listAndApply(bool full, bool last);

    AppState& _state;
    MemberRemovalActions& _memberRemovalActions;
    KeyMaintenance& _keyMaintenance;
    AccessRequests& _accessRequests;
    ApprovalConversion& _approvalConversion;
    Organizations& _organizations;
    GroupVaultKeys& _groupVaultKeys;
    ApprovalPolicy& _approvalPolicy;
    Trash& _trash;
    VaultRecipients& _vaultRecipients;
    Alerts& _alerts;
    SeenMarkers& _seenMarkers;
    // The items the last refresh built, each with the listed record it was built from, for the next refresh to
    // take again those listed unchanged rather than open them.
    std::shared_ptr<RefreshBuiltItems> _built;
};

} // namespace zelvon
