// The import controller on the demo server: a CSV export read on the background worker, planned and imported item
// by item gives back items that open with their passwords, fields and authenticators; duplicates follow the chosen
// mode; an import cut short by a lock is remembered and the same file imported again adds only the rest; loading
// refusals, the password prompt of a protected file, and closing the wizard during a run.
#include <gtest/gtest.h>

#include <set>

#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>

#include "base/worker_outcome.h"
#include "core/app_state/authenticators.h"
#include "core/app_state/import_controller.h"
#include "core/app_state/items_fixture.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;

using namespace std::chrono_literals;
using test::runTask;
using test::startTask;

// Joined unquoted to the end of a row as its login_totp cell, which works because the link holds
// no comma, quote or line break.
const QString kControllerOtpauth = QStringLiteral("otpauth://totp/Mail:ada@example.com?secret=JBFHX9CSUMMI2IFV");

// Gives the UTF-8 bytes of the text without a closing zero, as a file on disk would hold them.
Bytes controllerBytes(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return Bytes(utf8.begin(), utf8.end());
}

// Throws when the fixture cannot be opened: an empty result would look like a file with nothing to
// import and could satisfy a refusal check for the wrong reason. The function returns a value, so
// a fatal gtest assertion cannot be used in it.
Bytes controllerFixture(const char* path) {
    QFile file(QStringLiteral(ZELVON_TEST_DATA_DIR "/importers/") + QString::fromUtf8(path));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("missing fixture ") + path);
    const QByteArray data = file.readAll();
    return Bytes(data.begin(), data.end());
}

// A Bitwarden CSV export with the given data rows.
Bytes controllerCsv(const QStringList& rows) {
    // Eleven columns, so a row needs ten separating commas outside quotes, even when most of its
    // cells are empty. Rows are joined as they stand: a cell holding a comma or a line break must
    // arrive already quoted.
    QString text =
        QStringLiteral("folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,"
                       "login_totp\n");
    for (const QString& row : rows)
        text += row + QLatin1Char('\n');
    return controllerBytes(text);
}

// Notes that no duplicate check can match: only a resumed import knows they were saved.
QStringList controllerNotes(int count) {
    QStringList rows;
    // One call of arg replaces both %1 markers, so k = 2 gives a note named "Note 2" with the body
    // "Body 2", and no two rows are alike.
    for (int k = 1; k <= count; ++k)
        rows.append(QStringLiteral(",,note,Note %1,Body %1,,0,,,,").arg(k));
    return rows;
}

// Parses off the UI thread once the gate is released.
QCoro::Task<ImportParseResult> heldParse(std::shared_ptr<QSemaphore> gate, ImporterPtr importer, Bytes bytes,
                                         QString name, std::optional<QString> password) {
    // The wait takes place on a worker, because blocking in the coroutine itself would stop the UI
    // thread that the test needs for closing the wizard. The lambda holds its own share of the
    // gate, so the semaphore lives as long as the worker waits on it.
    auto held = offThread<bool>([gate] {
        gate->acquire();
        return true;
    });
    co_await held;
    // Reached only after the gate gave its permit, so no parsing has begun before that. The
    // parameters are taken by value because they must survive the suspension above in the
    // coroutine's own frame.
    auto parsing = parseImportOffThread(std::move(importer), std::move(bytes), std::move(name), std::move(password));
    ImportParseResult parsed = co_await parsing;
    co_return parsed;
}

// Adds to the items fixture the steps that drive a run on the manual clock. Without them a paced
// run would stay suspended, since nothing else moves that clock.
class ImportControllerTest : public test::ItemsFixture {
protected:
    // Moves the manual clock while the controller's run paces its items, then lets the refresh that may follow
    // finish (it decrypts on a worker thread).
    void finishRun(ImportController& controller, const std::shared_ptr<test::TaskOutcome<void>>& run) {
        // At most 600 steps of 500 ms, which is 300 seconds of manual time, so a run that never
        // ends fails the check below and does not hang the test. Once the runner has left the
        // running status the loop stops, because what remains is waiting for a worker thread, not
        // for the clock.
        for (int k = 0; k < 600 && !run->done; ++k) {
            if (controller.runner() && controller.runner()->status() != ImportRunStatus::running)
                break;
            clock.advance(500ms);
            // Moving the clock only makes the wait due; the continuation of the run gets its turn
            // when events are processed.
            test::processEvents();
        }
        ASSERT_TRUE(test::processEventsUntil([&] { return run->done; }));
        run->get();
        ASSERT_EQ(controller.step(), ImportStep::summary);
    }

