#include <gtest/gtest.h>

#include <array>
#include <tuple>

#include "core/records/json_read.h"
#include "core/records/time_format.h"
#include "core/records/vault_item.h"

using namespace zelvon;
using namespace std::chrono_literals;

namespace {

EncryptedItem listed(VaultItemType type, QString id = QStringLiteral("i1")) {
    EncryptedItem item;
    item.id = std::move(id);
    item.vaultId = QStringLiteral("v1");
    item.type = type;
    return item;
}

VaultItem fromMetadata(VaultItemType type, const char* metadata) {
    return VaultItem::fromMetadata(listed(type), Json::parse(metadata));
}

TEST(VaultItemDocuments, APlainLoginWritesExactlyItsFourKeysEach) {
    VaultItem login;
    login.type = VaultItemType::login;
    login.name = QStringLiteral("Mail");
    login.username = QStringLiteral("ada");
    login.url = QStringLiteral("https://mail.example.test");
    login.password = SecretText(QStringLiteral("hunter2"));
    EXPECT_EQ(login.metadata().dump(),
              R"({"name":"Mail","username":"ada","url":"https://mail.example.test","public_key":""})");
    EXPECT_EQ(login.payload().value().dump(), R"({"password":"hunter2","private_key":"","passphrase":"","notes":""})");
    EXPECT_EQ(login.secretPayload().value().dump(), login.payload().value().dump());
}

TEST(VaultItemDocuments, SplitsPlainAndSecretFields) {
    VaultItem item;
    item.name = QStringLiteral("Router");
    item.fields = {{QStringLiteral("PIN"), SecretText("1234"), true},
                   {QStringLiteral("Model"), SecretText("X1"), false}};
    item.onRequest = true;
    item.approverIds = {QStringLiteral("u2")};
    item.secretsLoaded = true;
    EXPECT_EQ(item.metadata().dump(),
              R"({"name":"Router","username":"","url":"","public_key":"","fields":[{"label":"Model","value":"X1"}],)"
              R"("secret_fields":["PIN"],"on_request":1,"approvers":["u2"]})");
    EXPECT_EQ(
        item.payload().value().dump(),
        R"({"password":"","private_key":"","passphrase":"","notes":"","fields":[{"label":"PIN","value":"1234"}]})");

    // Read back, the plain fields come first and the secret ones follow.
    const VaultItem reread =
        VaultItem::fromMetadata(listed(VaultItemType::login), item.metadata()).withPayload(item.payload().value());
    ASSERT_EQ(reread.fields.size(), 2u);
    EXPECT_EQ(reread.fields[0].label, QStringLiteral("Model"));
    EXPECT_FALSE(reread.fields[0].secret);
    EXPECT_EQ(reread.fields[1].label, QStringLiteral("PIN"));
    EXPECT_TRUE(reread.fields[1].secret);
}

TEST(VaultItemDocuments, SecretLabelsSurviveAMetadataOnlyRewriteUntilThePayloadSaysOtherwise) {
    const VaultItem item = fromMetadata(VaultItemType::login, R"({"name":"n","secret_fields":["PIN"]})");
    EXPECT_FALSE(item.secretsLoaded);
    EXPECT_EQ(item.metadata()["secret_fields"], Json::parse(R"(["PIN"])"));

    const VaultItem loaded = item.withPayload(Json::parse(R"({"password":"p"})"));
    EXPECT_TRUE(loaded.secretsLoaded);
    EXPECT_FALSE(loaded.metadata().contains("secret_fields"));

    const VaultItem withSecret = item.withPayload(Json::parse(R"({"fields":[{"label":"PUK","value":"9"}]})"));
    EXPECT_EQ(withSecret.metadata()["secret_fields"], Json::parse(R"(["PUK"])"));
}

TEST(VaultItemDocuments, ReadsOnRequestSecretLabelsAndApprovers) {
    EXPECT_FALSE(fromMetadata(VaultItemType::login, R"({"on_request":true})").onRequest);
    EXPECT_FALSE(fromMetadata(VaultItemType::login, R"({"on_request":"1"})").onRequest);
    EXPECT_FALSE(fromMetadata(VaultItemType::login, R"({"on_request":2})").onRequest);
    EXPECT_TRUE(fromMetadata(VaultItemType::login, R"({"on_request":1})").onRequest);
    EXPECT_TRUE(fromMetadata(VaultItemType::login, R"({"on_request":1.0})").onRequest);
    EncryptedItem flagged = listed(VaultItemType::login);
    flagged.onRequest = true;
    EXPECT_TRUE(VaultItem::fromMetadata(flagged, Json::object()).onRequest);

    const VaultItem item =
        fromMetadata(VaultItemType::login, R"({"secret_fields":[1,"PIN"],"approvers":[7,"u2",null]})");
    EXPECT_EQ(item.secretFieldLabels, (std::vector<QString>{QStringLiteral("1"), QStringLiteral("PIN")}));
    EXPECT_EQ(item.approverIds,
              (std::vector<QString>{QStringLiteral("7"), QStringLiteral("u2"), QStringLiteral("null")}));
}

TEST(VaultItemDocuments, SkipsListElementsOfTheWrongShape) {
    const VaultItem item = fromMetadata(VaultItemType::login, R"({
        "connections": [{"id":"c1","host":"h"}, "x", 3],
        "fields": [{"label":"Model"}, [], {"value":"v"}]
    })");
    ASSERT_EQ(item.connections.size(), 1u);
    ASSERT_EQ(item.fields.size(), 2u);
    EXPECT_EQ(item.fields[0].label, QStringLiteral("Model"));
    EXPECT_TRUE(item.fields[0].value.empty());
    EXPECT_TRUE(item.fields[1].label.isEmpty());
    EXPECT_FALSE(item.fields[1].secret);
}

TEST(VaultItemDocuments, APresentValueOfTheWrongTypeFailsTheWholeReading) {
    const char* metadata[] = {
        R"({"name":5})",
        R"({"url":true})",
        R"({"public_key":[]})",
        R"({"connections":{}})",
        R"({"fields":{"label":"x"}})",
        R"({"fields":[{"label":1}]})",
        R"({"secret_fields":"PIN"})",
        R"({"approvers":"u1"})",
        R"({"connections":[{"port":"22"}]})",
        R"({"connections":[{"host":1}]})",
        "[]",
    };
    for (const char* text : metadata)
        EXPECT_THROW(fromMetadata(VaultItemType::login, text), RecordTypeError) << text;
    EXPECT_THROW(fromMetadata(VaultItemType::passkey, R"({"passkey":{"rp_id":"a","credential_id":"b",)"
                                                      R"("user_handle":"","algorithm":"-7"}})"),
                 RecordTypeError);

    const VaultItem item = fromMetadata(VaultItemType::login, "{}");
    const char* payloads[] = {
        R"({"password":5})", R"({"notes":{}})", R"({"fields":{}})", R"({"fields":[{"value":2}]})", "[]",
    };
    for (const char* text : payloads)
        EXPECT_THROW(item.withPayload(Json::parse(text)), RecordTypeError) << text;
    // A malformed history is not a failure; it reads as empty.
    EXPECT_EQ(item.withPayload(Json::parse(R"({"history":"old"})")).history, std::vector<SecretHistoryEntry>{});
}

// The quick reading of the usual document gives the item the full reading gives, and declines everything else.
TEST(VaultItemDocuments, QuickReadingAgreesWithTheFullReadingOrDeclines) {
    EncryptedItem source = listed(VaultItemType::passkey);
    source.onRequest = true;
    source.itemKeyVersion = 3;
    source.updatedAt = TimePoint(1'700'000'000'000ms);
    const std::vector<std::string> read = {
        R"({"name":"Mail","username":"ada","url":"https://mail.example.test","public_key":""})",
        " \t\r\n{ \"url\" : \"u\" ,\n \"name\" : \"N\u00e9 \xF0\x9F\x94\x91\" } \n",
        R"({})",
        R"({"username":"only"})",
    };
    for (const std::string& text : read) {
        SCOPED_TRACE(text);
        const std::optional<VaultItem> quick = VaultItem::fromPlainMetadataText(source, text);
        ASSERT_TRUE(quick.has_value());
        const VaultItem full = VaultItem::fromMetadata(source, Json::parse(text));
        EXPECT_EQ(quick->metadata(), full.metadata());
        EXPECT_EQ(quick->payload().value(), full.payload().value());
        EXPECT_EQ(quick->extraMetadata, full.extraMetadata);
        EXPECT_EQ(std::tie(quick->id, quick->vaultId, quick->name, quick->username, quick->url, quick->publicKey),
                  std::tie(full.id, full.vaultId, full.name, full.username, full.url, full.publicKey));
        EXPECT_EQ(std::tie(quick->type, quick->itemKeyVersion, quick->canUpdate, quick->canView, quick->onRequest,
                           quick->updatedAt, quick->secretsLoaded, quick->approvalExempt, quick->approvalByRule),
                  std::tie(full.type, full.itemKeyVersion, full.canUpdate, full.canView, full.onRequest, full.updatedAt,
                           full.secretsLoaded, full.approvalExempt, full.approvalByRule));
        EXPECT_EQ(quick->passkey.has_value(), full.passkey.has_value());
    }
    const std::vector<std::string> declined = {
        R"({"name":"a\"b"})",                 // an escape
        R"({"name":"A","name":"B"})",         // a repeated key
        R"({"name":"A","tags":"x"})",         // a key the quick reading does not know
        R"({"name":null})",                   // a value that is not a text
        R"({"name":5})",                      // the full reading refuses this one
        R"({"name":"A"} x)",                  // text after the object
        R"({"name":"A",})",                   // not JSON
        R"([])",                              // not an object
        "\xEF\xBB\xBF{\"name\":\"A\"}",       // a byte order mark
        "{\"name\":\"\xC0\x80\"}",            // not UTF-8
        "{\"url\":\"ok\xE2\x82\"}",           // not UTF-8: a sequence cut short at the end of a value
        "{\"name\":\"A\",\"\xFFurl\":\"u\"}", // not UTF-8, in a key
        "{\"name\":\"a\tb\"}",                // a control character
    };
    for (const std::string& text : declined) {
        EXPECT_FALSE(VaultItem::fromPlainMetadataText(source, text).has_value()) << text;
        // Read in place, a declined text leaves the item as it was.
        VaultItem untouched;
        EXPECT_FALSE(VaultItem::readPlainMetadataText(source, text, untouched)) << text;
        EXPECT_TRUE(untouched.id.isEmpty() && untouched.name.isEmpty() && untouched.itemKeyVersion == 1) << text;
    }
}

