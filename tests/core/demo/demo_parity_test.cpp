// Demo and real behaviour must not drift apart: the same client steps (a sync, saves, releases) run once against
// the demo server and once through the HTTPS client against a loopback server whose answers come from a second,
// identically seeded demo engine. The records the client ends up with must be the same.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/demo/mock_zelvon_api.h"
#include "core/https/http_zelvon_api.h"
#include "core/records/time_format.h"
#include "crypto/envelope.h"
#include "support/loopback_server.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using test::LoopbackReply;
using test::LoopbackRequest;
using test::LoopbackServer;
using test::runTask;

// Both ids are used twice, by the seed and by the client steps, so the group vault that gets the
// SSH key and the second approver are the ones the engines know.
const QString groupVault = QStringLiteral("v-team");
const QString colleague = QStringLiteral("u7");

// Both engines start from this: the personal vault, an organization with one group vault whose rule covers SSH
// keys, the user holding both vault keys.
void seed(MockServerCore& core) {
    // This is a reference into the engine, so each set and push_back below changes the engine's
    // own state at once.
    MockServerState& state = core.state();
    MockVault personal;
    personal.id = demoPersonalVaultId;
    personal.owner = demoUserId;
    // The tests only compare this text between the two runs and never unwrap it, so any distinct
    // text will do.
    personal.grants.set(demoUserId, QStringLiteral("wrapped-personal"));
    state.vaults.set(personal.id, personal);

    Organization organization;
    organization.id = QStringLiteral("o1");
    organization.name = QStringLiteral("Team");
    organization.role = OrgRole::owner;
    Member me = core.me();
    Member other;
    other.id = colleague;
    other.name = QStringLiteral("Colleague");
    organization.members = {me, other};
    Group group;
    group.id = QStringLiteral("g1");
    group.name = QStringLiteral("Everyone");
    group.vaultId = groupVault;
    group.memberIds = {demoUserId, colleague};
    organization.groups.push_back(group);
    // The organization is copied here together with its group, so later changes to the local
    // objects would not reach the engine. Only their ids are read after this point.
    state.organizations.push_back(organization);

    MockVault team;
    team.id = groupVault;
    team.type = VaultType::group;
    team.groupId = group.id;
    team.orgId = organization.id;
    // Version 2 differs from the personal vault on purpose: the client steps seal the SSH key's
    // metadata with key version 2 and the note's with version 1.
    team.keyVersion = 2;
    team.grants.set(demoUserId, QStringLiteral("wrapped-team"));
    state.vaults.set(team.id, team);
    // Rules and minimum approvals are stored under the group's id, not the vault's. Without the
    // SSH rule the last client step would have nothing to be refused for, and approvalByRule would
    // not be expected on the saved key.
    state.approvalRules.set(group.id, ApprovalRules{.ssh = true});
    state.minimumApprovals.set(group.id, 1);
}

// ---- The server's wire form of the engine's answers ----

Json timeJson(const std::optional<TimePoint>& time) {
    // A missing time becomes JSON null, so the field is present in the item either way.
    return time ? Json(formatIsoUtc(*time)) : Json();
}

// Writes one item field by field. A field that is left out or misspelled here reaches the client
// as missing, which shows up as a difference in expectSameItem when that field is compared.
Json itemJson(const EncryptedItem& item) {
    Json targets = Json::array();
    for (const ItemTarget& target : item.targets)
        targets.push_back(target.toJson());
    Json out{{"id", item.id.toStdString()},
             {"vault_id", item.vaultId.toStdString()},
             {"type", vaultItemTypeWireName(item.type)},
             {"encrypted_metadata", item.encryptedMetadata.toStdString()},
             {"item_key_version", item.itemKeyVersion},
             {"updated_at", timeJson(item.updatedAt)},
             {"targets", targets},
             {"can_update", item.canUpdate},
             {"can_view", item.canView},
             {"on_request", item.onRequest},
             {"approval_exempt", item.approvalExempt},
             {"approval_by_rule", item.approvalByRule}};
    // The whole object is left out for an item without TOTP settings, whereas a missing linked
    // item inside it is sent as null.
    if (item.totp) {
        out["totp"] =
            Json{{"mode", item.totp->mode.toStdString()},
                 {"digits", item.totp->digits},
                 {"period", item.totp->period},
                 {"linked_item_id", item.totp->linkedItemId ? Json(item.totp->linkedItemId->toStdString()) : Json()}};
    }
    return out;
}

