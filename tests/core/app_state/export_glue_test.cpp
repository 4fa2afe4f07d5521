// Exporting the vault on the demo server: an export read back (plain through the import glue, encrypted through
// importEncryptedExport) gives every item again with its fields, servers and custom fields; the file layouts of
// the three formats; the one-use password authorisation and the refusals before anything is written; a cancelled
// or locked export leaves an earlier file byte-identical; an item that cannot be opened is counted and skipped;
// an item opened before the export stays open.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/app_state/vault_export.h"
#include "core/device/keyring_data.h"
#include "core/export/export_read_back.h"
#include "core/export/sealed_export.h"
#include "requests_fixture.h"

namespace zelvon {
namespace {

using namespace std::chrono_literals;
using test::expectSameExportedContent;
using test::kLocalPassword;
using test::RequestsFixture;
using test::runTask;
using test::startTask;

const QString kExportFilePassword = QStringLiteral("a long file password");

class ExportGlueTest : public RequestsFixture {
protected:
    QTemporaryDir folder;

    VaultExport& exporting(AppState& state) { return state.part<VaultExport>(); }
    QString at(const QString& name) const { return QDir(folder.path()).filePath(name); }

    static QByteArray exportFileContent(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray("(missing)");
        return file.readAll();
    }

    QStringList folderEntries() const {
        return QDir(folder.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    ExportOptions personalOptions(ExportFormat format, bool includeKeys = true) const {
        return ExportOptions{.format = format, .vaultIds = {demoPersonalVaultId}, .includeKeys = includeKeys};
    }

    // Authorises and runs the export without pauses between items; answers its result.
    ExportResult exportNow(AppState& state, ExportFormat format, const QString& path, bool includeKeys = true) {
        exporting(state).exportState().pace = Microseconds::zero();
        runTask(exporting(state).authoriseExport(kLocalPassword));
        const std::optional<QString> password =
            format == ExportFormat::encrypted ? std::optional<QString>(kExportFilePassword) : std::nullopt;
        return runTask(exporting(state).runExport(personalOptions(format, includeKeys), password, path));
    }

    static QString exportRefusal(const std::function<void()>& action) {
        try {
            action();
        } catch (const ApiException& refusal) {
            return refusal.message();
        } catch (const std::exception& other) {
            return QString::fromUtf8(other.what());
        }
        return QStringLiteral("(accepted)");
    }

    static Server exportServer(const QString& name, const QString& host, std::int64_t port) {
        Server server;
        server.name = name;
        server.host = host;
        server.port = port;
        server.username = QStringLiteral("deploy");
        server.notes = QStringLiteral("rack ") + name;
        return server;
    }

    // A login with everything an export carries and an authenticator, an SSH key with servers, an API key and a
    // note, saved in the personal vault.
    std::vector<VaultItem> saveRichItems(AppState& state) {
        VaultItem console =
            login(QStringLiteral("Console"), QStringLiteral("=pw,\"1\""), QStringLiteral("https://c.example"));
        console.notes = SecretText("first line\nsecond line");
        console.fields = {CustomField{QStringLiteral("PIN"), SecretText("2468"), true},
                          CustomField{QStringLiteral("Floor"), SecretText("3"), false}};
        console.connections = {exportServer(QStringLiteral("jump"), QStringLiteral("jump.example"), 2222)};
        VaultItem key;
        key.type = VaultItemType::sshKey;
        key.name = QStringLiteral("Deploy key");
        key.publicKey = QStringLiteral("ssh-ed25519 AAAAC3Nza deploy");
        key.privateKey =
            SecretText(QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n"));
        key.passphrase = SecretText(QStringLiteral("phrase"));
        key.connections = {exportServer(QStringLiteral("web"), QStringLiteral("10.0.0.5"), 22),
                           exportServer(QStringLiteral("db"), QStringLiteral("10.0.0.6"), 2200)};
        VaultItem api;
        api.type = VaultItemType::apiKey;
        api.name = QStringLiteral("Payments");
        api.username = QStringLiteral("acct_1");
        api.password = SecretText(QStringLiteral("sk_live_1"));
        VaultItem note;
        note.type = VaultItemType::note;
        note.name = QStringLiteral("Café ☕");
        note.notes = SecretText(QStringLiteral("plain text"));
        std::vector<VaultItem> saved;
        // A second apart, so the list (newest first) has a fixed order: note, API key, SSH key, login.
        for (const VaultItem& item : {console, key, api, note}) {
            saved.push_back(runTask(saving(state).saveItem(item, demoPersonalVaultId)));
            clock.advance(1s);
        }
        runTask(
            authenticators(state).addAuthenticator(saved.front(), QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ")));
        return {console, key, api, note};
    }

    // The item with its secrets, of the given name and outside the given ids.
    VaultItem revealedOutside(AppState& state, const QString& name, const std::set<QString>& before) {
        for (const VaultItem& item : state.items) {
            if (item.name == name && !before.contains(item.id))
                return runTask(saving(state).reveal(item.id));
        }
        throw std::runtime_error("not imported: " + name.toStdString());
    }

    void exportRoundTrip(ExportFormat format) {
        AppState& state = openItems();
        saveRichItems(state);
        std::set<QString> before;
        for (const VaultItem& item : state.items)
            before.insert(item.id);
        // The items as stored (custom fields come back from the store non-secret first).
        std::vector<VaultItem> originals;
        for (const QString& name : {QStringLiteral("Console"), QStringLiteral("Deploy key"), QStringLiteral("Payments"),
                                    QStringLiteral("Café ☕")})
            originals.push_back(revealedOutside(state, name, {}));

        const QString path =
            at(format == ExportFormat::json ? QStringLiteral("vault.json") : QStringLiteral("vault.zx"));
        const ExportResult result = exportNow(state, format, path);
        EXPECT_TRUE(result.completed);
        EXPECT_EQ(result.written, 4);
        EXPECT_EQ(result.path, path);
        // The authenticator's key never leaves the vault.
        EXPECT_EQ(result.skipped.entries(), (std::vector<std::pair<ExportSkip, int>>{{ExportSkip::authenticator, 1}}));

        const QByteArray file = exportFileContent(path);
        std::size_t imported = 0;
        if (format == ExportFormat::json) {
            imported = runTask(imports(state).importItems(itemsFromExport(file.toStdString())));
        } else {
            EXPECT_TRUE(isEncryptedExport(file.toStdString()));
            EXPECT_FALSE(file.contains("Console"));
            imported = runTask(exporting(state).importEncryptedExport(file.toStdString(), kExportFilePassword));
        }
        EXPECT_EQ(imported, 4u);
        for (const VaultItem& original : originals)
            expectSameItem(revealedOutside(state, original.name, before), original);
        EXPECT_EQ(folderEntries(), QStringList{QFileInfo(path).fileName()});
    }

    // Starts a JSON export over an earlier file, stops it during the pause after the first item (by cancel or by
    // locking the vault) and checks that the earlier file is left as it was.
    void exportStopMidway(bool lock) {
        AppState& state = openItems();
        saveRichItems(state);
        VaultExport& glue = exporting(state);
        const QString path = at(QStringLiteral("backup.json"));
        const QByteArray earlier("{\"format\":\"zelvon-export\",\"an\":\"earlier backup\"}\n");
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(earlier);
        }
        int notified = 0;
        QObject::connect(&glue.exportState(), &ExportState::changed, [&notified] { ++notified; });
        runTask(glue.authoriseExport(kLocalPassword));
        const auto out = startTask(glue.runExport(personalOptions(ExportFormat::json), std::nullopt, path));

        // The first item is written and the run waits out the pace before the next.
        ASSERT_FALSE(out->done);
        ASSERT_TRUE(glue.exportState().run);
        EXPECT_EQ(glue.exportState().run->done(), 1);
        EXPECT_EQ(glue.exportState().run->total(), 4);
        EXPECT_EQ(folderEntries().size(), 2);
        clock.advance(1000ms);
        EXPECT_EQ(glue.exportState().run->done(), 1);
        // One export at a time.
        runTask(glue.authoriseExport(kLocalPassword));
        EXPECT_THROW(runTask(glue.runExport(personalOptions(ExportFormat::csv), std::nullopt, at(QStringLiteral("b")))),
                     ExportAlreadyRunning);
        if (lock)
            state.part<UnlockLock>().lockNow();
        else
            glue.cancelExport();
        ASSERT_TRUE(test::processEventsUntil([&] { return out->done; }));

        const ExportResult result = out->get();
        EXPECT_FALSE(result.completed);
        EXPECT_EQ(result.written, 0);
        EXPECT_FALSE(result.path.has_value());
        EXPECT_EQ(exportFileContent(path), earlier);
        EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("backup.json")});
        EXPECT_FALSE(glue.exportState().run);
        EXPECT_FALSE(glue.exportState().file);
        EXPECT_GE(notified, 3);
    }

    static void expectSameItem(const VaultItem& back, const VaultItem& original) {
        SCOPED_TRACE(original.name.toStdString());
        EXPECT_EQ(back.vaultId, demoPersonalVaultId);
        expectSameExportedContent(back, original);
        for (const Server& server : back.connections)
            EXPECT_FALSE(server.id.isEmpty());
    }
};

TEST_F(ExportGlueTest, APlainExportReadBackGivesEveryItemAgain) {
    exportRoundTrip(ExportFormat::json);
}

TEST_F(ExportGlueTest, AnEncryptedExportReadBackGivesEveryItemAgain) {
    exportRoundTrip(ExportFormat::encrypted);
}

TEST_F(ExportGlueTest, TheFormatsAreWrittenAsTheirReadersExpect) {
    AppState& state = openItems();
    saveRichItems(state);

    const ExportResult json = exportNow(state, ExportFormat::json, at(QStringLiteral("plain.json")), false);
    ASSERT_TRUE(json.completed);
    EXPECT_EQ(json.written, 2);
    EXPECT_EQ(json.skipped.entries(), (std::vector<std::pair<ExportSkip, int>>{{ExportSkip::authenticator, 1},
                                                                               {ExportSkip::keysNotSelected, 2}}));
    const QByteArray text = exportFileContent(at(QStringLiteral("plain.json")));
    const QList<QByteArray> lines = text.split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0].toStdString(), jsonHead(clock.now()).substr(0, lines[0].size()));
    EXPECT_TRUE(lines[0].endsWith(",\"items\":["));
    EXPECT_TRUE(lines[1].startsWith("{\"type\":\"note\",\"name\":\"Café ☕\",\"vault\":\"Personal\""));
    EXPECT_TRUE(lines[1].endsWith("},"));
    EXPECT_TRUE(lines[2].startsWith("{\"type\":\"login\",\"name\":\"Console\""));
    EXPECT_TRUE(lines[2].contains("\"servers\":[{\"name\":\"jump\",\"host\":\"jump.example\",\"port\":2222"));
    EXPECT_EQ(lines[3], "]}");
    EXPECT_EQ(lines[4], "");