    // Needs a controller that already holds a plan, so load must have reached the preview step
    // first. On return the outcome can be read.
    void importNow(ImportController& controller) {
        auto run = startTask(controller.start());
        finishRun(controller, run);
    }

    // The reference points into state.items and holds only until that list changes, so a caller
    // that goes on to run tasks should copy the item. A missing name throws, as there is no empty
    // reference to return.
    const VaultItem& listed(AppState& state, const QString& name) {
        const auto found = std::find_if(state.items.begin(), state.items.end(),
                                        [&](const VaultItem& item) { return item.name == name; });
        if (found == state.items.end())
            throw std::runtime_error("item not listed: " + name.toStdString());
        return *found;
    }
};

// Follows one file all the way: parsed into a plan, run against the server, then opened again item
// by item. Checking the revealed items and not just the counts shows that the contents survived
// saving.
TEST_F(ImportControllerTest, ACsvImportGivesBackItemsThatOpenOnTheServer) {
    AppState& state = openItems();
    ImportController controller(state);
    ASSERT_EQ(controller.vaultId(), demoPersonalVaultId);
    int notifications = 0;
    QObject::connect(&controller, &ImportController::changed, [&notifications] { ++notifications; });

    // The first row gathers the hard cells: a line break inside the quoted fields cell, two
    // addresses in one quoted cell, and a password with a space at both ends that must not be
    // trimmed. The second has an address without a scheme, the third is a note with no login
    // cells.
    const Bytes file = controllerCsv({
        QStringLiteral("Work,1,login,Mail,Use the red key,\"PIN: 1234\nRecovery: ten words\",0,"
                       "\"https://mail.example.com,https://webmail.example.com\",ada@example.com,\" Tr0ub4dor&3 horse "
                       "staple \",") +
            kControllerOtpauth,
        QStringLiteral(",,login,Shop,,,0,shop.example,ada,hunter2,"),
        QStringLiteral(",,note,Wifi,Password on the router,,0,,,,"),
    });
    runTask(controller.load(file, QStringLiteral("bitwarden_export.csv")));
    ASSERT_EQ(controller.error(), std::nullopt);
    ASSERT_EQ(controller.step(), ImportStep::preview);
    EXPECT_EQ(controller.importer()->id(), QStringLiteral("bitwarden_csv"));
    // The raw bytes, which hold passwords in the clear, are dropped as soon as the parse has
    // succeeded.
    EXPECT_FALSE(controller.input().has_value());
    ASSERT_TRUE(controller.plan().has_value());
    EXPECT_EQ(controller.plan()->items.size(), 3u);
    // Only the Mail row has an authenticator link, and one of the two passwords in the file counts
    // as weak. The note has no password and adds nothing to that count.
    EXPECT_EQ(controller.plan()->totpCount(), 1);
    EXPECT_EQ(controller.plan()->weakCount(), 1);
    EXPECT_GT(notifications, 0);

    importNow(controller);
    const ImportOutcome& outcome = *controller.outcome();
    EXPECT_EQ(outcome.status, ImportRunStatus::done);
    EXPECT_EQ(outcome.added, 3);
    EXPECT_EQ(outcome.authenticators, 1);
    EXPECT_TRUE(outcome.failures.empty() && outcome.authenticatorNotes.empty());
    EXPECT_EQ(controller.lastInterrupted(), std::nullopt);

    // The state refreshed after the run: the authenticator is listed and linked to its login.
    const VaultItem mail = listed(state, QStringLiteral("Mail"));
    EXPECT_TRUE(state.part<Authenticators>().hasTotpFor(mail));

    // Every item opens from the server with what the file held.
    const VaultItem openedMail = runTask(saving(state).reveal(mail.id));
    // The outer spaces are part of the password and have to come back unchanged.
    EXPECT_EQ(openedMail.password, QStringLiteral(" Tr0ub4dor&3 horse staple "));
    EXPECT_EQ(openedMail.username, QStringLiteral("ada@example.com"));
    // The first of the two addresses becomes the item's url; the second is not lost but turns up
    // below as the field "Website 2".
    EXPECT_EQ(openedMail.url, QStringLiteral("https://mail.example.com"));
    EXPECT_EQ(openedMail.notes, QStringLiteral("Use the red key"));
    // Plain fields are stored apart from secret ones and come back first.
    QStringList fields;
    // Writes each field as label=value with a star behind secret ones, so a single comparison
    // covers order, content and secrecy. The folder and the second address come back plain, while
    // the two lines of the fields cell come back secret.
    for (const CustomField& field : openedMail.fields)
        fields.append(field.label + QLatin1Char('=') + field.value.toQString() +
                      (field.secret ? QStringLiteral("*") : QString()));
    EXPECT_EQ(fields, QStringList({u"Folder=Work"_s, u"Website 2=https://webmail.example.com"_s, u"PIN=1234*"_s,
                                   u"Recovery=ten words*"_s}));
    EXPECT_EQ(runTask(saving(state).reveal(listed(state, QStringLiteral("Shop")).id)).password,
              QStringLiteral("hunter2"));
    const VaultItem wifi = runTask(saving(state).reveal(listed(state, QStringLiteral("Wifi")).id));
    EXPECT_EQ(wifi.type, VaultItemType::note);
    EXPECT_EQ(wifi.notes, QStringLiteral("Password on the router"));
}

