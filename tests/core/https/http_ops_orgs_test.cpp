// Organizations over HTTPS: assembly from their parts, the 60-second cache and the per-part reloads, groups,
// trust, recovery and maintenance effects on the caches, and alert de-duplication.
#include <algorithm>

#include "http_ops_fixture.h"

namespace zelvon {
namespace {

using namespace std::chrono_literals;
using test::refusal;
using test::ScriptedAnswer;
using test::SeenRequest;

// Scripts one organization, o1, with one group, g1, from the three JSON fields below. The fields
// are read again at each request, so a test edits a field, calls list() and sees how the client
// reacts to the changed answer. One client lives through a test, and what it keeps between calls
// is the thing observed: the requests in seen show which parts it read again.
class OrgOps : public test::OpsServer {
protected:
    // Serves both as the one row of the listing and as the answer for the single organization, so
    // the two agree. Its trust value is there to be changed; the trust of the result comes from
    // the /trust answer.
    Json row = Json::parse(R"({"id": "o1", "name": "Org", "membership": {"role": "owner", "status": "active"},
                               "trust": {"v": 1}, "recovery_public_key": null})");
    // Two values differ from the expected result on purpose: member_count says 1 while two members
    // are served, and 25 approvals come out as 10.
    Json groupRows = Json::parse(R"([{"id": "g1", "vault_id": "v9", "member_count": 1, "name": "Ops",
                                      "approval_min_approvals": 25}])");
    // One id is text and one a number; both have to come out as text, "u1" and "2".
    Json groupMembers = Json::parse(R"([{"user": {"id": "u1"}, "key_status": "granted"},
                                        {"user": {"id": 2}, "key_status": "pending"}])");

    void SetUp() override {
        OpsServer::SetUp();
        // Captures this and no copies of the fields, so later edits take effect. A path without a
        // branch gets status 200 and an empty object, which is enough for approvals and for member
        // changes.
        respond = [this](const SeenRequest& request) -> ScriptedAnswer {
            const std::string& t = request.target;
            if (t == "/organizations")
                return {200, Json{{"organizations", Json::array({row})}}};
            if (t == "/organizations/o1")
                return {200, Json{{"organization", row}}};
            if (t == "/auth/session")
                return {200, Json{{"user", {{"id", "u1"}}}}};
            if (t == "/organizations/o1/members")
                return {200, Json::parse(R"({"members": [{"user": {"id": "u1", "name": "Ann"}, "role": "owner",
                    "status": "active"}, {"user": 5}], "pending_invitations": [{"id": 3, "email": "x@y"}]})")};
            if (t == "/organizations/o1/groups")
                return {200, Json{{"groups", groupRows}}};
            // The method counts here because adding a member posts to the same path; that POST
            // falls through to the empty answer.
            if (t == "/organizations/o1/groups/g1/members" && request.method == "GET")
                return {200, Json{{"members", groupMembers}}};
            if (t == "/organizations/o1/trust")
                return {200, Json{{"initialized", false}}};
            if (t == "/organizations/o1/devices?awaiting_approval=1")
                return {200, Json::parse(R"({"devices": [{"id": 8, "user": {"name": "Bo"}}]})")};
            return {};
        };
    }

    // Parts are read concurrently, so their order of arrival can differ between runs. Sorts a copy
    // and leaves seen as it was.
    std::vector<std::string> sortedLines() const {
        std::vector<std::string> result = lines();
        std::sort(result.begin(), result.end());
        return result;
    }

    // Empties seen first, so that afterwards it holds the requests of this call alone; those of an
    // operation run just before are dropped too.
    std::vector<Organization> list(bool fresh = false) {
        seen.clear();
        return run(api->organizations(fresh));
    }
};

// Written in sorted order because it is compared with sortedLines() as it stands; erasing an entry
// keeps that order.
const std::vector<std::string> fullAssembly = {
    "GET /auth/session",
    "GET /organizations",
    "GET /organizations/o1/devices?awaiting_approval=1",
    "GET /organizations/o1/groups",
    "GET /organizations/o1/groups/g1/members",
    "GET /organizations/o1/members",
    "GET /organizations/o1/trust",
};

