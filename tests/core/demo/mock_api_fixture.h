// A demo server engine on a manual clock, with helpers that lay out an organization, its group vault and items.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/demo/mock_zelvon_api_core.h"

namespace zelvon::test {

// The id feeds the name and the statement: "u2" gives "Member u2" and "statement-u2". With
// withStatement false the statement keeps its default, which stands for a member who has none on
// record.
inline Member demoMember(const QString& id, OrgRole role, bool active = true, bool withStatement = true) {
    Member member;
    member.id = id;
    member.name = QStringLiteral("Member ") + id;
    member.role = role;
    member.active = active;
    if (withStatement)
        member.accountKeyStatement = QStringLiteral("statement-") + id;
    return member;
}

// The refusal a call raises; a failure of the test when it raises none.
inline ApiException refusalOf(const std::function<void()>& call) {
    // Only ApiException is caught here; another exception type passes through to the test and
    // fails it there.
    try {
        call();
    } catch (const ApiException& refusal) {
        return refusal;
    }
    // ADD_FAILURE does not stop the test, so an exception with an empty message is returned and
    // the caller's own comparisons still run.
    ADD_FAILURE() << "the call was not refused";
    return ApiException(QString());
}

// GoogleTest builds a new fixture for each test, so the state, the clock and the id counter start
// afresh and no test depends on another's records.
class MockServerFixture : public ::testing::Test {
protected:
    static inline const QString orgId = QStringLiteral("o1");
    static inline const QString groupId = QStringLiteral("g1");
    static inline const QString groupVaultId = QStringLiteral("v-g1");

    MockServerFixture() {
        MockVault personal;
        personal.id = demoPersonalVaultId;
        personal.type = VaultType::personal;
        personal.owner = demoUserId;
        personal.grants.set(demoUserId, QStringLiteral("wrapped-personal"));
        state().vaults.set(personal.id, personal);
    }

    // The live state, not a copy: what a test writes here is what the next call on the core works
    // with.
    MockServerState& state() { return core.state(); }

    // An organization "o1" with the given members, one group "g1" of them all and its vault "v-g1", whose key
    // the user holds.
    void addOrganization(std::vector<Member> members) {
        Organization organization;
        organization.id = orgId;
        organization.name = QStringLiteral("Team");
        organization.role = OrgRole::owner;
        Group group;
        group.id = groupId;
        group.name = QStringLiteral("Everyone");
        group.vaultId = groupVaultId;
        // The ids must be collected before the members are moved into the organization below;
        // after the move this loop could find an empty list.
        for (const Member& member : members)
            group.memberIds.push_back(member.id);
        organization.members = std::move(members);
        organization.groups.push_back(group);
        state().organizations.push_back(organization);

        MockVault vault;
        vault.id = groupVaultId;
        vault.type = VaultType::group;
        vault.groupId = groupId;
        vault.orgId = orgId;
        // Only the demo user gets a grant. Other members of the group therefore count as ungranted
        // until a test calls putVaultKeys for them.
        vault.grants.set(demoUserId, QStringLiteral("wrapped-group"));
        state().vaults.set(vault.id, vault);
    }

    void setRule(ApprovalRules rules, std::int64_t minimum = 1) {
        // Both maps are keyed by the group's id, not by the id of its vault.
        state().approvalRules.set(groupId, rules);
        state().minimumApprovals.set(groupId, minimum);
    }

    // A stored item (not a draft) of the vault.
    MockItem& addItem(const QString& vaultId, VaultItemType type, bool onRequest = false,
                      std::vector<QString> approvers = {}) {
        MockItem item;
        item.id = core.newId(QStringLiteral("i"));
        item.vaultId = vaultId;
        item.type = type;
        item.encryptedMetadata = QStringLiteral("meta-") + item.id;
        item.encryptedPayload = QStringLiteral("payload-") + item.id;
        // An on-request item has no key wrapped for the vault; its key exists only in the sealed
        // copies added for the approvers below.
        item.wrappedItemKey = onRequest ? QString() : QStringLiteral("wik-") + item.id;
        item.onRequest = onRequest;
        item.updatedAt = clock.now();
        for (const QString& approver : approvers)
            item.approverKeys.set(approver, QStringLiteral("sealed-for-") + approver);
        // The id is copied first so that the map key does not refer to a field of the record that
        // is moved away in the same call.
        const QString id = item.id;
        return state().items.set(id, std::move(item));
    }

    MockRequest& addRequest(const QString& itemId, const QString& requesterId, std::int64_t required = 1) {
        MockRequest request;
        request.id = core.newId(QStringLiteral("r"));
        request.itemId = itemId;
        request.requesterId = requesterId;
        request.requesterName = QStringLiteral("Member ") + requesterId;
        request.reason = QStringLiteral("deploy");
        request.createdAt = clock.now();
        request.required = required;
        state().requests.push_back(request);
        // The state holds its own copy of the request, so the reference must be to that copy;
        // through it a test can approve the request or see the core change its status.
        return state().requests.back();
    }

    // A store of the item that keeps its key version and approval settings but sets the approvers.
    EncryptedItem store(const MockItem& item, const std::vector<QString>& approvers, bool onRequest,
                        bool exempt = false, std::optional<std::int64_t> keyVersion = std::nullopt) {
        std::vector<MemberKey> keys;
        for (const QString& approver : approvers)
            keys.push_back(MemberKey{approver, QStringLiteral("sealed-for-") + approver});
        // The targets are passed as nullopt, which leaves the stored ones as they are. Without a
        // keyVersion the item's current one is sent, so the core sees a store under the same key.
        return core.updateItem(item.id, QStringLiteral("meta-new"), QStringLiteral("payload-new"),
                               keyVersion.value_or(item.itemKeyVersion), onRequest ? QString() : QStringLiteral("wik"),
                               onRequest, keys, std::nullopt, exempt);
    }

    // Declared ahead of the core because members are built in declaration order and the core is
    // handed this clock. They are destroyed in reverse, so the clock also outlives the core.
    ManualClock clock;
    MockServerCore core{clock};
};

} // namespace zelvon::test
