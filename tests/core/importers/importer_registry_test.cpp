/*
 * Checks how the registry lists its sources, flattens their readers into one list without repeats,
 * and ranks the readers that recognise an input. Most tests use the shared built-in instance, so
 * their expected ids and scores pin the real readers. The last test builds its own registry with
 * stub readers placed ahead of the built-in ones, which makes ties, a throwing reader and a
 * repeated id easy to produce. Source lookups return references into a list held by the test, so
 * that list has to outlive them.
 */
#include <gtest/gtest.h>

#include "core/importers/importer_registry.h"
#include "import_test_util.h"

using namespace zelvon;
using test::inputOf;

namespace {

// A reader with a fixed score, for ordering checks.
class FixedScoreReader : public Importer {
public:
    // The id doubles as the display name, and throwing is off unless asked for, so an ordinary
    // stub needs just an id and a score.
    FixedScoreReader(QString id, int score, bool throws = false)
        : _id(std::move(id))
        , _score(score)
        , _throws(throws) {}
    QString id() const override { return _id; }
    QString name() const override { return _id; }
    // "csv" matches the default file name that inputOf gives its inputs.
    QStringList extensions() const override { return {QStringLiteral("csv"), QStringLiteral("txt")}; }
    int canRead(const ImportInput&) const override {
        // Thrown before the score is returned, so a stub built with 200 and the throw flag must
        // not rank by its 200.
        if (_throws)
            throw std::runtime_error("broken");
        return _score;
    }
    ImportParseResult parse(const ImportInput&, const ImportOptions&) const override { return {}; }

private:
    QString _id;
    int _score;
    bool _throws;
};

// Keeps the order of the readers, so comparing the result checks position as well as membership.
QStringList idsOf(const QList<ImporterPtr>& readers) {
    QStringList ids;
    for (const ImporterPtr& reader : readers)
        ids.append(reader->id());
    return ids;
}

// The result refers to an element of the list passed in: pass a named list, since a reference into
// a temporary would dangle after the statement. An unknown id throws, which fails the test instead
// of handing back some other source.
const ImportSource& sourceById(const QList<ImportSource>& sources, const char* id) {
    for (const ImportSource& source : sources)
        if (source.id == QString::fromUtf8(id))
            return source;
    throw std::logic_error("no such source");
}

} // namespace

TEST(ImporterRegistry, ListsTheFifteenSourcesInOrder) {
    const QList<ImportSource> sources = ImporterRegistry::instance().sources();
    QStringList ids;
    for (const ImportSource& source : sources) {
        ids.append(source.id);
        EXPECT_FALSE(source.label.isEmpty());
        EXPECT_FALSE(source.instructions.isEmpty());
        // A source without readers could not import anything, and the streamed id tells which
        // source failed, as the loop itself does not.
        ASSERT_FALSE(source.importers.isEmpty()) << source.id.toStdString();
        for (const ImporterPtr& reader : source.importers)
            ASSERT_TRUE(reader);
    }
    // Comparing the whole list fixes the number of sources, their ids and their order at once;
    // adding or moving a source means changing this line.
    EXPECT_EQ(ids, test::texts({"chrome", "edge", "firefox", "safari", "1password", "bitwarden", "lastpass", "dashlane",
                                "keepass", "protonpass", "nordpass", "keeper", "roboform", "enpass", "other_csv"}));
    EXPECT_EQ(sources[0].instructions,
              QStringLiteral("In Chrome open Google Password Manager > Settings > Export passwords (or "
                             "passwords.google.com > Settings > Export)."));
    EXPECT_EQ(sourceById(sources, "edge").instructions,
              QStringLiteral("In Edge open Settings > Passwords, then the \"More actions\" menu > Export passwords."));
    // Each \xC2\xB7 pair is a middle dot in UTF-8, so the text goes through fromUtf8 and the menu
    // name reads as three dots.
    EXPECT_EQ(sourceById(sources, "firefox").instructions,
              QString::fromUtf8("In Firefox open Passwords (about:logins), then the \xC2\xB7\xC2\xB7\xC2\xB7 menu > "
                                "Export passwords."));
    EXPECT_EQ(sourceById(sources, "safari").label, QStringLiteral("Safari / Apple Passwords / iCloud Keychain"));
}