TEST_F(OrgOps, AssemblesAnOrganizationFromItsParts) {
    const std::vector<Organization> orgs = list();
    EXPECT_EQ(sortedLines(), fullAssembly);
    ASSERT_EQ(orgs.size(), 1u);
    const Organization& org = orgs[0];
    EXPECT_EQ(org.role, OrgRole::owner);
    ASSERT_EQ(org.members.size(), 1u); // the row without a user object is skipped
    EXPECT_EQ(org.pendingInvitations.size(), 1u);
    ASSERT_EQ(org.deviceRequests.size(), 1u);
    EXPECT_EQ(org.deviceRequests[0].userName, QStringLiteral("Bo"));
    // No trust, although the row carries a trust object: the /trust answer says that initialized
    // is false.
    EXPECT_FALSE(org.trust);
    EXPECT_FALSE(org.hasRecoveryKey);
    ASSERT_EQ(org.groups.size(), 1u);
    EXPECT_EQ(org.groups[0].memberIds, texts({"u1", "2"}));
    EXPECT_EQ(org.groups[0].ungrantedMemberIds, texts({"2"}));
    // Counted from the two members read, not taken from member_count, which says 1.
    EXPECT_EQ(org.groups[0].memberCount, 2);
    EXPECT_EQ(org.groups[0].minApprovals, 10);
}

TEST_F(OrgOps, SixtySecondCacheAndChangedRows) {
    list();
    list();
    // The row is unchanged and no time has passed, so the second call asks for the listing alone
    // and takes the parts from the cache.
    EXPECT_EQ(lines(), (std::vector<std::string>{"GET /organizations"}));

    // The manual clock moves only when advanced: at an age of 59 seconds the parts still hold.
    clock.advance(59s);
    list();
    EXPECT_EQ(seen.size(), 1u);

    // Sixty seconds after the assembly: everything again, the group member lists included.
    clock.advance(1s);
    list();
    std::vector<std::string> again = fullAssembly;
    // The signed-in user is learned once per client and is not asked for again when the parts
    // expire.
    std::erase(again, "GET /auth/session");
    EXPECT_EQ(sortedLines(), again);

    // The group member lists are younger than a minute and their counts unchanged: not read again.
    std::erase(again, "GET /organizations/o1/groups/g1/members");
    // A fresh listing reloads the parts although they were assembled at this same instant.
    list(true);
    EXPECT_EQ(sortedLines(), again);

    // No time passes from here on: the different row alone makes the kept parts stale. The next
    // call sees the same row again and reuses them.
    row["trust"] = {{"v", 2}};
    list();
    EXPECT_EQ(sortedLines(), again);
    list();
    EXPECT_EQ(seen.size(), 1u);

    row["device_clearance"] = {{"status", "cleared"}};
    list();
    EXPECT_EQ(sortedLines(), again);
}

TEST_F(OrgOps, ApprovingADeviceReloadsOnlyTheDeviceList) {
    list();
    seen.clear();
    // Makes just the device part of the kept organization stale. The next listing reads that part
    // once, and the one after it asks for the listing alone.
    run(api->approveOrganizationDevice(u"o1"_s, u"d8"_s));
    list();
    EXPECT_EQ(sortedLines(),
              (std::vector<std::string>{"GET /organizations", "GET /organizations/o1/devices?awaiting_approval=1"}));
    list();
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(OrgOps, ListingDropsRowsAndAnswersInvitationsAtOnce) {
    row["membership"]["status"] = "invited";
    std::vector<Organization> orgs = list();
    ASSERT_EQ(orgs.size(), 1u);
    EXPECT_TRUE(orgs[0].invited);
    EXPECT_TRUE(orgs[0].members.empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{"GET /organizations"}));

    // A membership that is text and not an object drops the row, without failing the whole
    // listing.
    row["membership"] = "owner";
    EXPECT_TRUE(list().empty());
    row = Json::parse(R"({"id": "o1", "membership": {"role": "owner"}, "pending_deletion": "2026-01-01"})");
    EXPECT_TRUE(list().empty());
}

