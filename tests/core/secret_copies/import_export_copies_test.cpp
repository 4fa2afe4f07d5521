// The import wizard and the encrypted export, followed with the allocator probe from the file's bytes to the saved
// items: no heap block freed on the way (detection, the parse on its worker, the plan, the paced run, the export's
// sealing and its read-back, the lock at the end) still holds one of the items' secrets. Each test also runs with
// one unwiped copy planted inside the path, which the probe must find.
#include <gtest/gtest.h>

#include <string.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include "core/app_state/import_controller.h"
#include "core/app_state/requests_fixture.h"
#include "core/app_state/unlock_lock.h"
#include "core/app_state/vault_export.h"
#include "freed_block_probe.h"

namespace zelvon {
namespace {

using namespace std::chrono_literals;
using test::FreedBlockProbe;
using test::ProbeScope;
using test::runTask;
using test::startTask;

constexpr std::string_view kCopiesPasswordA = "Marker-CsvPassword-A-4r8Lq2Zx";
constexpr std::string_view kCopiesPasswordB = "Marker-CsvPassword-B-Jm7Tw3Nc";
constexpr std::string_view kCopiesNotes = "Marker-CsvNotes-Vb6Ry1Kp-recovery";
constexpr std::string_view kCopiesField = "Marker-CsvField-Hd9Qs5Ue";
constexpr std::string_view kCopiesTotpSecret = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPI";

// Made at its final size, so no growing copy of a marker is left behind in freed memory.
std::string copiesText(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts)
        size += part.size();
    std::string text;
    text.reserve(size);
    for (std::string_view part : parts)
        text += part;
    return text;
}

// A case holds the maker of its file, not the file: copies of the markers made when the cases are registered (and
// copied about by the test framework) would lie in freed memory before the probe starts, where a later block can
// pick them up and be taken for a leak.
struct CsvCopiesCase {
    const char* label;
    const char* fileName;
    std::string (*csv)();
    const char* reader;
    int items;
    bool planted;
};

void PrintTo(const CsvCopiesCase& c, std::ostream* out) {
    *out << c.label;
}

std::string csvCopiesChromium() {
    return copiesText({"name,url,username,password,note\n", "Mail,https://mail.example,ada,", kCopiesPasswordA, ",",
                       kCopiesNotes, "\n", "Shop,https://shop.example,bob,", kCopiesPasswordB, ",\n"});
}

std::string csvCopiesGeneric() {
    return copiesText({"Title,Web Site,Login,Password,Comments\r\n", "Mail,https://mail.example,ada,", kCopiesPasswordA,
                       ",", kCopiesNotes, "\r\n", "Shop,https://shop.example,bob,", kCopiesPasswordB, ",\r\n"});
}

// Keeper writes no header: folder, title, login, password, address, notes, then custom fields.
std::string csvCopiesKeeper() {
    return copiesText({"Work,Mail,ada,", kCopiesPasswordA, ",https://mail.example,", kCopiesNotes, ",\n", ",Shop,bob,",
                       kCopiesPasswordB, ",https://shop.example,,\n"});
}

std::string csvCopiesDashlane() {
    return copiesText({"username,username2,username3,title,password,note,url,category,otpSecret\n", "ada,,,Mail,",
                       kCopiesPasswordA, ",", kCopiesNotes, ",https://mail.example,,\n", "bob,,,Shop,",
                       kCopiesPasswordB, ",,https://shop.example,,\n"});
}

std::string csvCopiesBitwarden() {
    return copiesText({"folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,"
                       "login_totp\n",
                       "Work,1,login,Mail,", kCopiesNotes, ",\"PIN: ", kCopiesField, "\",0,https://mail.example,ada,",
                       kCopiesPasswordA, ",otpauth://totp/Mail:ada?secret=", kCopiesTotpSecret, "\n",
                       ",,login,Shop,,,0,https://shop.example,bob,\"", kCopiesPasswordB, "\",\n"});
}

std::vector<CsvCopiesCase> csvCopiesCases() {
    return {
        {"chromium", "passwords.csv", csvCopiesChromium, "chromium_csv", 2, false},
        {"keeper", "keeper_export.csv", csvCopiesKeeper, "keeper_csv", 2, false},
        {"dashlane", "credentials.csv", csvCopiesDashlane, "dashlane_csv", 2, false},
        {"generic", "logins.csv", csvCopiesGeneric, "generic_csv", 2, false},
        {"bitwarden", "bitwarden_export.csv", csvCopiesBitwarden, "bitwarden_csv", 2, false},
        {"bitwarden_planted", "bitwarden_export.csv", csvCopiesBitwarden, "bitwarden_csv", 2, true},
    };
}

// The parse as the wizard runs it, with one copy of a password left behind where a careless reader would leave it.
QCoro::Task<ImportParseResult> csvCopiesLeakyParse(ImporterPtr importer, Bytes bytes, QString name,
                                                   std::optional<QString> password) {
    auto parsing = parseImportOffThread(std::move(importer), std::move(bytes), std::move(name), std::move(password));
    ImportParseResult result = co_await parsing;
    if (!result.records.isEmpty())
        test::leaveUnwipedCopy(result.records.front().password.toStdString());
    co_return result;
}

class SecretCopiesCsvTest : public test::ItemsFixture, public ::testing::WithParamInterface<CsvCopiesCase> {
protected:
    // Moves the manual clock while the run paces its items, then lets the refresh that follows it finish.
    void finishCopiesRun(ImportController& controller, const std::shared_ptr<test::TaskOutcome<void>>& run) {
        for (int k = 0; k < 600 && !run->done; ++k) {
            if (controller.runner() && controller.runner()->status() != ImportRunStatus::running)
                break;
            clock.advance(500ms);
            test::processEvents();
        }
        ASSERT_TRUE(test::processEventsUntil([&] { return run->done; }));
        run->get();
    }
};

// From the file's bytes, through detection by every reader, the parse, the plan and the run that saves each item,
// to the lock that drops what the state held.
TEST_P(SecretCopiesCsvTest, ACsvImportThroughTheWizardLeavesNoCopyOfItsSecrets) {
    const CsvCopiesCase& c = GetParam();
    AppState& state = openItems();
    std::string text = c.csv();
    Bytes file(text.begin(), text.end());
    explicit_bzero(text.data(), text.size());

    std::vector<std::string> findings;
    {
        ProbeScope probe({kCopiesPasswordA, kCopiesPasswordB, kCopiesNotes, kCopiesField, kCopiesTotpSecret});
        {
            ImportControllerOptions options;
            if (c.planted)
                options.parse = csvCopiesLeakyParse;
            ImportController controller(state, std::move(options));
            runTask(controller.load(std::move(file), QString::fromLatin1(c.fileName)));
            ASSERT_EQ(controller.error(), std::nullopt);
            ASSERT_TRUE(controller.importer());
            EXPECT_EQ(controller.importer()->id(), QString::fromLatin1(c.reader));
            ASSERT_EQ(controller.step(), ImportStep::preview);
            auto run = startTask(controller.start());
            finishCopiesRun(controller, run);
            ASSERT_TRUE(controller.outcome().has_value());
            EXPECT_EQ(controller.outcome()->status, ImportRunStatus::done);
            EXPECT_EQ(controller.outcome()->added, c.items);
        }
        state.part<UnlockLock>().lock();
        findings = probe.findings();
    }
    EXPECT_EQ(state.stage, AppStage::locked);
    EXPECT_GT(FreedBlockProbe::scanned(), 0u);
    if (c.planted)
        EXPECT_FALSE(findings.empty()) << "the planted copy was not found";
    else
        EXPECT_EQ(findings, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Formats, SecretCopiesCsvTest, ::testing::ValuesIn(csvCopiesCases()),
                         [](const ::testing::TestParamInfo<CsvCopiesCase>& info) { return info.param.label; });

constexpr std::string_view kCopiesExportPassword = "Marker-ExportPassword-Wn3Xc8Pa";
constexpr std::string_view kCopiesExportNotes = "Marker-ExportNotes-Gk5Zt2Lm";
constexpr std::string_view kCopiesExportField = "Marker-ExportField-Sq4Jv7Rb";
constexpr std::string_view kCopiesExportPrivateKey = "Marker-ExportPrivateKey-Yd2Nh6Fw";
constexpr std::string_view kCopiesExportPassphrase = "Marker-ExportPassphrase-Qe8Mu1Tc";
constexpr std::string_view kCopiesExportApiSecret = "Marker-ExportApiSecret-Ux5Bo9Kr";
constexpr std::string_view kCopiesExportFilePassword = "Marker-ExportFilePassword-Pz7Ci4Hs";

QString exportCopiesText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class SecretCopiesExportTest : public test::RequestsFixture, public ::testing::WithParamInterface<bool> {
protected:
    QTemporaryDir folder;

    // A login with notes and a secret field, an SSH key with its passphrase and an API key, in the personal vault.
    void saveMarkedItems(AppState& state) {
        VaultItem mail = login(QStringLiteral("Mail"), exportCopiesText(kCopiesExportPassword),
                               QStringLiteral("https://mail.example"));
        mail.notes = SecretText(kCopiesExportNotes);
        mail.fields = {CustomField{QStringLiteral("PIN"), SecretText(kCopiesExportField), true}};
        VaultItem key;
        key.type = VaultItemType::sshKey;
        key.name = QStringLiteral("Deploy key");
        key.publicKey = QStringLiteral("ssh-ed25519 AAAAC3Nza deploy");
        key.privateKey = SecretText(copiesText({"-----BEGIN OPENSSH PRIVATE KEY-----\n", kCopiesExportPrivateKey,
                                                "\n-----END OPENSSH PRIVATE KEY-----\n"}));
        key.passphrase = SecretText(kCopiesExportPassphrase);
        VaultItem api;
        api.type = VaultItemType::apiKey;
        api.name = QStringLiteral("Payments");
        api.password = SecretText(kCopiesExportApiSecret);
        for (const VaultItem& item : {mail, key, api}) {
            runTask(saving(state).saveItem(item, demoPersonalVaultId));
            clock.advance(1s);
        }
    }
};

// The export opens every item on the server, writes the JSON into one buffer, seals it with the file password on a
// worker and writes the file; reading it back opens the file on a worker and saves its items again.
TEST_P(SecretCopiesExportTest, AnEncryptedExportAndItsReadBackLeaveNoCopyOfTheItemsSecrets) {
    const bool planted = GetParam();
    AppState& state = openItems();
    saveMarkedItems(state);
    VaultExport& exporting = state.part<VaultExport>();
    exporting.exportState().pace = Microseconds::zero();
    const QString path = QDir(folder.path()).filePath(QStringLiteral("vault.zx"));
    // The caller's own copy of the file password, as the export screen holds it; only copies made by the export
    // count.
    QString filePassword = exportCopiesText(kCopiesExportFilePassword);
    QObject context;
    bool plantedOnce = false;
    if (planted) {
        // Once the export runs, a worker leaves a copy behind, as a careless sealing step would.
        QObject::connect(&exporting.exportState(), &ExportState::changed, &context, [&plantedOnce] {
            if (!std::exchange(plantedOnce, true))
                QtConcurrent::run([] { test::leaveUnwipedCopy(kCopiesExportPassword); }).waitForFinished();
        });
    }

    std::vector<std::string> findings;
    {
        ProbeScope probe({kCopiesExportPassword, kCopiesExportNotes, kCopiesExportField, kCopiesExportPrivateKey,
                          kCopiesExportPassphrase, kCopiesExportApiSecret, kCopiesExportFilePassword});
        {
            runTask(exporting.authoriseExport(test::kLocalPassword));
            const ExportOptions options{
                .format = ExportFormat::encrypted, .vaultIds = {demoPersonalVaultId}, .includeKeys = true};
            const ExportResult result = runTask(exporting.runExport(options, filePassword, path));
            EXPECT_TRUE(result.completed);
            EXPECT_EQ(result.written, 3);

            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            std::string sealed = file.readAll().toStdString();
            EXPECT_EQ(sealed.find(kCopiesExportPassword), std::string::npos);
            const std::size_t saved = runTask(exporting.importEncryptedExport(std::move(sealed), filePassword));
            EXPECT_EQ(saved, 3u);
        }
        state.part<UnlockLock>().lock();
        findings = probe.findings();
    }
    EXPECT_EQ(state.stage, AppStage::locked);
    EXPECT_TRUE(wipeText(filePassword));
    if (planted)
        EXPECT_FALSE(findings.empty()) << "the planted copy was not found";
    else
        EXPECT_EQ(findings, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(AsWritten, SecretCopiesExportTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "planted" : "clean");
                         });

} // namespace
} // namespace zelvon