// Read into the slot of an item built before, the quick reading makes the item it makes in an empty one, null and
// empty texts alike, whatever the slot held; a text of the slot that someone else holds as well keeps its value
// for them.
TEST(VaultItemDocuments, QuickReadingIntoAUsedSlotReplacesItsTextsAndNoOtherHolders) {
    const EncryptedItem source = listed(VaultItemType::login);
    const std::vector<std::string> read = {
        R"({"name":"Mail","username":"ada","url":"https://mail.example.test","public_key":""})",
        R"({"name":"Né","url":""})",
    };
    struct Slot {
        const char* what;
        QString text;
        bool heldElsewhere;
    };
    const Slot slots[] = {
        {"longer texts held alone", QStringLiteral("a text longer than any value read here"), false},
        {"shorter texts held alone", QStringLiteral("x"), false},
        {"texts held elsewhere too", QStringLiteral("a text longer than any value read here"), true},
        {"null texts", QString(), false},
    };
    for (const std::string& text : read) {
        const VaultItem expected = *VaultItem::fromPlainMetadataText(source, text);
        for (const Slot& slot : slots) {
            SCOPED_TRACE(text + " into " + slot.what);
            VaultItem item;
            for (QString* held : {&item.id, &item.vaultId, &item.name, &item.username, &item.url, &item.publicKey})
                *held = slot.text.isNull() ? QString() : QString(slot.text.constData(), slot.text.size());
            const std::vector<QString> elsewhere =
                slot.heldElsewhere ? std::vector<QString>{item.name, item.username, item.url, item.publicKey}
                                   : std::vector<QString>{};
            ASSERT_TRUE(VaultItem::readPlainMetadataText(source, text, item));
            EXPECT_EQ(std::tie(item.id, item.vaultId, item.name, item.username, item.url, item.publicKey),
                      std::tie(expected.id, expected.vaultId, expected.name, expected.username, expected.url,
                               expected.publicKey));
            EXPECT_EQ(
                (std::array{item.name.isNull(), item.username.isNull(), item.url.isNull(), item.publicKey.isNull()}),
                (std::array{expected.name.isNull(), expected.username.isNull(), expected.url.isNull(),
                            expected.publicKey.isNull()}));
            for (const QString& kept : elsewhere)
                EXPECT_EQ(kept, slot.text);
        }
    }
}