Json vaultJson(const Vault& vault) {
    Json out{{"id", vault.id.toStdString()},
             {"type", vault.type == VaultType::personal ? "personal" : "group"},
             {"key_version", vault.keyVersion},
             {"wrapped_key_version", vault.wrappedKeyVersion},
             {"approval_rules", vault.approvalRules.toJson()},
             {"approval_min_approvals", vault.minApprovals},
             {"approval_unapplied", vault.unappliedCount}};
    // Absent ids and an absent wrapped key are omitted rather than sent as null. The personal
    // vault seeded above has no group, so its answer has no such entry.
    if (vault.groupId)
        out["group"] = Json{{"id", vault.groupId->toStdString()}};
    if (vault.organizationId)
        out["organization"] = Json{{"id", vault.organizationId->toStdString()}};
    if (vault.wrappedKey)
        out["wrapped_key"] = vault.wrappedKey->toStdString();
    return out;
}

// The sealed key is null for a release without one, as opposed to an empty text. The lease end
// travels as text, so the later comparison also needs it to survive formatting and parsing
// unchanged.
Json releaseJson(const ItemRelease& release) {
    return Json{{"encrypted_payload", release.encryptedPayload.toStdString()},
                {"wrapped_item_key", release.wrappedItemKey.toStdString()},
                {"sealed_item_key", release.sealedItemKey ? Json(release.sealedItemKey->toStdString()) : Json()},
                {"item_key_version", release.itemKeyVersion},
                {"lease_expires_at", formatIsoUtc(release.leaseExpiresAt)}};
}

