// Import planning: what each record becomes (kind, title, fields, authenticator key), what is counted and warned
// about, duplicate keys against the target vault and within the file, and what a duplicate mode selects.
#include <gtest/gtest.h>

#include "core/import/import_plan.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;

// The plan must carry this address unchanged, scheme and label included, because the test compares
// the whole string with the planned item's totp.
const QString kPlanTestOtpauth = QStringLiteral("otpauth://totp/Mail:ada@example.com?secret=JBFHX9CSUMMI2IFV");

// The place in where is copied to the planned item and to warnings about the record, so tests that
// check warnings give each record its own.
ImportRecord planRecord(ImportKind kind, const QString& where = QStringLiteral("Row 2")) {
    return ImportRecord(kind, where);
}

// The parse result has no reader warnings, so a warning in the returned plan comes from planning
// alone. With includeCards left at false, cards and identities are counted in skippedCards and do
// not become items.
ImportPlan planOf(QList<ImportRecord> records, bool includeCards = false) {
    return buildImportPlan(ImportParseResult{QStringLiteral("Test (CSV)"), std::move(records), {}}, includeCards);
}

// Each field as u"label=value"_s, with u" (secret)"_s after a secret one.
QStringList planFieldsOf(const PlannedItem& planned) {
    // Label, value and secrecy are folded into one string, so a single list comparison checks the
    // content, the order and the secret flag of the fields together.
    QStringList out;
    for (const CustomField& field : planned.item.fields)
        out.append(field.label + QLatin1Char('=') + field.value.toQString() +
                   (field.secret ? QStringLiteral(" (secret)") : QString()));
    return out;
}

// A record's kind is a request that its content has to support: a login, SSH key or API key
// without its essential values is planned as a note. The title then follows the settled type,
// which is why an SSH key holding just blanks ends up as "Imported note" and not as "SSH key".
TEST(ImportPlanTest, EachRecordSettlesItsKindAndTitle) {
    struct Case {
        const char* name;
        ImportRecord record;
        VaultItemType type;
        QString title;
    };
    // The change runs on a fresh record, so a case sets just the values that matter to it and
    // leaves the others at their defaults.
    auto with = [](ImportKind kind, auto change) {
        ImportRecord record = planRecord(kind);
        change(record);
        return record;
    };
    const Case cases[] = {
        {"login with only a title becomes a note",
         with(ImportKind::login, [](ImportRecord& r) { r.title = u"Pins"_s; }), VaultItemType::note,
         QStringLiteral("Pins")},
        {"login with only notes is an imported note",
         with(ImportKind::login, [](ImportRecord& r) { r.notes = u"x"_s; }), VaultItemType::note,
         QStringLiteral("Imported note")},
        {"untitled login is named after its site host",
         with(ImportKind::login, [](ImportRecord& r) { r.urls = {u"HTTPS://WWW.Example.com:8443/a?b"_s}; }),
         VaultItemType::login, QStringLiteral("example.com")},
        {"untitled login without an address is named after its user",
         with(ImportKind::login, [](ImportRecord& r) { r.username = u" ada "_s; }), VaultItemType::login,
         QStringLiteral(" ada ")},
        {"untitled login with only a password", with(ImportKind::login, [](ImportRecord& r) { r.password = u" "_s; }),
         VaultItemType::login, QStringLiteral("Imported login")},
        {"SSH key without a private key becomes a note",
         with(ImportKind::sshKey, [](ImportRecord& r) { r.privateKey = u"  \n"_s; }), VaultItemType::note,
         QStringLiteral("Imported note")},
        {"SSH key", with(ImportKind::sshKey, [](ImportRecord& r) { r.privateKey = u"KEY"_s; }), VaultItemType::sshKey,
         QStringLiteral("SSH key")},
        {"API key without a secret becomes a note",
         with(ImportKind::apiKey, [](ImportRecord& r) { r.username = u"id"_s; }), VaultItemType::note,
         QStringLiteral("Imported note")},
        {"API key", with(ImportKind::apiKey, [](ImportRecord& r) { r.password = u"s"_s; }), VaultItemType::apiKey,
         QStringLiteral("API key")},
        {"card", planRecord(ImportKind::card), VaultItemType::note, QStringLiteral("Card")},
        {"identity", planRecord(ImportKind::identity), VaultItemType::note, QStringLiteral("Identity")},
        {"title is trimmed", with(ImportKind::note, [](ImportRecord& r) { r.title = u"  Wifi  "_s; }),
         VaultItemType::note, QStringLiteral("Wifi")},
    };
    for (const Case& c : cases) {
        // Cards are included here, since the card and identity cases would otherwise give no item
        // and fail the size check.
        const ImportPlan plan = planOf({c.record}, true);
        ASSERT_EQ(plan.items.size(), 1u) << c.name;
        const VaultItem& item = plan.items[0].item;
        EXPECT_EQ(item.type, c.type) << c.name;
        EXPECT_EQ(item.name, c.title) << c.name;
        // A planned item has no id and no vault yet, but its secrets count as loaded and it may be
        // viewed and updated, so it can be handed to a save without being fetched first.
        EXPECT_TRUE(item.id.isEmpty() && item.vaultId.isEmpty()) << c.name;
        EXPECT_TRUE(item.secretsLoaded && item.canUpdate && item.canView && !item.onRequest) << c.name;
        EXPECT_EQ(plan.items[0].where, QStringLiteral("Row 2")) << c.name;
    }
}

