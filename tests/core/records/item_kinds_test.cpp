/*
 * Fixes the names of the item types and the JSON forms of the records that hang on an item:
 * targets, authenticator settings and the history of old secrets. TotpInfo takes defaults for
 * missing values but throws on wrong types, while parseSecretHistory drops a bad entry and keeps
 * the others. History entries are compared by instant, so one that is written, sent and read back
 * with another offset is still the same entry.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include <QSet>

#include "core/records/item_kinds.h"
#include "core/records/json_read.h"

using namespace zelvon;

namespace {

TEST(VaultItemType, WireDisplayAndTextFormsInTheirFixedOrder) {
    // The rows have to stand in enum order, because the loop checks each type's numeric value and
    // its place in allVaultItemTypes against the row number. A type added in the middle shifts the
    // ones after it.
    const struct {
        VaultItemType type;
        const char* wire;
        const char* display;
        const char* text;
    } cases[] = {
        {VaultItemType::login, "login", "Login", "VaultItemType.login"},
        {VaultItemType::sshKey, "ssh", "SSH key", "VaultItemType.sshKey"},
        {VaultItemType::apiKey, "api_key", "API key or secret", "VaultItemType.apiKey"},
        {VaultItemType::note, "note", "Secure note", "VaultItemType.note"},
        {VaultItemType::totp, "totp", "Authenticator code", "VaultItemType.totp"},
        {VaultItemType::passkey, "passkey", "Passkey", "VaultItemType.passkey"},
    };
    int position = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(static_cast<int>(c.type), position);
        EXPECT_EQ(allVaultItemTypes[position], c.type);
        EXPECT_STREQ(vaultItemTypeWireName(c.type), c.wire);
        EXPECT_EQ(vaultItemTypeFromWire(Json(c.wire)), c.type);
        EXPECT_EQ(vaultItemTypeDisplayName(c.type), QString::fromUtf8(c.display));
        EXPECT_EQ(toString(c.type), QString::fromUtf8(c.text));
        ++position;
    }
    // Names match exactly, so "LOGIN" and the enumerator name "sshKey" (sent as "ssh") are
    // unknown. Unknown names, numbers and null read as a login instead of failing.
    for (const Json& unknown : {Json("sshKey"), Json("LOGIN"), Json("wifi"), Json(3), Json()})
        EXPECT_EQ(vaultItemTypeFromWire(unknown), VaultItemType::login) << unknown.dump();
}

TEST(ItemTarget, WritesItsTwoKeysInOrder) {
    const ItemTarget target{QStringLiteral("t1"), QStringLiteral("znv1.sealed")};
    // The test compares the dumped text, so the order of the keys counts as well as their values.
    EXPECT_EQ(target.toJson().dump(), R"({"target_id":"t1","encrypted_target":"znv1.sealed"})");
}

TEST(TotpInfo, DefaultsTypesAndTheIssuedMode) {
    const TotpInfo defaults = TotpInfo::fromJson(Json::object());
    EXPECT_EQ(defaults.mode, QStringLiteral("client"));
    EXPECT_EQ(defaults.digits, 6);
    EXPECT_EQ(defaults.period, 30);
    EXPECT_EQ(defaults.linkedItemId, std::nullopt);
    EXPECT_FALSE(defaults.issued());

    // A null member is treated like an absent one: it takes the default and doesn't raise the type
    // error tested below.
    const TotpInfo nulls = TotpInfo::fromJson(Json::parse(R"({"mode":null,"digits":null,"linked_item_id":null})"));
    EXPECT_EQ(nulls.mode, QStringLiteral("client"));
    EXPECT_EQ(nulls.digits, 6);
    EXPECT_EQ(nulls.linkedItemId, std::nullopt);

    // The linked id arrives as the number 42 and is kept as text, while digits and period have to
    // be numbers.
    const TotpInfo issued =
        TotpInfo::fromJson(Json::parse(R"({"mode":"issued","digits":8,"period":60,"linked_item_id":42})"));
    EXPECT_TRUE(issued.issued());
    EXPECT_EQ(issued.digits, 8);
    EXPECT_EQ(issued.period, 60);
    EXPECT_EQ(issued.linkedItemId, QStringLiteral("42"));

    // The mode is compared as it stands, so a capital letter or a trailing space means the code
    // isn't issued.
    EXPECT_FALSE(TotpInfo::fromJson(Json::parse(R"({"mode":"Issued"})")).issued());
    EXPECT_FALSE(TotpInfo::fromJson(Json::parse(R"({"mode":"issued "})")).issued());

    for (const char* wrong : {R"({"digits":"6"})", R"({"period":"30"})", R"({"mode":1})"})
        EXPECT_THROW(TotpInfo::fromJson(Json::parse(wrong)), RecordTypeError) << wrong;
}

// The number in the value shows which entries survive a cut.
Json historyEntry(int i) {
    return Json{{"field", "password"}, {"value", "old-" + std::to_string(i)}, {"changed_at", "2024-01-01T00:00:00Z"}};
}

TEST(SecretHistory, KeepsTheFirstTenEntries) {
    Json list = Json::array();
    for (int i = 0; i < 15; ++i)
        list.push_back(historyEntry(i));
    // The cut keeps the start of the list: of 15 entries, old-0 to old-9 stay and the last five
    // go.
    const auto history = parseSecretHistory(list);
    ASSERT_EQ(history.size(), 10u);
    EXPECT_EQ(history.front().value, QStringLiteral("old-0"));
    EXPECT_EQ(history.back().value, QStringLiteral("old-9"));
}

TEST(SecretHistory, SkipsEntriesOfTheWrongShapeWithoutFailingTheRest) {
    // Of the eight entries three survive. The others have a value that isn't text, a date that
    // can't be read, a field that isn't text, no date, or aren't objects.
    const Json list = Json::parse(R"([
        {"field":"password","value":"a","changed_at":"2024-01-02T03:04:05.678Z"},
        {"field":"password","value":5,"changed_at":"2024-01-02T03:04:05Z"},
        {"field":"password","value":"b","changed_at":"last tuesday"},
        {"field":7,"value":"c","changed_at":"2024-01-02"},
        {"field":"password","value":"d"},
        {"field":"password","value":"e","changed_at":20240102},
        "not an entry",
        {"field":"field:PIN","value":"f","changed_at":"2024-01-02 03:04:05+01:00"}
    ])");
    const auto history = parseSecretHistory(list);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].value, QStringLiteral("a"));
    EXPECT_EQ(history[0].changedAt, TimePoint(std::chrono::microseconds(1704164645678000)));
    // A number is read by its text form, which the compact date form accepts.
    EXPECT_EQ(history[1].value, QStringLiteral("e"));
    EXPECT_EQ(history[2].field, QStringLiteral("field:PIN"));
    // The offset is taken off: 03:04:05+01:00 is 02:04:05 in UTC, 3600 seconds before the whole
    // second of the first entry.
    EXPECT_EQ(history[2].changedAt, TimePoint(std::chrono::microseconds(1704161045000000)));

    for (const Json& notAList : {Json(), Json::object(), Json("x")})
        EXPECT_TRUE(parseSecretHistory(notAList).empty());
}

TEST(SecretHistory, WritesUtcTextAndComparesByFieldValueAndInstant) {
    const SecretHistoryEntry entry{QStringLiteral("password"), SecretText("hunter2"),
                                   TimePoint(std::chrono::microseconds(1704164645678000))};
    EXPECT_EQ(entry.toJson().dump(),
              R"({"field":"password","value":"hunter2","changed_at":"2024-01-02T03:04:05.678Z"})");
    // Three digits of fraction are written when they are enough, as in .678, and six when there
    // are microseconds, as in .678009. Nothing is lost in writing.
    SecretHistoryEntry micro = entry;
    micro.changedAt += std::chrono::microseconds(9);
    EXPECT_EQ(micro.toJson()["changed_at"], "2024-01-02T03:04:05.678009Z");

    // Read back, an entry written with an offset equals the one written in UTC.
    const auto reread = parseSecretHistory(Json::array(
        {Json{{"field", "password"}, {"value", "hunter2"}, {"changed_at", "2024-01-02T05:04:05.678+02:00"}}}));
    ASSERT_EQ(reread.size(), 1u);
    EXPECT_EQ(reread[0], entry);
    EXPECT_NE(micro, entry);
    // Equal entries must hash alike or the sets below would keep both. micro differs by nine
    // microseconds and so counts as a second entry in the QSet.
    EXPECT_EQ(qHash(reread[0]), qHash(entry));
    EXPECT_EQ(QSet<SecretHistoryEntry>({entry, reread[0], micro}).size(), 2);
    EXPECT_EQ(std::unordered_set<SecretHistoryEntry>({entry, reread[0]}).size(), 1u);
}

} // namespace
