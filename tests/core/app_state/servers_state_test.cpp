// Servers kept inside their sign-in items: saving, moving and deleting entries through the items' metadata, the
// certificate binding on the server, pinned host keys and the command histories.
#include <QRegularExpression>

#include "core/app_state/server_connections.h"
#include "crypto/key_wrap.h"
#include "items_fixture.h"

namespace zelvon::test {
namespace {

// The demo server with the demo switched off, recording the certificate bindings it is asked to keep.
class ServersBindingApi final : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;

    // One recorded call, with its members in the order of the method's parameters. The host is
    // optional because a call without a host is how a binding is cleared.
    struct Binding {
        QString itemId;
        std::optional<QString> host;
        std::int64_t port = 22;
        std::optional<QString> username;
    };

    // Certificates are refused in the demo, so this answer is what lets the test reach the binding
    // calls at all.
    bool isDemo() const override { return false; }
    // Notes the call and finishes at once without passing it to the base class, so the demo
    // server's own state learns nothing of the binding.
    QCoro::Task<> setSshCertificateConnection(QString itemId, std::optional<QString> host, std::int64_t port,
                                              std::optional<QString> username) override {
        bindings.push_back(Binding{itemId, host, port, username});
        co_return;
    }

    // Kept in the order of the calls. The tests read entries by index and use the size to show
    // that a step sent nothing.
    std::vector<Binding> bindings;
};

class ServersStateTest : public ItemsFixture {
protected:
    ServerConnections& servers(AppState& state) { return state.part<ServerConnections>(); }

    // Starts from a login draft and changes just its type, so a note or an SSH key made here also
    // carries the password "pw". That is enough where the tests depend on the type, the vault and
    // the id.
    VaultItem saveKind(AppState& state, VaultItemType type, const QString& name,
                       std::optional<QString> vaultId = std::nullopt) {
        VaultItem item = login(name, QStringLiteral("pw"));
        item.type = type;
        return runTask(saving(state).saveItem(item, vaultId));
    }

    // Builds an entry that has no id yet; saveServer hands one out and returns it. Port 2222
    // differs from the usual 22, so a port lost on the way would show up in the checks.
    static Server serverFor(const QString& keyItemId, const QString& name = QStringLiteral("web-01")) {
        Server server;
        server.name = name;
        server.host = QStringLiteral("web-01.example");
        server.port = 2222;
        server.username = QStringLiteral("deploy");
        server.keyItemId = keyItemId;
        return server;
    }