TEST_F(ImportControllerTest, DuplicatesAreHandledAsThePlanChose) {
    // The expected result for a file of two rows, one matching a saved item and one new. The three
    // counts add up to 2 in each case: 1+0+1 for skip, 2+0+0 for import anyway, 1+1+0 for update.
    struct Case {
        const char* name;
        DuplicateMode mode;
        int added;
        int updated;
        int skipped;
        // What the item saved beforehand must hold after the run; only the update mode may replace
        // it.
        QString existingPassword;
    };
    const Case cases[] = {
        {"skip", DuplicateMode::skip, 1, 0, 1, QStringLiteral("old-password")},
        {"import anyway", DuplicateMode::importAnyway, 2, 0, 0, QStringLiteral("old-password")},
        {"update", DuplicateMode::update, 1, 1, 0, QStringLiteral("new-password")},
    };
    AppState& state = openItems();
    for (const Case& c : cases) {
        // Each case on a site of its own.
        const QString site = QStringLiteral("%1.example").arg(QString::fromUtf8(c.name).remove(QLatin1Char(' ')));
        const VaultItem existing = runTask(saving(state).saveItem(
            login(QStringLiteral("Mail"), QStringLiteral("old-password"), site), demoPersonalVaultId));
        // The first row must match the saved item although the name, scheme, www prefix, path,
        // letter case and outer spaces are written differently. The second has a different host,
        // so the plan counts one duplicate and not two.
        const Bytes file = controllerCsv({
            QStringLiteral(",,login,Mail again,,,0,https://WWW.%1/login,\" ADA \",new-password,").arg(site),
            QStringLiteral(",,login,Other,,,0,https://other.%1,ada,pw-2,").arg(site),
        });
        // Counted after the existing item was saved, so the difference at the end is what the
        // import alone created. An update changes an item in place and must not raise it.
        const std::size_t before = server().items.size();

        ImportController controller(state);
        runTask(controller.load(file, QStringLiteral("export.csv")));
        ASSERT_EQ(controller.step(), ImportStep::preview) << c.name;
        EXPECT_EQ(controller.plan()->duplicateCount(), 1) << c.name;
        EXPECT_EQ(controller.plan()->items[0].existingId, existing.id) << c.name;
        // The mode is set after loading and before the start: the plan marks the duplicates, and
        // the mode decides what the run does with them.
        controller.setDuplicates(c.mode);
        importNow(controller);

        const ImportOutcome& outcome = *controller.outcome();
        EXPECT_EQ(outcome.status, ImportRunStatus::done) << c.name;
        EXPECT_EQ(outcome.added, c.added) << c.name;
        EXPECT_EQ(outcome.updated, c.updated) << c.name;
        EXPECT_EQ(outcome.skippedDuplicates, c.skipped) << c.name;
        EXPECT_EQ(runTask(saving(state).reveal(existing.id)).password, c.existingPassword) << c.name;
        EXPECT_EQ(server().items.size(), before + static_cast<std::size_t>(c.added)) << c.name;
    }
}

