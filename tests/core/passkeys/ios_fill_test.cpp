/*
 * Checks how request maps become IosFillRequest objects and how IosFill answers them from a vault
 * in memory. Each answer test builds its own IosFixture, whose flags for presence and the lock are
 * read when a call runs, so a test can turn them off halfway. Coroutine calls go through runTask,
 * and refusals arrive as PasskeyError with a code and a message for the user. Later steps in a
 * test build on earlier ones, because the fixture keeps its flags and saved items.
 */
#include "core/passkeys/ios/ios_fill.h"

#include <gtest/gtest.h>

#include "core/passkeys/webauthn.h"
#include "crypto/encoding.h"
#include "mobile_vault_fixture.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using mobile_test::loginItem;
using mobile_test::MemoryMobileVault;
using mobile_test::storedPasskey;
using test::runTask;

// 32 bytes is the length a client data hash must have; the validity table refuses one of 31.
const std::string hash32 = toBase64Url(Bytes(32, 3));
const Bytes iosCredentialA(16, 0x11);
const Bytes iosCredentialB(16, 0x22);

IosFillRequest iosRequest(const Json& map) {
    std::optional<IosFillRequest> request = IosFillRequest::fromMap(map);
    // Naming the map in the exception shows which one was refused, where reading an empty optional
    // would be undefined.
    if (!request)
        throw std::runtime_error("not a request: " + map.dump());
    return *request;
}

struct IosFixture {
    MemoryMobileVault vault;
    SoftwarePasskeySigner signer;
    bool present = true;
    // Members are initialised in the order they are declared, so the vault, the signer and the
    // flag must stay above this line. The vault is passed twice because it implements both the
    // passkey and the autofill interface. The lambda holds this, so a fixture must not be copied
    // or moved.
    IosFill fill{QStringLiteral("iPhone"), vault, [this] { return present; }, vault, signer};

    IosFixture() {
        // For example.com, l1 and l2 can be filled while "gated" matches but needs approval; l3
        // belongs to another site. The three passkeys share one relying party, and pg is the one
        // behind approval.
        vault.items = {loginItem("l1", "beta", "ada", "https://example.com"),
                       loginItem("l2", "Alpha", "", "https://example.com/login"),
                       loginItem("l3", "Gamma", "cy", "https://other.org"),
                       loginItem("gated", "Payroll", "ada", "https://example.com"),
                       loginItem("t1", "Example code", "", ""),
                       storedPasskey("p1", "example.com", iosCredentialA, "ada"),
                       storedPasskey("p2", "example.com", iosCredentialB, "bob"),
                       storedPasskey("pg", "example.com", Bytes(16, 0x33), "gil")};
        // Index 4 is t1. loginItem() makes logins, so the type is changed afterwards, and the
        // index must follow if the list above is reordered.
        vault.items[4].type = VaultItemType::totp;
        vault.gated = {QStringLiteral("gated"), QStringLiteral("pg")};
        // Only l1 has a linked code; l2 stands for a login without one.
        vault.totpLinks[QStringLiteral("l1")] = QStringLiteral("t1");
    }
};

std::vector<QString> idsOf(const std::vector<VaultItem>& items) {
    std::vector<QString> out;
    for (const VaultItem& item : items)
        out.push_back(item.id);
    return out;
}