    // The connections the server stores for the item, read from its sealed metadata with the vault key.
    std::vector<QString> storedServerIds(const QString& itemId, const SymmetricKey& vaultKey) {
        const Json metadata = decryptItemMetadata(server().items.find(itemId)->encryptedMetadata.toStdString(),
                                                  vaultKey, itemId.toStdString());
        std::vector<QString> ids;
        // Metadata without a "connections" member gives an empty list, the same result as a member
        // with no entries. Tests that expect no servers accept both forms.
        if (const auto found = metadata.find("connections"); found != metadata.end())
            for (const Json& entry : *found)
                ids.push_back(QString::fromStdString(entry["id"].get<std::string>()));
        return ids;
    }
};

TEST_F(ServersStateTest, SavedServerGetsAnIdAndIsStoredSealedInItsItem) {
    AppState& state = openItems();
    const VaultItem key = saveKind(state, VaultItemType::sshKey, QStringLiteral("deploy key"));

    const Server saved = runTask(servers(state).saveServer(serverFor(key.id)));

    // The anchors make the pattern cover the whole id: exactly sixteen characters, each a letter,
    // a digit, an underscore or a hyphen.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{16}$")).match(saved.id).hasMatch())
        << saved.id.toStdString();
    EXPECT_EQ(saved.keyItemId, key.id);
    EXPECT_EQ(saved.address(), QStringLiteral("deploy@web-01.example:2222"));
    ASSERT_EQ(servers(state).servers().size(), 1u);
    // The item was saved without a vault id, so its metadata opens with the personal key. The
    // stored list must hold the same id that the caller got back.
    EXPECT_EQ(storedServerIds(key.id, personalKey), std::vector<QString>{saved.id});

    // A second save with the same id replaces the entry in place.
    Server renamed = saved;
    renamed.name = QStringLiteral("web-01 (old)");
    runTask(servers(state).saveServer(renamed));
    ASSERT_EQ(servers(state).servers().size(), 1u);
    EXPECT_EQ(servers(state).servers()[0].name, QStringLiteral("web-01 (old)"));

    // What another device reads after a refresh.
    refresh(state);
    ASSERT_EQ(servers(state).servers().size(), 1u);
    EXPECT_EQ(servers(state).servers()[0].name, QStringLiteral("web-01 (old)"));
}

TEST_F(ServersStateTest, SavingAnIdThatAnotherItemHoldsMovesTheEntry) {
    AppState& state = openItems();
    const VaultItem first = saveKind(state, VaultItemType::sshKey, QStringLiteral("old key"));
    // The target is a login and the source an SSH key, so this also shows that both types can hold
    // servers.
    const VaultItem second = saveKind(state, VaultItemType::login, QStringLiteral("root password"));
    Server saved = runTask(servers(state).saveServer(serverFor(first.id)));

    // The id stays as it was and just the item changes; that combination is what turns the save
    // into a move and not a new entry.
    saved.keyItemId = second.id;
    runTask(servers(state).saveServer(saved));

    // Both ends are checked on the server: if the entry arrived in the second item without leaving
    // the first, the same server would be stored twice.
    EXPECT_TRUE(storedServerIds(first.id, personalKey).empty());
    EXPECT_EQ(storedServerIds(second.id, personalKey), std::vector<QString>{saved.id});
    const std::vector<Server> listed = servers(state).servers();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].keyItemId, second.id);
}

TEST_F(ServersStateTest, RefusedSaves) {
    AppState& state = openItems();
    const VaultItem note = saveKind(state, VaultItemType::note, QStringLiteral("a note"));
    const VaultItem key = saveKind(state, VaultItemType::sshKey, QStringLiteral("deploy key"));
    // This entry names a valid SSH key and is refused for its certificate flag alone, since its
    // item sits in the personal vault of a demo account.
    Server certificate = serverFor(key.id);
    certificate.useCertificate = true;
    struct Case {
        const char* what;
        Server server;
        const char* sentence;
    };
    // The first row clears the key item through copyWith, so it has no item at all, which differs
    // from the empty id that serverFor was given. The three rows without a usable item share one
    // sentence.
    const Case cases[] = {
        {"no key item", serverFor(QString()).copyWith({.keyItemId = std::optional<QString>()}), kPickServerKeySentence},
        {"an item that is gone", serverFor(QStringLiteral("missing")), kPickServerKeySentence},
        {"a note", serverFor(note.id), kPickServerKeySentence},
        {"certificates in the demo", certificate, kCertificatesNeedSharedKeySentence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            runTask(servers(state).saveServer(c.server));
            ADD_FAILURE() << "saved";
        } catch (const ApiException& failure) {
            EXPECT_EQ(failure.message(), QString::fromLatin1(c.sentence));
        }
    }
    // None of the four attempts may leave an entry behind, so one check after the loop covers them
    // all.
    EXPECT_TRUE(servers(state).servers().empty());
}