// Duplicates count only within the target vault, so the same row goes from 1 to 0 and back to 1 as
// the target changes. No second load takes place in between.
TEST_F(ImportControllerTest, ChangingTheTargetVaultMarksDuplicatesAgainWithoutReadingTheFile) {
    AppState& state = openItems();
    runTask(saving(state).saveItem(login(QStringLiteral("Mail"), QStringLiteral("pw"), QStringLiteral("example.com")),
                                   demoPersonalVaultId));
    ImportController controller(state);
    runTask(controller.load(controllerCsv({QStringLiteral(",,login,Mail,,,0,example.com,ada,pw,")}),
                            QStringLiteral("export.csv")));
    ASSERT_EQ(controller.plan()->duplicateCount(), 1);
    // An id under which this test has saved nothing, so the row has no item to match there.
    controller.setVault(QStringLiteral("v-elsewhere"));
    EXPECT_EQ(controller.plan()->duplicateCount(), 0);
    controller.setVault(demoPersonalVaultId);
    EXPECT_EQ(controller.plan()->duplicateCount(), 1);
}

TEST_F(ImportControllerTest, AnImportCutShortByALockCarriesOnWhereItStopped) {
    AppState& state = openItems();
    const Bytes file = controllerCsv(controllerNotes(6));
    {
        // This controller is gone at the end of the block, so the second one can learn of the
        // stopped run only from what was remembered outside it.
        ImportController first(state);
        EXPECT_EQ(first.lastInterrupted(), std::nullopt);
        runTask(first.load(file, QStringLiteral("export.csv")));
        auto run = startTask(first.start());
        ASSERT_EQ(first.step(), ImportStep::running);
        // Enough manual time for two of the six notes. The count is checked before locking because
        // the numbers further down, 4 not reached and 2 saved, depend on it.
        clock.advance(800ms);
        test::processEvents();
        ASSERT_EQ(first.runner()->processed(), 2);
        state.part<UnlockLock>().lock();
        // A lock ends the run in the ordinary way, with a summary and the status locked, so the
        // same helper can wait for it.
        finishRun(first, run);
        EXPECT_EQ(first.outcome()->status, ImportRunStatus::locked);
        EXPECT_EQ(first.outcome()->notReached(), 4);
    }
    EXPECT_EQ(server().items.size(), 2u);

    // The remaining notes can be saved only in an unlocked app, so the state must be ready again
    // before the second controller is made.
    runTask(state.part<UnlockLock>().unlockWithPassword(test::kLocalPassword));
    ASSERT_EQ(state.stage, AppStage::ready);
    ImportController second(state);
    // The pair reads as 2 saved out of 6.
    EXPECT_EQ(second.lastInterrupted(), (InterruptedImport{2, 6}));
    runTask(second.load(file, QStringLiteral("export.csv")));
    EXPECT_EQ(second.plan()->savedBeforeCount(), 2);
    importNow(second);
    EXPECT_EQ(second.outcome()->status, ImportRunStatus::done);
    // The 4 added and 2 skipped make up the 6 rows. Notes match no duplicate check, so both skips
    // come from the remembered import, and they are reported in the same count as ordinary
    // duplicates.
    EXPECT_EQ(second.outcome()->added, 4);
    EXPECT_EQ(second.outcome()->skippedDuplicates, 2);
    // An import that ran to its end clears the memory, which the third controller below relies on.
    EXPECT_EQ(second.lastInterrupted(), std::nullopt);

    // Each note is in the vault once (beside the demo's sample items).
    refresh(state);
    // A multiset keeps repeated names, so a note saved twice makes the comparison fail; a plain
    // set would hide it.
    std::multiset<QString> names;
    for (const VaultItem& item : state.items)
        if (item.name.startsWith(u"Note "_s))
            names.insert(item.name);
    EXPECT_EQ(names,
              (std::multiset<QString>{u"Note 1"_s, u"Note 2"_s, u"Note 3"_s, u"Note 4"_s, u"Note 5"_s, u"Note 6"_s}));

    // With the memory gone, importing the file again is a new import.
    ImportController third(state);
    runTask(third.load(file, QStringLiteral("export.csv")));
    EXPECT_EQ(third.plan()->savedBeforeCount(), 0);
}

