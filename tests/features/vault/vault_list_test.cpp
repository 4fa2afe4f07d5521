// Which items the vault list shows under the organization, group and kind filters, and how its model keeps the
// user's place.
#include <QAbstractItemModelTester>
#include <gtest/gtest.h>

#include "core/app_state/app_state.h"
#include "crypto/keys.h"
#include "features/vault/vault_list.h"

namespace zelvon {
namespace {

// The name is the id, so a test can state the list it expects by id.
VaultItem listItem(const QString& id, const QString& vaultId, VaultItemType type = VaultItemType::login) {
    VaultItem item;
    item.id = id;
    item.name = id;
    item.vaultId = vaultId;
    item.type = type;
    return item;
}

Group listGroup(const QString& id, const QString& vaultId, bool everyone = false) {
    Group group;
    group.id = id;
    group.name = id;
    group.vaultId = vaultId;
    group.everyone = everyone;
    return group;
}

// A personal vault, organization A with its everyone group, a group "dev" and a vault of no known group,
// organization B, and an organization the user is only invited to.
class VaultListTest : public ::testing::Test {
protected:
    void SetUp() override {
        KeyringData data{User{}, QString(), QString(), KeySet::generate()};
        data.personalVaultId = QStringLiteral("pv");
        state.keyringData = std::move(data);
        // The id decides the rest: pv is the personal vault with no organization, a-dev a group
        // vault of organization A, b-all one of B. A vault added here needs one of these prefixes
        // to belong to an organization.
        for (const char* id : {"pv", "a-all", "a-dev", "a-loose", "b-all"}) {
            Vault vault;
            vault.id = QString::fromLatin1(id);
            vault.type = vault.id == QLatin1String("pv") ? VaultType::personal : VaultType::group;
            if (vault.id.startsWith(QLatin1String("a-")))
                vault.organizationId = QStringLiteral("A");
            if (vault.id.startsWith(QLatin1String("b-")))
                vault.organizationId = QStringLiteral("B");
            state.vaults.push_back(vault);
        }
        Organization a;
        a.id = QStringLiteral("A");
        a.name = QStringLiteral("Acme");
        // No group points at a-loose, although the vault itself belongs to A. Item A3 lies in it
        // and so shows what the filters do with an organization's vault that has no group in the
        // state.
        a.groups = {listGroup(QStringLiteral("a-everyone"), QStringLiteral("a-all"), true),
                    listGroup(QStringLiteral("dev"), QStringLiteral("a-dev"))};
        Organization b;
        b.id = QStringLiteral("B");
        b.name = QStringLiteral("Bolt");
        b.groups = {listGroup(QStringLiteral("b-everyone"), QStringLiteral("b-all"), true)};
        Organization c;
        c.id = QStringLiteral("C");
        c.name = QStringLiteral("Invited");
        c.invited = true;
        state.organizations = {a, b, c};
        // The tests rely on this order: the expected lists follow it, and the model test takes P
        // as row 0, A1 as row 1 and B1 as row 4. The kinds differ so that the result of a kind
        // filter can be told by its ids.
        state.items = {listItem(QStringLiteral("P"), QStringLiteral("pv")),
                       listItem(QStringLiteral("A1"), QStringLiteral("a-all"), VaultItemType::totp),
                       listItem(QStringLiteral("A2"), QStringLiteral("a-dev"), VaultItemType::sshKey),
                       listItem(QStringLiteral("A3"), QStringLiteral("a-loose"), VaultItemType::passkey),
                       listItem(QStringLiteral("B1"), QStringLiteral("b-all"), VaultItemType::apiKey)};
    }

    QStringList visible(const VaultListFilters& filters) {
        QStringList names;
        for (const std::size_t position : visibleItemPositions(state, filters))
            names << state.items[position].name;
        return names;
    }