TEST_F(ServersStateTest, AnItemTheUserMayNotChangeKeepsItsServers) {
    AppState& state = openItems();
    const VaultItem key = saveKind(state, VaultItemType::sshKey, QStringLiteral("deploy key"));
    // The server has to be saved while the item may still be changed; the right is taken away just
    // afterwards.
    const Server saved = runTask(servers(state).saveServer(serverFor(key.id)));
    // The right is removed in the app's own list, and no refresh follows that would load the items
    // anew. The refusals below therefore come from what the app knows about the item.
    for (VaultItem& item : state.items)
        if (item.id == key.id)
            item.canUpdate = false;

    // The first round tries to rename the server and the second to delete it; both must end with
    // the same sentence.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 0)
                runTask(servers(state).saveServer(saved.copyWith({.name = QStringLiteral("renamed")})));
            else
                runTask(servers(state).deleteServer(saved.id));
            ADD_FAILURE() << "changed";
        } catch (const ApiException& failure) {
            EXPECT_EQ(failure.message(), QString::fromLatin1(kCannotChangeServersSentence));
        }
    }
    // Read from the server's copy, so a delete that was sent before the refusal would be caught.
    EXPECT_EQ(storedServerIds(key.id, personalKey), std::vector<QString>{saved.id});
}

TEST_F(ServersStateTest, MovingToAnItemThatCannotTakeItLeavesTheEntryWhereItWas) {
    AppState& state = openItems();
    const VaultItem first = saveKind(state, VaultItemType::sshKey, QStringLiteral("old key"));
    const VaultItem second = saveKind(state, VaultItemType::login, QStringLiteral("read-only login"));
    Server saved = runTask(servers(state).saveServer(serverFor(first.id)));
    // Just the target becomes read-only. The source could still be changed, so removing the entry
    // there first would succeed and then lose it when the target refuses.
    for (VaultItem& item : state.items)
        if (item.id == second.id)
            item.canUpdate = false;

    // `saved` is the test's own copy, so this assignment changes nothing in the app until
    // saveServer is called.
    saved.keyItemId = second.id;
    try {
        runTask(servers(state).saveServer(saved));
        ADD_FAILURE() << "moved";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.message(), QString::fromLatin1(kCannotChangeServersSentence));
    }
    // The entry must still be in the first item's stored metadata as well as in the app's list, or
    // the two would disagree after the failed move.
    EXPECT_EQ(storedServerIds(first.id, personalKey), std::vector<QString>{saved.id});
    ASSERT_EQ(servers(state).servers().size(), 1u);
    EXPECT_EQ(servers(state).servers()[0].keyItemId, first.id);
}

TEST_F(ServersStateTest, CertificateBindingFollowsTheServer) {
    // The recording server must replace `api` before openItems builds the state on it. The second
    // pointer keeps the concrete type, through which the recorded bindings are read.
    auto binding = std::make_shared<ServersBindingApi>(clock, Microseconds::zero());
    api = binding;
    AppState& state = openItems();
    addTeamVault(state);
    const VaultItem shared = saveKind(state, VaultItemType::sshKey, QStringLiteral("team key"), groupVault);
    const VaultItem personal = saveKind(state, VaultItemType::sshKey, QStringLiteral("own key"));
    // Both items are SSH keys of the same user and differ in their vault: a key shared through the
    // team vault can use certificates, a personal one cannot.
    EXPECT_TRUE(servers(state).canUseCertificates(shared));
    EXPECT_FALSE(servers(state).canUseCertificates(personal));

    Server server = serverFor(shared.id);
    server.useCertificate = true;
    // The result is assigned back because it carries the new id. Later saves and the delete need
    // that id to reach this same entry.
    server = runTask(servers(state).saveServer(server));
    ASSERT_EQ(binding->bindings.size(), 1u);
    EXPECT_EQ(binding->bindings[0].itemId, shared.id);
    EXPECT_EQ(binding->bindings[0].host, QStringLiteral("web-01.example"));
    EXPECT_EQ(binding->bindings[0].port, 2222);
    EXPECT_EQ(binding->bindings[0].username, QStringLiteral("deploy"));

    // A second certificate server on the same item is refused.
    Server second = serverFor(shared.id, QStringLiteral("web-02"));
    second.useCertificate = true;
    try {
        runTask(servers(state).saveServer(second));
        ADD_FAILURE() << "saved";
    } catch (const ApiException& failure) {
        EXPECT_EQ(failure.message(), QString::fromLatin1(kCertificateAlreadyUsedSentence));
    }

    // Turning certificates off clears the binding; deleting a plain server sends nothing more.
    server.useCertificate = false;
    runTask(servers(state).saveServer(server));
    // Two in all: one from the first certificate save and one from this save. The refused second
    // server therefore sent no binding.
    ASSERT_EQ(binding->bindings.size(), 2u);
    EXPECT_EQ(binding->bindings[1].itemId, shared.id);
    EXPECT_FALSE(binding->bindings[1].host.has_value());
    runTask(servers(state).deleteServer(server.id));
    EXPECT_EQ(binding->bindings.size(), 2u);
    // The key is dereferenced on the next line, so the test has to stop here if it is absent. The
    // item lies in the team vault and its metadata opens with the group key, not the personal one.
    ASSERT_TRUE(groupKey.has_value());
    EXPECT_TRUE(storedServerIds(shared.id, *groupKey).empty());
}