// A missing key, a null and a value of another type all give a null QString instead of an
// exception, so an update without a wrapped item key reaches the engine as the empty text the
// client step passed.
QString textOf(const Json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Only a JSON boolean true counts. A missing key, the number 1 and the text "true" all read as
// false.
bool flagOf(const Json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The loopback server's answers, computed by a demo engine: the routes the client steps use.
class EngineServer {
public:
    // The engine is seeded before the handler is installed, so no request can meet an empty one.
    // The handler keeps a pointer to this object, which therefore has to stay where it was built.
    explicit EngineServer(Clock& clock)
        : _core(clock) {
        seed(_core);
        _server.setHandler([this](const LoopbackRequest& request) { return _answer(request); });
    }

    LoopbackServer& server() { return _server; }

private:
    LoopbackReply _answer(const LoopbackRequest& request);

    // The engine is declared before the server, so it is built first and destroyed last, and the
    // handler has a live engine for as long as the server exists.
    MockServerCore _core;
    LoopbackServer _server;
};

// Anything but an array gives an empty list. Entries keep their order, and a missing field in one
// becomes an empty text.
std::vector<MemberKey> memberKeysOf(const Json& list) {
    std::vector<MemberKey> keys;
    if (list.is_array()) {
        for (const Json& entry : list)
            keys.push_back(MemberKey{textOf(entry, "user_id"), textOf(entry, "wrapped_key")});
    }
    return keys;
}

// Keeps two cases apart for the engine: no list in the request gives nullopt, while an empty array
// gives an empty list.
std::optional<std::vector<ItemTarget>> targetsOf(const Json& body) {
    const auto it = body.find("targets");
    if (it == body.end() || !it->is_array())
        return std::nullopt;
    std::vector<ItemTarget> targets;
    for (const Json& entry : *it)
        targets.push_back(ItemTarget{textOf(entry, "target_id"), textOf(entry, "encrypted_target")});
    return targets;
}

// Matches method and path, lets the engine do the work and seals its answer for this request. A
// request that could not be opened has no method or path to look at, so it is turned away before
// the dereferences below.
LoopbackReply EngineServer::_answer(const LoopbackRequest& request) {
    if (!request.opened)
        return LoopbackReply::refusal(400, "bad_request");
    const std::string& method = request.opened->method;
    // The routes below are written without the version prefix: "/api/v1/vault/sync" becomes
    // "/vault/sync".
    const std::string path = request.opened->path.substr(std::string("/api/v1").size());
    const Json body = request.json();
    // Cuts the id out from between prefix and suffix. For "/vault/items/i5/release" the prefix has
    // 13 characters and the suffix 8, so of 23 characters the two from position 13 remain, "i5".
    // The length check comes first: it rejects an empty id and keeps the subtraction from wrapping
    // around.
    const auto idAfter = [&](const std::string& prefix, const std::string& suffix) -> std::optional<QString> {
        if (path.size() <= prefix.size() + suffix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
            return std::nullopt;
        const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
        // Needed above all for the empty suffix of the PUT route, which would otherwise take
        // "i5/release" as an id.
        if (id.find('/') != std::string::npos)
            return std::nullopt;
        return QString::fromStdString(id);
    };
    try {
        if (method == "GET" && path == "/vault/vaults") {
            Json vaults = Json::array();
            for (const Vault& vault : _core.vaults())
                vaults.push_back(vaultJson(vault));
            return LoopbackServer::sealed(request, 200, Json{{"vaults", vaults}});
        }
        if (method == "GET" && path == "/vault/sync") {
            Json items = Json::array();
            // Counts are gathered in the same pass as the items. A vault without items still gets
            // its entry, because looking it up below creates a count of 0.
            std::map<QString, std::int64_t> counts;
            for (const EncryptedItem& item : _core.items()) {
                items.push_back(itemJson(item));
                ++counts[item.vaultId];
            }
            Json vaults = Json::array();
            for (const Vault& vault : _core.vaults())
                vaults.push_back(Json{{"id", vault.id.toStdString()}, {"item_count", counts[vault.id]}});
            // The whole list goes out as one page: nothing is deleted and has_more is false.
            return LoopbackServer::sealed(request, 200,
                                          Json{{"items", items},
                                               {"deleted", Json::array()},
                                               {"vaults", vaults},
                                               {"has_more", false},
                                               {"next_cursor", "c1"}});
        }
        if (method == "POST") {
            if (auto vaultId = idAfter("/vault/vaults/", "/items")) {
                // The mode is passed on only if the request names one, so the engine can tell a
                // missing mode from an empty one.
                const std::optional<QString> mode =
                    body.contains("totp_mode") ? std::optional<QString>(textOf(body, "totp_mode")) : std::nullopt;
                const EncryptedItem item = _core.createItem(*vaultId, vaultItemTypeFromWire(body["type"]), mode);
                return LoopbackServer::sealed(request, 201, Json{{"item", itemJson(item)}});
            }
            if (auto itemId = idAfter("/vault/items/", "/release"))
                return LoopbackServer::sealed(request, 200, Json{{"release", releaseJson(_core.releaseItem(*itemId))}});
        }
        if (method == "PUT") {
            if (auto itemId = idAfter("/vault/items/", "")) {
                // The argument order is the engine's. A request without an item key version counts
                // as version 1, and one without approver keys gives an empty list.
                const EncryptedItem item = _core.updateItem(
                    *itemId, textOf(body, "encrypted_metadata"), textOf(body, "encrypted_payload"),
                    body.value("item_key_version", std::int64_t{1}), textOf(body, "wrapped_item_key"),
                    flagOf(body, "on_request"), memberKeysOf(body.value("approver_keys", Json::array())),
                    targetsOf(body), flagOf(body, "approval_exempt"));
                return LoopbackServer::sealed(request, 200, Json{{"item", itemJson(item)}});
            }
        }
    } catch (const ApiException& refusal) {
        // Turns an engine refusal into the wire form, so the client can rebuild the same
        // exception. The defaults, "refused" and status 400, apply only to a refusal without a
        // code or status; such a refusal would then differ from the one the demo run sees.
        Json error{{"code", refusal.code().value_or("refused")},
                   {"message", refusal.message().toStdString()},
                   {"details", refusal.details()}};
        return LoopbackServer::sealed(request, refusal.status().value_or(400), Json{{"error", error}});
    }
    // A client call without a route here fails the test but still gets an answer, so the client
    // step ends with a refusal.
    ADD_FAILURE() << "unexpected request " << method << " " << path;
    return LoopbackServer::sealed(request, 404, Json{{"error", {{"code", "not_found"}, {"message", "Not found."}}}});
}

// ---- The client steps ----

// One sealed metadata envelope per key version, made once, so that both runs store the same texts.
QString envelopeWithVersion(std::int64_t version) {
    static std::map<std::int64_t, QString> made;
    auto it = made.find(version);
    if (it == made.end()) {
        // Nothing in this file opens the envelope, so key and plaintext can be fixed. Only the key
        // version differs between the entries.
        const Bytes key(32, 9);
        const Bytes plain{4, 5, 6};
        it = made.emplace(version, QString::fromStdString(aeadSeal({{"item", "any"}}, key, "k", plain, "item-metadata",
                                                                   {.keyVersion = version})))
                 .first;
    }
    return it->second;
}

// Everything one run brings back, collected first and compared after both runs are over. The
// refusal stays empty if the forbidden save goes through, which the test then reports.
struct Outcome {
    std::vector<Vault> vaults;
    EncryptedItem savedNote;
    EncryptedItem savedKey;
    std::vector<EncryptedItem> synced;
    ItemRelease noteRelease;
    ItemRelease keyRelease;
    std::optional<ApiException> refusal;
};

// What an application does: look at the vaults, save a note and an SSH key that opens on request, sync, open
// both, and try a save that the rules forbid.
QCoro::Task<Outcome> clientSteps(ZelvonApi& api) {
    Outcome out;
    out.vaults = co_await api.vaults();

    // The engine assigns the item ids. They agree between the runs only because both start from
    // the same seed and create the items in the same order, so new steps belong in this shared
    // function.
    const EncryptedItem note = co_await api.createItem(demoPersonalVaultId, VaultItemType::note);
    ItemUpdateOptions withTargets;
    withTargets.targets = std::vector<ItemTarget>{ItemTarget{QStringLiteral("t1"), QStringLiteral("sealed-t1")}};
    out.savedNote = co_await api.updateItem(note.id, envelopeWithVersion(1), QStringLiteral("payload-note"), 1,
                                            QStringLiteral("wik-note"), withTargets);

    const EncryptedItem key = co_await api.createItem(groupVault, VaultItemType::sshKey);
    // An item that opens on request carries one sealed key for each approver, here both members of
    // the group, and is therefore saved with an empty wrapped item key.
    ItemUpdateOptions gated;
    gated.onRequest = true;
    gated.approverKeys = {MemberKey{demoUserId, QStringLiteral("sealed-u1")},
                          MemberKey{colleague, QStringLiteral("sealed-u7")}};
    out.savedKey =
        co_await api.updateItem(key.id, envelopeWithVersion(2), QStringLiteral("payload-key"), 1, QString(), gated);

    // The sync follows both saves, so it has to list exactly these two items in their saved form.
    out.synced = co_await api.items();
    out.noteRelease = co_await api.releaseItem(note.id);
    out.keyRelease = co_await api.releaseItem(key.id);

    // An SSH key of a vault whose rule covers SSH keys cannot be stored as an ordinary item.
    try {
        // This save uses default options, so the item would no longer open on request. It comes
        // last and its result is dropped; only the refusal matters.
        co_await api.updateItem(key.id, envelopeWithVersion(2), QStringLiteral("payload-key"), 1,
                                QStringLiteral("wik-key"));
    } catch (const ApiException& refusal) {
        out.refusal = refusal;
    }
    co_return out;
}

void expectSameItem(const EncryptedItem& demo, const EncryptedItem& real) {
    SCOPED_TRACE(demo.id.toStdString());
    EXPECT_EQ(demo.id, real.id);
    EXPECT_EQ(demo.vaultId, real.vaultId);
    EXPECT_EQ(demo.type, real.type);
    EXPECT_EQ(demo.encryptedMetadata, real.encryptedMetadata);
    EXPECT_EQ(demo.itemKeyVersion, real.itemKeyVersion);
    EXPECT_EQ(demo.canUpdate, real.canUpdate);
    EXPECT_EQ(demo.canView, real.canView);
    EXPECT_EQ(demo.onRequest, real.onRequest);
    EXPECT_EQ(demo.updatedAt, real.updatedAt);
    // The loop indexes both lists, so a difference in length has to stop here. ASSERT leaves only
    // this function; the caller goes on with its next comparison.
    ASSERT_EQ(demo.targets.size(), real.targets.size());
    for (std::size_t i = 0; i < demo.targets.size(); ++i) {
        EXPECT_EQ(demo.targets[i].targetId, real.targets[i].targetId);
        EXPECT_EQ(demo.targets[i].encryptedTarget, real.targets[i].encryptedTarget);
    }
    // Only the presence of TOTP settings is compared, not their content.
    EXPECT_EQ(demo.totp.has_value(), real.totp.has_value());
    EXPECT_EQ(demo.approvalExempt, real.approvalExempt);
    EXPECT_EQ(demo.approvalByRule, real.approvalByRule);
}

// Equal lease ends also depend on both clocks showing the same time when the item is released.
void expectSameRelease(const ItemRelease& demo, const ItemRelease& real) {
    EXPECT_EQ(demo.encryptedPayload, real.encryptedPayload);
    EXPECT_EQ(demo.wrappedItemKey, real.wrappedItemKey);
    EXPECT_EQ(demo.itemKeyVersion, real.itemKeyVersion);
    EXPECT_EQ(demo.leaseExpiresAt, real.leaseExpiresAt);
    EXPECT_EQ(demo.sealedItemKey, real.sealedItemKey);
}

TEST(DemoParity, TheSameClientStepsGiveTheSameRecordsFromTheDemoAndOverHttps) {
    // Each side has its own clock and neither is advanced here, so times taken from them can be
    // compared exactly. Zero latency lets the demo answer without the clock having to move.
    ManualClock demoClock;
    MockZelvonApi demo(demoClock, Microseconds::zero());
    seed(demo.core());

    ManualClock realClock;
    // This engine is separate from the demo's, so the second run does not find the items of the
    // first. It must exist before the client, which takes its address and channel pin.
    EngineServer engine(realClock);
    HttpZelvonApi real(engine.server().baseUrl(), {engine.server().channelPin()}, realClock);

    const Outcome fromDemo = runTask(clientSteps(demo));
    const Outcome fromReal = runTask(clientSteps(real));

    // The fixed count comes first, because two empty lists would also be equal.
    ASSERT_EQ(fromDemo.vaults.size(), 2u);
    ASSERT_EQ(fromDemo.vaults.size(), fromReal.vaults.size());
    for (std::size_t i = 0; i < fromDemo.vaults.size(); ++i) {
        const Vault& a = fromDemo.vaults[i];
        const Vault& b = fromReal.vaults[i];
        SCOPED_TRACE(a.id.toStdString());
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.groupId, b.groupId);
        EXPECT_EQ(a.organizationId, b.organizationId);
        EXPECT_EQ(a.wrappedKeyVersion, b.wrappedKeyVersion);
        EXPECT_EQ(a.wrappedKey, b.wrappedKey);
        EXPECT_EQ(a.approvalRules.toJson(), b.approvalRules.toJson());
        EXPECT_EQ(a.minApprovals, b.minApprovals);
        EXPECT_EQ(a.unappliedCount, b.unappliedCount);
        EXPECT_EQ(a.keyVersion, b.keyVersion);
    }

    expectSameItem(fromDemo.savedNote, fromReal.savedNote);
    expectSameItem(fromDemo.savedKey, fromReal.savedKey);
    // Equality alone would also hold if both sides were wrong in the same way, so a few values are
    // checked outright.
    EXPECT_TRUE(fromDemo.savedKey.onRequest);
    EXPECT_TRUE(fromDemo.savedKey.approvalByRule);

    ASSERT_EQ(fromDemo.synced.size(), 2u);
    ASSERT_EQ(fromDemo.synced.size(), fromReal.synced.size());
    // Items are paired by position, so the order of the synced list has to agree as well.
    for (std::size_t i = 0; i < fromDemo.synced.size(); ++i)
        expectSameItem(fromDemo.synced[i], fromReal.synced[i]);

    expectSameRelease(fromDemo.noteRelease, fromReal.noteRelease);
    expectSameRelease(fromDemo.keyRelease, fromReal.keyRelease);
    // Of the two sealed keys saved with the item, the release hands out the one meant for the demo
    // user.
    EXPECT_EQ(fromDemo.keyRelease.sealedItemKey, QStringLiteral("sealed-u1"));

    // Two missing refusals must not pass as equal, and the lines below dereference both.
    ASSERT_TRUE(fromDemo.refusal.has_value());
    ASSERT_TRUE(fromReal.refusal.has_value());
    EXPECT_EQ(fromDemo.refusal->status(), fromReal.refusal->status());
    EXPECT_EQ(fromDemo.refusal->code(), fromReal.refusal->code());
    EXPECT_EQ(fromDemo.refusal->message(), fromReal.refusal->message());
}

} // namespace
} // namespace zelvon
