/*
 * Exercises the plain values that importers produce and consume: when a record counts as empty,
 * how a warning reads with and without a location, what extension an input's name yields, and what
 * the two exception types say. Larger sets of inputs are tables run through one loop, and each
 * case starts from a fresh object, so no case affects the next.
 */
#include <gtest/gtest.h>

#include "core/importers/import_record.h"
#include "import_test_util.h"

using namespace zelvon;

TEST(ImportRecord, EmptinessLooksOnlyAtContent) {
    struct Case {
        const char* what;
        // Changes the record in place after construction, so a case states just the members that
        // differ from a new record.
        std::function<void(ImportRecord&)> fill;
        bool empty;
    };
    const Case cases[] = {
        {"nothing", [](ImportRecord&) {}, true},
        {"password of three blanks", [](ImportRecord& r) { r.password = QStringLiteral("   "); }, false},
        {"blank title, user name and notes",
         [](ImportRecord& r) {
             // White space of several kinds counts as nothing in these three, whereas the blank
             // password above and the blank TOTP below do count as content.
             r.title = QStringLiteral("  ");
             r.username = QStringLiteral("\t");
             r.notes = QStringLiteral(" \n ");
         },
         true},
        {"folder, tags and favourite only",
         [](ImportRecord& r) {
             // None of these members makes a record worth keeping by itself, not even a public
             // key; the private key in the last case does.
             r.folder = {QStringLiteral("Work")};
             r.tags = {QStringLiteral("t")};
             r.favorite = true;
             r.attachmentCount = 2;
             r.passkeyCount = 1;
             r.publicKey = QStringLiteral("ssh-ed25519 AAAA");
         },
         true},
        {"one blank URL", [](ImportRecord& r) { r.urls = {QStringLiteral("   ")}; }, true},
        {"URLs empty and a",
         [](ImportRecord& r) {
             // One URL with text is enough, and the empty one ahead of it does not end the search.
             r.urls = {QString(), QStringLiteral("a")};
         },
         false},
        {"TOTP of one blank", [](ImportRecord& r) { r.totp = QStringLiteral(" "); }, false},
        {"an empty field", [](ImportRecord& r) { r.fields.append(ImportField{}); }, false},
        {"a private key", [](ImportRecord& r) { r.privateKey = QStringLiteral("k"); }, false},
    };
    for (const Case& c : cases) {
        ImportRecord record(ImportKind::login, QStringLiteral("Row 2"));
        c.fill(record);
        EXPECT_EQ(record.isEmpty(), c.empty) << c.what;
    }
}

TEST(ImportRecord, WarningTextShowsTheLocationWhenThereIsOne) {
    // The extra parentheses keep the preprocessor from splitting the braced initialiser at its
    // commas into separate macro arguments.
    EXPECT_EQ((ImportWarning{ImportWarningKind::note, QStringLiteral("Remark."), QString()}).toString(),
              QStringLiteral("Remark."));
    EXPECT_EQ(
        (ImportWarning{ImportWarningKind::skipped, QStringLiteral("Empty row."), QStringLiteral("Row 4")}).toString(),
        QStringLiteral("Row 4: Empty row."));
}

TEST(ImportRecord, InputExtensionAndWipe) {
    // The extension is what follows the last dot, in lower case: "archive.tar.gz" gives "gz", a
    // trailing dot gives nothing, and a leading dot counts like any other.
    const std::pair<const char*, const char*> cases[] = {
        {"export.CSV", "csv"}, {"export", ""}, {"archive.tar.gz", "gz"}, {"trailing.", ""}, {".hidden", "hidden"},
    };
    for (const auto& [name, extension] : cases)
        EXPECT_EQ(test::inputOf("", name).extension(), QString::fromUtf8(extension)) << name;

    ImportInput input = test::inputOf("secret");
    input.wipe();
    // Wiping overwrites the six bytes of "secret" with zeros and keeps the length, so the buffer
    // is not merely cleared.
    EXPECT_EQ(input.bytes, Bytes(6, 0));
}

TEST(ImportRecord, PasswordSignalTexts) {
    EXPECT_EQ(ImportPasswordRequired(false).toString(), QStringLiteral("The file is protected."));
    EXPECT_EQ(ImportPasswordRequired(true).toString(), QStringLiteral("Wrong password for that file."));
    EXPECT_EQ(ImportFormatException(QStringLiteral("That is not a zip file.")).message(),
              QStringLiteral("That is not a zip file."));
}