TEST_F(ServersStateTest, DeletingForgetsThePinnedHostKeyEvenWithoutAnItem) {
    AppState& state = openItems();
    const VaultItem key = saveKind(state, VaultItemType::sshKey, QStringLiteral("deploy key"));
    const Server saved = runTask(servers(state).saveServer(serverFor(key.id)));
    runTask(servers(state).trustHost(saved.id, QStringLiteral("ssh-ed25519 SHA256:abc")));
    // No saved server has this id, yet a host key can be pinned for it. That gives the delete
    // below a pin without an entry.
    runTask(servers(state).trustHost(QStringLiteral("orphan"), QStringLiteral("ssh-ed25519 SHA256:def")));
    EXPECT_EQ(servers(state).knownHost(saved.id), QStringLiteral("ssh-ed25519 SHA256:abc"));
    // The pin is kept in the stored keyring, not only in memory.
    KeyringData stored = runTask(makeState().keyring().unlockWithPassword(kLocalPassword));
    // The value was read through the keyring of a second app state, unlocked with the local
    // password, so it came from storage and not from the first state's memory.
    EXPECT_EQ(stored.knownHosts.at(saved.id), QStringLiteral("ssh-ed25519 SHA256:abc"));

    runTask(servers(state).deleteServer(saved.id));
    // Deleting an id that no item holds must not throw, and it still has to remove the pin.
    runTask(servers(state).deleteServer(QStringLiteral("orphan")));

    EXPECT_TRUE(servers(state).servers().empty());
    EXPECT_TRUE(storedServerIds(key.id, personalKey).empty());
    EXPECT_FALSE(servers(state).knownHost(saved.id));
    EXPECT_FALSE(servers(state).knownHost(QStringLiteral("orphan")));
}

TEST_F(ServersStateTest, CommandHistoriesSurviveAnUnlockAndClearing) {
    AppState& state = openItems();
    servers(state).storeHistory(QStringLiteral("s1"), {QStringLiteral("uptime"), QStringLiteral("df -h")});
    servers(state).storeHistory(QStringLiteral("s2"), {QStringLiteral("ls")});
    // storeHistory is a plain call, while writing the histories out is a task of its own. It has
    // to finish before the load below can find them.
    runTask(servers(state)._saveHistories());

    runTask(state.part<ServerConnections>()._loadHistories());
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // argument at the comma inside the braces.
    EXPECT_EQ(servers(state).storedHistory(QStringLiteral("s1")),
              (std::vector<QString>{QStringLiteral("uptime"), QStringLiteral("df -h")}));
    EXPECT_EQ(servers(state).storedHistory(QStringLiteral("s2")), std::vector<QString>{QStringLiteral("ls")});

    runTask(servers(state).clearCommandHistory());
    // Loading again after the clearing shows that the histories do not come back from storage.
    runTask(state.part<ServerConnections>()._loadHistories());
    EXPECT_TRUE(servers(state).storedHistory(QStringLiteral("s1")).empty());
}

} // namespace
} // namespace zelvon::test
