// Detection across the whole registry for the Dashlane, 1Password and Proton Pass exports: the reader meant
// for each file comes first.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/importers/dashlane_importers.h"
#include "core/importers/importer_registry.h"
#include "core/importers/keeper.h"
#include "fixture_files.h"
#include "import_test_util.h"
#include "zip_builder.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace zelvon;
using test::buildZip;
using test::bytesOf;
using test::fixtureInput;
using test::inputOf;

namespace {

// Gives the id of the best candidate, relying on detect to put it first. The empty list is handled
// before first(), which needs an element; "(none)" then appears in the failure message as an
// ordinary mismatch.
QString firstDetected(const ImportInput& input) {
    const QList<Detection> detections = ImporterRegistry::instance().detect(input);
    return detections.isEmpty() ? QStringLiteral("(none)") : detections.first().importer->id();
}

// The result refers into the list passed in, so the caller must keep that list in a variable for
// as long as it uses the source; a temporary list would leave the reference dangling. An unknown
// id throws, so a misspelt one fails the test at once.
const ImportSource& sourceOf(const QList<ImportSource>& sources, const char* id) {
    for (const ImportSource& source : sources)
        if (source.id == QLatin1String(id))
            return source;
    throw std::runtime_error("no such source");
}

} // namespace

TEST(ExportReadersDetection, EachExportFindsItsReader) {
    // Each input holds just enough to be recognised. The CSV cases are mostly a header without a
    // data row, and the JSON members inside the zips are empty objects, so those archives have
    // little beyond their entry names to go by. The PGP case has nothing but the opening line of
    // an armored message.
    const std::pair<ImportInput, const char*> cases[] = {
        {{buildZip({{"credentials.csv", bytesOf("title\nA\n")}}), QStringLiteral("dashlane.zip")}, "dashlane_csv"},
        {inputOf("username,username2,username3,title,password,note,url\n", "credentials.csv"), "dashlane_csv"},
        {inputOf("{\"AUTHENTIFIANT\": []}", "export.json"), "dashlane_json"},
        {{buildZip({{"export.attributes", bytesOf("{}")}, {"export.data", bytesOf("{}")}}),
          QStringLiteral("export.1pux")},
         "1password_1pux"},
        {inputOf("Title,Url,Username,Password,OTPAuth,Favorite,Archived,Tags,Notes\n", "export.csv"), "1password_csv"},
        {{buildZip({{"Proton Pass/data.json", bytesOf("{}")}}), QStringLiteral("export.zip")}, "protonpass_json"},
        {inputOf("{\"version\": \"1\", \"vaults\": {}}", "export.json"), "protonpass_json"},
        {inputOf("-----BEGIN PGP MESSAGE-----\n", "export.pgp"), "protonpass_json"},
        {inputOf("type,name,url,email,username,password,note,totp,vault\n", "export.csv"), "protonpass_csv"},
    };
    // Several cases share the name export.json or export.csv, so the expected id is printed as
    // well to tell them apart.
    for (const auto& [input, id] : cases)
        EXPECT_EQ(firstDetected(input), QString::fromLatin1(id)) << input.name.toStdString() << " " << id;
}

TEST(ExportReadersDetection, SourcesOfferTheirFileTypes) {
    const QList<ImportSource> sources = ImporterRegistry::instance().sources();
    // The order of the extensions is compared too. A source's list covers its readers together:
    // for Dashlane, zip and csv files go to one reader and json files to another, as the detection
    // cases show.
    EXPECT_EQ(sourceOf(sources, "dashlane").extensions(), test::texts({"zip", "csv", "json"}));
    EXPECT_EQ(sourceOf(sources, "1password").extensions(), test::texts({"1pux", "csv"}));
    EXPECT_EQ(sourceOf(sources, "protonpass").extensions(), test::texts({"json", "zip", "pgp", "csv"}));
    // The inner loop runs over a member of an element of sources, not of a temporary, so it stays
    // valid throughout.
    for (const char* id : {"dashlane", "1password", "protonpass"})
        for (const ImporterPtr& reader : sourceOf(sources, id).importers)
            EXPECT_TRUE(ImporterRegistry::isReadable(*reader)) << reader->id().toStdString();
}

TEST(ExportReadersDetection, ALoneMemberOfADashlaneZipIsRefusedAskingForTheWholeZip) {
    for (const char* member : {"payments.csv", "ids.csv", "personalInfo.csv", "securenotes.csv"}) {
        // The fixture's input is named after the last part of the path, so "dashlane/ids.csv"
        // arrives as "ids.csv". The refusal below has to repeat exactly that name.
        const ImportInput input = fixtureInput(QStringLiteral("dashlane/") + QString::fromUtf8(member));
        // The Dashlane reader must still claim a file it will refuse; otherwise the user would not
        // get the sentence that asks for the whole zip.
        EXPECT_EQ(firstDetected(input), QStringLiteral("dashlane_csv")) << member;
        // Its header is not the first row of a Keeper export without header.
        EXPECT_EQ(KeeperCsvImporter().canRead(input), 0) << member;
        EXPECT_EQ(test::formatErrorOf([&] { DashlaneCsvImporter().parse(input, {}); }),
                  QStringLiteral("That file is the %1 of a Dashlane export, which is not read on its own. Import the "
                                 "whole zip file that Dashlane saved (or the credentials.csv in it) instead.")
                      .arg(QString::fromUtf8(member)))
            << member;
    }
    // The credentials file alone is still read.
    EXPECT_EQ(DashlaneCsvImporter()
                  .parse(inputOf("username,username2,username3,title,password,note,url\nada,,,Mail,pw,,\n",
                                 "credentials.csv"),
                         {})
                  .records.size(),
              1);
}

TEST(ExportReadersDetection, OlderCsvExportsFindTheReaderOfTheirSource) {
    // Has to outlive the loop, since detect is handed a pointer to one of its elements.
    const QList<ImportSource> sources = ImporterRegistry::instance().sources();
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"1password/older_logins.csv", "1password", "1password_csv"},
        {"1password/cards_identities.csv", "1password", "1password_csv"},
        {"1password/mac_all_types.csv", "1password", "1password_csv"},
        {"1password/windows_cards.csv", "1password", "1password_csv"},
        {"1password/windows_identities.csv", "1password", "1password_csv"},
        {"protonpass/older_export.csv", "protonpass", "protonpass_csv"},
        {"protonpass/before_vaults.csv", "protonpass", "protonpass_csv"},
    };
    for (const auto& [path, sourceId, readerId] : cases) {
        // The second argument stands for a source the user has chosen. The test looks at the first
        // candidate, so the older headers must still lead to the CSV reader of that source.
        const QList<Detection> found =
            ImporterRegistry::instance().detect(fixtureInput(QString::fromUtf8(path)), &sourceOf(sources, sourceId));
        // Guards found[0]. Being an ASSERT, it ends the whole test, so the paths after a failing
        // one are not tried.
        ASSERT_FALSE(found.isEmpty()) << path;
        EXPECT_EQ(found[0].importer->id(), QString::fromUtf8(readerId)) << path;
    }
    // Without a chosen source the cards and identities, which no other reader knows, still go to 1Password's.
    EXPECT_EQ(firstDetected(fixtureInput(QStringLiteral("1password/cards_identities.csv"))),
              QStringLiteral("1password_csv"));
}