TEST(Server, ReadsAConnectionMapWithItsDefaults) {
    const Server server =
        Server::fromMetadata(Json::parse(R"({"id":"c1","name":"web","host":"web.example.test","username":"deploy"})"),
                             QStringLiteral("i9"), false);
    EXPECT_EQ(server.port, 22);
    EXPECT_EQ(server.address(), QStringLiteral("deploy@web.example.test"));
    EXPECT_EQ(server.keyItemId, QStringLiteral("i9"));
    EXPECT_FALSE(server.editable);
    EXPECT_FALSE(server.useCertificate);
    EXPECT_EQ(server.hostKeyFingerprint, std::nullopt);
    EXPECT_TRUE(server.notes.isEmpty());

    const Server other = Server::fromMetadata(
        Json::parse(R"({"host":"h","username":"u","port":2222.0,"certificate":1,"notes":["x"]})"), {}, true);
    EXPECT_EQ(other.address(), QStringLiteral("u@h:2222"));
    EXPECT_FALSE(other.useCertificate);
    EXPECT_TRUE(other.notes.isEmpty());
    EXPECT_TRUE(Server::fromMetadata(Json::parse(R"({"certificate":true})"), {}, true).useCertificate);
}

TEST(Server, WritesItsMapAndCopiesWithNoneWhereAsked) {
    Server server;
    server.id = QStringLiteral("c1");
    server.name = QStringLiteral("db");
    server.host = QStringLiteral("10.0.0.5");
    server.username = QStringLiteral("root");
    server.keyItemId = QStringLiteral("i1");
    server.hostKeyFingerprint = QStringLiteral("ssh-ed25519 SHA256:abc");
    EXPECT_EQ(server.toMetadata().dump(), R"({"id":"c1","name":"db","host":"10.0.0.5","port":22,"username":"root"})");

    const Server changed = server.copyWith({.port = 2200,
                                            .keyItemId = std::optional<QString>(),
                                            .useCertificate = true,
                                            .notes = QStringLiteral("primary")});
    EXPECT_EQ(changed.toMetadata().dump(),
              R"({"id":"c1","name":"db","host":"10.0.0.5","port":2200,"username":"root","certificate":true,)"
              R"("notes":"primary"})");
    EXPECT_EQ(changed.keyItemId, std::nullopt);
    EXPECT_EQ(changed.hostKeyFingerprint, server.hostKeyFingerprint);
    EXPECT_EQ(server.keyItemId, QStringLiteral("i1")); // the original is untouched
    EXPECT_EQ(server.copyWith({.hostKeyFingerprint = std::optional<QString>()}).hostKeyFingerprint, std::nullopt);
}