    const ExportResult csv = exportNow(state, ExportFormat::csv, at(QStringLiteral("logins.csv")));
    ASSERT_TRUE(csv.completed);
    EXPECT_EQ(csv.written, 1);
    EXPECT_EQ(exportFileContent(at(QStringLiteral("logins.csv"))),
              QByteArray("name,url,username,password,note,totp\r\n"
                         "Console,https://c.example,ada,\"=pw,\"\"1\"\"\",\"first line\nsecond line\",\r\n"));
}

TEST_F(ExportGlueTest, RefusalsComeBeforeAnythingIsWritten) {
    AppState& state = openItems();
    saveRichItems(state);
    VaultExport& glue = exporting(state);
    glue.exportState().pace = Microseconds::zero();
    const QString path = at(QStringLiteral("out.json"));
    const auto run = [&](ExportFormat format, std::optional<QString> password, QString target) {
        const ExportOptions options = personalOptions(format);
        VaultExport* g = &glue;
        return [g, options, password, target] { runTask(g->runExport(options, password, target)); };
    };

    // Without an authorisation, with one that is too old, and a second run on one authorisation.
    EXPECT_EQ(exportRefusal(run(ExportFormat::json, std::nullopt, path)),
              QString::fromLatin1(kExportAuthoriseAgainSentence));
    runTask(glue.authoriseExport(kLocalPassword));
    clock.advance(121s);
    EXPECT_EQ(exportRefusal(run(ExportFormat::json, std::nullopt, path)),
              QString::fromLatin1(kExportAuthoriseAgainSentence));
    runTask(glue.authoriseExport(kLocalPassword));
    clock.advance(119s);
    EXPECT_EQ(exportRefusal(run(ExportFormat::json, std::nullopt, path)), QStringLiteral("(accepted)"));
    EXPECT_EQ(exportRefusal(run(ExportFormat::json, std::nullopt, path)),
              QString::fromLatin1(kExportAuthoriseAgainSentence));
    QFile::remove(path);

    // A wrong local password records nothing.
    EXPECT_THROW(runTask(glue.authoriseExport(QStringLiteral("wrong password"))), WrongPassword);
    EXPECT_FALSE(glue.exportState().authorisedAt.has_value());

    // A short file password and a link at the path: refused, and the path left as it was.
    ASSERT_TRUE(QFile::link(at(QStringLiteral("elsewhere")), at(QStringLiteral("link.json"))));
    struct Case {
        const char* name;
        ExportFormat format;
        std::optional<QString> password;
        QString target;
        const char* message;
    };
    const Case cases[] = {
        {"11-character file password", ExportFormat::encrypted, QStringLiteral("12345678901"), path,
         kExportShortPasswordSentence},
        {"no file password", ExportFormat::encrypted, std::nullopt, path, kExportShortPasswordSentence},
        {"a link at the path", ExportFormat::json, std::nullopt, at(QStringLiteral("link.json")),
         kExportLocationUnusableSentence},
        {"a directory", ExportFormat::csv, std::nullopt, folder.path(), kExportLocationUnusableSentence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(glue.authoriseExport(kLocalPassword));
        EXPECT_EQ(exportRefusal(run(c.format, c.password, c.target)), QString::fromLatin1(c.message));
        EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("link.json")});
    }
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("elsewhere"))));

    // A locked vault.
    runTask(glue.authoriseExport(kLocalPassword));
    state.stage = AppStage::locked;
    EXPECT_EQ(exportRefusal(run(ExportFormat::json, std::nullopt, path)),
              QString::fromLatin1(kExportUnlockFirstSentence));
}

