/*
 * Checks the keyring's data format, secret rules, lockout waits and sealed storage against
 * in-memory stores. The fixture hands the same record store, biometric store and manual clock to
 * the keyrings it makes, so a second keyring sees what the first one wrote but starts out locked,
 * as after a restart. Tests read or edit the stored record directly to see failure counts,
 * envelopes and flags, and advance the clock to get past a wait. Keyring calls are coroutines;
 * runTask drives them to their result or exception.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/device/device_seal.h"
#include "core/device/keyring.h"
#include "core/records/json_read.h"
#include "crypto/envelope.h"
#include "support/run_task.h"

using namespace zelvon;
using namespace std::chrono_literals;
using zelvon::test::runTask;

namespace {

// A memory store that counts record writes and can be made to fail.
class TestStore final : public SecretStore {
public:
    // Counts writes of the keyring record alone; side data does not raise it. Tests reset it or
    // compare differences, because creating a keyring writes the record too.
    int recordWrites = 0;
    bool failReads = false;
    bool failWrites = false;

    // The key comes by value, so the coroutine frame holds its own copy while it waits. The
    // exception is stored in the task and reaches the caller when the task is awaited.
    QCoro::Task<std::optional<std::string>> read(std::string key) override {
        if (failReads)
            throw SecretStoreError("access_denied", QStringLiteral("The keyring is locked."));
        co_return co_await _inner.read(key);
    }
    QCoro::Task<> write(std::string key, std::string value) override {
        if (failWrites)
            throw SecretStoreError("failed", QStringLiteral("This device's secure storage could not be written."));
        // Counted after the failure check, so a refused write leaves the number as it was.
        if (key == kKeyringRecordKey)
            ++recordWrites;
        co_await _inner.write(key, value);
    }
    QCoro::Task<> remove(std::string key) override { co_await _inner.remove(key); }

    const std::map<std::string, std::string>& entries() const { return _inner.entries(); }
    // Gives nullopt for a missing key, so a test can tell a deleted entry from an empty one.
    std::optional<std::string> entry(const std::string& key) const {
        auto it = entries().find(key);
        return it == entries().end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    // Needs a stored record: without one, value() throws std::bad_optional_access.
    Json record() const { return Json::parse(entry(kKeyringRecordKey).value()); }
    // Goes straight to the inner store, past both the write counter and failWrites, so planting a
    // record does not disturb what a test measures.
    void setRecord(const Json& record) { runTask(_inner.write(kKeyringRecordKey, record.dump())); }

private:
    MemorySecretStore _inner;
};

// Only writing can be made to fail. Reading and removing keep working, which lets a test see that
// a stale copy is removed after its replacement failed.
class TestBiometricStore final : public BiometricStore {
public:
    bool failWrites = false;

    QCoro::Task<bool> isAvailable() override { co_return true; }
    QCoro::Task<std::optional<std::string>> read() override { co_return co_await _inner.read(); }
    QCoro::Task<> write(std::string value) override {
        if (failWrites)
            throw SecretStoreError("failed", QStringLiteral("This device's secure storage could not be written."));
        co_await _inner.write(value);
    }
    QCoro::Task<> remove() override { co_await _inner.remove(); }

private:
    MemoryBiometricStore _inner{true};
};

// Generates device keys on each call, so two samples should not be taken as equal. A test that
// compares stored with opened data must keep the object it passed in.
KeyringData keyringSampleData() {
    KeyringData data{.user = User{QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("ada@example.com")},
                     .token = QStringLiteral("session-token"),
                     .deviceId = QStringLiteral("d7"),
                     .device = KeySet::generate()};
    data.baseUrl = QStringLiteral("https://vault.example.com");
    data.serverKeys = {QStringLiteral("kid:key")};
    data.orgPins[QStringLiteral("o1")] = QStringLiteral("pin-1");
    return data;
}

// GoogleTest builds a new fixture for each test, so the stores start empty and no failure count
// carries over.
class KeyringTest : public ::testing::Test {
protected:
    // The stores and the clock must stay declared above the keyring: members are initialised in
    // order, and the keyring's initialiser calls makeKeyring, which uses all three. Destruction
    // runs the other way, so the clock outlives the keyring that points to it.
    std::shared_ptr<TestStore> store = std::make_shared<TestStore>();
    std::shared_ptr<TestBiometricStore> biometrics = std::make_shared<TestBiometricStore>();
    ManualClock clock;
    // The smallest Argon2id memory that derivation accepts keeps the suite fast.
    std::unique_ptr<Keyring> keyring = makeKeyring();

    // Returns a separate keyring over the same stores. It shares no unlocked state with the
    // member, so whatever it opens must have come through the stores.
    std::unique_ptr<Keyring> makeKeyring() {
        return std::make_unique<Keyring>(store, biometrics, KeyringOptions{.masterKeyMemory = 8192, .clock = &clock});
    }

    // Leaves the member keyring unlocked; tests that need it locked call lock() afterwards.
    void create(const QString& secret = QStringLiteral("correct horse"),
                LocalSecretKind kind = LocalSecretKind::password) {
        runTask(keyring->create(keyringSampleData(), kind, secret));
    }

    // The failure of an unlock with the secret, as its message ("" when it opened).
    QString tryUnlock(const QString& secret) {
        // Catches just the two refusals a user can meet. Other exceptions, such as
        // KeyringStateError or SecretStoreError, pass through and fail the test. The null string
        // returned on success compares equal to an empty one.
        try {
            runTask(keyring->unlockWithPassword(secret));
            return {};
        } catch (const WrongPassword& error) {
            return error.message();
        } catch (const LockedOut& error) {
            return error.message();
        }
    }
};

const QString wrongText = QStringLiteral("That password is not correct.");

// ---- Records and rules ----

TEST(KeyringData, JsonRoundTripInItsKeyOrder) {
    KeyringData data = keyringSampleData();
    // The optional fields get values that differ from their defaults, so one lost on the way out
    // or back would show in the comparison.
    data.account = KeySet::generate();
    data.accountEncryptionKeyId = QString::fromStdString(data.account->box.id());
    data.personalVaultId = QStringLiteral("v1");
    // Zero is a real setting: if it were read as missing, the default of 5 would come back.
    data.autoLockMinutes = 0;
    data.knownHosts[QStringLiteral("host.example")] = QStringLiteral("SHA256:abc");
    data.keepSessionsOnLock = true;
    data.approvedExtensions = {QStringLiteral("ext-1")};
    data.vaultOrgs[QStringLiteral("v2")] = QStringLiteral("o1");
    data.vaultVersions[QStringLiteral("v2")] = 3;
    data.oldVaultKeys[QStringLiteral("v2")] = QStringLiteral("2:AAAA");
    data.inviteCodes[QStringLiteral("i1")] = QStringLiteral("code");
    data.vaultRecipients[QStringLiteral("v2")] = {QStringLiteral("u1"), QStringLiteral("u2")};
    data.memberLabels[QStringLiteral("o1/u2")] = QStringLiteral("Bob");
    data.revocationCounter = 4;

    // The keys are gathered into a vector and compared in sequence, so a mere change of order
    // fails the test.
    const Json json = data.toJson();
    std::vector<std::string> keys;
    for (const auto& item : json.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"user",
                                              "token",
                                              "device_id",
                                              "device",
                                              "account",
                                              "account_key_id",
                                              "base_url",
                                              "server_keys",
                                              "personal_vault_id",
                                              "auto_lock_minutes",
                                              "known_hosts",
                                              "keep_sessions_on_lock",
                                              "approved_extensions",
                                              "org_pins",
                                              "vault_orgs",
                                              "vault_versions",
                                              "old_vault_keys",
                                              "invite_codes",
                                              "vault_recipients",
                                              "member_labels",
                                              "revocation_counter"}));
    EXPECT_EQ(json["user"].dump(), R"({"id":"u1","name":"Ada","email":"ada@example.com"})");

    Bytes encoded = data.encode();
    const KeyringData back = KeyringData::decode(encoded);
    // Covers what toJson writes; the id checks after it look at the decoded key sets themselves.
    EXPECT_EQ(back.toJson(), json);
    EXPECT_EQ(back.device.sign.id(), data.device.sign.id());
    EXPECT_EQ(back.account->box.id(), data.account->box.id());
}

TEST(KeyringData, DefaultsRequiredKeysAndWrongTypes) {
    // The keys erased here may be missing from stored data and then take a default, for example 5
    // for auto_lock_minutes.
    Json json = keyringSampleData().toJson();
    for (const char* key :
         {"account", "account_key_id", "base_url", "server_keys", "personal_vault_id", "auto_lock_minutes",
          "known_hosts", "keep_sessions_on_lock", "vault_versions", "vault_recipients", "revocation_counter"})
        json.erase(key);
    const KeyringData data = KeyringData::fromJson(json);
    EXPECT_EQ(data.autoLockMinutes, 5);
    EXPECT_FALSE(data.account.has_value());
    EXPECT_EQ(data.baseUrl, QString());
    EXPECT_TRUE(data.serverKeys.empty());
    EXPECT_FALSE(data.keepSessionsOnLock);
    EXPECT_FALSE(data.revocationCounter.has_value());

    // An explicit null account reads the same as a missing one.
    Json nullAccount = keyringSampleData().toJson();
    nullAccount["account"] = nullptr;
    EXPECT_FALSE(KeyringData::fromJson(nullAccount).account.has_value());

    // Recipients are read by their text forms.
    Json recipients = keyringSampleData().toJson();
    recipients["vault_recipients"] = Json::parse(R"({"v1": [7, "u2"]})");
    EXPECT_EQ(KeyringData::fromJson(recipients).vaultRecipients.at(QStringLiteral("v1")),
              (std::vector<QString>{QStringLiteral("7"), QStringLiteral("u2")}));

    // These four keys have no default. A missing one gives KeyringDataError, a wrong type
    // RecordTypeError and unusable key text CryptoError, so callers can tell the cases apart.
    for (const char* key : {"device", "token", "device_id", "user"}) {
        Json missing = keyringSampleData().toJson();
        missing.erase(key);
        EXPECT_THROW(KeyringData::fromJson(missing), KeyringDataError) << key;
    }
    // Unlike a recipient, the number 5 as a token is not turned into text. A present value of the
    // wrong type does not fall back to the default either: "five" throws instead of giving 5
    // minutes.
    for (const auto& [key, value] : std::vector<std::pair<const char*, Json>>{
             {"token", 5}, {"auto_lock_minutes", "five"}, {"known_hosts", Json::array()}, {"org_pins", {{"o", 1}}}}) {
        Json wrong = keyringSampleData().toJson();
        wrong[key] = value;
        EXPECT_THROW(KeyringData::fromJson(wrong), RecordTypeError) << key;
    }
    Json badKeys = keyringSampleData().toJson();
    // A string has the right type, so this gets past the type check and fails while the key set is
    // being made.
    badKeys["device"] = "AAAA";
    EXPECT_THROW(KeyringData::fromJson(badKeys), CryptoError);
    // Cut off after the colon. The parse failure must come out as the keyring's own exception
    // type, not the JSON library's.
    const std::string notJson = "{\"user\":";
    EXPECT_THROW(KeyringData::decode(asBytes(notJson)), KeyringDataError);
}

// The match is exact and case-sensitive. Null, a number or an unknown word counts as a password
// instead of throwing, so a damaged field does not stop the record from being read.
TEST(LocalSecretKind, OnlyPinReadsAsPin) {
    EXPECT_EQ(localSecretKindFromJson("pin"), LocalSecretKind::pin);
    for (const Json& value : {Json("password"), Json("PIN"), Json(nullptr), Json(1), Json("")})
        EXPECT_EQ(localSecretKindFromJson(value), LocalSecretKind::password) << value.dump();
    EXPECT_STREQ(localSecretKindName(LocalSecretKind::pin), "pin");
    EXPECT_STREQ(localSecretKindName(LocalSecretKind::password), "password");
}

TEST(LocalSecretProblem, PinAndPasswordRules) {
    const QString digitsOnly = QStringLiteral("Use digits only.");
    const QString run = QStringLiteral("Avoid a run of consecutive digits.");
    // A nullopt problem means the secret is accepted. The rows also fix the order of the rules:
    // "12a" is too short as well, yet hears about digits first. Sixteen digits pass and seventeen
    // do not. A run must span the whole PIN, so "123457" passes because its last step is 2. As a
    // password, "123" is judged by length and not as a run.
    const struct {
        const char* secret;
        LocalSecretKind kind;
        std::optional<QString> problem;
    } cases[] = {
        {"284915", LocalSecretKind::pin, std::nullopt},
        {"12a", LocalSecretKind::pin, digitsOnly}, // letters before any length rule
        {"", LocalSecretKind::pin, digitsOnly},
        {"123456\n", LocalSecretKind::pin, digitsOnly},
        {"٢٨٤٩١٥", LocalSecretKind::pin, digitsOnly}, // other scripts' digits
        {"28491", LocalSecretKind::pin, QStringLiteral("Use at least 6 digits.")},
        {"28491528491528491", LocalSecretKind::pin, QStringLiteral("Use at most 16 digits, or choose a password.")},
        {"2849152849152849", LocalSecretKind::pin, std::nullopt},
        {"777777", LocalSecretKind::pin, QStringLiteral("Avoid repeating one digit.")},
        {"345678", LocalSecretKind::pin, run},
        {"789012", LocalSecretKind::pin, run}, // wraps from 9 to 0
        {"876543", LocalSecretKind::pin, run},
        {"210987", LocalSecretKind::pin, run}, // wraps from 0 to 9
        {"0123456789012345", LocalSecretKind::pin, run},
        {"123457", LocalSecretKind::pin, std::nullopt},
        {"abcdefghij", LocalSecretKind::password, std::nullopt},
        {"abcdefghi", LocalSecretKind::password, QStringLiteral("Use at least 10 characters.")},
        {"123", LocalSecretKind::password, QStringLiteral("Use at least 10 characters.")},
    };
    // The table holds UTF-8 text, including digits of another script, so it has to be converted as
    // UTF-8 for the digit rule to see the real characters.
    for (const auto& c : cases)
        EXPECT_EQ(localSecretProblem(QString::fromUtf8(c.secret), c.kind), c.problem) << c.secret;
    // Length counts UTF-16 code units: five characters outside the basic plane make ten.
    EXPECT_EQ(localSecretProblem(QString::fromUtf8("😀😀😀😀😀"), LocalSecretKind::password), std::nullopt);
}

TEST(ForSecret, WordsTextsForAPin) {
    // Holds both "local password" and bare "password", each in two capitalisations. By default
    // just the "local password" forms become PIN; with the third argument true the bare word
    // changes too, as in "PIN hint: PIN".
    const QString text = QStringLiteral("Enter your local password. Local password forgotten? Password hint: password");
    EXPECT_EQ(forSecret(text, LocalSecretKind::password, true), text);
    EXPECT_EQ(forSecret(text, LocalSecretKind::pin),
              QStringLiteral("Enter your PIN. PIN forgotten? Password hint: password"));
    EXPECT_EQ(forSecret(text, LocalSecretKind::pin, true),
              QStringLiteral("Enter your PIN. PIN forgotten? PIN hint: PIN"));
    EXPECT_EQ(forSecret(QStringLiteral("Forgot password"), LocalSecretKind::pin, true), QStringLiteral("Forgot PIN"));
    // Text in full capitals matches neither spelling and stays as it is, even with the third
    // argument true.
    EXPECT_EQ(forSecret(QStringLiteral("LOCAL PASSWORD"), LocalSecretKind::pin, true),
              QStringLiteral("LOCAL PASSWORD"));
}

TEST(LockedOut, Texts) {
    // The texts fit whole seconds plus one, with minutes rounded up from 120 on. 29.4 s gives 29 +
    // 1 = 30 seconds, and 118.5 s gives 119 seconds. 119 s gives 120, so 2 minutes, and 900 s
    // gives 901, so 16 minutes. A user who waits as long as told therefore does not come back too
    // early.
    const struct {
        Microseconds wait;
        const char* text;
    } cases[] = {
        {29'400'000us, "Too many attempts. Try again in 30 seconds."},
        {118'500'000us, "Too many attempts. Try again in 119 seconds."},
        {119s, "Too many attempts. Try again in 2 minutes."},
        {150s, "Too many attempts. Try again in 3 minutes."},
        {900s, "Too many attempts. Try again in 16 minutes."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LockedOut(c.wait).message(), QString::fromUtf8(c.text)) << c.wait.count();
    EXPECT_EQ(WrongPassword().message(), wrongText);
}

TEST(Lockout, ScheduleAfterTheLastFailure) {
    const TimePoint now = TimePoint(1'800'000'000s);
    // The same instant as now, in milliseconds, the unit in which a record keeps its last failure.
    const std::int64_t nowMs = 1'800'000'000'000;
    // The full wait is 30 s doubled for each failure after the fifth: 9 failures give 30 * 16 =
    // 480 s, and 10 would give 960 s but are held to 900 s. Time since the last failure is taken
    // off, so 5 failures 10 s ago leave 20 s.
    const struct {
        // Goes up to INT64_MAX in the rows, where doubling once per failure would overflow; the
        // result must still be the 900 s limit.
        std::int64_t failures;
        // Without a time there is nothing to count from, so the wait is zero. For INT64_MIN, now
        // minus the last failure does not fit in 64 signed bits, yet the expected wait is zero and
        // not an overflowed value.
        std::optional<std::int64_t> lastFailureMs;
        Microseconds wait;
    } cases[] = {
        {0, nowMs, 0s},
        {4, nowMs, 0s},
        {5, nowMs, 30s},
        {6, nowMs, 60s},
        {7, nowMs, 120s},
        {8, nowMs, 240s},
        {9, nowMs, 480s},
        {10, nowMs, 900s},
        {50, nowMs, 900s},
        {5, std::nullopt, 0s},
        {5, nowMs - 10'000, 20s},      // part of the wait has passed
        {5, nowMs - 30'000, 0s},       // all of it
        {5, nowMs - 29'999, 1ms},      // one millisecond left
        {5, nowMs + 3'600'000, 30s},   // a last failure in the future never lengthens the wait
        {10, nowMs + 3'600'000, 900s}, //
        {5, INT64_MAX, 30s},           // damaged times stay within the wait
        {5, INT64_MIN, 0s},            //
        {INT64_MAX, nowMs, 900s},      //
    };
    for (const auto& c : cases)
        EXPECT_EQ(lockoutWait(c.failures, c.lastFailureMs, now), c.wait) << c.failures;
}

// ---- Keyring ----

TEST_F(KeyringTest, CreatesAndUnlocksWithAFreshKeyring) {
    // Before a keyring exists the queries report absence without throwing, while an unlock is a
    // state error and not a wrong password.
    EXPECT_FALSE(runTask(keyring->exists()));
    EXPECT_EQ(runTask(keyring->baseUrl()), std::nullopt);
    EXPECT_EQ(runTask(keyring->secretKind()), std::nullopt);
    EXPECT_THROW(runTask(keyring->unlockWithPassword(QStringLiteral("x"))), KeyringStateError);

    const KeyringData data = keyringSampleData();
    runTask(keyring->create(data, LocalSecretKind::pin, QStringLiteral("284915")));
    EXPECT_TRUE(keyring->isUnlocked());

    // The record, in its key order, with the envelopes it names.
    const Json record = store->record();
    std::vector<std::string> keys;
    for (const auto& item : record.items())
        keys.push_back(item.key());
    // The record has no "failures" or "last_failure" here; those keys appear with the first wrong
    // secret and go again after a right one.
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "base_url", "user_id", "biometric", "secret", "key", "data"}));
    EXPECT_EQ(record["v"], 1);
    EXPECT_EQ(record["base_url"], "https://vault.example.com");
    EXPECT_EQ(record["user_id"], "u1");
    EXPECT_EQ(record["secret"], "pin");
    // There are two layers: the secret opens the master key held in "key", and the master key
    // opens "data". The Argon2id costs travel in the envelope header, where 8192 is the memory set
    // by the fixture.
    const ParsedEnvelope key = parseEnvelope(record["key"]);
    EXPECT_EQ(key.header().alg(), "argon2id-xc20p");
    EXPECT_EQ(key.header().purpose(), "local-master-key");
    EXPECT_EQ(key.header().keyId(), "local");
    EXPECT_EQ(key.header().keyVersion(), std::nullopt);
    EXPECT_EQ(key.header().kdf()->ops, 3);
    EXPECT_EQ(key.header().kdf()->mem, 8192);
    const ParsedEnvelope sealed = parseEnvelope(record["data"]);
    EXPECT_EQ(sealed.header().purpose(), "local-keyring");
    EXPECT_EQ(sealed.header().keyVersion(), std::optional<std::int64_t>(1));

    // Address, secret kind and existence can be read while locked, because these fields stand in
    // the record outside the sealed data.
    std::unique_ptr<Keyring> fresh = makeKeyring();
    EXPECT_TRUE(runTask(fresh->exists()));
    EXPECT_EQ(runTask(fresh->baseUrl()), QStringLiteral("https://vault.example.com"));
    EXPECT_EQ(runTask(fresh->secretKind()), LocalSecretKind::pin);
    EXPECT_FALSE(fresh->isUnlocked());
    const KeyringData opened = runTask(fresh->unlockWithPassword(QStringLiteral("284915")));
    EXPECT_TRUE(fresh->isUnlocked());
    EXPECT_EQ(opened.toJson(), data.toJson());

    fresh->lock();
    EXPECT_FALSE(fresh->isUnlocked());
    // Saving needs the keyring unlocked, so after lock() it must throw and not write data.
    EXPECT_THROW(runTask(fresh->save(data)), KeyringStateError);
}

TEST_F(KeyringTest, SecretsAreComparedInNormalFormKC) {
    // Here the accent is a separate combining mark after a plain e; the first unlock uses the
    // single character é. Form KC turns both, and the full-width letters, into the same text.
    // Without it, the same password typed on another keyboard could derive a different key.
    create(QString::fromUtf8("cafe\u0301 au lait"));
    EXPECT_EQ(tryUnlock(QString::fromUtf8("caf\u00e9 au lait")), QString());
    EXPECT_EQ(tryUnlock(QString::fromUtf8("ｃａｆé au lait")), QString()); // full-width letters
}

TEST_F(KeyringTest, RecordsThatDoNotReadAreNoKeyring) {
    // The last two are valid JSON but not objects, and count as no keyring just like text that
    // does not parse.
    for (const char* text : {"not json", "[1, 2]", "\"text\""}) {
        runTask(store->write(kKeyringRecordKey, text));
        EXPECT_FALSE(runTask(keyring->exists())) << text;
    }
    // No "key" or "data" here: both queries still answer from a record that could not be unlocked.
    Json record = Json::parse(R"({"v": 1, "biometric": "true"})");
    store->setRecord(record);
    EXPECT_EQ(runTask(keyring->secretKind()), LocalSecretKind::password); // "secret" missing
    EXPECT_FALSE(runTask(keyring->biometricEnabled()));                   // only the literal true counts
}

TEST_F(KeyringTest, AStoreThatCannotBeReadIsNeverAnEmptyKeyring) {
    create();
    store->failReads = true;
    // A new keyring holds nothing from create(), so its answers must come from the failing store.
    // Taking a failed read for absence would invite creating a new keyring over the one that is
    // there.
    std::unique_ptr<Keyring> fresh = makeKeyring();
    EXPECT_THROW(runTask(fresh->exists()), SecretStoreError);
    EXPECT_THROW(runTask(fresh->secretKind()), SecretStoreError);
    EXPECT_THROW(runTask(fresh->unlockWithPassword(QStringLiteral("correct horse"))), SecretStoreError);
}

TEST_F(KeyringTest, LockoutAfterWrongSecrets) {
    create();
    // Locked first, so that the later isUnlocked check speaks about the refused attempts and not
    // about create().
    keyring->lock();
    store->recordWrites = 0;

    // Four wrong secrets: no wait in between; each is counted.
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(tryUnlock(QStringLiteral("wrong")), wrongText);
        // The count is checked in the stored record, where it outlasts the keyring object, and not
        // just in memory.
        EXPECT_EQ(store->record()["failures"], i);
    }
    // Kept in milliseconds. The clock has not moved, so the fourth failure bears the starting
    // time.
    EXPECT_EQ(store->record()["last_failure"], clock.nowSeconds() * 1000);
    EXPECT_EQ(store->recordWrites, 4);

    // The fifth wrong secret starts a 30-second wait, during which even the right one fails and nothing changes.
    EXPECT_EQ(tryUnlock(QStringLiteral("wrong")), wrongText);
    const std::string before = store->entry(kKeyringRecordKey).value();
    const int writes = store->recordWrites;
    // The whole 30 s remain, and whole seconds plus one makes 31.
    EXPECT_EQ(tryUnlock(QStringLiteral("correct horse")),
              QStringLiteral("Too many attempts. Try again in 31 seconds."));
    clock.advance(29'400ms);
    // 30 s less 29.4 s leaves 0.6 s: no whole seconds, plus one, makes "1 second" in the singular.
    EXPECT_EQ(tryUnlock(QStringLiteral("correct horse")), QStringLiteral("Too many attempts. Try again in 1 second."));
    // Verifying keeps to the same wait; otherwise it would be a way to go on guessing during a
    // lockout.
    EXPECT_THROW(runTask(keyring->verifyPassword(QStringLiteral("correct horse"))), LockedOut);
    EXPECT_EQ(store->entry(kKeyringRecordKey), before);
    // The equal text above would not reveal a rewrite of the same record; the write count does.
    EXPECT_EQ(store->recordWrites, writes);
    EXPECT_FALSE(keyring->isUnlocked());

    // The waits double with every failure up to 900 seconds from the tenth on.
    const Microseconds expected[] = {60s, 120s, 240s, 480s, 900s, 900s};
    for (Microseconds wait : expected) {
        // An hour is longer than the longest wait of 900 s, so the wrong secret is really checked
        // and counted and not turned away.
        clock.advance(1h);
        EXPECT_EQ(tryUnlock(QStringLiteral("wrong")), wrongText);
        try {
            runTask(keyring->unlockWithPassword(QStringLiteral("correct horse")));
            FAIL() << "unlocked during a wait";
        } catch (const LockedOut& error) {
            EXPECT_EQ(error.wait(), wait);
        }
    }
    // Five failures before the loop and six in it. The right secrets refused during a wait are not
    // counted, or this would be higher.
    EXPECT_EQ(store->record()["failures"], 11);

    // After the wait the right secret opens, and the count goes with one more write of the record.
    clock.advance(900s);
    const int writesBefore = store->recordWrites;
    EXPECT_EQ(tryUnlock(QStringLiteral("correct horse")), QString());
    EXPECT_EQ(store->recordWrites, writesBefore + 1);
    EXPECT_FALSE(store->record().contains("failures"));
    EXPECT_FALSE(store->record().contains("last_failure"));
    // With nothing to clear, a right secret writes nothing.
    EXPECT_EQ(tryUnlock(QStringLiteral("correct horse")), QString());
    EXPECT_EQ(store->recordWrites, writesBefore + 1);
}

TEST_F(KeyringTest, VerifyCountsLikeAnUnlockAndAnEmptySecretIsWrong) {
    create();
    keyring->lock();
    EXPECT_THROW(runTask(keyring->verifyPassword(QStringLiteral("wrong"))), WrongPassword);
    // An empty secret cannot seal a master key, but checking one is simply a wrong answer. It
    // counts like the one before it, which makes 2.
    EXPECT_THROW(runTask(keyring->verifyPassword(QString())), WrongPassword);
    EXPECT_EQ(store->record()["failures"], 2);
    EXPECT_NO_THROW(runTask(keyring->verifyPassword(QStringLiteral("correct horse"))));
    EXPECT_FALSE(keyring->isUnlocked()); // verifying keeps nothing
    EXPECT_FALSE(store->record().contains("failures"));

    // Has an empty store of its own, because the fixture's store already holds a record.
    std::unique_ptr<Keyring> empty = std::make_unique<Keyring>(std::make_shared<MemorySecretStore>(), biometrics);
    EXPECT_THROW(runTask(empty->verifyPassword(QStringLiteral("x"))), KeyringStateError);
}

TEST_F(KeyringTest, DataThatDoesNotOpenPassesItsFailureOn) {
    create();
    // The data of another keyring, sealed under another master key.
    auto otherStore = std::make_shared<TestStore>();
    // Uses the same secret but its own store and master key. With just "data" swapped, the secret
    // still opens "key", so the failure lies in the data: it must surface as CryptoError and not
    // as WrongPassword, which would blame the user's typing.
    Keyring other(otherStore, biometrics, KeyringOptions{.masterKeyMemory = 8192});
    runTask(other.create(keyringSampleData(), LocalSecretKind::password, QStringLiteral("correct horse")));
    Json record = store->record();
    record["data"] = otherStore->record()["data"];
    store->setRecord(record);
    std::unique_ptr<Keyring> fresh = makeKeyring();
    EXPECT_THROW(runTask(fresh->unlockWithPassword(QStringLiteral("correct horse"))), CryptoError);
    EXPECT_FALSE(fresh->isUnlocked());
}

TEST_F(KeyringTest, SavedDataOpensNextTime) {
    create();
    KeyringData data = keyringSampleData();
    data.autoLockMinutes = 15;
    data.knownHosts[QStringLiteral("h")] = QStringLiteral("fp");
    runTask(keyring->save(data));
    // The temporary keyring lives until the end of the full expression, which is after runTask has
    // returned.
    const KeyringData opened = runTask(makeKeyring()->unlockWithPassword(QStringLiteral("correct horse")));
    EXPECT_EQ(opened.toJson(), data.toJson());
}

TEST_F(KeyringTest, ChangingTheSecret) {
    create();
    runTask(keyring->enableBiometrics());
    // Kept so that the copy can be shown to differ after the change.
    const std::string oldCopy = runTask(biometrics->read()).value();
    runTask(keyring->writeSideData("seen", QStringLiteral("u1"), R"({"i1": true})"));

    KeyringData data = keyringSampleData();
    data.autoLockMinutes = 1;
    // The change is given the data to keep, because that has to be sealed again under the new
    // master key.
    runTask(
        keyring->changePassword(QStringLiteral("correct horse"), QStringLiteral("417305"), data, LocalSecretKind::pin));
    EXPECT_TRUE(keyring->isUnlocked());
    EXPECT_EQ(store->record()["secret"], "pin");

    // Side data sealed before the change reads as absent; the biometric copy holds the new master key.
    EXPECT_EQ(runTask(keyring->readSideData("seen", QStringLiteral("u1"))), std::nullopt);
    EXPECT_NE(runTask(biometrics->read()), oldCopy);
    EXPECT_TRUE(runTask(keyring->biometricEnabled()));

    // Data saved afterwards opens with the new secret only.
    data.autoLockMinutes = 2;
    // Saving through the keyring that made the change shows that it now holds the new master key.
    // Data sealed under the old one would not open with the new PIN.
    runTask(keyring->save(data));
    std::unique_ptr<Keyring> fresh = makeKeyring();
    EXPECT_THROW(runTask(fresh->unlockWithPassword(QStringLiteral("correct horse"))), WrongPassword);
    EXPECT_EQ(runTask(fresh->unlockWithPassword(QStringLiteral("417305"))).autoLockMinutes, 2);
    // Locked again so that the biometric unlock has to open the data itself, using the replaced
    // copy.
    fresh->lock();
    EXPECT_EQ(runTask(fresh->unlockWithBiometrics()).value().autoLockMinutes, 2);
}

TEST_F(KeyringTest, ChangingTheSecretChecksTheCurrentOneAndNeedsTheKeyringUnlocked) {
    create();
    EXPECT_THROW(runTask(keyring->changePassword(QStringLiteral("wrong"), QStringLiteral("new secret!"),
                                                 keyringSampleData(), LocalSecretKind::password)),
                 WrongPassword);
    // A wrong current secret counts as a failed unlock would, so changing the secret is no way
    // around the lockout.
    EXPECT_EQ(store->record()["failures"], 1);
    keyring->lock();
    try {
        // One failure brings no wait and the secret is right, so being locked is the one reason
        // left to refuse.
        runTask(keyring->changePassword(QStringLiteral("correct horse"), QStringLiteral("new secret!"),
                                        keyringSampleData(), LocalSecretKind::password));
        FAIL() << "changed while locked";
    } catch (const KeyringStateError& error) {
        EXPECT_STREQ(error.what(), "Keyring is locked");
    }
}

TEST_F(KeyringTest, AFailedChangeLeavesTheKeyringConsistent) {
    create();
    // An empty new secret cannot seal the master key; a failing store cannot keep the new record.
    EXPECT_THROW(runTask(keyring->changePassword(QStringLiteral("correct horse"), QString(), keyringSampleData(),
                                                 LocalSecretKind::password)),
                 CryptoError);
    store->failWrites = true;
    EXPECT_THROW(runTask(keyring->changePassword(QStringLiteral("correct horse"), QStringLiteral("another secret"),
                                                 keyringSampleData(), LocalSecretKind::password)),
                 SecretStoreError);
    // Writes work again before the save below. Had the failed change left its new master key in
    // memory, that save would seal data which the stored "key" entry cannot open, and the old
    // secret would no longer reach it.
    store->failWrites = false;

    // What is saved now still opens with the old secret.
    KeyringData data = keyringSampleData();
    data.autoLockMinutes = 9;
    runTask(keyring->save(data));
    EXPECT_EQ(runTask(makeKeyring()->unlockWithPassword(QStringLiteral("correct horse"))).autoLockMinutes, 9);
}

TEST_F(KeyringTest, ABiometricCopyThatCannotBeReplacedTurnsBiometricUnlockOff) {
    create();
    runTask(keyring->enableBiometrics());
    // Set after enabling, so an old copy exists. It holds the old master key and is useless after
    // the change, so the change still succeeds but must remove the copy and clear the flag.
    biometrics->failWrites = true;
    EXPECT_NO_THROW(runTask(keyring->changePassword(QStringLiteral("correct horse"), QStringLiteral("another secret"),
                                                    keyringSampleData(), LocalSecretKind::password)));
    EXPECT_FALSE(runTask(keyring->biometricEnabled()));
    EXPECT_EQ(runTask(biometrics->read()), std::nullopt);
    EXPECT_NO_THROW(runTask(makeKeyring()->unlockWithPassword(QStringLiteral("another secret"))));
}

TEST_F(KeyringTest, BiometricUnlock) {
    create();
    EXPECT_TRUE(runTask(keyring->biometricsAvailable()));
    keyring->lock();
    EXPECT_THROW(runTask(keyring->enableBiometrics()), KeyringStateError);
    EXPECT_EQ(runTask(keyring->unlockWithBiometrics()), std::nullopt); // off
    EXPECT_FALSE(runTask(keyring->verifyBiometrics()));

    runTask(keyring->unlockWithPassword(QStringLiteral("correct horse")));
    runTask(keyring->enableBiometrics());
    EXPECT_TRUE(store->record()["biometric"].get<bool>());
    keyring->lock();
    // Verifying opens the copy as a check and leaves the keyring locked; unlockWithBiometrics also
    // unlocks it.
    EXPECT_TRUE(runTask(keyring->verifyBiometrics()));
    EXPECT_FALSE(keyring->isUnlocked());
    const std::optional<KeyringData> opened = runTask(keyring->unlockWithBiometrics());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->token, QStringLiteral("session-token"));
    EXPECT_TRUE(keyring->isUnlocked());

    // A copy that does not decode or does not open gives nothing.
    for (const char* copy : {"not base64url!", "AAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        // Needed in each round: the first starts unlocked from the check above, and the last
        // expectation must show that a bad copy did not unlock anything.
        keyring->lock();
        // Replaces the copy behind the keyring's back. The record still has biometric unlock on,
        // so the attempt gets as far as reading the copy.
        runTask(biometrics->write(copy));
        EXPECT_EQ(runTask(keyring->unlockWithBiometrics()), std::nullopt) << copy;
        EXPECT_FALSE(runTask(keyring->verifyBiometrics())) << copy;
        EXPECT_FALSE(keyring->isUnlocked());
    }

    // Works while locked, since the loop left the keyring so. It clears the flag and removes the
    // copy.
    runTask(keyring->disableBiometrics());
    EXPECT_FALSE(store->record()["biometric"].get<bool>());
    EXPECT_EQ(runTask(biometrics->read()), std::nullopt);
}

TEST_F(KeyringTest, SideData) {
    create();
    EXPECT_EQ(runTask(keyring->readSideData("history", QStringLiteral("u1"))), std::nullopt);
    runTask(keyring->writeSideData("history", QStringLiteral("u1"), R"({"host": ["ls"]})"));
    EXPECT_EQ(runTask(keyring->readSideData("history", QStringLiteral("u1"))), R"({"host": ["ls"]})");
    // Side data is stored under "zelvon.data." plus its name, which is the key the lines below use
    // to move or damage it.
    const ParsedEnvelope sealed = parseEnvelope(store->entry("zelvon.data.history").value());
    EXPECT_EQ(sealed.header().purpose(), "local-data");

    // Bound to its user and name.
    EXPECT_EQ(runTask(keyring->readSideData("history", QStringLiteral("u2"))), std::nullopt);
    // Copies the sealed history unchanged under another name. It reads as absent, not as an error,
    // so a moved entry cannot pass for other data and callers have one case to handle.
    runTask(store->write("zelvon.data.trash", store->entry("zelvon.data.history").value()));
    EXPECT_EQ(runTask(keyring->readSideData("trash", QStringLiteral("u1"))), std::nullopt);
    runTask(store->write("zelvon.data.seen", "garbage"));
    EXPECT_EQ(runTask(keyring->readSideData("seen", QStringLiteral("u1"))), std::nullopt);

    keyring->lock();
    EXPECT_THROW(runTask(keyring->readSideData("history", QStringLiteral("u1"))), KeyringStateError);
    EXPECT_THROW(runTask(keyring->writeSideData("history", QStringLiteral("u1"), "x")), KeyringStateError);
    // Deleting needs no key, so it works while locked, unlike reading and writing.
    runTask(keyring->deleteSideData("history"));
    EXPECT_EQ(store->entry("zelvon.data.history"), std::nullopt);
}

TEST_F(KeyringTest, DestroyDeletesEverything) {
    create();
    runTask(keyring->enableBiometrics());
    for (const char* name : {"seen", "history", "trash", "health"})
        runTask(keyring->writeSideData(name, QStringLiteral("u1"), "{}"));
    // A foreign entry that shares the "zelvon." prefix. It must survive, so destroy may neither
    // empty the store nor delete by that prefix.
    runTask(store->write("zelvon.other", "kept"));

    runTask(keyring->destroy());
    EXPECT_FALSE(keyring->isUnlocked());
    EXPECT_FALSE(runTask(keyring->exists()));
    EXPECT_EQ(runTask(biometrics->read()), std::nullopt);
    // Compares the complete contents, so a leftover record or side data entry under whatever key
    // would show.
    EXPECT_EQ(store->entries(), (std::map<std::string, std::string>{{"zelvon.other", "kept"}}));
}

// A device-sealed store kept in memory, whose native side fails to destroy its key.
class FailingSeal final : public DeviceSeal {
public:
    int calls = 0;
    QCoro::Task<> destroy() override {
        // Counted before the throw, so the test can tell a failed attempt from one that was not
        // made.
        ++calls;
        throw DeviceSealException("keystore_error");
        // Not reached, but it makes this function a coroutine. Without it the exception would
        // leave the call itself instead of being stored in the task and thrown when awaited.
        co_return;
    }
};

// Overrides reading, writing and removing with plain memory, so entries do not pass through the
// seal. The inherited constructor still hands the seal to the base class, where destroying the
// keyring finds it.
class SealedStore final : public DeviceSealedStore {
public:
    using DeviceSealedStore::DeviceSealedStore;
    QCoro::Task<std::optional<std::string>> read(std::string key) override { co_return co_await _inner.read(key); }
    QCoro::Task<> write(std::string key, std::string value) override { co_await _inner.write(key, value); }
    QCoro::Task<> remove(std::string key) override { co_await _inner.remove(key); }

private:
    MemorySecretStore _inner;
};

TEST(KeyringDestroy, ASealFailureDoesNotStopIt) {
    auto seal = std::make_shared<FailingSeal>();
    auto store = std::make_shared<SealedStore>(seal);
    Keyring keyring(store, std::make_shared<MemoryBiometricStore>(), KeyringOptions{.masterKeyMemory = 8192});
    runTask(keyring.create(keyringSampleData(), LocalSecretKind::password, QStringLiteral("correct horse")));
    EXPECT_NO_THROW(runTask(keyring.destroy()));
    // Shows that the seal was asked to destroy its key and did fail, so the missing exception
    // above means that destroy() absorbed it. The record must be gone all the same.
    EXPECT_EQ(seal->calls, 1);
    EXPECT_FALSE(runTask(keyring.exists()));
}

} // namespace
