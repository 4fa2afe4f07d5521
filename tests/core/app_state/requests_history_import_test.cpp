// Secret history and the import glue on the demo server: restoring an earlier password makes it current and keeps
// the replaced one, clearing an empty history sends nothing, authenticators and passkeys never show one; an
// import that overwrites a matching login keeps what the import does not carry (its SSH connections above all),
// refuses what it may not touch with a skip text, gives imported connections fresh ids, reports its progress and
// attaches imported authenticator keys.
#include <gtest/gtest.h>

#include <set>

#include "crypto/key_wrap.h"
#include "requests_fixture.h"

namespace zelvon {
namespace {

using test::RequestsFixture;
using test::runTask;

// Each test opens a fresh account, acts through the app's own operations, and then checks both the
// listed items and the decrypted copy on the demo server, so a change that reached only one of
// them is noticed. The operations take item ids and work from the list in the app state, which is
// why some tests alter that list directly to take a right away. Items put straight on the server
// need a refresh before they can be used.
class RequestsHistoryImportTest : public RequestsFixture {
protected:
    // The host doubles as the name. An empty id stands for a connection that has not been given
    // one yet, as in the import tests below.
    static Server connection(const QString& id, const QString& host) {
        Server server;
        server.id = id;
        server.name = host;
        server.host = host;
        server.username = QStringLiteral("deploy");
        return server;
    }

    // Opens the metadata with the personal vault's key and the item's own id, so it only works for
    // items in the personal vault. The item must exist on the server, since the lookup result is
    // used unchecked.
    Json storedMetadata(const QString& itemId) {
        return decryptItemMetadata(server().items.find(itemId)->encryptedMetadata.toStdString(), personalKey,
                                   itemId.toStdString());
    }
};

// The password goes from "secret" to "second" and back. After the edit the history holds "secret";
// after the restore it holds "second", so its size stays at one throughout.
TEST_F(RequestsHistoryImportTest, RestoringAnEntryMakesItCurrentAndKeepsTheReplacedOne) {
    AppState& state = openItems();
    const QString id = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Mail"));
    refresh(state);
    // The edit starts from a revealed copy, because the save needs the item's current secrets and
    // not just what the list shows.
    VaultItem edited = runTask(saving(state).reveal(id));
    edited.password = SecretText(QStringLiteral("second"));
    runTask(saving(state).saveItem(edited));

    const std::vector<SecretHistoryEntry> entries = runTask(history(state).secretHistory(id));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].field, QStringLiteral("password"));
    EXPECT_EQ(entries[0].value, QStringLiteral("secret"));

    clock.advance(std::chrono::minutes(5));
    const VaultItem restored = runTask(history(state).restoreSecretFromHistory(id, entries[0]));
    EXPECT_EQ(restored.id, id);
    // The payload is read back from the server, so these checks cover what was stored and not
    // merely the item the restore returned.
    const Json payload = serverPayload(id, personalKey);
    EXPECT_EQ(payload["password"], "secret");
    ASSERT_EQ(payload["history"].size(), 1u);
    EXPECT_EQ(payload["history"][0]["field"], "password");
    EXPECT_EQ(payload["history"][0]["value"], "second");

    // The restored entry left the history with its value.
    try {
        // The same entry is used again: its value "secret" is now the current password and the
        // history holds only "second", so nothing matches and the call must throw.
        runTask(history(state).restoreSecretFromHistory(id, entries[0]));
        ADD_FAILURE() << "a stale entry was restored";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QString::fromLatin1(kHistoryEntryGoneSentence));
    }

    // Clearing removes the whole "history" key instead of leaving an empty array, and the current
    // password is untouched.
    runTask(history(state).clearSecretHistory(id));
    EXPECT_FALSE(serverPayload(id, personalKey).contains("history"));
    EXPECT_EQ(serverPayload(id, personalKey)["password"], "secret");
    // An empty history is answered as it is: nothing is stored.
    const std::int64_t version = server().items.find(id)->itemKeyVersion;
    // The version is taken before this second clear and compared after it, as the sign that no
    // save took place. The answer must still carry loaded secrets.
    const VaultItem unchanged = runTask(history(state).clearSecretHistory(id));
    EXPECT_TRUE(unchanged.secretsLoaded);
    EXPECT_EQ(server().items.find(id)->itemKeyVersion, version);
}