TEST_F(ExportGlueTest, ACancelledExportLeavesTheEarlierFileByteIdentical) {
    exportStopMidway(false);
}

TEST_F(ExportGlueTest, LockingDuringAnExportLeavesTheEarlierFileByteIdentical) {
    exportStopMidway(true);
}

TEST_F(ExportGlueTest, AnItemThatCannotBeOpenedIsCountedAndTheOthersWritten) {
    AppState& state = openItems();
    saveRichItems(state);
    // The note, first in plan order, has a payload that no longer opens.
    const QString noteId = listed(state, QStringLiteral("Café ☕")).id;
    server().items.find(noteId)->encryptedPayload = QStringLiteral("garbage");
    // The login was open before the export and stays open after it.
    const QString loginId = listed(state, QStringLiteral("Console")).id;
    runTask(saving(state).reveal(loginId));

    const ExportResult result = exportNow(state, ExportFormat::json, at(QStringLiteral("some.json")), false);
    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.written, 1);
    EXPECT_EQ(result.skipped.count(ExportSkip::couldNotOpen), 1);
    EXPECT_EQ(result.skipped.entries().back().first, ExportSkip::couldNotOpen);
    const QList<QByteArray> lines = exportFileContent(at(QStringLiteral("some.json"))).split('\n');
    ASSERT_EQ(lines.size(), 4);
    // The first entry written has no separator before it.
    EXPECT_TRUE(lines[1].startsWith("{\"type\":\"login\""));
    EXPECT_TRUE(saving(state).released(loginId).has_value());
    EXPECT_FALSE(saving(state).released(noteId).has_value());
}

