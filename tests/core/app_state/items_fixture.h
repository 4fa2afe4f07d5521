// An opened account on the demo server with the item operations wired in, an organization of the user's own with
// a keyed group vault when a test asks for one, and helpers that read what the server stores for an item with the
// real cryptography.
#pragma once

#include <optional>

#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/trash.h"
#include "core/app_state/unlock_lock.h"
#include "core/app_state/vault_recipients.h"
#include "refresh_account_fixture.h"

namespace zelvon::test {

class ItemsFixture : public RefreshAccountFixture {
protected:
    AppState* opened = nullptr;
    std::optional<SymmetricKey> groupKey;
    QString groupVault;
    QString teamId;

    ~ItemsFixture() override {
        if (groupKey)
            groupKey->wipeKey();
    }

    // The account open with every operation group wired and a first refresh done.
    AppState& openItems() {
        AppState& state = openAccount();
        refresh(state);
        opened = &state;
        return state;
    }

    // An organization of the user (its owner) whose first group vault holds a key granted to the user: the key the
    // groups made when the organization was created.
    void addTeamVault(AppState& state) {
        const Organization team = runTask(state.part<Organizations>().createOrganization(QStringLiteral("Team")));
        teamId = team.id;
        groupVault = groupVaultOf(team.id);
        refresh(state);
        ASSERT_TRUE(state._vaultKeys.contains(groupVault));
        groupKey.emplace(state._vaultKeys.at(groupVault));
    }

    ItemSave& saving(AppState& state) { return state.part<ItemSave>(); }
    ItemQueries& queries(AppState& state) { return state.part<ItemQueries>(); }

    static VaultItem login(const QString& name, const QString& password, const QString& url = QString()) {
        VaultItem item;
        item.type = VaultItemType::login;
        item.name = name;
        item.username = QStringLiteral("ada");
        item.password = SecretText(password);
        item.url = url;
        return item;
    }

    // The item key the server holds for the item, unwrapped with the given vault key.
    SymmetricKey serverItemKey(const QString& itemId, const SymmetricKey& vaultKey) {
        const MockItem& stored = *server().items.find(itemId);
        return unwrapItemKey(stored.wrappedItemKey.toStdString(), vaultKey, itemId.toStdString(),
                             static_cast<int>(stored.itemKeyVersion));
    }

    // The stored payload opened with the stored item key (unwrapped with the vault key).
    Json serverPayload(const QString& itemId, const SymmetricKey& vaultKey) {
        SymmetricKey itemKey = serverItemKey(itemId, vaultKey);
        const Json payload =
            decryptItemPayload(server().items.find(itemId)->encryptedPayload.toStdString(), itemKey).value();
        itemKey.wipeKey();
        return payload;
    }

    // What another device's edit leaves on the server: the payload under a new item key one version higher.
    void changeSecretElsewhere(const QString& itemId, const SymmetricKey& vaultKey, const std::string& password) {
        MockItem& stored = *server().items.find(itemId);
        SymmetricKey itemKey =
            SymmetricKey::generate(itemId.toStdString(), static_cast<int>(stored.itemKeyVersion) + 1);
        stored.encryptedPayload = QString::fromStdString(encryptItemPayload(Json{{"password", password}}, itemKey));
        stored.wrappedItemKey = QString::fromStdString(wrapItemKey(itemKey, vaultKey));
        stored.itemKeyVersion = itemKey.version();
        itemKey.wipeKey();
    }
};

} // namespace zelvon::test