TEST(PasskeyInfo, ReadsOnlyACompleteDescription) {
    const char* none[] = {
        R"("x")",
        R"({"rp_id":"example.test","credential_id":"","user_handle":"h"})",
        R"({"rp_id":"","credential_id":"c","user_handle":"h"})",
        R"({"rp_id":"example.test","credential_id":"c"})",
        R"({"rp_id":"example.test","credential_id":"c","user_handle":5})",
        R"({"rp_id":1,"credential_id":"c","user_handle":"h"})",
    };
    for (const char* text : none)
        EXPECT_EQ(PasskeyInfo::fromJson(Json::parse(text)), std::nullopt) << text;

    const auto info =
        PasskeyInfo::fromJson(Json::parse(R"({"rp_id":"example.test","credential_id":"c","user_handle":""})"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->algorithm, -7);
    EXPECT_TRUE(info->userHandle.isEmpty());
    EXPECT_EQ(info->toJson().dump(),
              R"({"rp_id":"example.test","rp_name":"","credential_id":"c","user_handle":"","user_name":"",)"
              R"("user_display_name":"","algorithm":-7,"created_on":""})");

    // Only a passkey item reads its passkey description.
    const char* metadata = R"({"passkey":{"rp_id":"example.test","credential_id":"c","user_handle":"h"}})";
    EXPECT_TRUE(fromMetadata(VaultItemType::passkey, metadata).passkey.has_value());
    EXPECT_FALSE(fromMetadata(VaultItemType::login, metadata).passkey.has_value());
    EXPECT_FALSE(fromMetadata(VaultItemType::passkey, R"({"passkey":[]})").passkey.has_value());
}

TEST(VaultItem, CopyWithKeepsWhatIsNotGiven) {
    VaultItem item;
    item.name = QStringLiteral("n");
    item.password = SecretText(QStringLiteral("p"));
    item.history = std::vector<SecretHistoryEntry>{{QStringLiteral("password"), SecretText("old"), TimePoint()}};

    const VaultItem renamed = item.copyWith({.name = QStringLiteral("m")});
    EXPECT_EQ(renamed.name, QStringLiteral("m"));
    EXPECT_EQ(renamed.password, QStringLiteral("p"));
    EXPECT_EQ(renamed.history, item.history);
    EXPECT_EQ(item.name, QStringLiteral("n"));
    EXPECT_EQ(item.copyWith({.history = std::nullopt}).history, item.history);
    EXPECT_TRUE(item.payload().value().contains("history"));

    const VaultItem cleared = item.copyWith({.password = SecretText(), .history = std::vector<SecretHistoryEntry>{}});
    EXPECT_TRUE(cleared.password.empty());
    ASSERT_TRUE(cleared.history.has_value());
    EXPECT_TRUE(cleared.history->empty());
    EXPECT_FALSE(cleared.payload().value().contains("history"));
}

TEST(VaultItem, SubtitleByKind) {
    auto make = [](VaultItemType type, const char* username, const char* url, const char* publicKey) {
        VaultItem item;
        item.type = type;
        item.username = QString::fromUtf8(username);
        item.url = QString::fromUtf8(url);
        item.publicKey = QString::fromUtf8(publicKey);
        return item;
    };
    const struct {
        VaultItem item;
        QString subtitle;
    } cases[] = {
        {make(VaultItemType::login, "ada", "https://a.test", ""), QStringLiteral("ada")},
        {make(VaultItemType::login, "", "https://a.test", ""), QStringLiteral("https://a.test")},
        {make(VaultItemType::sshKey, "", "", "ssh-ed25519 AAAAC3Nz ada@laptop"), QStringLiteral("ssh-ed25519")},
        {make(VaultItemType::sshKey, "", "", ""), QStringLiteral("Private key")},
        {make(VaultItemType::apiKey, "client-7", "", ""), QStringLiteral("client-7")},
        {make(VaultItemType::apiKey, "", "", ""), QStringLiteral("Secret")},
        {make(VaultItemType::note, "ada", "", ""), QStringLiteral("Secure note")},
        {make(VaultItemType::totp, "ada", "", ""), QStringLiteral("ada")},
        {make(VaultItemType::totp, "", "", ""), QStringLiteral("Authenticator code")},
        {make(VaultItemType::passkey, "ada", "", ""), QStringLiteral("ada")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.item.subtitle(), c.subtitle) << toString(c.item.type).toStdString();

    VaultItem passkey = make(VaultItemType::passkey, "ada", "", "");
    passkey.passkey = PasskeyInfo{.rpId = QStringLiteral("example.test")};
    EXPECT_EQ(passkey.subtitle(), QStringLiteral("ada \u00B7 example.test"));
    passkey.username.clear();
    EXPECT_EQ(passkey.subtitle(), QStringLiteral("example.test"));
}

TEST(VaultItem, OnlyPasskeysCarryAFormat) {
    for (VaultItemType type : allVaultItemTypes) {
        VaultItem item;
        item.type = type;
        EXPECT_EQ(item.payload().value().contains("format"), type == VaultItemType::passkey)
            << toString(type).toStdString();
    }
    VaultItem passkey;
    passkey.type = VaultItemType::passkey;
    EXPECT_EQ(passkey.payload().value()["format"], "pkcs8-p256");
}

// ---- Round trips ----

void expectSameServer(const Server& a, const Server& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.host, b.host);
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.username, b.username);
    EXPECT_EQ(a.keyItemId, b.keyItemId);
    EXPECT_EQ(a.editable, b.editable);
    EXPECT_EQ(a.useCertificate, b.useCertificate);
    EXPECT_EQ(a.notes, b.notes);
}