TEST_F(ExportGlueTest, AnEncryptedFileThatDoesNotOpenIsRefusedWithOneSentence) {
    AppState& state = openItems();
    const std::string sealed =
        sealExport(R"({"format":"zelvon-export","version":1,"items":[{"type":"note","name":"n"}]})"
                   "\n",
                   kExportFilePassword);
    // A damaged envelope reads the same as a wrong password.
    std::string changed = sealed;
    changed.replace(changed.find("znv1."), 5, "znv9.");
    const std::string sealedList = sealExport("[]", kExportFilePassword);
    struct Case {
        const char* name;
        std::string text;
        QString password;
        QString message;
    };
    const Case cases[] = {
        {"wrong password", sealed, QStringLiteral("another long password"),
         QString::fromLatin1(kExportWrongPasswordSentence)},
        {"changed file", changed, kExportFilePassword, QString::fromLatin1(kExportWrongPasswordSentence)},
        {"not an export inside", sealedList, kExportFilePassword, QString::fromLatin1(kNotAnExportSentence)},
        {"a plain export", R"({"format":"zelvon-export","version":1,"items":[]})", kExportFilePassword,
         QString::fromLatin1(kNotAnExportSentence)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exportRefusal([&] { runTask(exporting(state).importEncryptedExport(c.text, c.password)); }),
                  c.message);
    }
    EXPECT_EQ(runTask(exporting(state).importEncryptedExport(sealed, kExportFilePassword)), 1u);
}

} // namespace
} // namespace zelvon