// Values without a place of their own in the vault item become custom fields, so that the import
// does not drop them silently.
TEST(ImportPlanTest, FieldsCarryWhatTheVaultHasNoPlaceFor) {
    ImportRecord login = planRecord(ImportKind::login);
    login.username = u"ada"_s;
    login.password = u" pw "_s;
    login.urls = {u"https://a.example"_s, u"https://b.example"_s, u"https://c.example"_s};
    // These three cover the label and value rules: "  PIN " is trimmed to "PIN", a blank label
    // becomes "Field" so that its value survives, and a field with a blank value is dropped
    // whatever its label.
    login.fields = {{u"  PIN "_s, u"1234"_s, true}, {u" "_s, u"orphan"_s, false}, {u"Blank"_s, u"   "_s, false}};
    login.folder = {u"Work"_s, u"Mail"_s};
    login.tags = {u"red"_s, u"blue"_s};
    login.favorite = true;

    ImportRecord ssh = planRecord(ImportKind::sshKey, u"Row 3"_s);
    ssh.privateKey = u"-----BEGIN KEY-----"_s;
    ssh.password = u"phrase"_s;
    ssh.publicKey = u"ssh-ed25519 AAAA"_s;
    ssh.urls = {u"https://host.example"_s, u"https://second.example"_s};

    ImportRecord card = planRecord(ImportKind::card, u"Row 4"_s);
    // A card is planned as a note, so its user name, password and address cannot stay in the
    // item's login members and have to turn into fields.
    card.username = u"Ada L"_s;
    card.password = u"4111"_s;
    card.urls = {u"https://bank.example"_s};
    card.fields = {{u"CVV"_s, u"123"_s, true}};

    const ImportPlan plan = planOf({login, ssh, card}, true);
    ASSERT_EQ(plan.items.size(), 3u);

    const VaultItem& first = plan.items[0].item;
    // The first address goes to the item itself. The remaining ones are numbered by their position
    // in the list, so the fields start at "Website 2". The password keeps its outer spaces,
    // because they may be part of it.
    EXPECT_EQ(first.url, QStringLiteral("https://a.example"));
    EXPECT_EQ(first.password, QStringLiteral(" pw "));
    // The record's own fields come first, followed by folder, tags and further addresses. The
    // order is part of the check, as the lists are compared element by element.
    EXPECT_EQ(planFieldsOf(plan.items[0]),
              QStringList({u"PIN=1234 (secret)"_s, u"Field=orphan"_s, u"Folder=Work / Mail"_s, u"Tags=red, blue"_s,
                           u"Website 2=https://b.example"_s, u"Website 3=https://c.example"_s}));

    const VaultItem& key = plan.items[1].item;
    EXPECT_EQ(key.privateKey, QStringLiteral("-----BEGIN KEY-----"));
    // For an SSH key the record's password is the passphrase of the key. The item's password must
    // stay empty, or the same secret would be held in two places.
    EXPECT_EQ(key.passphrase, QStringLiteral("phrase"));
    EXPECT_EQ(key.publicKey, QStringLiteral("ssh-ed25519 AAAA"));
    EXPECT_TRUE(key.url.isEmpty() && key.password.empty());
    EXPECT_EQ(planFieldsOf(plan.items[1]), QStringList({u"Website 2=https://second.example"_s}));

    // The converted login values precede the card's own fields. The password is marked secret
    // although the record had no flag for it, and a card's first address is labelled "Website"
    // without a number.
    EXPECT_EQ(planFieldsOf(plan.items[2]), QStringList({u"Username=Ada L"_s, u"Password=4111 (secret)"_s,
                                                        u"Website=https://bank.example"_s, u"CVV=123 (secret)"_s}));
    EXPECT_TRUE(plan.items[2].item.username.isEmpty() && plan.items[2].item.url.isEmpty());

    // The folder path Work / Mail has two parts but counts as one folder.
    EXPECT_EQ(plan.favorites, 1);
    EXPECT_EQ(plan.folders, 1);
}