    AppState state;
};

TEST_F(VaultListTest, OrganizationGroupAndKindFilters) {
    const auto org = [](const char* id) { return std::optional<QString>(QString::fromLatin1(id)); };
    // An unset organizationId means no filter, while one that holds a default QString means the
    // personal vault: the first gives P A1 A2 A3 B1, the second just P. An id that matches no
    // joined organization filters nothing, so a choice that has gone stale does not empty the
    // list.
    const struct {
        const char* name;
        VaultListFilters filters;
        const char* shown;
    } cases[] = {
        {"every organization", {}, "P A1 A2 A3 B1"},
        {"personal only", {.organizationId = QString()}, "P"},
        {"one organization, a vault of no known group included", {.organizationId = org("A")}, "A1 A2 A3"},
        {"one group", {.organizationId = org("A"), .groupId = org("dev")}, "A2"},
        {"a group of another organization is ignored",
         {.organizationId = org("A"), .groupId = org("b-everyone")},
         "A1 A2 A3"},
        {"an invitation filters nothing", {.organizationId = org("C")}, "P A1 A2 A3 B1"},
        {"a left organization filters nothing", {.organizationId = org("gone")}, "P A1 A2 A3 B1"},
        {"logins take codes and passkeys", {.kind = VaultKindFilter::logins}, "P A1 A3"},
        {"secrets are API keys", {.kind = VaultKindFilter::secrets}, "B1"},
        {"shared is outside the personal vault", {.kind = VaultKindFilter::shared}, "A1 A2 A3 B1"},
        {"kind within an organization", {.kind = VaultKindFilter::sshKeys, .organizationId = org("A")}, "A2"},
        {"query of spaces", {.query = QStringLiteral("   ")}, "P A1 A2 A3 B1"},
        {"query in another case", {.query = QStringLiteral(" a2 ")}, "A2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(visible(c.filters).join(QLatin1Char(' ')), QString::fromLatin1(c.shown));
    }
    std::vector<QString> filterable;
    for (const Organization* o : filterableOrganizations(state))
        filterable.push_back(o->id);
    EXPECT_EQ(filterable, (std::vector<QString>{QStringLiteral("A"), QStringLiteral("B")}));
    const auto places = vaultPlaces(state);
    EXPECT_FALSE(places.contains(QStringLiteral("pv")));
    // The vault a-loose has a place, only without a group, whereas the personal vault has no place
    // at all. Code that reads a place must allow for both.
    EXPECT_EQ(places.at(QStringLiteral("a-loose")).groupId, std::nullopt);
    EXPECT_EQ(places.at(QStringLiteral("a-dev")).groupId, QStringLiteral("dev"));
}

TEST_F(VaultListTest, ModelFollowsTheListAndReadsItemsAfresh) {
    VaultItemModel model(state);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    int resets = 0;
    // Connected before the first setPositions, so the first fill counts as reset 1 and the numbers
    // expected later include it.
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    model.setPositions(visibleItemPositions(state, {}));
    EXPECT_EQ(model.rowCount(), 5);
    EXPECT_EQ(model.rowOf(QStringLiteral("A2")), 2);
    EXPECT_EQ(model.index(4).data(VaultItemModel::SharedRole).toString(), QStringLiteral("Shared with Bolt"));
    EXPECT_EQ(model.index(0).data(VaultItemModel::SharedRole).toString(), QString());

    // The same rows with a changed value: no reset, and the row reads the new value.
    state.items[1].name = QStringLiteral("renamed");
    model.setPositions(visibleItemPositions(state, {}));
    // Positions 0 to 4 are the same as before, so the model keeps its rows, and with them the
    // user's place; the new name is read from the state when asked for.
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(model.index(1).data().toString(), QStringLiteral("renamed"));

    // The state's list changed before the refresh: a row never shows another item.
    state.items.erase(state.items.begin());
    // With P erased, A1 has moved from position 1 to 0 and A2 now stands at 1. Row 1 still gives
    // A1's name, so a row has to be matched by its item and not by position alone. Row 0 has lost
    // P and gives an invalid value instead of showing A1 twice.
    EXPECT_EQ(model.index(1).data().toString(), QStringLiteral("renamed"));
    EXPECT_FALSE(model.index(0).data().isValid());
    model.setPositions(visibleItemPositions(state, {}));
    // Four positions replace five, so this time the rows are reset, and A2 moves from row 2 to row
    // 1.
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(model.rowOf(QStringLiteral("A2")), 1);
}

} // namespace
} // namespace zelvon