TEST_F(OrgOps, DeviceClearance) {
    row["device_clearance"] = {{"status", "pending"}};
    api->setDevice(DeviceSigner{QStringLiteral("d1"), SignKeyPair::fromSeed(Bytes(32, 4))});
    // The server must know the same id and the same seed as the client, or the signatures of the
    // two sides would not match.
    server.addDevice("d1", SignKeyPair::fromSeed(Bytes(32, 4)));
    std::vector<Organization> orgs = list();
    const std::vector<std::string> sent = lines();
    // An owner whose device is pending clears it during the listing. The organization is then
    // assembled as usual, so its group is present.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST /organizations/o1/devices/d1/approve"), 1);
    EXPECT_FALSE(orgs[0].awaitingDeviceClearance);
    EXPECT_EQ(orgs[0].groups.size(), 1u);

    // The clearance is refused: the owner sees the organization waiting.
    auto base = respond;
    // Wraps a copy of the earlier script. The copy still reads the fixture's fields, so the role
    // changed further down reaches the answers.
    respond = [base](const SeenRequest& request) {
        return request.target.ends_with("/approve") ? refusal(403, "forbidden") : base(request);
    };
    // Asks for a fresh listing so that the organization assembled a moment ago cannot be handed
    // out again.
    orgs = list(true);
    EXPECT_TRUE(orgs[0].awaitingDeviceClearance);

    // An admin does not clear the own device and asks for no part.
    row["membership"]["role"] = "admin";
    orgs = list(true);
    EXPECT_TRUE(orgs[0].awaitingDeviceClearance);
    EXPECT_TRUE(orgs[0].groups.empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{"GET /organizations"}));
}

TEST_F(OrgOps, PlainMemberGroups) {
    row["membership"]["role"] = "member";
    // The first group has a membership and no count, the second a count and no membership, so each
    // result below shows which value it came from.
    groupRows = Json::parse(R"([{"id": "g1", "vault_id": "v9", "membership": {"role": "member"}},
                                {"id": "g2", "vault_id": "v8", "member_count": 4}])");
    const std::vector<Organization> orgs = list();
    // No group member lists and no device requests for a plain member.
    EXPECT_EQ(sortedLines(),
              (std::vector<std::string>{"GET /auth/session", "GET /organizations", "GET /organizations/o1/groups",
                                        "GET /organizations/o1/members", "GET /organizations/o1/trust"}));
    ASSERT_EQ(orgs[0].groups.size(), 2u);
    // Put together from the row's own membership and the user id of /auth/session, as the member
    // list is not read. That id does not raise the count, which stays 0 without member_count.
    EXPECT_EQ(orgs[0].groups[0].memberIds, texts({"u1"}));
    EXPECT_EQ(orgs[0].groups[0].memberCount, 0);
    EXPECT_TRUE(orgs[0].groups[1].memberIds.empty());
    EXPECT_EQ(orgs[0].groups[1].memberCount, 4);
}

