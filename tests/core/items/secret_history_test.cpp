/*
 * Checks how replaced secrets enter an item's history, how entries get their labels and how an old
 * value is put back. Most tests build a before and an after item and pass both through save, which
 * runs nextSecretHistory on a clock fixed at kSaved, so whole entries, times included, can be
 * compared. Lists run from newest to oldest, and an entry is named after its secret: a plain name
 * for built-in ones, "field:" and the label for custom ones. The restore test chains
 * withRestoredSecret and save to cover the full round.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "core/items/secret_history.h"

using namespace zelvon;

namespace {

// A constant save time: entries made by the save carry exactly this moment, while those from entry
// lie before it and can be told apart.
const TimePoint kSaved = TimePoint(std::chrono::seconds(1'700'000'000));

SecretHistoryEntry entry(const char* field, const char* value, int minutesBefore = 60) {
    return SecretHistoryEntry{QString::fromUtf8(field), SecretText(value),
                              kSaved - std::chrono::minutes(minutesBefore)};
}

// History is left unset here, which differs from an empty list: it stands for an edit that does
// not carry the history along.
VaultItem login(const char* password, std::vector<CustomField> fields = {}) {
    VaultItem item;
    item.id = QStringLiteral("i1");
    item.type = VaultItemType::login;
    item.name = QStringLiteral("Mail");
    item.password = SecretText(QString::fromUtf8(password));
    item.fields = std::move(fields);
    item.secretsLoaded = true;
    return item;
}

// The true flag marks the field as secret; the tests set it to false for fields whose changes must
// leave no trace.
CustomField secretField(const char* label, const char* value) {
    return CustomField{QString::fromUtf8(label), SecretText(value), true};
}

// Saves `after` over `before` as the save path does, at the fixed save time.
std::vector<SecretHistoryEntry> save(const VaultItem& before, const VaultItem& after) {
    // A fresh clock for each call, so several saves in one test share the same time.
    ManualClock clock(kSaved);
    return nextSecretHistory(before, after, clock);
}

TEST(SecretHistoryMerge, AChangedPasswordGoesToTheFrontWithTheSaveTime) {
    VaultItem before = login("old");
    before.history = std::vector{entry("password", "older")};
    const VaultItem after = login("new");
    const auto history = save(before, after);
    ASSERT_EQ(history.size(), 2u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(history[0], (SecretHistoryEntry{QStringLiteral("password"), SecretText("old"), kSaved}));
    EXPECT_EQ(history[1], entry("password", "older")) << "the stored history follows when the edit carries none";

    // Saved again unchanged: the history stays as it is.
    const VaultItem saved = after.copyWith({.history = history});
    // With equal secrets on both sides nothing is added, not even a newer time on an existing
    // entry.
    EXPECT_EQ(save(saved, saved), history);
}

TEST(SecretHistoryMerge, AValueThatBecomesCurrentAgainLeavesTheHistory) {
    VaultItem before = login("b");
    const std::vector history{entry("password", "a", 10), entry("password", "z", 20)};
    before.history = history;
    // The edit picks "a" out of the history. The save puts "b" in front and takes "a" out, since
    // it is the current password again, which leaves b, z and not b, a, z.
    const VaultItem after = login("a").copyWith({.history = history});
    const auto next = save(before, after);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].value, QStringLiteral("b"));
    EXPECT_EQ(next[0].changedAt, kSaved);
    EXPECT_EQ(next[1], entry("password", "z", 20));
}

TEST(SecretHistoryMerge, KeepsAtMostTenAndTheNewerOfEqualEntries) {
    std::vector<SecretHistoryEntry> stored;
    for (int i = 0; i < 10; ++i)
        stored.push_back(entry("password", std::to_string(i).c_str(), 10 + i));
    // Ten stored entries, "0" to "9", plus the replaced "current" make eleven. The limit cuts from
    // the old end, so "9" goes and stored[8], the value "8", comes last.
    VaultItem before = login("current");
    before.history = stored;
    const auto next = save(before, login("next").copyWith({.history = stored}));
    ASSERT_EQ(next.size(), 10u);
    EXPECT_EQ(next.front().value, QStringLiteral("current"));
    EXPECT_EQ(next.back(), stored[8]) << "the oldest entry is dropped";

    // Two entries with the same name and value: the newer (earlier in the list) stays.
    const std::vector dupes{entry("password", "x", 5), entry("password", "y", 6), entry("password", "x", 7),
                            entry("field:PIN", "x", 8)};
    // The password is "p" on both sides, so the save adds nothing and what changes is the clean-up
    // alone. The "x" of 7 minutes falls to the one of 5 minutes; the "x" under "field:PIN" stays,
    // because the name differs.
    const auto deduped = save(login("p").copyWith({.history = dupes}), login("p").copyWith({.history = dupes}));
    EXPECT_EQ(deduped, (std::vector{entry("password", "x", 5), entry("password", "y", 6), entry("field:PIN", "x", 8)}));
}

TEST(SecretHistoryMerge, TracksSecretFieldsButNotPlainOnes) {
    const VaultItem before = login("", {secretField("PIN", "1234"), secretField("Recovery", "r1"),
                                        CustomField{QStringLiteral("Plain"), SecretText("p1"), false}});
    // The PIN field is emptied, Recovery is renamed to Backup, the plain field changes.
    const VaultItem after = login("", {secretField("PIN", ""), secretField("Backup", "r1"),
                                       CustomField{QStringLiteral("Plain"), SecretText("p2"), false}});
    // Fields are matched by label, so a rename counts as the loss of the old one: "r1" is recorded
    // under Recovery although Backup still holds it. Both entries get the same time and follow the
    // order of the fields.
    const auto next = save(before, after);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0], (SecretHistoryEntry{QStringLiteral("field:PIN"), SecretText("1234"), kSaved}));
    EXPECT_EQ(next[1], (SecretHistoryEntry{QStringLiteral("field:Recovery"), SecretText("r1"), kSaved}));

    // Tracked secrets: fixed order, empty values left out, a repeated label keeps its first place.
    VaultItem ssh = login("pw", {secretField("A", "1"), secretField("B", "2"), secretField("A", "3")});
    // The item's type is still login: the private key is tracked because it has a value, not
    // because of the type.
    ssh.privateKey = SecretText("key");
    const TrackedSecrets tracked = trackedSecrets(ssh);
    // Label A comes twice, with "1" and "3": the later value wins but keeps the place ahead of B.
    // The empty passphrase yields no entry.
    const TrackedSecrets expected{{QStringLiteral("password"), SecretText("pw")},
                                  {QStringLiteral("private_key"), SecretText("key")},
                                  {QStringLiteral("field:A"), SecretText("3")},
                                  {QStringLiteral("field:B"), SecretText("2")}};
    EXPECT_EQ(tracked, expected);
}

TEST(SecretHistoryMerge, FieldLabels) {
    struct Case {
        VaultItemType type;
        const char* field;
        const char* label;
    };
    // The label of "password" depends on the item type. A custom field shows its own label, or a
    // general text when that is empty, and a name that is not known comes back unchanged.
    const Case cases[] = {
        {VaultItemType::apiKey, "password", "Secret"},
        {VaultItemType::login, "password", "Password"},
        {VaultItemType::sshKey, "private_key", "Private key"},
        {VaultItemType::sshKey, "passphrase", "Passphrase"},
        {VaultItemType::login, "field:PIN", "PIN"},
        {VaultItemType::login, "field:", "Secret field"},
        {VaultItemType::login, "something", "something"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(secretHistoryFieldLabel(c.type, QString::fromUtf8(c.field)).toStdString(), c.label) << c.field;
}

TEST(SecretHistoryMerge, RestoringMakesAnEntryCurrentAndTheReplacedValueEntersTheHistory) {
    // Three fields share the label PIN, one plain and two secret, so the checks below can tell
    // which one a restore picks.
    VaultItem item = login("now", {CustomField{QStringLiteral("PIN"), SecretText("plain"), false},
                                   secretField("PIN", "1"), secretField("PIN", "2")});
    item.passphrase = SecretText(QStringLiteral("pp"));
    item.history = std::vector{entry("password", "then"), entry("field:PIN", "0")};

    const VaultItem restored = withRestoredSecret(item, (*item.history)[0]);
    EXPECT_EQ(restored.password, QStringLiteral("then"));
    // Restoring does not touch the history by itself in a way the save would miss: saving drops
    // "then", now current, and adds "now" in front, so the count stays at two.
    const auto next = save(item, restored);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0], (SecretHistoryEntry{QStringLiteral("password"), SecretText("now"), kSaved}));
    EXPECT_EQ(next[1], entry("field:PIN", "0"));

    // A field entry replaces the first secret field with that label only; plain fields are left alone.
    const VaultItem pin = withRestoredSecret(item, (*item.history)[1]);
    // Still three fields: the value is replaced in place, and the second secret PIN keeps "2".
    ASSERT_EQ(pin.fields.size(), 3u);
    EXPECT_EQ(pin.fields[0].value, QStringLiteral("plain"));
    EXPECT_EQ(pin.fields[1].value, QStringLiteral("0"));
    EXPECT_TRUE(pin.fields[1].secret);
    EXPECT_EQ(pin.fields[2].value, QStringLiteral("2"));

    // With no such secret field, one is added at the end.
    const VaultItem added = withRestoredSecret(item, entry("field:Backup", "b"));
    // Each restore starts from the same unchanged item, so this is its three fields plus the new
    // one, not a sum of earlier restores.
    ASSERT_EQ(added.fields.size(), 4u);
    EXPECT_EQ(added.fields[3].label, QStringLiteral("Backup"));
    EXPECT_EQ(added.fields[3].value, QStringLiteral("b"));
    EXPECT_TRUE(added.fields[3].secret);

    EXPECT_EQ(withRestoredSecret(item, entry("passphrase", "old pp")).passphrase, QStringLiteral("old pp"));
    EXPECT_EQ(withRestoredSecret(item, entry("private_key", "k")).privateKey, QStringLiteral("k"));
    // Caught by hand so the message can be compared too; without the ADD_FAILURE a call that
    // throws nothing would pass unnoticed.
    try {
        withRestoredSecret(item, entry("notes", "x"));
        ADD_FAILURE() << "an unknown field was restored";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown history field");
    }
}

} // namespace
