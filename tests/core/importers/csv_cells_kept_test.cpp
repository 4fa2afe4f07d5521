// Over every CSV fixture of the readers: each value of each row ends up in a record (its title, user name,
// password, notes, addresses, key, folder, tags or a field) or is named by a warning (its row left out, or its
// column not imported). A summary that says nothing was dropped is then true. Values are compared word by word, so
// that a value split into several (addresses, folders, typed notes) or put back together counts as kept.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/importers/bitwarden_csv.h"
#include "core/importers/browser_csv.h"
#include "core/importers/csv.h"
#include "core/importers/dashlane_importers.h"
#include "core/importers/generic_csv.h"
#include "core/importers/keepass.h"
#include "core/importers/keeper.h"
#include "core/importers/manager_csv.h"
#include "core/importers/one_password_importers.h"
#include "core/importers/proton_pass_importers.h"
#include "core/importers/text_decoding.h"
#include "fixture_files.h"
#include "import_test_util.h"
#include "zip_builder.h"

// Test archives list only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace zelvon;

namespace {

// The words of a text, lower-cased: its runs of letters and digits, two characters or more.
std::set<QString> cellWordsOf(const QString& text) {
    std::set<QString> words;
    QString word;
    const auto keep = [&] {
        if (word.size() >= 2)
            words.insert(word.toLower());
        word.clear();
    };
    for (const QChar c : text) {
        if (c.isLetterOrNumber())
            word.append(c);
        else
            keep();
    }
    keep();
    return words;
}

// Every word a result's records hold.
std::set<QString> cellRecordWords(const ImportParseResult& result) {
    std::set<QString> words;
    const auto add = [&words](const QString& text) { words.merge(cellWordsOf(text)); };
    for (const ImportRecord& record : result.records) {
        for (const QString* text : {&record.title, &record.username, &record.password, &record.notes, &record.totp,
                                    &record.privateKey, &record.publicKey})
            add(*text);
        for (const QStringList* list : {&record.urls, &record.folder, &record.tags})
            for (const QString& text : *list)
                add(text);
        for (const ImportField& field : record.fields) {
            add(field.label);
            add(field.value);
        }
    }
    return words;
}

struct CellMember {
    const char* path; // under tests/data/importers
    const char* name; // the member's name in the archive; none for a file read alone
};

struct CellFixture {
    std::vector<CellMember> files; // one file, or the members of an archive
    const Importer& reader;
    bool header = true; // the first row names the columns
    // Words of the format itself rather than of a value: markers the reader turns into a record's kind, flags or
    // structure (a secure note's "http://sn", a typed note's line keys, a JSON cell's keys), and names of fields
    // that hold no value.
    std::vector<const char*> markup = {};
};

// Where a reader locates a row: "Row 2", or "credentials.csv row 2" in an archive.
QString cellRowWhere(const CellMember& member, qsizetype number) {
    return (member.name ? QString::fromUtf8(member.name) + QStringLiteral(" row ") : QStringLiteral("Row ")) +
           QString::number(number);
}

void expectEveryCellKept(const CellFixture& fixture) {
    ImportInput input;
    if (fixture.files.front().name) {
        std::vector<test::ZipMember> members;
        for (const CellMember& member : fixture.files) {
            const ImportInput file = test::fixtureInput(QString::fromUtf8(member.path));
            members.push_back({member.name, file.bytes});
        }
        input = ImportInput{test::buildZip(members), QStringLiteral("export.zip")};
    } else {
        input = test::fixtureInput(QString::fromUtf8(fixture.files.front().path));
    }
    const ImportParseResult result = fixture.reader.parse(input, {});
    const std::set<QString> kept = cellRecordWords(result);
    std::set<QString> markup;
    for (const char* word : fixture.markup)
        markup.insert(QString::fromUtf8(word));
    // Rows left out, and the file's own warnings (those that name columns).
    std::set<QString> rowsLeftOut;
    QStringList fileWarnings;
    for (const ImportWarning& warning : result.warnings) {
        if (warning.where.isEmpty() || !warning.where.contains(QStringLiteral("ow ")))
            fileWarnings.append(warning.text);
        else if (warning.kind != ImportWarningKind::note)
            rowsLeftOut.insert(warning.where);
    }

    for (const CellMember& member : fixture.files) {
        const QList<CsvRow> rows = parseCsvRows(decodeText(test::fixtureInput(QString::fromUtf8(member.path)).bytes));
        const CsvRow header = fixture.header ? rows.value(0) : CsvRow();
        for (qsizetype r = fixture.header ? 1 : 0; r < rows.size(); ++r) {
            const QString where = cellRowWhere(member, r + 1);
            if (rowsLeftOut.count(where))
                continue;
            for (qsizetype c = 0; c < rows[r].size(); ++c) {
                const QString column = header.value(c).trimmed();
                const bool columnNamed = !column.isEmpty() && fileWarnings.join(u'\n').contains(
                                                                  QLatin1Char('"') + column + QLatin1Char('"'));
                if (columnNamed)
                    continue;
                for (const QString& word : cellWordsOf(rows[r][c]))
                    EXPECT_TRUE(kept.count(word) || markup.count(word))
                        << member.path << ", " << where.toStdString() << ", column " << c << " " << column.toStdString()
                        << ": \"" << word.toStdString() << "\" is in no record and no "
                        << "warning names it";
            }
        }
    }
}

} // namespace