TEST_F(OrgOps, GroupMembershipChanges) {
    list();
    seen.clear();
    // The wanted members equal the current ones, so nothing is added or removed. The groups of the
    // kept organization are still read again afterwards, with the member list.
    run(api->setGroupMembers(u"o1"_s, u"g1"_s, {u"u1"_s, u"2"_s}, {}));
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"GET /organizations/o1/groups/g1/members", "GET /organizations/o1/groups",
                                        "GET /organizations/o1/groups/g1/members"}));
    seen.clear();
    // No wanted members: both current ones are removed, one request each.
    run(api->setGroupMembers(u"o1"_s, u"g1"_s, {}, {}));
    const std::vector<std::string> sent = lines();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "DELETE /organizations/o1/groups/g1/members/u1"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "DELETE /organizations/o1/groups/g1/members/2"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST /organizations/o1/groups/g1/members"), 0);

    // Of these rows, 1 has no status and counts as a member, the null user is skipped, the
    // suspended 2 is left out and the active 3 stays.
    groupMembers = Json::parse(R"([{"user": {"id": 1}}, {"user": null}, {"user": {"id": 2},
        "organization_status": "suspended"}, {"user": {"id": 3}, "organization_status": "active"}])");
    EXPECT_EQ(run(api->groupMemberIds(u"o1"_s, u"g1"_s)), texts({"1", "3"}));
    seen.clear();
    // The answer that groupMemberIds reads leniently makes a change fail. The single request is
    // the read, so no member was added or removed.
    EXPECT_EQ(failureOf(api->setGroupMembers(u"o1"_s, u"g1"_s, {u"9"_s}, {})).message(),
              QStringLiteral("Unexpected response from the server."));
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(OrgOps, TrustUploads) {
    seen.clear();
    // The dumps below compare text, so the order of the keys counts too. A roster alone sends no
    // certificates key.
    run(api->putOrganizationTrust(u"o1"_s, u"R"_s));
    EXPECT_EQ(seen[0].body.dump(), R"({"roster":"R"})");
    seen.clear();
    // Certificates travel with the roster; the identity wraps follow in a second request, under
    // the key "wraps".
    run(api->putOrganizationTrust(u"o1"_s, u"R"_s,
                                  {.certificates = {{u"u1"_s, u"C"_s}}, .identityWraps = {{u"u1"_s, u"W"_s}}}));
    EXPECT_EQ(seen[0].line(), "POST /organizations/o1/trust/rosters");
    EXPECT_EQ(seen[0].body.dump(), R"({"roster":"R","certificates":{"u1":"C"}})");
    EXPECT_EQ(seen[1].line(), "POST /organizations/o1/trust/identity-wraps");
    EXPECT_EQ(seen[1].body.dump(), R"({"wraps":{"u1":"W"}})");
    seen.clear();
    // An identity without a rotation goes to initialize. Its version is not sent, W1 is the one
    // wrap in the body, and the certificates appear even when empty.
    run(api->putOrganizationTrust(u"o1"_s, u"R"_s,
                                  {.identity = Json{{"version", 1}, {"public_key", "PK"}},
                                   .identityWraps = {{u"u1"_s, u"W1"_s}, {u"u2"_s, u"W2"_s}}}));
    EXPECT_EQ(seen[0].line(), "POST /organizations/o1/trust/initialize");
    EXPECT_EQ(seen[0].body.dump(),
              R"({"identity_public_key":"PK","identity_wrap":"W1","roster":"R","certificates":{}})");
    seen.clear();
    // With a rotation the same call goes to rotations, where empty wraps and certificates are both
    // written out.
    run(api->putOrganizationTrust(u"o1"_s, u"R"_s,
                                  {.identity = Json{{"public_key", "PK"}}, .rotation = QStringLiteral("ROT")}));
    EXPECT_EQ(seen[0].line(), "POST /organizations/o1/trust/rotations");
    EXPECT_EQ(seen[0].body.dump(),
              R"({"identity_public_key":"PK","rotation":"ROT","wraps":{},"roster":"R","certificates":{}})");
}

TEST_F(OrgOps, RecoveryCopiesGoInBatchesOfFiveHundred) {
    std::vector<RecoveryVaultCopy> copies;
    for (int i = 0; i < 1001; ++i)
        copies.push_back(RecoveryVaultCopy{QString::number(i), 1, u"W"_s});
    // Index 1000 is 2 * 500 + 0, the first and only entry of the third batch. An id that is not a
    // number stays text, while "42" is sent as the number 42.
    copies[1000].vaultId = QStringLiteral("v-x");
    seen.clear();
    run(api->putRecoveryCopies(u"o1"_s, copies));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].body["copies"].size(), 500u);
    EXPECT_EQ(seen[1].body["copies"].size(), 500u);
    EXPECT_EQ(seen[2].body["copies"].size(), 1u);
    EXPECT_EQ(seen[0].body["copies"][42]["vault_id"], 42);
    EXPECT_EQ(seen[2].body["copies"][0]["vault_id"], "v-x");
    seen.clear();
    // Nothing to store means no request, not one with an empty list.
    run(api->putRecoveryCopies(u"o1"_s, {}));
    EXPECT_TRUE(seen.empty());
}

