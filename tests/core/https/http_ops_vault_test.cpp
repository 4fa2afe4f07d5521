// The item sync and its cache, item storage rules, vault keys and rotation batches, and the trash listing.
#include <QUrlQuery>

#include "crypto/envelope.h"
#include "http_ops_fixture.h"

namespace zelvon {
namespace {

using test::ScriptedAnswer;
using test::SeenRequest;

// The query value of a request target, or nothing.
std::optional<std::string> queryValue(const SeenRequest& request, const char* name) {
    // A target without a question mark gives nothing, the same answer as an absent parameter. A
    // parameter that is present but empty gives an empty string instead, so the tests can tell
    // "not sent" from "sent blank".
    const auto mark = request.target.find('?');
    if (mark == std::string::npos)
        return std::nullopt;
    const QUrlQuery query(QString::fromStdString(request.target.substr(mark + 1)));
    if (!query.hasQueryItem(QString::fromUtf8(name)))
        return std::nullopt;
    return query.queryItemValue(QString::fromUtf8(name), QUrl::FullyDecoded).toStdString();
}

// The id is a JSON number here, while the tests compare cached ids as text, so each sync also
// exercises that conversion.
Json itemRow(int id, const char* vault) {
    return Json{{"id", id}, {"vault_id", vault}, {"encrypted_metadata", "m"}};
}

// Passing no vaults leaves the "vaults" key out altogether, which is different from an empty list:
// the sync treats a missing key as "no news about vaults". With the defaults the page ends the
// sync and hands out cursor "c1".
Json page(Json items, std::optional<Json> vaults, const char* cursor = "c1", bool more = false) {
    Json answer = {{"items", std::move(items)}, {"next_cursor", cursor}, {"has_more", more}};
    if (vaults)
        answer["vaults"] = std::move(*vaults);
    return answer;
}

std::vector<QString> idsOf(const std::vector<EncryptedItem>& items) {
    std::vector<QString> ids;
    for (const EncryptedItem& item : items)
        ids.push_back(item.id);
    return ids;
}

class VaultOps : public test::OpsServer {
protected:
    // Answers sync pages: the full sync (no cursor) and the incremental one (with a cursor).
    void syncPages(Json full, Json incremental) {
        // Both pages are captured by copy, since the handler runs long after syncPages has
        // returned and its arguments are gone.
        respond = [full, incremental](const SeenRequest& request) {
            return ScriptedAnswer{200, queryValue(request, "cursor") ? incremental : full};
        };
    }
};

TEST_F(VaultOps, CountMismatchLeadsToExactlyOneFullResync) {
    // The cache starts empty, so the first run sends no cursor and gets two rows for a count of 2.
    // They agree, and one request is enough.
    syncPages(page({itemRow(1, "v1"), itemRow(2, "v1")}, Json{{{"id", "v1"}, {"item_count", 2}}}),
              page(Json::array(), Json{{{"id", "v1"}, {"item_count", 3}}}));
    EXPECT_EQ(idsOf(run(api->items())), texts({"1", "2"}));
    EXPECT_EQ(seen.size(), 1u);

    // Now the cache holds 2 items and cursor "c1". The incremental page adds nothing but claims 3,
    // so a request without a cursor must follow. That full page brings 3 rows and claims 5; a sync
    // that retried on every mismatch would loop forever here.
    seen.clear();
    // The full sync still disagrees: the answer is given after that one resync anyway.
    syncPages(page({itemRow(1, "v1"), itemRow(2, "v1"), itemRow(3, "v1")}, Json{{{"id", "v1"}, {"item_count", 5}}}),
              page(Json::array(), Json{{{"id", "v1"}, {"item_count", 3}}}));
    EXPECT_EQ(idsOf(run(api->items())), texts({"1", "2", "3"}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(queryValue(seen[0], "cursor"), std::optional<std::string>("c1"));
    EXPECT_EQ(queryValue(seen[1], "cursor"), std::nullopt);
}

TEST_F(VaultOps, UnknownCountsNeverResync) {
    // A count of -1 or of text means unknown. Compared literally, -1 would differ from the one or
    // two rows held for v1 and force a second request.
    syncPages(page({itemRow(1, "v1")}, Json{{{"id", "v1"}, {"item_count", -1}}, {{"id", "v2"}, {"item_count", "x"}}}),
              page({itemRow(2, "v1")}, Json{{{"id", "v1"}, {"item_count", -1}}, {{"id", "v2"}, {"item_count", "x"}}}));
    run(api->items());
    seen.clear();
    EXPECT_EQ(idsOf(run(api->items())), texts({"1", "2"}));
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(VaultOps, SyncDropsDraftsDeletionsAndVaultsNoLongerListed) {
    // None of these vault entries has an item_count, so no mismatch can trigger a full resync that
    // would bring the four items back.
    syncPages(page({itemRow(1, "v1"), itemRow(2, "v2"), itemRow(3, "v1"), itemRow(4, "v1")},
                   Json{{{"id", "v1"}}, {{"id", "v2"}}}),
              [] {
                  // The draft row still carries metadata, so the draft flag alone has to remove
                  // item 1. The row for item 3 has nothing but its id.
                  Json answer = page({{{"id", 1}, {"draft", true}, {"encrypted_metadata", "m"}}, {{"id", 3}}},
                                     Json{{{"id", "v1"}}});
                  answer["deleted"] = Json{{{"id", 4}}};
                  return answer;
              }());
    run(api->items());
    // Item 1 became a draft, 3 lost its metadata, 4 was deleted, and vault v2 is gone.
    EXPECT_TRUE(run(api->items()).empty());
}

TEST_F(VaultOps, PagesWithoutVaultCountsDropNothing) {
    // The first run caches items 1 and 2 in two vaults, giving the next page something it could
    // wrongly drop.
    syncPages(page({itemRow(1, "v1"), itemRow(2, "v2")}, Json{{{"id", "v1"}}, {{"id", "v2"}}}),
              page({itemRow(3, "v1")}, std::nullopt));
    run(api->items());
    // The incremental page names no vaults: every cached item stays.
    EXPECT_EQ(idsOf(run(api->items())), texts({"1", "2", "3"}));

    // A first page with counts, a later page without: the earlier counts stay in force.
    seen.clear();
    // The cache holds 1, 2 and 3 at this point. The first page lists v1 alone, so item 2 and the
    // new item 5 must go with v2. The second page adds 6, leaving 1, 3 and 6 in v1, which matches
    // the count of 3 and needs no resync. If the page without vaults cleared the earlier list, 2
    // and 5 would stay.
    respond = [](const SeenRequest& request) {
        if (queryValue(request, "cursor") == std::optional<std::string>("c1"))
            return ScriptedAnswer{200, page({itemRow(5, "v2")}, Json{{{"id", "v1"}, {"item_count", 3}}}, "c2", true)};
        return ScriptedAnswer{200, page({itemRow(6, "v1")}, std::nullopt, "c3")};
    };
    EXPECT_EQ(idsOf(run(api->items())), texts({"1", "3", "6"}));
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(VaultOps, SyncStopsAfterFourHundredPagesAndKeepsTheCursor) {
    int served = 0;
    // Every answer claims there is more, so the page limit is the one thing that can end the loop.
    // The cursor text is a temporary that page copies into its JSON before the statement ends.
    respond = [&served](const SeenRequest&) {
        ++served;
        return ScriptedAnswer{200, page(Json::array(), std::nullopt, ("p" + std::to_string(served)).c_str(), true)};
    };
    run(api->items());
    EXPECT_EQ(served, 400);
    seen.clear();
    // The next run continues from the last page served, "p400", rather than starting again without
    // a cursor.
    run(api->items());
    EXPECT_EQ(queryValue(seen.front(), "cursor"), std::optional<std::string>("p400"));
}

TEST_F(VaultOps, SyncAsksForLaterRevocationsAndKeepsTheNotices) {
    // The organization id arrives as the number 9 and becomes the text key "9" in the maintenance
    // map.
    respond = [](const SeenRequest&) {
        Json answer = page(Json::array(), std::nullopt);
        answer["revocations"] = {{"counter", 4}};
        answer["maintenance"] = {{{"organization_id", 9}, {"open", 2}}};
        return ScriptedAnswer{200, answer};
    };
    run(api->items());
    EXPECT_EQ(queryValue(seen.back(), "revocations_after"), std::nullopt);
    EXPECT_EQ(api->syncNotices().revocations->counter, 4);
    EXPECT_EQ(api->syncNotices().maintenance.at(QStringLiteral("9")).open, 2);
    // The answer's counter is 4, yet the next request carries 1: the parameter comes from what the
    // caller set, not from the last notice received.
    api->setRevocationsAfter(1);
    run(api->items());
    EXPECT_EQ(queryValue(seen.back(), "revocations_after"), std::optional<std::string>("1"));
}

// The payload and key are arbitrary; the key version in the envelope is what matters. The tests
// never give this key to the api, so the version has to be readable without decrypting.
std::string vaultMetadataEnvelope(std::int64_t keyVersion) {
    const Bytes key(32, 7);
    return aeadSeal(EnvelopeContext{{"vault", std::string("v1")}}, key, "v1", Bytes{1}, purposes::itemMetadata,
                    {.keyVersion = keyVersion});
}

TEST_F(VaultOps, UpdateItemSendsFieldsByTheItemsVault) {
    respond = [](const SeenRequest& request) {
        if (request.target == "/vault/vaults")
            return ScriptedAnswer{200, Json::parse(R"({"vaults": [{"id": "gv", "type": "group", "group": {"id": "g1"}},
                                                                   {"id": "pv", "type": "personal"}]})")};
        if (request.target.starts_with("/vault/sync"))
            return ScriptedAnswer{200, page({itemRow(5, "gv"), itemRow(6, "pv")}, std::nullopt)};
        return ScriptedAnswer{200, Json{{"item", itemRow(5, "gv")}}};
    };
    // updateItem receives just an item id, so the vault list and the items are loaded first: item
    // 5 leads to the group vault gv and item 6 to the personal vault pv.
    run(api->vaults());
    run(api->items());
    const QString metadata = QString::fromStdString(vaultMetadataEnvelope(2));
    // The names are collected in the order of the body, and the expected lists are not
    // alphabetical, so these checks cover field order as well as presence.
    const auto keysOf = [&] {
        std::vector<std::string> keys;
        for (const auto& [key, value] : seen.back().body.items())
            keys.push_back(key);
        return keys;
    };
    using Keys = std::vector<std::string>;

    // A plain update in a personal vault leaves out the approval fields and the targets. The
    // key_version of 2 is taken from the metadata envelope, not from an argument.
    run(api->updateItem(u"6"_s, metadata, u"P"_s, 1, u"WK"_s));
    EXPECT_EQ(keysOf(),
              (Keys{"key_version", "item_key_version", "encrypted_metadata", "encrypted_payload", "wrapped_item_key"}));
    EXPECT_EQ(seen.back().body["key_version"], 2);

    // For an on-request item the wrapped key is sent blank although "WK" was passed; the
    // approvers' copies go out instead. The empty target list is a set value, so it is sent as [],
    // whereas the call above left it unset and sent no field.
    run(api->updateItem(
        u"6"_s, metadata, u"P"_s, 1, u"WK"_s,
        {.onRequest = true, .approverKeys = {{u"u2"_s, u"G"_s}}, .targets = std::vector<ItemTarget>{}}));
    EXPECT_EQ(keysOf(), (Keys{"key_version", "item_key_version", "encrypted_metadata", "encrypted_payload",
                              "wrapped_item_key", "on_request", "approver_keys", "targets"}));
    EXPECT_EQ(seen.back().body["wrapped_item_key"], "");
    EXPECT_EQ(seen.back().body["approver_keys"].dump(), R"([{"user_id":"u2","wrapped_key":"G"}])");
    EXPECT_EQ(seen.back().body["targets"], Json::array());

    // In a group vault, asking for on-request and exemption together sends the exemption as false.
    run(api->updateItem(u"5"_s, metadata, u"P"_s, 1, u"WK"_s, {.onRequest = true, .approvalExempt = true}));
    EXPECT_EQ(seen.back().body["on_request"], true);
    EXPECT_EQ(seen.back().body["approval_exempt"], false);

    // With default options a group vault still gets both flags, written out as false, unlike the
    // personal vault above.
    run(api->updateItem(u"5"_s, metadata, u"P"_s, 1, u"WK"_s));
    EXPECT_EQ(seen.back().body["on_request"], false);
    EXPECT_EQ(seen.back().body["approval_exempt"], false);

    run(api->updateItem(u"6"_s, metadata, u"P"_s, 1, u"WK"_s, {.secretChanged = true}));
    EXPECT_EQ(seen.back().line(), "POST /vault/items/6/rotate");

    // No key version can be read from this text, so the update must fail before any request
    // leaves.
    const std::size_t before = seen.size();
    EXPECT_EQ(failureOf(api->updateItem(u"6"_s, u"not an envelope"_s, u"P"_s, 1, u"WK"_s)).message(),
              QStringLiteral("This item could not be prepared for upload."));
    EXPECT_EQ(seen.size(), before);
}

TEST_F(VaultOps, VaultKeysAndRotationBatches) {
    respond = [](const SeenRequest& request) {
        if (request.target == "/vault/vaults")
            return ScriptedAnswer{200, Json::parse(R"({"vaults": [{"id": "pv", "type": "personal"}]})")};
        return ScriptedAnswer{};
    };
    // An empty key list ends the call at once, without even fetching the vault list.
    run(api->putVaultKeys(u"pv"_s, 2, {}));
    EXPECT_TRUE(seen.empty());

    // Batches hold at most 200 items, so 450 become 200, 200 and 50. The third starts at index 2 *
    // 200 = 400, and its text id is sent as a number.
    std::vector<RotationItem> items;
    for (int i = 0; i < 450; ++i)
        items.push_back(RotationItem{QString::number(i), 1, u"W"_s, u"M"_s, {}});
    run(api->rotateVault(u"pv"_s, items, 3, {{u"u1"_s, u"K"_s}}));
    // The vault list comes first because the vault's type selects the key path, here the personal
    // one. The new keys are stored before the first rewrap batch.
    std::vector<std::string> expected = {"GET /vault/vaults", "PUT /vault/personal/key", "POST /vault/vaults/pv/rewrap",
                                         "POST /vault/vaults/pv/rewrap", "POST /vault/vaults/pv/rewrap"};
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(seen[2].body["items"].size(), 200u);
    EXPECT_EQ(seen[3].body["items"].size(), 200u);
    EXPECT_EQ(seen[4].body["items"].size(), 50u);
    EXPECT_EQ(seen[4].body["items"][0]["item_id"], 400);

    // The vault list was loaded by the rotation above and lacks gv, so the call fails from that
    // list without asking the server again.
    seen.clear();
    EXPECT_EQ(failureOf(api->putVaultKeys(u"gv"_s, 2, {{u"u1"_s, u"K"_s}})).message(),
              QStringLiteral("That vault is not available on this device."));
    EXPECT_TRUE(seen.empty());
}

TEST_F(VaultOps, TrashLeavesOutItemsThatCameBack) {
    respond = [](const SeenRequest& request) {
        // The first page reports "a" and "c" as deleted, and the second lists "a" among the live
        // items. An item must therefore be taken out of the trash when a later page shows it
        // again; the rest keep their order of arrival, "c" then "b".
        if (!queryValue(request, "cursor"))
            return ScriptedAnswer{200, Json{{"deleted", {{{"id", "a"}, {"vault_id", 1}}, {{"id", "c"}}}},
                                            {"has_more", true},
                                            {"next_cursor", "n"}}};
        return ScriptedAnswer{200, Json{{"items", {{{"id", "a"}}}}, {"deleted", {{{"id", "b"}}}}}};
    };
    const std::vector<DeletedItem> trash = run(api->deletedItems());
    ASSERT_EQ(trash.size(), 2u);
    EXPECT_EQ(trash[0].id, QStringLiteral("c"));
    EXPECT_EQ(trash[1].id, QStringLiteral("b"));
    EXPECT_EQ(seen[1].target, "/vault/sync?limit=500&cursor=n");
}

TEST_F(VaultOps, ReleaseLeaseFallbacks) {
    // The release object is empty and names no expiry, so each call falls back to its own lease:
    // one hour for a release, 60 seconds for a passkey assertion. The exact comparison needs a
    // clock that stands still between call and check.
    respond = [](const SeenRequest&) { return ScriptedAnswer{200, Json{{"release", Json::object()}}}; };
    EXPECT_EQ(run(api->releaseItem(u"5"_s)).leaseExpiresAt, clock.now() + std::chrono::hours(1));
    EXPECT_EQ(run(api->passkeyAssertion(u"5"_s, Bytes{1})).leaseExpiresAt, clock.now() + std::chrono::seconds(60));
    // The default answer is refused as unexpected instead of getting a fallback lease.
    respond = [](const SeenRequest&) { return ScriptedAnswer{}; };
    EXPECT_EQ(failureOf(api->releaseItem(u"5"_s)).message(), QStringLiteral("Unexpected response from the server."));
}

TEST_F(VaultOps, RotationMaterialFollowsThePages) {
    respond = [](const SeenRequest& request) {
        // The first page points to after_id 1, and the second request must carry it. The second
        // page ends the loop with has_more false and gives its key version as the text "3", which
        // has to be read as a number.
        if (!queryValue(request, "after_id"))
            return ScriptedAnswer{200, Json{{"items", {{{"id", 1}}}}, {"has_more", true}, {"next_after_id", 1}}};
        return ScriptedAnswer{200, Json{{"items", {{{"id", 2}, {"item_key_version", "3"}}}}, {"has_more", false}}};
    };
    const std::vector<RotationItem> items = run(api->vaultRotationMaterial(u"7"_s));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].itemKeyVersion, 3);
    EXPECT_EQ(seen[1].target, "/vault/vaults/7/rewrap/items?limit=200&after_id=1");
}

} // namespace
} // namespace zelvon
