// Detection across the whole registry for the Dashlane, 1Password and Proton Pass exports: the reader meant
// for each file comes first.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/importers/importer_registry.h"
#include "import_test_util.h"
#include "zip_builder.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace zelvon;
using test::buildZip;
using test::bytesOf;
using test::inputOf;

namespace {

QString firstDetected(const ImportInput& input) {
    const QList<Detection> detections = ImporterRegistry::instance().detect(input);
    return detections.isEmpty() ? QStringLiteral("(none)") : detections.first().importer->id();
}

const ImportSource& sourceOf(const QList<ImportSource>& sources, const char* id) {
    for (const ImportSource& source : sources)
        if (source.id == QLatin1String(id))
            return source;
    throw std::runtime_error("no such source");
}

} // namespace

TEST(ExportReadersDetection, EachExportFindsItsReader) {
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
    for (const auto& [input, id] : cases)
        EXPECT_EQ(firstDetected(input), QString::fromLatin1(id)) << input.name.toStdString() << " " << id;
}

TEST(ExportReadersDetection, SourcesOfferTheirFileTypes) {
    const QList<ImportSource> sources = ImporterRegistry::instance().sources();
    EXPECT_EQ(sourceOf(sources, "dashlane").extensions(), test::texts({"zip", "csv", "json"}));
    EXPECT_EQ(sourceOf(sources, "1password").extensions(), test::texts({"1pux", "csv"}));
    EXPECT_EQ(sourceOf(sources, "protonpass").extensions(), test::texts({"json", "zip", "pgp", "csv"}));
    for (const char* id : {"dashlane", "1password", "protonpass"})
        for (const ImporterPtr& reader : sourceOf(sources, id).importers)
            EXPECT_TRUE(ImporterRegistry::isReadable(*reader)) << reader->id().toStdString();
}