void expectSameItem(const VaultItem& a, const VaultItem& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.vaultId, b.vaultId);
    EXPECT_EQ(a.username, b.username);
    EXPECT_EQ(a.url, b.url);
    EXPECT_EQ(a.publicKey, b.publicKey);
    EXPECT_EQ(a.password, b.password);
    EXPECT_EQ(a.privateKey, b.privateKey);
    EXPECT_EQ(a.passphrase, b.passphrase);
    EXPECT_EQ(a.notes, b.notes);
    ASSERT_EQ(a.connections.size(), b.connections.size());
    for (std::size_t i = 0; i < a.connections.size(); ++i)
        expectSameServer(a.connections[i], b.connections[i]);
    ASSERT_EQ(a.fields.size(), b.fields.size());
    for (std::size_t i = 0; i < a.fields.size(); ++i) {
        EXPECT_EQ(a.fields[i].label, b.fields[i].label);
        EXPECT_EQ(a.fields[i].value, b.fields[i].value);
        EXPECT_EQ(a.fields[i].secret, b.fields[i].secret);
    }
    EXPECT_EQ(a.currentSecretLabels(), b.currentSecretLabels());
    EXPECT_EQ(a.onRequest, b.onRequest);
    EXPECT_EQ(a.approverIds, b.approverIds);
    EXPECT_EQ(a.secretsLoaded, b.secretsLoaded);
    EXPECT_EQ(a.itemKeyVersion, b.itemKeyVersion);
    EXPECT_EQ(a.canUpdate, b.canUpdate);
    EXPECT_EQ(a.canView, b.canView);
    EXPECT_EQ(a.updatedAt, b.updatedAt);
    EXPECT_EQ(a.totp.has_value(), b.totp.has_value());
    if (a.totp && b.totp) {
        EXPECT_EQ(a.totp->mode, b.totp->mode);
        EXPECT_EQ(a.totp->digits, b.totp->digits);
        EXPECT_EQ(a.totp->period, b.totp->period);
        EXPECT_EQ(a.totp->linkedItemId, b.totp->linkedItemId);
    }
    EXPECT_EQ(a.passkey.has_value(), b.passkey.has_value());
    if (a.passkey && b.passkey) {
        EXPECT_EQ(a.passkey->toJson(), b.passkey->toJson());
    }
    EXPECT_EQ(a.history.value_or(std::vector<SecretHistoryEntry>{}),
              b.history.value_or(std::vector<SecretHistoryEntry>{}));
    EXPECT_EQ(a.approvalExempt, b.approvalExempt);
    EXPECT_EQ(a.approvalByRule, b.approvalByRule);
    EXPECT_EQ(a.metadata().dump(), b.metadata().dump());
    EXPECT_EQ(a.payload().value().dump(), b.payload().value().dump());
}