TEST_F(OrgOps, RecoveryRequestsAndTheirCacheEffects) {
    auto base = respond;
    respond = [base](const SeenRequest& request) -> ScriptedAnswer {
        if (request.target == "/organizations/o1/recovery")
            return {200, Json{{"recovery", {{"configured", true}}}}};
        if (request.target == "/organizations/o1/recovery/coverage")
            return {200, Json{{"coverage", {{"uncovered", {{{"vault_id", 4}}}}}}}};
        if (request.target.starts_with("/organizations/o1/recovery/sessions"))
            return {200, Json{{"session", {{"id", "s1"}}}}};
        if (request.target.starts_with("/organizations/o1/maintenance-tasks/"))
            return {200, Json{{"task", {{"id", "t1"}}}}};
        return base(request);
    };
    seen.clear();
    run(api->openRecoverySession(u"o1"_s, u"lost"_s, std::nullopt, std::nullopt));
    EXPECT_EQ(seen.back().body.dump(), R"({"reason":"lost"})");
    // The group comes before the user in the call but after it in the body. The user id "42" stays
    // text.
    run(api->openRecoverySession(u"o1"_s, u"lost"_s, QStringLiteral("g-1"), QStringLiteral("42")));
    EXPECT_EQ(seen.back().body.dump(), R"({"reason":"lost","target_user_id":"42","target_group_id":"g-1"})");

    seen.clear();
    const RecoveryStatus status = run(api->recoveryStatus(u"o1"_s));
    // A configured recovery is followed by a request for its coverage. The uncovered entry has no
    // key version and gets 1.
    EXPECT_EQ(seen.size(), 2u);
    ASSERT_EQ(status.uncovered.size(), 1u);
    EXPECT_EQ(status.uncovered[0].keyVersion, 1);

    std::vector<std::string> assembly = fullAssembly;
    std::erase(assembly, "GET /auth/session");
    std::erase(assembly, "GET /organizations/o1/groups/g1/members");
    list();
    list();
    EXPECT_EQ(seen.size(), 1u);
    // Acting on a session makes all parts stale but keeps the group member list, which is why that
    // line was erased above.
    run(api->actOnRecoverySession(u"o1"_s, u"s1"_s, u"close"_s));
    list();
    EXPECT_EQ(sortedLines(), assembly);

    list();
    run(api->completeMaintenanceTask(u"o1"_s, u"t1"_s, {}));
    list();
    std::erase(assembly, "GET /organizations"); // a forgotten organization reads its group lists again
    // Four lines are left in assembly; the listing and the group member list make six.
    EXPECT_EQ(seen.size(), assembly.size() + 2);

    respond = base;
    seen.clear();
    EXPECT_THROW(run(api->completeMaintenanceTask(u"o1"_s, u"t1"_s, {u"u2"_s})), ApiException); // no "task"
    EXPECT_EQ(seen.back().body.dump(), R"({"awaiting_grant":["u2"]})");

    // A long error is cut to 480 code units; a pair of surrogates that the cut would split is left out whole.
    respond = [](const SeenRequest&) { return ScriptedAnswer{200, Json{{"task", {{"id", "t1"}}}}}; };
    const QString emoji = QString::fromUtf8("\xF0\x9F\x94\x91");
    // The pair takes units 480 and 481, so a cut after 480 would halve it and 479 remain. With 478
    // letters in front it ends exactly at 480 and stays.
    run(api->failMaintenanceTask(u"o1"_s, u"t1"_s, QString(479, u'e') + emoji + QString(50, u'f')));
    EXPECT_EQ(seen.back().body["error"], std::string(479, 'e'));
    run(api->failMaintenanceTask(u"o1"_s, u"t1"_s, QString(478, u'e') + emoji + QString(50, u'f')));
    EXPECT_EQ(seen.back().body["error"], std::string(478, 'e') + "\xF0\x9F\x94\x91");
}

TEST_F(OrgOps, AlertsComeOncePersonalFirst) {
    respond = [](const SeenRequest& request) -> ScriptedAnswer {
        if (request.target.starts_with("/vault/personal/alerts"))
            return {200, Json::parse(R"({"data": [{"id": 1, "reason": "mine"}, {"id": 2, "reason": "p2"}]})")};
        return {200, Json::parse(R"({"data": [{"id": "1", "reason": "org"}, {"id": 3, "reason": "o3"}]})")};
    };
    // Id 1 comes as a number from the personal list and as text from the other. Both are the same
    // alert, and the personal one, read first, wins: 1, 2, 3.
    const std::vector<SecurityAlert> alerts = run(api->securityAlerts(true));
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_EQ(alerts[0].reason, QStringLiteral("mine"));
    EXPECT_EQ(alerts[2].id, QStringLiteral("3"));

    for (int status : {403, 500}) {
        respond = [status](const SeenRequest& request) -> ScriptedAnswer {
            if (request.target.starts_with("/vault/personal/alerts"))
                return {200, Json::parse(R"({"data": [{"id": 1}]})")};
            return refusal(status, "refused");
        };
        // A 403 on the organizations' alerts counts as having none, so the personal alert is still
        // returned; a 500 fails the whole call.
        if (status == 403)
            EXPECT_EQ(run(api->securityAlerts(true)).size(), 1u);
        else
            EXPECT_EQ(failureOf(api->securityAlerts(true)).status(), std::optional<int>(500));
    }
}

} // namespace
} // namespace zelvon