TEST(IosFillRequestMap, ValidityOfEachKind) {
    const Json domain{{"serviceType", "domain"}, {"service", "example.com"}};
    // A password request needs a service type, a service and a record id that is not empty. A list
    // is valid as soon as one of its services can be read: {"serviceType": "x"} beside a good
    // domain passes, alone it does not. The hash must decode to exactly 32 bytes, so 31 bytes and
    // "***" both fail.
    const struct {
        Json map;
        bool valid;
    } cases[] = {
        {Json{{"kind", "password"}, {"recordId", "l1"}, {"serviceType", "domain"}, {"service", "example.com"}}, true},
        {Json{{"kind", "password"}, {"recordId", "l1"}, {"service", "example.com"}}, false},
        {Json{{"kind", "password"}, {"recordId", ""}, {"serviceType", "url"}, {"service", "https://a.com"}}, false},
        {Json{{"kind", "oneTimeCode"}, {"recordId", "l1"}, {"serviceType", "app"}, {"service", "x"}}, false},
        {Json{{"kind", "oneTimeCode"}, {"recordId", "l1"}, {"serviceType", "url"}, {"service", ""}}, false},
        {Json{{"kind", "list"}, {"services", Json::array({Json{{"serviceType", "x"}}, domain})}}, true},
        {Json{{"kind", "list"}, {"services", Json::array({Json{{"serviceType", "x"}}})}}, false},
        {Json{{"kind", "get"}, {"rpId", "example.com"}, {"clientDataHash", hash32}}, true},
        {Json{{"kind", "get"}, {"rpId", "example.com"}, {"clientDataHash", toBase64Url(Bytes(31, 3))}}, false},
        {Json{{"kind", "get"}, {"rpId", "example.com"}, {"clientDataHash", "***"}}, false},
        {Json{{"kind", "create"}, {"rpId", ""}, {"clientDataHash", hash32}}, false},
        {Json{{"kind", "create"}, {"rpId", "example.com"}, {"clientDataHash", hash32}}, true},
        {Json{{"kind", "delete"}}, false},
        {Json::array(), false},
    };
    // A bad map gives an empty optional and no exception, even when the JSON is an array and not
    // an object.
    for (const auto& c : cases)
        EXPECT_EQ(IosFillRequest::fromMap(c.map).has_value(), c.valid) << c.map.dump();
}

TEST(IosFillRequestMap, GettersAndDestinations) {
    // Several values here are untidy on purpose: spaces and capitals in rpId, a text among the
    // algorithms, a number among the credentials and a text where a bool belongs.
    const IosFillRequest create = iosRequest(Json{{"kind", "create"},
                                                  {"rpId", " Example.COM "},
                                                  {"clientDataHash", hash32},
                                                  {"userHandle", toBase64Url(Bytes{1, 2})},
                                                  {"algorithms", Json::array({-7, "x", -257})},
                                                  {"excludeCredentials", Json::array({toBase64Url(iosCredentialA), 5})},
                                                  {"codesOnly", "yes"}});
    EXPECT_EQ(iosFillKindText(create.kind()), QStringLiteral("IosFillKind.create"));
    EXPECT_EQ(create.rpId(), QStringLiteral("example.com"));
    EXPECT_EQ(create.userHandle(), (Bytes{1, 2}));
    EXPECT_EQ(create.algorithms(), (std::vector<std::int64_t>{-7, -257}));
    // Unlike the algorithms, where "x" is dropped, an unreadable credential keeps its place as
    // empty bytes, so the list still has two entries.
    EXPECT_EQ(create.excludeCredentials(), (std::vector<Bytes>{iosCredentialA, Bytes{}}));
    EXPECT_FALSE(create.codesOnly());
    EXPECT_FALSE(create.rpName());
    EXPECT_EQ(create.destination(), QStringLiteral("example.com"));

    // The destination is the name of the place to fill: a domain in lower case, the host of an
    // https address, or the first service of a list. The ftp address comes back whole.
    const std::pair<Json, QString> places[] = {
        {Json{{"kind", "password"}, {"recordId", "l1"}, {"serviceType", "domain"}, {"service", "Example.com"}},
         QStringLiteral("example.com")},
        {Json{{"kind", "password"}, {"recordId", "l1"}, {"serviceType", "url"}, {"service", "https://a.org/x"}},
         QStringLiteral("a.org")},
        {Json{{"kind", "oneTimeCode"}, {"recordId", "l1"}, {"serviceType", "url"}, {"service", "ftp://files"}},
         QStringLiteral("ftp://files")},
        {Json{{"kind", "list"},
              {"services", Json::array({Json{{"serviceType", "domain"}, {"service", "b.org"}},
                                        Json{{"serviceType", "domain"}, {"service", "c.org"}}})}},
         QStringLiteral("b.org")},
    };
    for (const auto& [map, place] : places)
        EXPECT_EQ(iosRequest(map).destination(), place) << map.dump();

    const AutofillService service = *AutofillService::fromMap(Json{{"serviceType", "url"}, {"service", "https://a"}});
    EXPECT_EQ(service.text(), QStringLiteral("url:https://a"));
    EXPECT_EQ(service.toMap(), (Json{{"serviceType", "url"}, {"service", "https://a"}}));
}