// The controller is destroyed while its start task is still suspended between items. The task must
// then end without the controller, save nothing more and leave a record of how far it came.
TEST_F(ImportControllerTest, ClosingTheWizardDuringARunStopsItAndIsRemembered) {
    AppState& state = openItems();
    auto controller = std::make_unique<ImportController>(state);
    runTask(controller->load(controllerCsv(controllerNotes(4)), QStringLiteral("export.csv")));
    auto run = startTask(controller->start());
    int notifications = 0;
    // Connected after the start, so the counter sees only what destruction would emit. Listeners
    // must not be called by a controller that is going away.
    QObject::connect(controller.get(), &ImportController::changed, [&notifications] { ++notifications; });
    controller.reset();
    EXPECT_EQ(notifications, 0);
    // The stopped run may still be waiting on the manual clock, so time has to move before it can
    // notice and finish.
    for (int k = 0; k < 10 && !run->done; ++k)
        clock.advance(1s);
    ASSERT_TRUE(run->done);
    // One note was saved before the wizard closed, and the ten seconds that passed since added
    // none of the other three. The record below therefore says 1 of 4.
    EXPECT_EQ(server().items.size(), 1u);
    ImportController next(state);
    EXPECT_EQ(next.lastInterrupted(), (InterruptedImport{1, 4}));
}

TEST_F(ImportControllerTest, AParseThatAnswersAfterTheWizardClosedIsDropped) {
    AppState& state = openItems();
    // The real parse, held on its worker until the wizard has closed, however fast this machine parses.
    auto gate = std::make_shared<QSemaphore>();
    // A failed check below must not leave the worker waiting for good.
    const auto opened = qScopeGuard([gate] { gate->release(); });
    ImportControllerOptions options;
    // The replacement parser has the same signature as the real one and adds only the wait, so the
    // dropped answer is a genuine parse result.
    options.parse = [gate](ImporterPtr importer, Bytes bytes, QString name, std::optional<QString> password) {
        return heldParse(gate, std::move(importer), std::move(bytes), std::move(name), std::move(password));
    };
    ImportController controller(state, std::move(options));
    auto loading = startTask(controller.load(controllerCsv(controllerNotes(2000)), u"export.csv"_s));
    // The gate has no permit yet, so the load is certain to be pending here and the controller
    // busy.
    ASSERT_FALSE(loading->done);
    ASSERT_TRUE(controller.busy());
    int notifications = 0;
    QObject::connect(&controller, &ImportController::changed, [&notifications] { ++notifications; });
    // Dispose is called and the object kept, so that its state can still be read after the late
    // answer arrives.
    controller.dispose();
    // The file's bytes go at once, without waiting for the worker to answer.
    EXPECT_FALSE(controller.input().has_value());
    // Lets the held parse run to its end. The scope guard releases once more later, which merely
    // leaves a spare permit.
    gate->release();
    ASSERT_TRUE(test::processEventsUntil([&] { return loading->done; }));
    loading->get();
    // The load task ends normally, yet its answer leaves no result, no plan and no signal, and the
    // step stays where it was.
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(controller.result().has_value());
    EXPECT_FALSE(controller.plan().has_value());
    EXPECT_EQ(controller.step(), ImportStep::source);
}