TEST(ImporterRegistry, ListsEveryReaderOnce) {
    const ImporterRegistry& registry = ImporterRegistry::instance();
    // The flattened list follows the sources' order, and a reader used by two sources appears at
    // its first place: chromium_csv stands once although Chrome and Edge both hold it.
    const QStringList ids = idsOf(registry.importers());
    EXPECT_EQ(ids, test::texts({"chromium_csv",   "firefox_csv",   "safari_csv",   "1password_1pux",  "1password_csv",
                                "bitwarden_json", "bitwarden_csv", "lastpass_csv", "dashlane_csv",    "dashlane_json",
                                "keepass_xml",    "keepassxc_csv", "keepass_kdbx", "protonpass_json", "protonpass_csv",
                                "nordpass_csv",   "keeper_json",   "keeper_csv",   "roboform_csv",    "enpass_json",
                                "generic_csv"}));
    const QList<ImportSource> sources = registry.sources();
    // Chrome and Edge share one reader object.
    EXPECT_EQ(sources[0].importers[0], sources[1].importers[0]);
    EXPECT_TRUE(ImporterRegistry::isReadable(*sources[0].importers[0]));
}

TEST(ImporterRegistry, SourceExtensions) {
    const QList<ImportSource> sources = ImporterRegistry::instance().sources();
    // The order is part of the result and follows the source's readers: KeePass has its XML, CSV
    // and KDBX readers in that order, hence xml, csv, kdbx.
    EXPECT_EQ(sourceById(sources, "dashlane").extensions(), test::texts({"zip", "csv", "json"}));
    EXPECT_EQ(sourceById(sources, "keepass").extensions(), test::texts({"xml", "csv", "kdbx"}));
    EXPECT_EQ(sourceById(sources, "protonpass").extensions(), test::texts({"json", "zip", "pgp", "csv"}));
    EXPECT_EQ(sourceById(sources, "1password").extensions(), test::texts({"1pux", "csv"}));
    EXPECT_EQ(sourceById(sources, "chrome").extensions(), test::texts({"csv"}));
}