TEST(CsvCellsKept, EveryValueOfEveryRowIsInARecordOrNamedByAWarning) {
    const ChromiumCsvImporter chromium;
    const GenericCsvImporter generic;
    const KeePassXcCsvImporter keePassXc;
    const LastPassCsvImporter lastPass;
    const NordPassCsvImporter nordPass;
    const RoboFormCsvImporter roboForm;
    const KeeperCsvImporter keeper;
    const BitwardenCsvImporter bitwarden;
    const OnePasswordCsvImporter onePassword;
    const ProtonPassCsvImporter protonPass;
    const DashlaneCsvImporter dashlane;
    // A secure note's address, its note type and the keys of its lines; the escapes written for "&" and "<".
    const std::vector<const char*> lastPassMarkup = {
        "http", "sn",      "notetype", "language", "en",         "us",   "credit", "card", "ssh",
        "key",  "private", "public",   "notes",    "passphrase", "none", "amp",    "lt"};

    const CellFixture fixtures[] = {
        {{{"chrome/stray_quote.csv"}}, chromium},
        {{{"generic/logins.csv"}}, generic},
        {{{"generic/unplaced_columns.csv"}}, generic},
        {{{"generic/more_aliases.csv"}}, generic},
        {{{"keepass/keepass2_export.csv"}}, generic},
        // The first level of a group path is the database itself.
        {{{"keepass/keepassxc_export.csv"}}, keePassXc, true, {"root"}},
        // Row types; the keys and types of the custom-fields JSON; a custom field without a value.
        {{{"nordpass/nordpass_export.csv"}},
         nordPass,
         true,
         {"folder", "password", "identity", "note", "label", "value", "type", "hidden", "text", "empty"}},
        {{{"lastpass/lastpass_export.csv"}}, lastPass, true, lastPassMarkup},
        {{{"lastpass/unquoted_notes.csv"}}, lastPass, true, lastPassMarkup},
        // The parts of a form-field cell that are no value, the names of the fields that repeat the login, and a
        // field with a name and no value.
        {{{"roboform/roboform_export.csv"}},
         roboForm,
         true,
         {"txt", "pwd", "no", "name", "user", "id", "password", "totp", "key", "short"}},
        // The authenticator's label and a field named without a value.
        {{{"keeper/keeper_export.csv"}}, keeper, false, {"tfc", "keeper", "empty", "dangling"}},
        {{{"bitwarden/bitwarden_export.csv"}}, bitwarden, true, {"login", "note", "card"}},
        {{{"1password/older_logins.csv"}}, onePassword},
        {{{"1password/cards_identities.csv"}}, onePassword},
        // Categories that become the record's kind.
        {{{"1password/mac_all_types.csv"}}, onePassword, true, {"login", "credit", "card", "identity"}},
        {{{"1password/windows_cards.csv"}}, onePassword},
        {{{"1password/windows_identities.csv"}}, onePassword},
        {{{"protonpass/older_export.csv"}}, protonPass},
        {{{"protonpass/before_vaults.csv"}}, protonPass},
        {{{"dashlane/credentials.csv", "credentials.csv"},
          {"dashlane/securenotes.csv", "securenotes.csv"},
          {"dashlane/payments.csv", "payments.csv"},
          {"dashlane/ids.csv", "ids.csv"},
          {"dashlane/personalInfo.csv", "personalInfo.csv"}},
         dashlane},
    };
    for (const CellFixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.files.front().path);
        expectEveryCellKept(fixture);
    }
}
