// The key-maintenance tasks other than the group-key rotation: a new item key for an item whose secret was
// exposed, a new organization identity key, a new split of the organization recovery key, and a newly signed
// member list. Each answers a short text of what it did or fails; the run reports the outcome to the server.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/approval_conversion.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/organization_recovery.h"
#include "core/app_state/organizations.h"
#include "core/app_state/seen_markers.h"
#include "core/records/maintenance_records.h"
#include "core/records/server_records.h"
#include "core/records/vault_item.h"
#include "crypto/org_trust.h"

namespace zelvon {

class KeyMaintenanceTasks final : public AppStatePart {
public:
    static constexpr int kFloor = 6;

    // Answers new certificate tokens by user id for the members whose certificates are replaced, given the
    // identity that signs them and the next roster version.
    using Reissue = std::function<std::map<QString, QString>(const OrgIdentity& identity, std::int64_t version)>;

    KeyMaintenanceTasks(AppState& state, ApprovalConversion& approvalConversion,
                        OrganizationRecovery& organizationRecovery, Organizations& organizations, ItemSave& itemSave,
                        ItemQueries& itemQueries, SeenMarkers& seenMarkers)
        : _state(state)
        , _approvalConversion(approvalConversion)
        , _organizationRecovery(organizationRecovery)
        , _organizations(organizations)
        , _itemSave(itemSave)
        , _itemQueries(itemQueries)
        , _seenMarkers(seenMarkers) {}

    QCoro::Task<QString> _rotateItemKeyTask(MaintenanceTask task);
    QCoro::Task<QString> _rotateIdentityTask(QString organizationId);
    QCoro::Task<QString> _resplitRecoveryTask(QString organizationId);
    QCoro::Task<QString> _publishRosterTask(QString organizationId);

    // ---- Members and rosters ----

    // The certificates of the live members (active, not skipped, with an account-keys statement or the user
    // itself); MaintenanceError "admission_required" naming those whose certificate is missing or has another
    // role.
    std::vector<MemberCertificate> _liveMembers(const Organization& organization, const OrganizationTrust& trust,
                                                const std::set<QString>& skip = {}) const;
    // Signs and publishes the next roster over the live members (and the reissued certificates), then rebuilds
    // trust.
    QCoro::Task<> _publishNextRoster(Organization organization, OrganizationTrust trust, Reissue reissue = {});
    // The trusted roster names someone who left, is inactive, is not certified or holds another role now.
    bool _rosterOutdated(const Organization& organization, const OrganizationTrust& trust) const;

private:
    AppState& _state;
    ApprovalConversion& _approvalConversion;
    OrganizationRecovery& _organizationRecovery;
    Organizations& _organizations;
    ItemSave& _itemSave;
    ItemQueries& _itemQueries;
    SeenMarkers& _seenMarkers;
};

} // namespace zelvon