TEST(ImporterRegistry, DetectionBestFirst) {
    const ImporterRegistry& registry = ImporterRegistry::instance();
    const QList<Detection> chrome = registry.detect(inputOf("name,url,username,password\nA,https://a,u,p\n"));
    ASSERT_FALSE(chrome.isEmpty());
    EXPECT_EQ(chrome[0].importer->id(), QStringLiteral("chromium_csv"));
    EXPECT_EQ(chrome[0].score, 105);

    // One more column, "note", lowers the same reader from 105 to 50, yet it must still come
    // first.
    const QList<Detection> withNote = registry.detect(inputOf("name,url,username,password,note\nA,https://a,u,p,n\n"));
    ASSERT_FALSE(withNote.isEmpty());
    EXPECT_EQ(withNote[0].importer->id(), QStringLiteral("chromium_csv"));
    EXPECT_EQ(withNote[0].score, 50);
    // Starts at the second detection so that each has a predecessor; equal scores are allowed,
    // because ties are legal.
    for (qsizetype i = 1; i < withNote.size(); ++i)
        EXPECT_LE(withNote[i].score, withNote[i - 1].score);

    // No data row follows the header, so the column names alone earn the score.
    const QList<Detection> firefox =
        registry.detect(inputOf("url,username,password,httpRealm,formActionOrigin,guid\n"));
    ASSERT_FALSE(firefox.isEmpty());
    EXPECT_EQ(firefox[0].importer->id(), QStringLiteral("firefox_csv"));
    EXPECT_EQ(firefox[0].score, 106);

    // A table no reader knows is left to the generic reader, at its lowest score, to say what it lacks.
    const QList<Detection> unknownTable = registry.detect(inputOf("nothing,known\n"));
    ASSERT_EQ(unknownTable.size(), 1);
    EXPECT_EQ(unknownTable[0].importer->id(), QStringLiteral("generic_csv"));
    EXPECT_EQ(unknownTable[0].score, 1);
    // Without the comma there is no second column, and even the generic reader stays silent.
    EXPECT_TRUE(registry.detect(inputOf("nothing known\n")).isEmpty());
    // The columns are those of the first Chrome case, but the extension keeps all readers from
    // claiming the file.
    EXPECT_TRUE(registry.detect(inputOf("name,url,username,password\n", "export.xlsx")).isEmpty());

    // Restricted to one source, only its readers are asked.
    const QList<ImportSource> sources = registry.sources();
    // The pointer leads into the local list above, which must stay alive during the call.
    const QList<Detection> other =
        registry.detect(inputOf("name,url,username,password\n"), &sourceById(sources, "other_csv"));
    ASSERT_EQ(other.size(), 1);
    EXPECT_EQ(other[0].importer->id(), QStringLiteral("generic_csv"));
    // Safari's own reader does not accept these columns, and detection restricted to a source does
    // not fall back to the generic reader.
    EXPECT_TRUE(registry.detect(inputOf("name,url,username,password\n"), &sourceById(sources, "safari")).isEmpty());
    EXPECT_EQ(registry.detect(inputOf("name,url,username,password\n"), &sourceById(sources, "edge")).size(), 1);
}

TEST(ImporterRegistry, EqualScoresKeepRegistryOrderAndThrowsCountAsZero) {
    // The id "a" occurs in both sources with different scores, 60 here and 99 in the second, to
    // show which of two readers with one id is kept.
    ImportSource first{QStringLiteral("first"),
                       QStringLiteral("First"),
                       QStringLiteral("Export it."),
                       {std::make_shared<FixedScoreReader>(QStringLiteral("a"), 60),
                        std::make_shared<FixedScoreReader>(QStringLiteral("broken"), 200, true),
                        std::make_shared<FixedScoreReader>(QStringLiteral("b"), 70)}};
    ImportSource second{QStringLiteral("second"),
                        QStringLiteral("Second"),
                        QStringLiteral("Export it."),
                        {std::make_shared<FixedScoreReader>(QStringLiteral("c"), 60),
                         std::make_shared<FixedScoreReader>(QStringLiteral("a"), 99),
                         std::make_shared<FixedScoreReader>(QStringLiteral("zero"), 0)}};
    // The given sources go in front of the fifteen built-in ones, which makes 17.
    const ImporterRegistry registry({first, second});
    EXPECT_EQ(registry.sources().size(), 17);
    EXPECT_EQ(registry.sources()[0].id, QStringLiteral("first"));
    const QStringList ids = idsOf(registry.importers());
    // Five stub ids remain of the six readers, since the second "a" is dropped; the sixth place is
    // the first built-in reader.
    EXPECT_EQ(ids.mid(0, 6), test::texts({"a", "broken", "b", "c", "zero", "chromium_csv"}));

    // The single column "x" attracts no built-in reader, leaving the stubs. Their scores are a 60,
    // broken 0 after its throw, b 70, c 60 and zero 0. Zeros are left out, b leads, and a stays
    // before c because it was registered earlier. The 99 of the second "a" does not appear.
    const QList<Detection> detections = registry.detect(inputOf("x\n"));
    QStringList detected;
    for (const Detection& d : detections)
        detected.append(d.importer->id() + QLatin1Char('=') + QString::number(d.score));
    EXPECT_EQ(detected, test::texts({"b=70", "a=60", "c=60"}));
}