TEST(IosFillAnswers, PasswordsAndCodesAfterTheGateAndTheChecks) {
    IosFixture f;
    const AutofillService site{QStringLiteral("domain"), QStringLiteral("example.com")};
    EXPECT_EQ(runTask(f.fill.password(QStringLiteral("l1"), site)),
              (Json{{"kind", "password"}, {"user", "ada"}, {"password", "hunter2"}}));
    // Once the password is handed out, its release is given up again through forgetRelease(),
    // which the vault records.
    EXPECT_EQ(f.vault.forgotten, std::vector<QString>{QStringLiteral("l1")});
    // The memory vault puts the authenticator's id into the code, so "123456-t1" proves that the
    // link from l1 to t1 was followed.
    EXPECT_EQ(runTask(f.fill.oneTimeCode(QStringLiteral("l1"), site)),
              (Json{{"kind", "oneTimeCode"}, {"code", "123456-t1"}}));

    const struct {
        const char* name;
        // Kept as a function so that the call starts inside the try block below, whether it throws
        // at once or while it runs.
        std::function<QCoro::Task<Json>()> run;
        const char* code;
        const char* message;
    } refusals[] = {
        {"gated", [&] { return f.fill.password(QStringLiteral("gated"), site); }, "not_allowed",
         "This item needs approval. Open it in Zelvon to ask for access."},
        {"other site", [&] { return f.fill.password(QStringLiteral("l3"), site); }, "not_allowed",
         "This login is not saved for this site."},
        {"gone", [&] { return f.fill.password(QStringLiteral("zz"), site); }, "not_allowed",
         "This login is no longer in your vault."},
        {"no code", [&] { return f.fill.oneTimeCode(QStringLiteral("l2"), site); }, "not_allowed",
         "This login has no verification code in Zelvon."},
    };
    for (const auto& r : refusals) {
        try {
            runTask(r.run());
            // Reached only if nothing was thrown. It records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << r.name;
        } catch (const PasskeyError& e) {
            EXPECT_EQ(e.error(), r.code) << r.name;
            EXPECT_EQ(e.message(), QString::fromUtf8(r.message)) << r.name;
        }
    }

    // Without presence in this run nothing leaves.
    f.present = false;
    try {
        // The same call succeeded at the start of this test, so the missing presence alone
        // explains the refusal.
        runTask(f.fill.password(QStringLiteral("l1"), site));
        ADD_FAILURE();
    } catch (const PasskeyError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Cancelled."));
    }

    // login() names the locked vault in its own words.
    f.vault.unlocked = false;
    // login() is called directly, without runTask. Presence is still off here, yet the error
    // speaks of the lock, not of a cancelled prompt.
    try {
        f.fill.login(QStringLiteral("l1"), site);
        ADD_FAILURE();
    } catch (const PasskeyError& e) {
        EXPECT_EQ(e.error(), "locked");
        EXPECT_EQ(e.message(), QStringLiteral("Zelvon is locked."));
    }
}

TEST(IosFillAnswers, ChoicesAreSortedOnceEachWithoutGatedLogins) {
    IosFixture f;
    // The first two services both match l1 and l2, which tests that a login is offered once. The
    // third matches nothing.
    const std::vector<AutofillService> services{{QStringLiteral("url"), QStringLiteral("https://example.com/a")},
                                                {QStringLiteral("domain"), QStringLiteral("example.com")},
                                                {QStringLiteral("domain"), QStringLiteral("nothing.net")}};
    const std::vector<AutofillChoice> all = f.fill.choices(services, false);
    ASSERT_EQ(all.size(), 2u);
    // "Alpha" (l2) comes before "beta" (l1), although l1 stands first in the vault. "Payroll" fits
    // the site too but is left out because it needs approval.
    EXPECT_EQ(all[0].recordId, QStringLiteral("l2"));
    EXPECT_EQ(all[1].recordId, QStringLiteral("l1"));
    // Of the two services that match, the choice keeps the first one in the order given.
    EXPECT_EQ(all[1].service, services[0]);
    EXPECT_TRUE(all[1].code);
    EXPECT_EQ(all[1].toMap(), (Json{{"recordId", "l1"},
                                    {"name", "beta"},
                                    {"username", "ada"},
                                    {"serviceType", "url"},
                                    {"service", "https://example.com/a"},
                                    {"code", true}}));

    // With codes only, l2 drops out because no authenticator item is linked to it.
    const std::vector<AutofillChoice> codes = f.fill.choices(services, true);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].recordId, QStringLiteral("l1"));
    EXPECT_TRUE(f.fill.choices({services[2]}, false).empty());
}