// A key is set up as an authenticator when it is a standard TOTP key on a login. Otherwise it is
// kept in a secret field with a warning, so the user does not lose it.
TEST(ImportPlanTest, AuthenticatorKeysAreSetUpOrKeptAsSecretFields) {
    ImportRecord login = planRecord(ImportKind::login, u"Row 2"_s);
    login.username = u"ada"_s;
    login.totp = kPlanTestOtpauth;
    ImportRecord oddLogin = planRecord(ImportKind::login, u"Row 3"_s);
    oddLogin.username = u"bob"_s;
    oddLogin.totp = u"steam://ABCDEF"_s;
    ImportRecord note = planRecord(ImportKind::note, u"Row 4"_s);
    note.title = u"Recovery"_s;
    // This is a bare Base32 secret in the usual form; it is kept as a field because its record is
    // a note, not because of its format.
    note.totp = u"JBFHX9CSUMMI2IFV"_s;

    const ImportPlan plan = planOf({login, oddLogin, note});
    ASSERT_EQ(plan.items.size(), 3u);
    // A key that is set up must not appear among the fields as well, so the first item has a totp
    // value and no fields. The other two are the reverse.
    EXPECT_EQ(plan.items[0].totp, kPlanTestOtpauth);
    EXPECT_TRUE(plan.items[0].item.fields.empty());
    EXPECT_TRUE(plan.items[1].totp.isEmpty());
    EXPECT_EQ(planFieldsOf(plan.items[1]), QStringList({u"Authenticator key=steam://ABCDEF (secret)"_s}));
    EXPECT_EQ(planFieldsOf(plan.items[2]), QStringList({u"Authenticator key=JBFHX9CSUMMI2IFV (secret)"_s}));
    EXPECT_EQ(plan.keysKeptAsFields, 2);
    EXPECT_EQ(plan.totpCount(), 1);
    // The two kept keys are warned about in record order and with different reasons: an
    // unsupported format for Row 3, a record that is not a login for Row 4. The accepted key of
    // Row 2 gives no warning.
    const QList<ImportWarning> warnings{
        {ImportWarningKind::note,
         u"The authenticator key is not a standard TOTP key; it was kept in the secret field \"Authenticator key\"."_s,
         u"Row 3"_s},
        {ImportWarningKind::note, u"Authenticator key kept in the secret field \"Authenticator key\"."_s, u"Row 4"_s},
    };
    EXPECT_EQ(plan.warnings, warnings);
}

// What cannot be imported is reported even when its record is left out, since the user has to
// rescue it from the old program either way.
TEST(ImportPlanTest, LeftOutCardsStillCountTheirAttachmentsAndPasskeys) {
    QList<ImportRecord> records;
    // Items 0 to 2 are cards and items 3 and 4 identities. Two attachments sit on item 0 and one
    // passkey on item 4, so a card and an identity each bring one warning.
    for (int k = 0; k < 5; ++k) {
        ImportRecord record =
            planRecord(k < 3 ? ImportKind::card : ImportKind::identity, QStringLiteral("Item %1").arg(k));
        record.attachmentCount = k == 0 ? 2 : 0;
        record.passkeyCount = k == 4 ? 1 : 0;
        records.append(record);
    }
    const ImportParseResult result{
        QStringLiteral("Test"),
        records,
        {{ImportWarningKind::skipped, QStringLiteral("Empty row."), QStringLiteral("Row 9")}}};

    const ImportPlan without = buildImportPlan(result, false);
    EXPECT_TRUE(without.items.empty());
    EXPECT_EQ(without.skippedCards, 5);
    EXPECT_EQ(without.attachments, 2);
    EXPECT_EQ(without.passkeys, 1);
    // The reader's warning is kept and comes first. The planner adds one for item 0 and one for
    // item 4, which makes three.
    ASSERT_EQ(without.warnings.size(), 3);
    EXPECT_EQ(without.warnings[0].text, QStringLiteral("Empty row."));
    EXPECT_EQ(without.warnings[1].toString(),
              QStringLiteral("Item 0: 2 attachment(s) not imported: Zelvon does not import files. Save them "
                             "separately if you need them."));
    EXPECT_EQ(without.warnings[2].toString(),
              QStringLiteral("Item 4: 1 passkey(s) not imported: a passkey cannot be carried between password "
                             "managers in an export file. Sign in with the password and create a new passkey in "
                             "Zelvon."));

    // The same parse result planned with cards gives all five as notes and skips none, so the two
    // counts trade places: 0 items and 5 skipped become 5 items and 0 skipped.
    const ImportPlan with = buildImportPlan(result, true);
    EXPECT_EQ(with.items.size(), 5u);
    EXPECT_EQ(with.skippedCards, 0);
    EXPECT_EQ(with.counts(), (std::vector<std::pair<VaultItemType, int>>{{VaultItemType::note, 5}}));
}

