// A signed-in, unlocked account on the demo server (zero latency, manual clock), made directly: the device is
// registered, the account keys are created and the personal vault key is granted on the server, and the state
// holds the unlocked keyring with the stage ready. Helpers store sealed items and grant group vault keys the way
// a real client would, so the refresh opens them with the real cryptography.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "app_state_fixture.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"
#include "core/demo/mock_zelvon_api.h"
#include "crypto/account_keys.h"
#include "crypto/key_wrap.h"
#include "crypto/org_identity.h"

namespace zelvon::test {

class RefreshAccountFixture : public AppStateFixture {
protected:
    std::shared_ptr<MockZelvonApi> api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    KeySet account = KeySet::generate();
    KeySet deviceKeys = KeySet::generate();
    SymmetricKey personalKey = SymmetricKey::generate(demoPersonalVaultId.toStdString(), 1);
    QString deviceId;

    ~RefreshAccountFixture() override {
        personalKey.wipeKey();
        account.wipeKeys();
        deviceKeys.wipeKeys();
    }

    MockServerCore& core() { return api->core(); }
    MockServerState& server() { return api->core().state(); }

    // Registers this device, creates the account keys and grants the personal vault key on the server, then
    // makes a state (with the options given) that holds the unlocked keyring in stage ready.
    AppState& openAccount(AppStateOptions options = {}) {
        const DeviceRegistration registration{QStringLiteral("Test PC"), QStringLiteral("linux"),
                                              QString::fromStdString(deviceKeys.box.encoded()),
                                              QString::fromStdString(deviceKeys.sign.encoded())};
        const AuthResult signedIn = core().login(registration, QStringLiteral("login password"), std::nullopt);
        deviceId = signedIn.device.id;
        const std::string userId = demoUserId.toStdString();
        core().createAccountKeys(account.exportPublic(),
                                 QString::fromStdString(createAccountKeyStatement(account, userId)), deviceId,
                                 QString::fromStdString(wrapAccountKeyForDevice(
                                     account, deviceKeys.box, deviceId.toStdString(), deviceKeys.sign, userId)),
                                 QStringLiteral("master-password-copy"), QStringLiteral("recovery-code-copy"));
        grantVaultKey(demoPersonalVaultId, personalKey);

        AppState& state = makeState(std::move(options));
        KeyringData data{.user = signedIn.user,
                         .token = signedIn.token,
                         .deviceId = deviceId,
                         .device = deviceKeys,
                         .account = account,
                         .baseUrl = QStringLiteral("demo")};
        runTask(state.keyring().create(data, LocalSecretKind::password, kLocalPassword));
        state.keyringData = data;
        state.api = api;
        state.baseUrl = QStringLiteral("demo");
        state.user = signedIn.user;
        state.deviceId = deviceId;
        state.stage = AppStage::ready;
        return state;
    }

    // Grants the vault key to the user on the server, signed by the user, at the key's version.
    void grantVaultKey(const QString& vaultId, const SymmetricKey& key) {
        const std::string grant = wrapVaultKeyForMember(key, account.box, account.sign, demoUserId.toStdString());
        core().putVaultKeys(vaultId, key.version(), {MemberKey{demoUserId, QString::fromStdString(grant)}},
                            std::nullopt);
    }

    // Stores a login whose metadata is sealed with the vault key; answers its id.
    QString putItem(const QString& vaultId, const SymmetricKey& vaultKey, const QString& name,
                    std::optional<TimePoint> updatedAt = std::nullopt, std::int64_t itemKeyVersion = 1,
                    std::optional<QString> itemId = std::nullopt) {
        MockItem item;
        item.id = itemId ? *itemId : core().newId(QStringLiteral("i"));
        item.vaultId = vaultId;
        item.type = VaultItemType::login;
        item.encryptedMetadata = QString::fromStdString(encryptItemMetadata(
            Json{{"name", name.toStdString()}, {"username", "ada"}}, vaultKey, item.id.toStdString()));
        SymmetricKey itemKey = SymmetricKey::generate(item.id.toStdString(), static_cast<int>(itemKeyVersion));
        item.encryptedPayload = QString::fromStdString(encryptItemPayload(Json{{"password", "secret"}}, itemKey));
        item.wrappedItemKey = QString::fromStdString(wrapItemKey(itemKey, vaultKey));
        itemKey.wipeKey();
        item.itemKeyVersion = itemKeyVersion;
        item.updatedAt = updatedAt.value_or(clock.now());
        const QString id = item.id;
        server().items.set(id, std::move(item));
        return id;
    }

    // The group vault of the organization's first group.
    QString groupVaultOf(const QString& organizationId) {
        for (const Organization& organization : server().organizations) {
            if (organization.id == organizationId)
                return organization.groups.front().vaultId;
        }
        return QString();
    }

    void refresh(AppState& state, bool full = false) { runTask(state.part<RefreshCycle>().refresh(full)); }
};

} // namespace zelvon::test