// Refused files leave the wizard on the source step with a message to show, and a new attempt can
// follow. A file read by another source's reader is not refused: it reaches the preview with a
// notice.
TEST_F(ImportControllerTest, LoadingRefusalsEndAsMessagesOnTheSourceStep) {
    AppState& state = openItems();
    const ImportSource* lastpass = nullptr;
    const ImportSource* bitwarden = nullptr;
    const ImportSource* keepass = nullptr;
    // The pointers above point into this list, so it has to stay alive and unchanged for the rest
    // of the test.
    const QList<ImportSource> sources = ImporterRegistry::instance().sources();
    for (const ImportSource& source : sources) {
        if (source.id == QStringLiteral("lastpass"))
            lastpass = &source;
        if (source.id == QStringLiteral("bitwarden"))
            bitwarden = &source;
        if (source.id == QStringLiteral("keepass"))
            keepass = &source;
    }
    ASSERT_TRUE(lastpass && bitwarden && keepass);
    const Bytes bitwardenCsv = controllerCsv({QStringLiteral(",,login,Mail,,,0,example.com,ada,pw,")});

    // A null source stands for none chosen, so the reader is detected from the bytes. The error
    // also decides the expected step: with one the wizard stays on the source step, without one it
    // shows the preview.
    struct Case {
        const char* name;
        const ImportSource* source;
        Bytes bytes;
        std::optional<QString> error;
        std::optional<QString> notice;
    };
    const Case cases[] = {
        {"unknown format", nullptr, controllerBytes(QStringLiteral("just some words")),
         QStringLiteral("Could not tell which password manager wrote this file. Choose where it comes from and try "
                        "again."),
         std::nullopt},
        {"nothing in the file", nullptr, controllerCsv({u",,,,,,,,,,"_s}),
         QStringLiteral("Nothing to import was found in that file."), std::nullopt},
        {"read with another source's reader", lastpass, bitwardenCsv, std::nullopt,
         QStringLiteral("This file does not look like a LastPass export; it was read as Bitwarden (CSV).")},
        {"no reader of the source", bitwarden, controllerBytes(QStringLiteral("just some words")),
         QStringLiteral("This file is not one of the formats Bitwarden exports. ") + bitwarden->instructions,
         std::nullopt},
    };
    for (const Case& c : cases) {
        ImportController controller(state);
        controller.chooseSource(c.source ? std::optional<ImportSource>(*c.source) : std::nullopt);
        runTask(controller.load(c.bytes, QStringLiteral("export.csv")));
        EXPECT_EQ(controller.error(), c.error) << c.name;
        EXPECT_EQ(controller.notice(), c.notice) << c.name;
        EXPECT_EQ(controller.step(), c.error ? ImportStep::source : ImportStep::preview) << c.name;
        // Refused or read, the bytes are not kept; only a file waiting for its password keeps
        // them.
        EXPECT_FALSE(controller.input().has_value()) << c.name;
        EXPECT_FALSE(controller.busy()) << c.name;
    }

    // A source of one reader tries it even on a file it does not recognise; its own words explain.
    ImportController single(state);
    single.chooseSource(*lastpass);
    runTask(single.load(controllerBytes(QStringLiteral("a,b\n1,2\n")), QStringLiteral("export.csv")));
    ASSERT_TRUE(single.error().has_value());
    // The reader is still named after its refusal, which shows that the LastPass reader did try
    // the file.
    EXPECT_EQ(single.importer()->id(), QStringLiteral("lastpass_csv"));

    // One byte over 100 MiB is refused before any reader sees it.
    ImportController large(state);
    runTask(large.load(Bytes(kImportMaxFileBytes + 1, 'a'), QStringLiteral("export.csv")));
    EXPECT_EQ(large.error(), QStringLiteral("That file is too large to be a password export."));
    // No importer was picked, so the size check comes before detection. The file name is kept all
    // the same.
    EXPECT_EQ(large.importer(), nullptr);
    EXPECT_EQ(large.fileName(), QStringLiteral("export.csv"));
}