TEST_F(RequestsHistoryImportTest, HistoryIsShownAndChangedOnlyWhereTheRightsAllow) {
    AppState& state = openItems();
    const QString id = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Mail"));
    refresh(state);
    const VaultItem mail = listed(state, QStringLiteral("Mail"));
    // The authenticator is an item of its own with its own id, attached to the login.
    const VaultItem code =
        runTask(authenticators(state).addAuthenticator(mail, QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ")));
    // The two copies keep the login's id and differ from it in one field each, so a different
    // answer can only come from that field. They are never saved.
    VaultItem passkey = mail;
    passkey.type = VaultItemType::passkey;
    VaultItem hidden = mail;
    hidden.canView = false;
    struct Case {
        const char* what;
        VaultItem item;
        bool visible;
    };
    const Case cases[] = {
        {"plain login", mail, true},
        {"authenticator", code, false},
        {"passkey", passkey, false},
        {"no view right", hidden, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(history(state).canSeeSecretHistory(c.item), c.visible);
    }
    try {
        // The rule holds for the call that fetches the history too, not just for the question
        // whether to show it.
        runTask(history(state).secretHistory(code.id));
        ADD_FAILURE() << "an authenticator showed a history";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QString::fromLatin1(kCannotSeeHistorySentence));
    }
    // Without the update right nothing can be cleared or restored.
    for (VaultItem& item : state.items) {
        // The right is taken away only in the app's list, so the refusal must come from the app's
        // own check. This login's password never changed, so its history is empty; the missing
        // right is reported before the empty history could be answered as it is.
        if (item.id == id)
            item.canUpdate = false;
    }
    try {
        runTask(history(state).clearSecretHistory(id));
        ADD_FAILURE() << "cleared without the update right";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QString::fromLatin1(kCannotChangeItemSentence));
    }
}

TEST_F(RequestsHistoryImportTest, OverwritingAMatchingLoginKeepsItsServersAndWhatTheImportDoesNotCarry) {
    AppState& state = openItems();
    VaultItem existing =
        login(QStringLiteral("Build box"), QStringLiteral("old password"), QStringLiteral("https://build.example"));
    existing.connections = {connection(QStringLiteral("srv-1"), QStringLiteral("build.example"))};
    existing.notes = SecretText(QStringLiteral("old notes"));
    const VaultItem saved = runTask(saving(state).saveItem(existing));

    // The import brings a user name, a password and notes, but no web address and no connections.
    // Those two must survive the overwrite.
    VaultItem imported = login(QStringLiteral("Build box"), QStringLiteral("new password"));
    imported.username = QStringLiteral("ada.l");
    imported.notes = SecretText(QStringLiteral("from the export"));
    // An update answers with either the saved item or a skip text; here the item is saved under
    // the existing id, so no second login appears.
    const ImportedItemUpdate update = runTask(imports(state).updateImportedItem(saved.id, imported));
    ASSERT_TRUE(update.saved.has_value());
    EXPECT_FALSE(update.skip.has_value());
    EXPECT_EQ(update.saved->id, saved.id);

    const Json metadata = storedMetadata(saved.id);
    EXPECT_EQ(metadata["username"], "ada.l");
    // A field the import leaves empty does not erase the stored one.
    EXPECT_EQ(metadata["url"], "https://build.example");
    ASSERT_TRUE(metadata.contains("connections"));
    ASSERT_EQ(metadata["connections"].size(), 1u);
    EXPECT_EQ(metadata["connections"][0]["id"], "srv-1");
    EXPECT_EQ(metadata["connections"][0]["host"], "build.example");
    const Json payload = serverPayload(saved.id, personalKey);
    EXPECT_EQ(payload["password"], "new password");
    EXPECT_EQ(payload["notes"], "from the export");
    // The overwrite is recorded like an ordinary edit, so the replaced password can still be
    // restored.
    EXPECT_EQ(payload["history"][0]["value"], "old password");
    ASSERT_EQ(listed(state, QStringLiteral("Build box")).connections.size(), 1u);
}

TEST_F(RequestsHistoryImportTest, AnOverwriteItMayNotMakeIsSkippedWithoutAServerCall) {
    AppState& state = openItems();
    addTeamVault(state);
    const VaultItem plain = runTask(saving(state).saveItem(login(QStringLiteral("Plain"), QStringLiteral("pw"))));
    VaultItem gated = login(QStringLiteral("Gated"), QStringLiteral("pw"));
    gated.onRequest = true;
    const VaultItem gatedSaved = runTask(saving(state).saveItem(gated, groupVault));
    VaultItem note = login(QStringLiteral("A note"), QStringLiteral("pw"));
    note.type = VaultItemType::note;
    const VaultItem noteSaved = runTask(saving(state).saveItem(note));
    const VaultItem locked = runTask(saving(state).saveItem(login(QStringLiteral("Locked"), QStringLiteral("pw"))));
    // Changed only in the app's list, after the save, so the skip is decided without asking the
    // server.
    for (VaultItem& item : state.items) {
        if (item.id == locked.id)
            item.canUpdate = false;
    }
    struct Case {
        const char* what;
        QString existingId;
        const char* skip;
    };
    // Each row has one reason to be skipped. The first id exists neither in the list nor on the
    // server.
    const Case cases[] = {
        {"gone", QStringLiteral("i-gone"), kImportMatchGoneSkip},
        {"no update right", locked.id, kImportMatchNotAllowedSkip},
        {"needs approval", gatedSaved.id, kImportMatchGatedSkip},
        {"another type", noteSaved.id, kImportMatchNotLoginSkip},
    };
    const VaultItem imported = login(QStringLiteral("Imported"), QStringLiteral("pw2"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Zero marks an item the server does not have, and the comparison below is left out for
        // it. For the others an unchanged version shows that nothing was written.
        const std::int64_t version =
            server().items.contains(c.existingId) ? server().items.find(c.existingId)->itemKeyVersion : 0;
        const ImportedItemUpdate update = runTask(imports(state).updateImportedItem(c.existingId, imported));
        EXPECT_FALSE(update.saved.has_value());
        EXPECT_EQ(update.skip, std::optional<QString>(QString::fromLatin1(c.skip)));
        if (version != 0) {
            EXPECT_EQ(server().items.find(c.existingId)->itemKeyVersion, version);
        }
    }
    // The personal vault offers the plain login, the locked one and the note, so items that may
    // not be overwritten are still listed as existing. The gated item is in the team vault.
    EXPECT_EQ(imports(state).importExisting(demoPersonalVaultId).size(), 3u);
    EXPECT_EQ(imports(state).importExisting(groupVault).front().id, gatedSaved.id);
    // The same imported login does overwrite the plain one, so the skips above come from the
    // matched items and not from the import.
    EXPECT_TRUE(runTask(imports(state).updateImportedItem(plain.id, imported)).saved.has_value());
}

TEST_F(RequestsHistoryImportTest, ImportedItemsGetConnectionIdsAndARunReportsItsProgress) {
    AppState& state = openItems();
    VaultItem twoServers = login(QStringLiteral("Two servers"), QStringLiteral("pw"));
    twoServers.connections = {connection(QString(), QStringLiteral("a.example")),
                              connection(QString(), QStringLiteral("b.example"))};
    const VaultItem given = withNewServerIds(twoServers);
    ASSERT_EQ(given.connections.size(), 2u);
    EXPECT_EQ(given.connections[0].id.size(), 16);
    EXPECT_EQ(given.connections[1].id.size(), 16);
    EXPECT_NE(given.connections[0].id, given.connections[1].id);
    // A connection that already has an id keeps it, so running the function twice changes nothing.
    EXPECT_EQ(withNewServerIds(given).connections[0].id, given.connections[0].id);

    // The original with its empty ids is passed here, not the prepared copy, which shows that
    // saving an imported item assigns the ids itself.
    const VaultItem stored = runTask(imports(state).saveImportedItem(twoServers, demoPersonalVaultId));
    const Json metadata = storedMetadata(stored.id);
    ASSERT_EQ(metadata["connections"].size(), 2u);
    EXPECT_EQ(metadata["connections"][0]["id"].get<std::string>().size(), 16u);

    std::vector<std::size_t> progress;
    const std::vector<VaultItem> batch{login(QStringLiteral("One"), QStringLiteral("1")),
                                       login(QStringLiteral("Two"), QStringLiteral("2")),
                                       login(QStringLiteral("Three"), QStringLiteral("3"))};
    // The callback gets the running total after each saved item, 1, 2 and then 3, and the last
    // value equals the returned count.
    const std::size_t saved =
        runTask(imports(state).importItems(batch, [&](std::size_t count) { progress.push_back(count); }));
    EXPECT_EQ(saved, 3u);
    EXPECT_EQ(progress, (std::vector<std::size_t>{1, 2, 3}));
    // No vault is named for the batch, so it lands in the personal one. The item is found without
    // a refresh in the test because the run updates the list.
    EXPECT_EQ(listed(state, QStringLiteral("Three")).vaultId, demoPersonalVaultId);
}

TEST_F(RequestsHistoryImportTest, AnImportedAuthenticatorKeyIsAttachedOrExplained) {
    AppState& state = openItems();
    const VaultItem mail = runTask(saving(state).saveItem(login(QStringLiteral("Mail"), QStringLiteral("pw"))));
    const QString key = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    VaultItem unsaved = login(QStringLiteral("Draft"), QStringLiteral("pw"));
    struct Case {
        const char* what;
        VaultItem login;
        QString key;
        const char* notice;
    };
    // Each row fails for one reason: the draft comes with a readable key, and the unreadable key
    // comes with a saved login.
    const Case explained[] = {
        {"unsaved", unsaved, key, kImportOnlySavedLoginNotice},
        {"unreadable", mail, QStringLiteral("not a key at all!"), kImportKeyUnreadableNotice},
    };
    for (const Case& c : explained) {
        SCOPED_TRACE(c.what);
        // These failures come back as a notice and not as an exception, so a run can report them
        // and go on.
        EXPECT_EQ(runTask(imports(state).addImportedAuthenticator(c.login, c.key)),
                  std::optional<QString>(QString::fromLatin1(c.notice)));
    }

    // No value means the key was attached and there is nothing to explain.
    EXPECT_EQ(runTask(imports(state).addImportedAuthenticator(mail, key)), std::nullopt);
    // No refresh follows until the run ends.
    EXPECT_FALSE(authenticators(state).hasTotpFor(mail));
    EXPECT_TRUE(imports(state).importCanContinue());
    // Ending the run brings the list up to date, and only then is the new authenticator found for
    // its login.
    runTask(imports(state).finishImport());
    const VaultItem* code = authenticators(state).totpFor(listed(state, QStringLiteral("Mail")));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(storedMetadata(code->id)["name"], "Mail code");
    // A login that already has an authenticator keeps it, and the import says so instead of adding
    // a second one.
    EXPECT_EQ(runTask(imports(state).addImportedAuthenticator(listed(state, QStringLiteral("Mail")), key)),
              std::optional<QString>(QString::fromLatin1(kImportKeptAuthenticatorNotice)));

    // Only the vault differs from the saved login. An unknown vault is thrown as an error, unlike
    // the cases above that return a notice.
    VaultItem elsewhere = mail;
    elsewhere.vaultId = QStringLiteral("v-unknown");
    EXPECT_THROW(runTask(imports(state).addImportedAuthenticator(elsewhere, key)), ApiException);
}

} // namespace
} // namespace zelvon