TEST(IosFillAnswers, PasskeyOptionsSignInAndCreation) {
    IosFixture f;
    const Json get{{"kind", "get"}, {"rpId", "example.com"}, {"clientDataHash", hash32}};
    // pg has the same relying party but needs approval, so it is not offered.
    EXPECT_EQ(idsOf(f.fill.passkeyOptions(iosRequest(get))),
              (std::vector<QString>{QStringLiteral("p1"), QStringLiteral("p2")}));
    Json named = get;
    named["recordId"] = "p2";
    EXPECT_EQ(idsOf(f.fill.passkeyOptions(iosRequest(named))), std::vector<QString>{QStringLiteral("p2")});
    Json allowNone = get;
    // An allow list without a known credential leaves nothing. It must not fall back to offering
    // the site's other passkeys.
    allowNone["allowCredentials"] = Json::array({toBase64Url(Bytes(16, 0x99))});
    EXPECT_TRUE(f.fill.passkeyOptions(iosRequest(allowNone)).empty());
    // A byte-order mark in front makes another relying party, with none of these passkeys.
    Json marked = get;
    // The literal is split because a hex escape takes in as many hex digits as follow: without the
    // break, the "e" of "example" would become part of \xBF.
    marked["rpId"] = "\xEF\xBB\xBF"
                     "example.com";
    // Tidying the name must leave the mark in place. Were it stripped, this request would reach
    // the passkeys of example.com.
    EXPECT_EQ(iosRequest(marked).rpId(), QChar(0xFEFF) + QStringLiteral("example.com"));
    EXPECT_TRUE(f.fill.passkeyOptions(iosRequest(marked)).empty());

    const Json answer = runTask(f.fill.passkeyGet(iosRequest(get), QStringLiteral("p1")));
    EXPECT_EQ(answer["kind"], "get");
    EXPECT_EQ(answer["credentialId"], toBase64Url(iosCredentialA));
    EXPECT_EQ(answer["userHandle"], toBase64Url(Bytes{1, 2, 3}));
    // The stored key is generated anew for each run, so the signature can be checked for presence
    // but not compared with a fixed value.
    EXPECT_TRUE(answer.contains("signature") && answer.contains("authenticatorData"));
    try {
        // Naming pg directly passes by the list of options, so the signing call has to check
        // approval itself.
        runTask(f.fill.passkeyGet(iosRequest(get), QStringLiteral("pg")));
        ADD_FAILURE();
    } catch (const PasskeyError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("This item needs approval. Open it in Zelvon to ask for access."));
    }

    const Json create{{"kind", "create"},
                      {"rpId", "new.example"},
                      {"clientDataHash", hash32},
                      {"userName", "ada"},
                      {"userHandle", toBase64Url(Bytes{4})}};
    const Json made = runTask(f.fill.passkeyCreate(iosRequest(create)));
    EXPECT_EQ(made["kind"], "create");
    // The request names no vault, and that reaches savePasskey() as an empty optional.
    EXPECT_EQ(f.vault.savedInto, std::vector<std::optional<QString>>{std::nullopt});
    // The vault names a new item after info.rpName. The request gave none, so the relying party's
    // id has taken its place.
    EXPECT_EQ(f.vault.items.back().name, QStringLiteral("new.example"));
    EXPECT_EQ(made["credentialId"], f.vault.items.back().passkey->credentialId.toStdString());

    // The same account again: the authenticator refuses with invalid_state.
    Json again = create;
    // The credential just made is now in the vault and excluded, which is how a site reports that
    // the account already has a passkey.
    again["excludeCredentials"] = Json::array({made["credentialId"]});
    try {
        runTask(f.fill.passkeyCreate(iosRequest(again)));
        ADD_FAILURE();
    } catch (const PasskeyError& e) {
        EXPECT_EQ(e.error(), "invalid_state");
    }

    f.vault.unlocked = false;
    // A locked vault gives an empty list here, whereas login() throws.
    EXPECT_TRUE(f.fill.passkeyOptions(iosRequest(get)).empty());
}

} // namespace
} // namespace zelvon