TEST(ImportPlanTest, CountsWhatTheReaderLeftOutOfTheFile) {
    ImportRecord record = planRecord(ImportKind::login);
    record.password = QStringLiteral("pw");
    record.attachmentCount = 1;
    const ImportParseResult result{
        QStringLiteral("Test"),
        {record},
        {{ImportWarningKind::skipped, QStringLiteral("Left out."), QStringLiteral("Row 3")},
         {ImportWarningKind::skipped, QStringLiteral("Empty row."), QStringLiteral("Row 4")},
         {ImportWarningKind::notImported, QStringLiteral("A column."), QString()},
         {ImportWarningKind::note, QStringLiteral("Joined back."), QStringLiteral("Row 2")}}};
    // The reader's entries and values left out; not its remarks or empty rows, nor the attachments planning warns
    // of itself.
    const ImportPlan plan = buildImportPlan(result, false);
    // The count takes "Left out." and the column that was not imported. "Empty row." has the same
    // kind as "Left out." and still does not count, so the kind alone does not decide. The five
    // warnings are the reader's four plus the planner's own about the attachment.
    EXPECT_EQ(plan.readerLeftOut, 2);
    EXPECT_EQ(plan.warnings.size(), 5);
}

TEST(ImportPlanTest, SiteHostsCompareAddressesByHostAlone) {
    const std::pair<QString, std::optional<QString>> cases[] = {
        {u"https://www.Example.com/login"_s, QStringLiteral("example.com")},
        {u"example.com"_s, QStringLiteral("example.com")},
        {u"  http://EXAMPLE.com:8080/x?y#z "_s, QStringLiteral("example.com")},
        {u"https://mail.example.com"_s, QStringLiteral("mail.example.com")},
        {u"https://www.www.example.com"_s, QStringLiteral("www.example.com")},
        {u""_s, std::nullopt},
        {u"   "_s, std::nullopt},
        {u"file:///etc/passwd"_s, std::nullopt},
        {u"https://exa mple.com"_s, std::nullopt},
    };
    for (const auto& [address, host] : cases)
        EXPECT_EQ(siteHost(address), host) << address.toStdString();
}

TEST(ImportPlanTest, DuplicatesAreMarkedAgainstTheVaultAndWithinTheFile) {
    auto loginRecord = [](const QString& where, const QString& url, const QString& user) {
        ImportRecord record(ImportKind::login, where);
        record.urls = {url};
        record.username = user;
        record.password = u"pw"_s;
        return record;
    };
    // Rows 2 and 3 write the same host and user differently. Row 4 has no address, and Row 5 has
    // the same user on another host.
    ImportPlan plan = planOf({
        loginRecord(u"Row 2"_s, u"https://www.example.com/login"_s, u"Ada"_s),
        loginRecord(u"Row 3"_s, u"EXAMPLE.com:443/other"_s, u" ada "_s),
        loginRecord(u"Row 4"_s, u""_s, u"ada"_s),
        loginRecord(u"Row 5"_s, u"https://mail.example.com"_s, u"ada"_s),
    });
    // The key joins the site host and the user name, the latter trimmed and lowercased. Without a
    // host there is no key, so Row 4 cannot be a duplicate of anything, even though its user name
    // matches.
    EXPECT_EQ(plan.items[0].duplicateKey, QStringLiteral("example.com|ada"));
    EXPECT_EQ(plan.items[2].duplicateKey, std::nullopt);

    VaultItem older;
    older.id = u"i-first"_s;
    older.url = u"http://example.com"_s;
    older.username = u"ADA "_s;
    VaultItem later = older;
    later.id = u"i-later"_s;
    VaultItem note = older;
    note.id = u"i-note"_s;
    note.type = VaultItemType::note;
    // This note would give the key of Row 5 if its type were ignored, so it shows that vault items
    // which are not logins do not count as matches.
    note.url = u"https://mail.example.com"_s;
    // Both logins have the key "example.com|ada". The one listed first supplies existingId, so the
    // order of the vault items decides which entry a later update would overwrite.
    plan.findDuplicates({note, older, later});

    EXPECT_EQ(plan.items[0].existingId, QStringLiteral("i-first"));
    EXPECT_EQ(plan.items[1].existingId, QStringLiteral("i-first"));
    EXPECT_EQ(plan.items[2].existingId, std::nullopt);
    EXPECT_EQ(plan.items[3].existingId, std::nullopt);
    // The first occurrence within the file is not marked, just the repeat, so leaving out the
    // marked rows still keeps one of them.
    EXPECT_FALSE(plan.items[0].duplicateInFile);
    EXPECT_TRUE(plan.items[1].duplicateInFile);
    // The counts are independent: Rows 2 and 3 both match the vault, and Row 3 also repeats Row 2,
    // so it is part of both.
    EXPECT_EQ(plan.duplicateCount(), 2);
    EXPECT_EQ(plan.duplicateInFileCount(), 1);

    // A later call replaces the marks.
    plan.findDuplicates({});
    // Matches against the vault are cleared because the new list is empty. The repeat in Row 3
    // stays, since it depends on the file alone.
    EXPECT_EQ(plan.duplicateCount(), 0);
    EXPECT_EQ(plan.duplicateInFileCount(), 1);
}