TEST_F(ImportControllerTest, RealExportsWithTheirSourceChosen) {
    AppState& state = openItems();
    const QList<ImportSource> sources = ImporterRegistry::instance().sources();
    // Returns a pointer into the list above, or null for an id that is not registered, which the
    // loop checks before using it.
    auto sourceNamed = [&](const char* id) -> const ImportSource* {
        for (const ImportSource& source : sources)
            if (source.id == QLatin1String(id))
                return &source;
        return nullptr;
    };
    const QString keePass2 =
        QStringLiteral("That is a CSV export of KeePass 2, which the KeePass importer does not read. In KeePass choose "
                       "File > Export > \"KeePass XML (2.x)\", import that file instead, then delete it.");
    const QString payments =
        QStringLiteral("That file is the payments.csv of a Dashlane export, which is not read on its own. Import the "
                       "whole zip file that Dashlane saved (or the credentials.csv in it) instead.");

    // The reader is the importer named after the load, whether it accepted the file or refused it.
    // For keepass2_export.csv that is keepassxc_csv together with an error.
    struct Case {
        const char* source; // none: detected from the file
        const char* path;
        const char* reader;
        std::optional<QString> error;
    };
    // The attachments zip and payments.csv appear both with their source chosen and without, and
    // must give the same reader and the same message either way.
    const Case cases[] = {
        {"bitwarden", "bitwarden/many_folders.json", "bitwarden_json", std::nullopt},
        {"bitwarden", "bitwarden/older_no_encrypted.json", "bitwarden_json", std::nullopt},
        {"bitwarden", "bitwarden/export_with_attachments.zip", "bitwarden_json", std::nullopt},
        {nullptr, "bitwarden/export_with_attachments.zip", "bitwarden_json", std::nullopt},
        {"1password", "1password/older_logins.csv", "1password_csv", std::nullopt},
        {"1password", "1password/cards_identities.csv", "1password_csv", std::nullopt},
        {"protonpass", "protonpass/older_export.csv", "protonpass_csv", std::nullopt},
        {"keepass", "keepass/keepass2_export.csv", "keepassxc_csv", keePass2},
        {"dashlane", "dashlane/payments.csv", "dashlane_csv", payments},
        {nullptr, "dashlane/payments.csv", "dashlane_csv", payments},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.source ? c.source : "(detected)") + " " + c.path;
        ImportController controller(state);
        if (c.source) {
            ASSERT_TRUE(sourceNamed(c.source)) << name;
            controller.chooseSource(*sourceNamed(c.source));
        }
        // Only the last part of the path is passed on, as a file picker would give it:
        // "bitwarden/many_folders.json" becomes "many_folders.json".
        runTask(controller.load(controllerFixture(c.path), QString::fromUtf8(c.path).section(u'/', -1)));
        ASSERT_TRUE(controller.importer()) << name;
        EXPECT_EQ(controller.importer()->id(), QString::fromUtf8(c.reader)) << name;
        EXPECT_EQ(controller.error(), c.error) << name;
        // Read by a reader of the chosen source, the file is never said to be another's.
        EXPECT_EQ(controller.notice(), std::nullopt) << name;
        EXPECT_EQ(controller.step(), c.error ? ImportStep::source : ImportStep::preview) << name;
    }

    // A file of a chosen source that no reader recognises is tried by the source's reader of its file type before it
    // is refused; when that reader finds nothing, the refusal names the source, and when it refuses the file, its
    // reason comes first.
    const ImportSource* bitwarden = sourceNamed("bitwarden");
    ImportController tried(state);
    tried.chooseSource(*bitwarden);
    runTask(tried.load(controllerBytes(uR"({"items": [{"type": 2, "name": "Memo", "notes": "Hello"}]})"_s),
                       QStringLiteral("export.json")));
    EXPECT_EQ(tried.error(), std::nullopt);
    EXPECT_EQ(tried.importer()->id(), QStringLiteral("bitwarden_json"));
    EXPECT_EQ(tried.step(), ImportStep::preview);
    // The first text has no items list, so the reader refuses it and its own reason leads. The
    // second has a list whose single entry yields nothing, so the general refusal naming the
    // source is used. Both end with the source's instructions.
    const std::pair<QString, QString> refusals[] = {
        {uR"({"vaults": {}})"_s, QStringLiteral("That Bitwarden export has no items. ") + bitwarden->instructions},
        {uR"({"items": [{"type": 7}]})"_s,
         QStringLiteral("This file is not one of the formats Bitwarden exports. ") + bitwarden->instructions},
    };
    for (const auto& [text, error] : refusals) {
        ImportController refused(state);
        refused.chooseSource(*bitwarden);
        runTask(refused.load(controllerBytes(text), QStringLiteral("export.json")));
        EXPECT_EQ(refused.error(), error) << text.toStdString();
        EXPECT_FALSE(refused.input().has_value());
    }
    // An XML export of an older KeePassX, which the KeePass reader does not recognise, gets that reader's reason.
    const ImportSource* keepass = sourceNamed("keepass");
    ImportController older(state);
    older.chooseSource(*keepass);
    runTask(older.load(controllerFixture("keepass/keepassx_0_4.xml"), QStringLiteral("keepassx_0_4.xml")));
    EXPECT_EQ(older.importer()->id(), QStringLiteral("keepass_xml"));
    EXPECT_EQ(older.error(),
              QStringLiteral("That is an XML export of KeePassX 0.4, whose layout the importer does not read. Open its "
                             "database (.kdb) in KeePassXC with Database > Import > \"KeePass 1 Database\", export it "
                             "there with Database > Export > \"CSV File\", and import that file. ") +
                  keepass->instructions);
}