// An item of the kind with every field it can carry set, and keys a newer program added to both documents.
VaultItem fullItem(VaultItemType type) {
    VaultItem item;
    item.id = QStringLiteral("41");
    item.type = type;
    item.name = QStringLiteral("Name \u00E9 \U0001F511");
    item.vaultId = QStringLiteral("7");
    item.username = QStringLiteral("ada@example.test");
    item.url = QStringLiteral("https://example.test/login");
    item.itemKeyVersion = 3;
    item.canUpdate = false;
    item.canView = true;
    item.updatedAt = TimePoint(1'709'622'489'123'456us);
    item.approvalExempt = true;
    item.approvalByRule = true;
    item.onRequest = true;
    item.approverIds = {QStringLiteral("u2"), QStringLiteral("u3")};
    item.secretsLoaded = true;
    if (type != VaultItemType::totp) {
        item.password = SecretText(QStringLiteral("correct horse"));
        item.notes = SecretText(QStringLiteral("line one\nline two"));
        // Plain fields come first: the documents keep each kind's order, not how the two kinds interleave.
        item.fields = {{QStringLiteral("Model"), SecretText("X1"), false},
                       {QStringLiteral("Serial"), SecretText("S-9"), false},
                       {QStringLiteral("PIN"), SecretText("1234"), true},
                       {QStringLiteral("PUK"), SecretText("5678"), true}};
        item.history = std::vector<SecretHistoryEntry>{
            {QStringLiteral("password"), SecretText("older"), TimePoint(1'700'000'000'000'001us)},
            {QStringLiteral("field:PIN"), SecretText("0000"), TimePoint(1'690'000'000'000'000us)}};
        item.extraPayload = Json::parse(R"({"recovery_words":["a","b"],"x_version":2})");
    }
    item.extraMetadata = Json::parse(R"({"icon":{"kind":"favicon","hash":"abc"},"tags":["work"]})");
    if (type == VaultItemType::sshKey || type == VaultItemType::login) {
        Server web;
        web.id = QStringLiteral("c1");
        web.name = QStringLiteral("web");
        web.host = QStringLiteral("web.example.test");
        web.port = 2222;
        web.username = QStringLiteral("deploy");
        web.keyItemId = item.id;
        web.editable = item.canUpdate;
        web.useCertificate = true;
        web.notes = QStringLiteral("behind the VPN");
        Server db = web.copyWith({.id = QStringLiteral("c2"), .port = 22, .useCertificate = false, .notes = QString()});
        item.connections = {web, db};
    }
    if (type == VaultItemType::sshKey) {
        item.publicKey = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMq ada@laptop");
        item.privateKey = SecretText(
            QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n"));
        item.passphrase = SecretText(QStringLiteral("pass phrase"));
    }
    if (type == VaultItemType::totp) {
        item.totp = TotpInfo{QStringLiteral("issued"), 8, 60, QStringLiteral("40")};
        item.extraMetadata["issuer"] = "Example";
    }
    if (type == VaultItemType::passkey) {
        item.privateKey = SecretText(QStringLiteral("MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg=="));
        item.passkey = PasskeyInfo{QStringLiteral("example.test"),
                                   QStringLiteral("Example"),
                                   QStringLiteral("Y3JlZA"),
                                   QStringLiteral("dXNlcg"),
                                   QStringLiteral("ada"),
                                   QStringLiteral("Ada L."),
                                   -257,
                                   QStringLiteral("Zelvon, 2024-03-05")};
    }
    return item;
}

// What the server lists for the item: the fields the metadata does not carry.
EncryptedItem listingOf(const VaultItem& item) {
    EncryptedItem listed;
    listed.id = item.id;
    listed.vaultId = item.vaultId;
    listed.type = item.type;
    listed.itemKeyVersion = item.itemKeyVersion;
    listed.canUpdate = item.canUpdate;
    listed.canView = item.canView;
    listed.updatedAt = item.updatedAt;
    listed.totp = item.totp;
    listed.approvalExempt = item.approvalExempt;
    listed.approvalByRule = item.approvalByRule;
    return listed;
}

TEST(VaultItemRoundTrip, EveryKindKeepsEveryFieldIncludingUnknownKeys) {
    for (VaultItemType type : allVaultItemTypes) {
        SCOPED_TRACE(toString(type).toStdString());
        const VaultItem original = fullItem(type);
        // The documents travel as JSON text inside their envelopes.
        const std::string metadataText = original.metadata().dump();
        const std::string payloadText = original.payload().value().dump();

        const VaultItem listedOnly = VaultItem::fromMetadata(listingOf(original), Json::parse(metadataText));
        EXPECT_FALSE(listedOnly.secretsLoaded);
        EXPECT_TRUE(listedOnly.password.empty());
        EXPECT_EQ(listedOnly.metadata().dump(), metadataText); // a metadata-only rewrite loses nothing

        const VaultItem reread = listedOnly.withPayload(Json::parse(payloadText));
        expectSameItem(reread, original);
        EXPECT_EQ(reread.metadata().dump(), metadataText);
        EXPECT_EQ(reread.payload().value().dump(), payloadText);
    }
}

TEST(VaultItemRoundTrip, UnknownKeysFollowTheKnownOnesAndNeverShadowThem) {
    const VaultItem item = fullItem(VaultItemType::login);
    const Json metadata = item.metadata();
    std::vector<std::string> keys;
    for (const auto& [key, value] : metadata.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "username", "url", "public_key", "connections", "fields",
                                              "secret_fields", "on_request", "approvers", "icon", "tags"}));
    const Json payload = item.payload().value();
    std::vector<std::string> payloadKeys;
    for (const auto& [key, value] : payload.items())
        payloadKeys.push_back(key);
    EXPECT_EQ(payloadKeys, (std::vector<std::string>{"password", "private_key", "passphrase", "notes", "fields",
                                                     "history", "recovery_words", "x_version"}));

    // A known key that the item drops on purpose is not carried over: "passkey" on a login, "true" as on_request.
    const VaultItem read =
        fromMetadata(VaultItemType::login, R"({"name":"n","on_request":true,"passkey":{"rp_id":"a"},"future":1})");
    EXPECT_EQ(read.metadata().dump(), R"({"name":"n","username":"","url":"","public_key":"","future":1})");
    VaultItem edited = read.copyWith({.name = QStringLiteral("m")});
    edited.extraMetadata["name"] = "shadow"; // a known key placed among the unknown ones is ignored
    EXPECT_EQ(edited.metadata().dump(), R"({"name":"m","username":"","url":"","public_key":"","future":1})");
}

} // namespace