TEST(ImportPlanTest, SelectionFollowsTheDuplicateMode) {
    ImportPlan plan;
    for (int k = 0; k < 10; ++k) {
        PlannedItem planned;
        planned.where = QStringLiteral("Row %1").arg(k);
        // Items 0, 3, 6 and 9 get a match, which is four of the ten.
        if (k % 3 == 0)
            planned.existingId = QStringLiteral("i-%1").arg(k);
        plan.items.push_back(planned);
    }
    const auto wheres = [](const std::vector<PlannedItem>& items) {
        QStringList out;
        for (const PlannedItem& planned : items)
            out.append(planned.where);
        return out;
    };
    // The selection returns the number left out together with the items to import, and the kept
    // items stay in file order.
    const auto [leftOut, kept] = plan.select(DuplicateMode::skip);
    EXPECT_EQ(leftOut, 4);
    EXPECT_EQ(wheres(kept), QStringList({u"Row 1"_s, u"Row 2"_s, u"Row 4"_s, u"Row 5"_s, u"Row 7"_s, u"Row 8"_s}));
    // Both modes keep all ten items. They differ in what the run later does with a matched item,
    // not in what is selected.
    for (DuplicateMode mode : {DuplicateMode::importAnyway, DuplicateMode::update}) {
        const auto [none, all] = plan.select(mode);
        EXPECT_EQ(none, 0);
        EXPECT_EQ(all.size(), 10u);
    }

    // What an unfinished run already saved is left out in every mode.
    plan.items[1].savedBefore = true;
    plan.items[3].savedBefore = true;
    // In skip mode the matched items 0, 3, 6 and 9 are joined by item 1, saved before. Item 3 is
    // both and is counted once, giving 5. In update mode matches are kept, so just items 1 and 3
    // are left out.
    EXPECT_EQ(plan.select(DuplicateMode::skip).first, 5);
    EXPECT_EQ(plan.select(DuplicateMode::update).first, 2);
}

TEST(ImportPlanTest, DerivedCountsOfWeakAndEmptyPasswords) {
    auto login = [](const QString& password) {
        ImportRecord record(ImportKind::login, u"Row"_s);
        record.username = u"ada"_s;
        record.password = password;
        return record;
    };
    ImportRecord apiKey(ImportKind::apiKey, u"Row"_s);
    apiKey.password = u"123456"_s;
    const ImportPlan plan = planOf({login(u"123456"_s), login(u""_s), login(u"v9#Lq2$wXz!7pRt@K4m"_s), apiKey});
    // Of the two "123456" values just the login's counts as weak, not the API key's secret. The
    // empty password has its own count and is not also counted as weak.
    EXPECT_EQ(plan.weakCount(), 1);
    EXPECT_EQ(plan.emptyPasswordCount(), 1);
    EXPECT_EQ(plan.counts(),
              (std::vector<std::pair<VaultItemType, int>>{{VaultItemType::login, 3}, {VaultItemType::apiKey, 1}}));
}

} // namespace
} // namespace zelvon
