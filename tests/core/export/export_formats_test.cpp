// Export planning (which items go, why the others stay out, in the order the reasons were met), the JSON and CSV
// writers byte for byte, and reading a JSON export back, servers of every kind of item included.
#include <gtest/gtest.h>

#include "core/export/export_plan.h"
#include "core/export/export_read_back.h"
#include "core/importers/import_record.h"
#include "core/importers/json_export.h"
#include "core/records/time_format.h"

namespace zelvon {
namespace {

using namespace std::chrono_literals;
using test::expectSameExportedContent;

// The id equals the name, and whatever is not set here keeps its default. Tests that expect a
// member to be left out of the output rely on those defaults being empty.
VaultItem exportSample(VaultItemType type, const QString& name, const QString& vaultId = QStringLiteral("personal")) {
    VaultItem item;
    item.id = name;
    item.type = type;
    item.name = name;
    item.vaultId = vaultId;
    return item;
}

// The id is set although the export does not carry it, so the read-back test can tell that it was
// dropped. Empty notes are left out of the written server.
Server exportServer(const QString& name, const QString& host, std::int64_t port, const QString& notes = {}) {
    Server server;
    server.id = QStringLiteral("s-") + name;
    server.name = name;
    server.host = host;
    server.port = port;
    server.username = QStringLiteral("deploy");
    server.notes = notes;
    return server;
}

// Turns the outcome into one comparable string: the refusal's message, or "(read)" when the text
// was accepted, so an unexpected success shows up as a plain mismatch. Only ImportFormatException
// is caught.
QString exportFormatMessage(std::string_view text) {
    try {
        itemsFromExport(text);
    } catch (const ImportFormatException& refusal) {
        return refusal.message();
    }
    return QStringLiteral("(read)");
}

// Several items match more than one reason, which pins the order of the checks. The passkey is
// also approval-gated but counts as a passkey, and the fill-only SSH key counts as cannotView even
// in CSV, where its type would not fit either.
TEST(ExportPlanTest, TheFirstMatchingReasonDecidesAndReasonsKeepTheOrderFirstMet) {
    // Answers per vault whether a private key may leave it. Only member-vault says no, and only
    // the encrypted case gets as far as asking with a visible effect.
    const auto mayTakeKeyOut = [](const QString& vaultId) { return vaultId != QStringLiteral("member-vault"); };
    auto gatedPasskey = exportSample(VaultItemType::passkey, QStringLiteral("passkey"));
    gatedPasskey.onRequest = true;
    auto gatedTotp = exportSample(VaultItemType::totp, QStringLiteral("totp"));
    gatedTotp.approvalByRule = true;
    auto gatedLogin = exportSample(VaultItemType::login, QStringLiteral("gated"));
    gatedLogin.onRequest = true;
    auto fillOnlyKey = exportSample(VaultItemType::sshKey, QStringLiteral("fill-only"));
    fillOnlyKey.canView = false;
    const std::vector<VaultItem> items{
        exportSample(VaultItemType::note, QStringLiteral("note")),
        gatedPasskey,
        gatedTotp,
        gatedLogin,
        fillOnlyKey,
        exportSample(VaultItemType::login, QStringLiteral("login")),
        exportSample(VaultItemType::sshKey, QStringLiteral("ssh")),
        exportSample(VaultItemType::apiKey, QStringLiteral("api")),
        exportSample(VaultItemType::sshKey, QStringLiteral("member-ssh"), QStringLiteral("member-vault")),
        exportSample(VaultItemType::apiKey, QStringLiteral("member-api"), QStringLiteral("member-vault")),
        exportSample(VaultItemType::login, QStringLiteral("elsewhere"), QStringLiteral("not-chosen")),
    };
    using Counts = std::vector<std::pair<ExportSkip, int>>;
    struct Case {
        const char* name;
        ExportFormat format;
        bool includeKeys;
        std::vector<QString> exported;
        Counts skipped;
    };
    // In CSV the note, ssh, api, member-ssh and member-api make five notInCsv, listed first
    // because the note comes first. Without keys, the last four of them count as keysNotSelected,
    // before vault permission matters. With keys in the encrypted format, member-ssh is refused as
    // keyNotAllowed while member-api still goes: the permission covers SSH keys, not API keys.
    const Case cases[] = {
        {"csv with keys",
         ExportFormat::csv,
         true,
         {QStringLiteral("login")},
         {{ExportSkip::notInCsv, 5},
          {ExportSkip::passkey, 1},
          {ExportSkip::authenticator, 1},
          {ExportSkip::approvalGated, 1},
          {ExportSkip::cannotView, 1}}},
        {"json without keys",
         ExportFormat::json,
         false,
         {QStringLiteral("note"), QStringLiteral("login")},
         {{ExportSkip::passkey, 1},
          {ExportSkip::authenticator, 1},
          {ExportSkip::approvalGated, 1},
          {ExportSkip::cannotView, 1},
          {ExportSkip::keysNotSelected, 4}}},
        {"encrypted with keys",
         ExportFormat::encrypted,
         true,
         {QStringLiteral("note"), QStringLiteral("login"), QStringLiteral("ssh"), QStringLiteral("api"),
          QStringLiteral("member-api")},
         {{ExportSkip::passkey, 1},
          {ExportSkip::authenticator, 1},
          {ExportSkip::approvalGated, 1},
          {ExportSkip::cannotView, 1},
          {ExportSkip::keyNotAllowed, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExportOptions options{.format = c.format,
                                    .vaultIds = {QStringLiteral("personal"), QStringLiteral("member-vault")},
                                    .includeKeys = c.includeKeys};
        // The options name two of the three vaults used above, so "elsewhere" lies outside the
        // choice.
        const ExportPlan plan = planExport(items, options, mayTakeKeyOut);
        std::vector<QString> exported;
        for (const VaultItem& item : plan.items)
            exported.push_back(item.name);
        EXPECT_EQ(exported, c.exported);
        // Compared as an ordered list, so the right counts in another order fail too.
        EXPECT_EQ(plan.skipped.entries(), c.skipped);
        // Eleven items go in, but the one from the vault not chosen is neither exported nor
        // counted as skipped. The ten others must add up in each case: 1 + 9, 2 + 8 and 5 + 5.
        EXPECT_EQ(plan.skippedCount() + static_cast<int>(plan.items.size()), 10);
    }
}

TEST(ExportJsonTest, TheFileIsWrittenByteForByte) {
    // Built from a calendar date in UTC, so the expected text does not depend on the machine's
    // time zone.
    const TimePoint at = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 5)) + 7h + 8min + 9s;
    EXPECT_EQ(jsonHead(at + 123ms),
              "{\"format\":\"zelvon-export\",\"version\":1,\"exported_at\":\"2026-03-05T07:08:09.123Z\",\"items\":[\n");
    // The fraction has three digits for whole milliseconds and grows to six when microseconds are
    // present. Offset 52 is the opening quote of the time, right after "exported_at" and its
    // colon; the 30 characters are 27 of time, two quotes and the comma.
    EXPECT_EQ(jsonHead(at + 123456us).substr(52, 30), "\"2026-03-05T07:08:09.123456Z\",");

    // A bare login: exactly type, name, vault, password and the update time.
    VaultItem bare = exportSample(VaultItemType::login, QStringLiteral("Mail"));
    // A time without a fraction still gets ".000". The empty password is written for a login,
    // while its empty username, url and notes are left out.
    bare.updatedAt = at;
    EXPECT_EQ(
        jsonEntry(jsonItem(bare, QStringLiteral("Personal")), true),
        R"({"type":"login","name":"Mail","vault":"Personal","password":"","updated_at":"2026-03-05T07:08:09.000Z"})");

    // Every member of a full SSH key in its order; escapes as compact JSON writes them, non-ASCII as itself.
    VaultItem key = exportSample(VaultItemType::sshKey, QStringLiteral("Deploy \"prod\""));
    key.username = QStringLiteral("ops");
    key.url = QStringLiteral("https://example.com/ü");
    key.publicKey = QStringLiteral("ssh-ed25519 AAAA");
    key.privateKey = SecretText(QStringLiteral("-----BEGIN-----\n\x01\tx\\"));
    key.passphrase = SecretText(QStringLiteral("pp"));
    // Set on purpose to prove that the writer picks members by item type: an SSH key's password
    // does not appear in the expected text even when it holds a value.
    key.password = SecretText(QStringLiteral("never written for a key"));
    // The first server has notes and the second has none, so the expected text shows the member
    // both present and absent. The key's update time is unset and is missing in the same way. This
    // entry is written as not the first, which puts the comma and line break in front of it.
    key.connections = {exportServer(QStringLiteral("web"), QStringLiteral("10.0.0.1"), 2222, QStringLiteral("n")),
                       exportServer(QStringLiteral("db"), QStringLiteral("10.0.0.2"), 22)};
    key.notes = SecretText(QStringLiteral("line\r\nbreak\b\f"));
    key.fields = {CustomField{QStringLiteral("pin"), SecretText("1234"), true}};
    EXPECT_EQ(
        jsonEntry(jsonItem(key, QStringLiteral("Ops · Team")), false),
        ",\n"
        R"({"type":"ssh_key","name":"Deploy \"prod\"","vault":"Ops · Team","username":"ops","url":"https://example.com/ü",)"
        R"("public_key":"ssh-ed25519 AAAA","private_key":"-----BEGIN-----\n\u0001\tx\\","passphrase":"pp",)"
        R"("servers":[{"name":"web","host":"10.0.0.1","port":2222,"username":"deploy","notes":"n"},)"
        R"({"name":"db","host":"10.0.0.2","port":22,"username":"deploy"}],"notes":"line\r\nbreak\b\f",)"
        R"("fields":[{"label":"pin","value":"1234","secret":true}]})");

    // A login's saved servers are written too, and an API key's secret under its own name.
    VaultItem login = exportSample(VaultItemType::login, QStringLiteral("Console"));
    login.password = SecretText(QStringLiteral("pw"));
    login.connections = {exportServer(QStringLiteral("jump"), QStringLiteral("jump.example"), 22)};
    const Json loginMap = jsonItem(login, QStringLiteral("Personal"));
    ASSERT_TRUE(loginMap.contains("servers"));
    EXPECT_EQ(loginMap["servers"][0]["host"], "jump.example");
    VaultItem api = exportSample(VaultItemType::apiKey, QStringLiteral("Stripe"));
    // An API key keeps its secret in the password member, but the file calls it "secret"; a reader
    // has to map it back.
    api.password = SecretText(QStringLiteral("sk_live"));
    const Json apiMap = jsonItem(api, QStringLiteral("Shared vault"));
    EXPECT_EQ(apiMap["secret"], "sk_live");
    EXPECT_FALSE(apiMap.contains("password"));

    // Entries carry their separator in front and no line break behind, so the closing supplies the
    // break after the last one and the list never ends in a stray comma.
    EXPECT_EQ(jsonClosing(), "\n]}\n");
}

// Two separate steps are checked. A leading formula character gets an apostrophe in front, and a
// field is quoted when it holds a comma, a quote, a line break or edge spaces. The password is
// quoted where needed but never gets the apostrophe, since a changed password would no longer work
// after an import.
TEST(ExportCsvTest, FieldsAreQuotedAndFormulasDefused) {
    EXPECT_EQ(csvHeaderLine(), "name,url,username,password,note,totp\r\n");
    struct Case {
        const char* name;
        QString itemName;
        QString username;
        QString password;
        QString notes;
        std::string record;
    };
    // The carriage return case needs both steps: "\rx" becomes '\rx and is then quoted because of
    // the line break. A leading tab gets only the apostrophe. The url and totp columns stay empty
    // but keep their commas, so each record has six fields.
    const Case cases[] = {
        {"formula name, password kept", QStringLiteral("=SUM(A1)"), QStringLiteral("ada"), QStringLiteral("=pw"),
         QString(), "'=SUM(A1),,ada,=pw,,\r\n"},
        {"spaces at the edges", QStringLiteral("a"), QStringLiteral(" ada "), QStringLiteral("p"), QString(),
         "a,,\" ada \",p,,\r\n"},
        {"inner quotes doubled", QStringLiteral("a"), QStringLiteral("u"), QStringLiteral("p,q"),
         QStringLiteral("say \"hi\""), "a,,u,\"p,q\",\"say \"\"hi\"\"\",\r\n"},
        {"line break kept", QStringLiteral("a"), QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("one\ntwo"),
         "a,,u,p,\"one\ntwo\",\r\n"},
        {"carriage return first", QStringLiteral("a"), QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("\rx"),
         "a,,u,p,\"'\rx\",\r\n"},
        {"every formula lead", QStringLiteral("+1"), QStringLiteral("@me"), QStringLiteral("-p"), QStringLiteral("\tx"),
         "'+1,,'@me,-p,'\tx,\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VaultItem item = exportSample(VaultItemType::login, c.itemName);
        item.username = c.username;
        item.password = SecretText(c.password);
        item.notes = SecretText(c.notes);
        EXPECT_EQ(csvLogin(item), c.record);
    }
    VaultItem withUrl = exportSample(VaultItemType::login, QStringLiteral("n"));
    // The url is defused like the name, username and note.
    withUrl.url = QStringLiteral("-x.example");
    EXPECT_EQ(csvLogin(withUrl), "n,'-x.example,,,,\r\n");
}

// Writes four kinds of item with the real writer and reads the text back, so a member renamed on
// one side only would be lost here.
TEST(ExportReadBackTest, AnExportReadsBackIntoTheSameItems) {
    VaultItem login = exportSample(VaultItemType::login, QStringLiteral("Console"));
    login.username = QStringLiteral("ada");
    login.password = SecretText(QStringLiteral("pw"));
    login.url = QStringLiteral("https://console.example");
    login.notes = SecretText(QStringLiteral("notes"));
    // One secret field and one open field, so a reader that gave all fields the same flag would
    // fail.
    login.fields = {CustomField{QStringLiteral("pin"), SecretText("1234"), true},
                    CustomField{QStringLiteral("floor"), SecretText("3"), false}};
    login.connections = {
        exportServer(QStringLiteral("jump"), QStringLiteral("jump.example"), 2200, QStringLiteral("n"))};
    VaultItem key = exportSample(VaultItemType::sshKey, QStringLiteral("Deploy"));
    key.publicKey = QStringLiteral("ssh-ed25519 AAAA");
    key.privateKey = SecretText(QStringLiteral("PRIVATE"));
    key.passphrase = SecretText(QStringLiteral("pp"));
    key.connections = {exportServer(QStringLiteral("web"), QStringLiteral("10.0.0.1"), 22)};
    VaultItem api = exportSample(VaultItemType::apiKey, QStringLiteral("Stripe"));
    api.username = QStringLiteral("acct");
    api.password = SecretText(QStringLiteral("sk_live"));
    VaultItem note = exportSample(VaultItemType::note, QStringLiteral("Note"));
    note.notes = SecretText(QStringLiteral("text"));

    const std::vector<VaultItem> originals{login, key, api, note};
    std::string text = jsonHead(TimePoint{});
    // Only the first entry goes without the leading comma; passing true again would put two
    // objects side by side and break the JSON.
    bool first = true;
    for (const VaultItem& item : originals) {
        text += jsonEntry(jsonItem(item, QStringLiteral("Personal")), first);
        first = false;
    }
    text += jsonClosing();

    const std::vector<VaultItem> read = itemsFromExport(text);
    // Stops here on a wrong count, because the loop below pairs both lists by index and relies on
    // the file's order being kept.
    ASSERT_EQ(read.size(), 4u);
    for (std::size_t i = 0; i < read.size(); ++i) {
        const VaultItem& original = originals[i];
        const VaultItem& back = read[i];
        SCOPED_TRACE(original.name.toStdString());
        EXPECT_EQ(back.name, original.name);
        expectSameExportedContent(back, original);
        // Ids and the vault id are local to the vault the items came from. They come back empty
        // even though the originals had them and the file names a vault, leaving the importer to
        // assign its own.
        for (const Server& server : back.connections)
            EXPECT_TRUE(server.id.isEmpty());
        EXPECT_TRUE(back.id.isEmpty());
        EXPECT_TRUE(back.vaultId.isEmpty());
        EXPECT_TRUE(back.secretsLoaded);
        EXPECT_FALSE(back.updatedAt.has_value());
    }
}

TEST(ExportReadBackTest, LenientElementsAndRefusedFiles) {
    // Odd elements are passed over or fall back to a default instead of spoiling the file. The
    // totp entry, the bare 7 and the object without a type drop out, leaving two items.
    const std::string text = R"({"format":"zelvon-export","version":1,"items":[
        {"type":"totp","name":"skipped"}, 7, {"name":"no type"},
        {"type":"login","name":"   ","password":5,"fields":[{"label":"a","value":"b","secret":"true"}, 3]},
        {"type":"ssh_key","name":" Key ","servers":[{"host":" h1 ","port":70000},{"host":"h2","port":"2222",
         "name":" n "},{"host":"  "},{"host":"h3","port":65535,"username":" u "}, "x"]}]})";
    const std::vector<VaultItem> items = itemsFromExport(text);
    ASSERT_EQ(items.size(), 2u);
    // A name of spaces alone is empty once trimmed and gets the fallback name. The numeric
    // password is not converted to text, and the string "true" does not count as the boolean, so
    // the field stays open.
    EXPECT_EQ(items[0].name, QStringLiteral("Imported item"));
    EXPECT_TRUE(items[0].password.empty());
    ASSERT_EQ(items[0].fields.size(), 1u);
    EXPECT_FALSE(items[0].fields[0].secret);
    EXPECT_EQ(items[1].name, QStringLiteral("Key"));
    // Five elements become three servers: the blank host and the bare "x" are dropped.
    ASSERT_EQ(items[1].connections.size(), 3u);
    // Without a name the server takes its trimmed host. Port 70000 is out of range and "2222" is a
    // string, so both fall back to 22, while 65535, the highest valid port, is kept.
    EXPECT_EQ(items[1].connections[0].name, QStringLiteral("h1"));
    EXPECT_EQ(items[1].connections[0].port, 22);
    EXPECT_EQ(items[1].connections[1].name, QStringLiteral("n"));
    EXPECT_EQ(items[1].connections[1].port, 22);
    EXPECT_EQ(items[1].connections[2].port, 65535);
    EXPECT_EQ(items[1].connections[2].username, QStringLiteral("u"));

    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    // Damage to the outer frame refuses the whole file with one sentence, whichever part is wrong.
    // A sound frame whose items all drop out gets a different sentence, so the user can tell a
    // wrong file from one with nothing to take.
    const Case cases[] = {
        {"not JSON", "{\"format\":", kNotAnExportSentence},
        {"a list", "[]", kNotAnExportSentence},
        {"another format", R"({"format":"other","version":1,"items":[]})", kNotAnExportSentence},
        {"version 2", R"({"format":"zelvon-export","version":2,"items":[]})", kNotAnExportSentence},
        {"items not a list", R"({"format":"zelvon-export","version":1,"items":{}})", kNotAnExportSentence},
        {"nothing importable", R"({"format":"zelvon-export","version":1,"items":[{"type":"passkey"}]})",
         kNothingToImportSentence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exportFormatMessage(c.text), QString::fromLatin1(c.message));
    }
    // A stray element inside "fields" is skipped, but "fields" being an object instead of a list
    // raises an error of its own type and refuses the whole file.
    EXPECT_THROW(itemsFromExport(R"({"format":"zelvon-export","version":1,"items":[{"type":"note","fields":{}}]})"),
                 ImportShapeError);
}

} // namespace
} // namespace zelvon