// Covers the password prompt from first load to success, and then its cancellation. The bytes are
// held exactly while the prompt is open and dropped when it is answered correctly or cancelled.
TEST_F(ImportControllerTest, AProtectedFileAsksForItsPassword) {
    AppState& state = openItems();
    ImportController controller(state);
    const Bytes file = controllerFixture("bitwarden/pbkdf2.json");
    runTask(controller.load(file, QStringLiteral("bitwarden.json")));
    EXPECT_TRUE(controller.needsPassword());
    EXPECT_FALSE(controller.wrongPassword());
    // The input has to stay while the password is awaited, since submitPassword is given only the
    // password and parses the same bytes again.
    ASSERT_TRUE(controller.input().has_value());
    EXPECT_EQ(controller.input()->bytes, file);

    // A wrong password keeps the prompt open and sets the flag. The next submit works without
    // another load, so the bytes must survive a failed try.
    runTask(controller.submitPassword(QStringLiteral("not the password")));
    EXPECT_TRUE(controller.needsPassword());
    EXPECT_TRUE(controller.wrongPassword());
    EXPECT_EQ(controller.step(), ImportStep::source);

    runTask(controller.submitPassword(QStringLiteral("correct horse battery staple")));
    EXPECT_FALSE(controller.needsPassword());
    EXPECT_FALSE(controller.wrongPassword());
    EXPECT_FALSE(controller.input().has_value());
    EXPECT_EQ(controller.step(), ImportStep::preview);
    EXPECT_FALSE(controller.plan()->items.empty());

    ImportController cancelled(state);
    runTask(cancelled.load(file, QStringLiteral("bitwarden.json")));
    ASSERT_TRUE(cancelled.needsPassword());
    // Giving up on the password lets go of the file as well, so trying again means loading it
    // anew.
    cancelled.cancelPassword();
    EXPECT_FALSE(cancelled.needsPassword());
    EXPECT_FALSE(cancelled.input().has_value());

    // Starting over keeps the options and the source.
    controller.setIncludeCards(true);
    // Called from the preview with a finished plan: the plan is discarded and the wizard returns
    // to the source step, while the card option set just before stays on.
    controller.startOver();
    EXPECT_EQ(controller.step(), ImportStep::source);
    EXPECT_FALSE(controller.plan().has_value());
    EXPECT_TRUE(controller.includeCards());
}

} // namespace
} // namespace zelvon
