/*
 * Tests the path of an Android passkey request from the platform's JSON map to the answer sent
 * back. The map is read into an AndroidPasskeyRequest, prepare() settles the caller, relying party
 * and client data, and the prepared request then goes to registerPasskey(), signIn() or
 * candidates(). Flow wires these to an in-memory vault, a software signer and callbacks with
 * scripted answers, so a passkey registered through it can be used for a later sign-in. The host
 * and option parsers and the mapping of error codes are also tested on their own.
 */
#include "core/passkeys/android/android_passkeys.h"

#include <gtest/gtest.h>

#include "core/passkeys/webauthn.h"
#include "crypto/encoding.h"
#include "crypto/libcrypto.h"
#include "mobile_vault_fixture.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using mobile_test::MemoryMobileVault;
using mobile_test::storedPasskey;
using test::runTask;

// The hash part has 43 characters because 32 bytes in unpadded base64url need 256 / 6 = 42.7,
// rounded up. One character less is refused by the prepare tests.
const std::string appHash = "android:apk-key-hash:" + std::string(43, 'A');

std::string b64(const Bytes& bytes) {
    return toBase64Url(bytes);
}

// In unpadded base64url these four bytes are "CQgHBg", the text expected in the client data below.
const Bytes challengeBytes{9, 8, 7, 6};
const Bytes credentialA(16, 0xA1);
const Bytes credentialB(16, 0xB2);

// Passing no rpId leaves the key out altogether instead of writing null, which is how the tests
// reach the fallback to the page host. An empty allow list means the request does not restrict
// credentials.
Json getOptionsJson(std::optional<std::string> rpId = "example.com", Json allow = Json::array()) {
    Json options{{"challenge", b64(challengeBytes)}, {"allowCredentials", std::move(allow)}};
    if (rpId)
        options["rpId"] = *rpId;
    return options;
}

// Keys in extra replace whole top-level values and are not merged into them: a new
// "pubKeyCredParams" drops the default entry with -7.
Json createOptionsJson(Json extra = Json::object()) {
    Json options{{"challenge", b64(challengeBytes)},
                 {"rp", {{"id", "example.com"}, {"name", "Example"}}},
                 {"user", {{"id", b64({5, 5, 5})}, {"name", "ada"}, {"displayName", "Ada L"}}},
                 {"pubKeyCredParams", Json::array({{{"type", "public-key"}, {"alg", -7}}})}};
    for (auto& [key, value] : extra.items())
        options[key] = value;
    return options;
}

// The options travel as JSON text inside the map, so they are dumped to a string and parsed a
// second time by the code under test. The default suffix "com" is what lets a page on a subdomain
// ask for example.com; pass an empty array to take that away.
Json websiteMap(const std::string& mode, const Json& options, const std::string& origin = "https://example.com",
                Json suffixes = Json::array({"com"})) {
    return Json{{"mode", mode},
                {"requestJson", options.dump()},
                {"packageName", "com.browser"},
                {"webOrigin", origin},
                {"publicSuffixes", std::move(suffixes)}};
}

// An app is told from a website by carrying appOrigin in place of webOrigin. A map with both, or
// with neither, has no usable caller.
Json appMap(const std::string& mode, const Json& options, const std::string& origin = appHash) {
    return Json{
        {"mode", mode}, {"requestJson", options.dump()}, {"packageName", "com.example.app"}, {"appOrigin", origin}};
}

// The members are declared in order of need: authenticator is built from signer and vault, and
// flow from authenticator, so reordering them would hand out objects not yet constructed. The app
// callback captures this, so the struct must stay where it was created.
struct Flow {
    MemoryMobileVault vault;
    SoftwarePasskeySigner signer;
    bool appListed = true;
    std::vector<QString> verifiedApps;
    // The chooser always answers with nothing, so a sign-in that has to ask which passkey to use
    // ends as cancelled. The second callback always agrees, so user confirmation does not stop a
    // test.
    PasskeyAuthenticator authenticator{
        [](std::vector<VaultItem>) -> QCoro::Task<std::optional<VaultItem>> { co_return std::nullopt; },
        QStringLiteral("Android"), signer, vault, [](QString) -> QCoro::Task<bool> { co_return true; }};
    // Each rpId is recorded before the answer is given, so a test can see which host was sent for
    // the app check. appListed is read at call time and can be set after construction.
    AndroidPasskeys flow{authenticator, [this](QString rpId) {
                             verifiedApps.push_back(rpId);
                             return answerApp(appListed);
                         }};

    // Taking the answer by value keeps it in the coroutine frame, independent of the lambda that
    // started the task.
    static QCoro::Task<bool> answerApp(bool listed) { co_return listed; }

    PreparedPasskeyRequest prepare(const Json& map) {
        std::optional<AndroidPasskeyRequest> request = AndroidPasskeyRequest::fromMap(map);
        // An unreadable map raises a different exception type from PasskeyError, so tests that
        // expect a refusal do not mistake a broken map for one.
        if (!request)
            throw std::runtime_error("no request");
        // The task runs to its end inside this call, while the local request is still alive.
        return runTask(flow.prepare(*request));
    }
};

TEST(AndroidPasskeyHosts, RelyingPartyHostsAreNormalisedOrRefused) {
    // 125 + 1 + 127 = 253 characters, the longest host accepted. The last row adds one more
    // character and is refused at 254.
    const QString long253 = QString(125, QLatin1Char('a')) + QLatin1Char('.') + QString(127, QLatin1Char('b'));
    // Outer spaces and capitals are normalised, but a host is refused when it has a single label,
    // is an IPv4 address, or contains an underscore, an empty label or a label that starts or ends
    // with a hyphen.
    const struct {
        QString input;
        std::optional<QString> expected;
    } cases[] = {
        {QStringLiteral("  Example.COM "), QStringLiteral("example.com")},
        {QStringLiteral("login.example.co.uk"), QStringLiteral("login.example.co.uk")},
        {QStringLiteral("localhost"), std::nullopt},
        {QStringLiteral("192.168.1.2"), std::nullopt},
        {QStringLiteral("my_site.com"), std::nullopt},
        {QStringLiteral("-site.com"), std::nullopt},
        {QStringLiteral("site-.com"), std::nullopt},
        {QStringLiteral("a..com"), std::nullopt},
        {long253, long253},
        {long253 + QLatin1Char('b'), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rpIdHost(c.input), c.expected) << c.input.toStdString();
}

TEST(AndroidPasskeyHosts, OnlyPlainHttpsOriginsHaveAHost) {
    // A port or a bare closing slash is tolerated and left out of the host. A path, query,
    // fragment or user name means the text is more than an origin, so there is no host at all, and
    // any scheme but https is refused as well.
    const struct {
        const char* origin;
        std::optional<QString> host;
    } cases[] = {
        {"https://Example.com", QStringLiteral("example.com")},
        {"https://example.com/", QStringLiteral("example.com")},
        {"https://example.com:8443", QStringLiteral("example.com")},
        {"https://example.com/login", std::nullopt},
        {"https://example.com?x=1", std::nullopt},
        {"https://example.com#top", std::nullopt},
        {"https://ada@example.com", std::nullopt},
        {"http://example.com", std::nullopt},
        {"android:apk-key-hash:abc", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(webOriginHost(QString::fromUtf8(c.origin)), c.host) << c.origin;
}

TEST(AndroidPasskeyHosts, SubdomainsMatchOnlyUnderAKnownPublicSuffix) {
    const std::set<QString> com{QStringLiteral("com")};
    // Equal hosts match without any suffix list; the list is needed only once the page is on a
    // subdomain.
    EXPECT_TRUE(rpIdMatchesHost(QStringLiteral("example.com"), QStringLiteral("example.com"), {}));
    EXPECT_TRUE(rpIdMatchesHost(QStringLiteral("example.com"), QStringLiteral("login.example.com"), com));
    // Without a known suffix there is no proof that example.com is a registrable domain and not a
    // suffix shared by strangers, so the subdomain is refused.
    EXPECT_FALSE(rpIdMatchesHost(QStringLiteral("example.com"), QStringLiteral("login.example.com"), {}));
    // The match must fall on a label boundary: "badexample.com" ends in "example.com" but not in
    // ".example.com".
    EXPECT_FALSE(rpIdMatchesHost(QStringLiteral("example.com"), QStringLiteral("badexample.com"), com));
    // "co.uk" is itself a public suffix, so one shop under it must not claim it, even though "uk"
    // is in the list too.
    EXPECT_FALSE(rpIdMatchesHost(QStringLiteral("co.uk"), QStringLiteral("shop.co.uk"),
                                 {QStringLiteral("uk"), QStringLiteral("co.uk")}));
}

TEST(AndroidPasskeyRequestMap, ReadsTheCallerAndRefusesWhatItCannotRead) {
    // The maps below start from a readable request and change one thing each, so a failed
    // expectation points to that change.
    Json both = websiteMap("get", getOptionsJson());
    both["appOrigin"] = appHash;
    Json neither = websiteMap("get", getOptionsJson());
    neither.erase("webOrigin");
    Json emptyPackage = websiteMap("get", getOptionsJson());
    emptyPackage["packageName"] = "";
    Json badMode = websiteMap("get", getOptionsJson());
    badMode["mode"] = "delete";
    Json numberJson = websiteMap("get", getOptionsJson());
    numberJson["requestJson"] = 3;
    Json badHash = websiteMap("get", getOptionsJson());
    badHash["clientDataHash"] = "not base64!";
    Json appWithHash = appMap("get", getOptionsJson());
    appWithHash["clientDataHash"] = "not base64!";

    EXPECT_FALSE(AndroidPasskeyRequest::fromMap(Json::array()));
    EXPECT_FALSE(AndroidPasskeyRequest::fromMap(badMode));
    EXPECT_FALSE(AndroidPasskeyRequest::fromMap(numberJson));
    EXPECT_FALSE(AndroidPasskeyRequest::fromMap(badHash));
    // The request itself is still read when the caller is unclear; only caller is empty. prepare()
    // can then refuse with a message of its own instead of the request vanishing. These lines
    // dereference the result, so they also depend on fromMap() returning a value.
    EXPECT_FALSE(AndroidPasskeyRequest::fromMap(both)->caller);
    EXPECT_FALSE(AndroidPasskeyRequest::fromMap(neither)->caller);
    EXPECT_FALSE(AndroidPasskeyRequest::fromMap(emptyPackage)->caller);
    // An app's own hash is never read.
    EXPECT_FALSE(AndroidPasskeyRequest::fromMap(appWithHash)->clientDataHash);

    // Suffixes are put in lower case and entries that are not strings are skipped: "COM", 7, "Org"
    // leaves com and org.
    Json full = websiteMap("create", createOptionsJson(), "https://example.com", Json::array({"COM", 7, "Org"}));
    // An empty recordId counts as no record, unlike in a fill request, where it makes the map
    // unreadable.
    full["recordId"] = "";
    full["clientDataHash"] = b64(Bytes(32, 1));
    const std::optional<AndroidPasskeyRequest> request = AndroidPasskeyRequest::fromMap(full);
    // The lines below dereference both the request and its caller, so the test has to stop here if
    // either is missing.
    ASSERT_TRUE(request && request->caller);
    EXPECT_TRUE(request->create);
    EXPECT_FALSE(request->recordId);
    EXPECT_EQ(request->caller->publicSuffixes, (std::set<QString>{QStringLiteral("com"), QStringLiteral("org")}));
    EXPECT_EQ(request->clientDataHash, Bytes(32, 1));
}

TEST(AndroidPasskeyOptions, ReadsCredentialListsAndAlgorithmsLeniently) {
    // The lists mix good entries with ones to skip. In the algorithms, -8 falls out because of its
    // type, and -257, present once as text and once as a number, is expected only once. In the
    // excluded credentials, a missing type is accepted, a foreign type is skipped before its
    // unreadable id can do harm, and "==" padding is allowed.
    const Json options = createOptionsJson(
        {{"pubKeyCredParams", Json::array({{{"type", "public-key"}, {"alg", -7}},
                                           {{"type", "public-key"}, {"alg", "-257"}},
                                           {{"type", "other"}, {"alg", -8}},
                                           {{"type", "public-key"}, {"alg", -257}}})},
         {"excludeCredentials", Json::array({{{"id", b64(credentialA)}},
                                             {{"type", "other"}, {"id", "!!"}},
                                             {{"type", "public-key"}, {"id", b64(credentialB) + "=="}}})},
         {"authenticatorSelection", {{"authenticatorAttachment", "platform"}}},
         {"extensions", {{"credProps", true}}}});
    const WebAuthnCreateOptions parsed = WebAuthnCreateOptions::parse(QString::fromStdString(options.dump()));
    EXPECT_EQ(parsed.algorithms, (std::vector<std::int64_t>{-7, -257}));
    EXPECT_EQ(parsed.excludeCredentials, (std::vector<Bytes>{credentialA, credentialB}));
    EXPECT_EQ(parsed.rpId, QStringLiteral("example.com"));
    EXPECT_EQ(parsed.userDisplayName, QStringLiteral("Ada L"));
    EXPECT_EQ(parsed.authenticatorAttachment, QStringLiteral("platform"));
    EXPECT_TRUE(parsed.credProps);

    // The leniency has limits: text that is not a JSON object, an rp that is not an object, an
    // empty challenge, an unreadable user id and a credential without an id each reject the whole
    // request.
    const char* malformed[] = {
        "not json",
        "[1]",
        R"({"challenge":"AQ","rp":"example.com","user":{"id":"AQ"}})",
        R"({"challenge":"","rp":{},"user":{"id":"AQ"}})",
        R"({"challenge":"AQ","rp":{},"user":{"id":"*"}})",
        R"({"challenge":"AQ","rp":{},"user":{"id":"AQ"},"excludeCredentials":[{"type":"public-key"}]})",
    };
    for (const char* text : malformed) {
        try {
            WebAuthnCreateOptions::parse(QString::fromUtf8(text));
            ADD_FAILURE() << text;
        } catch (const PasskeyError& e) {
            EXPECT_EQ(e.error(), "not_allowed");
            EXPECT_EQ(e.message(), QStringLiteral("This sign-in request is malformed."));
        }
    }
}

TEST(AndroidPasskeyPrepare, RefusesEveryCallerTheChecksDoNotAdmit) {
    // Having both origins, this map is readable but has no caller, so the refusal comes from
    // prepare() and not from fromMap().
    Json noCaller = websiteMap("get", getOptionsJson());
    noCaller["appOrigin"] = appHash;
    // 31 bytes encode to valid base64url, so reading the map succeeds. The length is judged later,
    // in prepare(), which is why this ends as a malformed request with an error code.
    Json shortHash = websiteMap("get", getOptionsJson());
    shortHash["clientDataHash"] = b64(Bytes(31, 1));
    // Each row breaks one condition for an otherwise acceptable request. appListed matters only to
    // the row where the domain disowns the app. The code tells the kinds of refusal apart:
    // "security" for doubts about the caller or its site, "not_supported" for a wish that cannot
    // be met, "not_allowed" for malformed data.
    const struct {
        const char* name;
        Json map;
        bool appListed;
        const char* code;
        const char* message;
    } cases[] = {
        {"no caller", noCaller, true, "security",
         "Zelvon cannot tell which website or app is asking, so it will not answer."},
        {"app origin one short", appMap("get", getOptionsJson(), appHash.substr(0, appHash.size() - 1)), true,
         "security", "This app did not say which website it signs in to."},
        {"app without rp id", appMap("get", getOptionsJson(std::nullopt)), true, "security",
         "This app did not say which website it signs in to."},
        {"app not listed", appMap("get", getOptionsJson()), false, "security",
         "example.com does not list the app com.example.app as its own, so Zelvon will not use its passkeys there."},
        {"plain http page", websiteMap("get", getOptionsJson(), "http://example.com"), true, "security",
         "Passkeys work only on secure (https) websites."},
        {"page with a path", websiteMap("get", getOptionsJson(), "https://example.com/login"), true, "security",
         "Passkeys work only on secure (https) websites."},
        {"another site", websiteMap("get", getOptionsJson("other.com")), true, "security",
         "The website example.com asked for a passkey for another site."},
        // A byte-order mark in front makes another id, which is no host.
        {"rp id behind a byte-order mark",
         websiteMap("get", getOptionsJson("\xEF\xBB\xBF"
                                          "example.com")),
         true, "security", "The website example.com asked for a passkey for another site."},
        {"app's rp id behind a byte-order mark",
         appMap("get", getOptionsJson("\xEF\xBB\xBF"
                                      "example.com")),
         true, "security", "This app did not say which website it signs in to."},
        {"subdomain without suffixes", websiteMap("get", getOptionsJson(), "https://login.example.com", Json::array()),
         true, "security", "The website login.example.com asked for a passkey for another site."},
        {"security key wanted",
         websiteMap("create",
                    createOptionsJson({{"authenticatorSelection", {{"authenticatorAttachment", "cross-platform"}}}})),
         true, "not_supported", "This website wants a security key, not a passkey manager."},
        {"browser hash of 31 bytes", shortHash, true, "not_allowed", "This sign-in request is malformed."},
        {"options not an object", websiteMap("get", Json::array()), true, "not_allowed",
         "This sign-in request is malformed."},
    };
    for (const auto& c : cases) {
        Flow flow;
        // Takes effect although flow is already built, because the app callback reads the member
        // when it is called.
        flow.appListed = c.appListed;
        try {
            flow.prepare(c.map);
            // Only PasskeyError is caught below, so a map that cannot be read at all escapes as a
            // runtime_error and fails the test as well.
            ADD_FAILURE() << c.name;
        } catch (const PasskeyError& e) {
            EXPECT_EQ(e.error(), c.code) << c.name;
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message)) << c.name;
        }
    }
}

TEST(AndroidPasskeyPrepare, BuildsClientDataForAppsAndWebsites) {
    Flow flow;
    // The spaces and capitals have to be gone before the domain is asked about the app: the
    // callback receives "example.com", the same value that ends up in rpId.
    const PreparedPasskeyRequest app = flow.prepare(appMap("get", getOptionsJson(" Example.COM ")));
    EXPECT_EQ(flow.verifiedApps, std::vector<QString>{QStringLiteral("example.com")});
    EXPECT_EQ(app.rpId, QStringLiteral("example.com"));
    EXPECT_EQ(app.origin, QString::fromStdString(appHash));
    // The whole text is compared, with key order and spacing, because the hash covers these exact
    // bytes and the relying party hashes the same bytes to verify the signature. The package name
    // appears for apps only.
    const std::string expected = R"({"type":"webauthn.get","challenge":"CQgHBg","origin":")" + appHash +
                                 R"(","crossOrigin":false,"androidPackageName":"com.example.app"})";
    ASSERT_TRUE(app.clientDataJson);
    EXPECT_EQ(std::string(app.clientDataJson->begin(), app.clientDataJson->end()), expected);
    EXPECT_EQ(app.clientDataHash, sha256(*app.clientDataJson));
    EXPECT_EQ(app.destination(), QStringLiteral("the app com.example.app, which example.com lists as its own"));

    // A website without "rpId" signs in for its page host; a subdomain passes under a known suffix.
    const PreparedPasskeyRequest page =
        flow.prepare(websiteMap("get", getOptionsJson(std::nullopt), "https://login.example.com:8443"));
    EXPECT_EQ(page.rpId, QStringLiteral("login.example.com"));
    const std::string pageData(page.clientDataJson->begin(), page.clientDataJson->end());
    EXPECT_EQ(pageData, R"({"type":"webauthn.get","challenge":"CQgHBg","origin":"https://login.example.com:8443",)"
                        R"("crossOrigin":false})");
    EXPECT_EQ(page.destination(), QStringLiteral("the website login.example.com"));
    const PreparedPasskeyRequest parent =
        flow.prepare(websiteMap("create", createOptionsJson(), "https://a.example.com"));
    EXPECT_EQ(parent.rpId, QStringLiteral("example.com"));

    Json withHash = websiteMap("get", getOptionsJson());
    // A browser that sends its own hash keeps the client data to itself. The hash is passed on
    // unchanged, and no JSON is built that could disagree with it.
    withHash["clientDataHash"] = b64(Bytes(32, 7));
    const PreparedPasskeyRequest hashed = flow.prepare(withHash);
    EXPECT_FALSE(hashed.clientDataJson);
    EXPECT_EQ(hashed.clientDataHash, Bytes(32, 7));
}

TEST(AndroidPasskeyAnswers, RegistersThenSignsInWithTheNewPasskey) {
    Flow flow;
    // Registration has to come first: the sign-in further down finds its passkey only because this
    // one was saved in the same vault.
    const PreparedPasskeyRequest create =
        flow.prepare(websiteMap("create", createOptionsJson({{"extensions", {{"credProps", true}}}})));
    const Json registration = Json::parse(runTask(flow.flow.registerPasskey(create, QStringLiteral("vault-team"))));
    EXPECT_EQ(flow.vault.savedInto, std::vector<std::optional<QString>>{QStringLiteral("vault-team")});
    ASSERT_EQ(flow.vault.items.size(), 1u);
    // This refers into the vault's list, so it must not be used after the second registration at
    // the end of the test, which may add to that list.
    const VaultItem& saved = flow.vault.items.front();
    // The expected order is not alphabetical, so the comparison holds only while Json keeps its
    // keys in the order of insertion.
    std::vector<std::string> keys;
    for (auto& [key, value] : registration.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "rawId", "type", "authenticatorAttachment", "response",
                                              "clientExtensionResults"}));
    EXPECT_EQ(registration["id"], saved.passkey->credentialId.toStdString());
    EXPECT_EQ(registration["authenticatorAttachment"], "platform");
    const Json& response = registration["response"];
    EXPECT_EQ(response["clientDataJSON"], b64(*create.clientDataJson));
    EXPECT_EQ(response["transports"], Json::array({"internal", "hybrid"}));
    EXPECT_EQ(response["publicKeyAlgorithm"], -7);
    const Bytes spki = fromBase64Url(response["publicKey"].get<std::string>());
    // The key is a DER SubjectPublicKeyInfo for a P-256 point: a 26-byte header and a 65-byte
    // uncompressed point make 91. The size must be asserted before the fixed offsets below are
    // read.
    ASSERT_EQ(spki.size(), 91u);
    // The outer sequence announces 0x59 = 89 bytes after its two-byte head, and 2 + 89 = 91 agrees
    // with the size. The second 0x30 opens the inner algorithm sequence.
    EXPECT_EQ(Bytes(spki.begin(), spki.begin() + 3), (Bytes{0x30, 0x59, 0x30}));
    // Offset 26 is the first byte after the header. 0x04 marks an uncompressed point, followed by
    // two coordinates of 32 bytes each.
    EXPECT_EQ(spki[26], 0x04);
    EXPECT_EQ(registration["clientExtensionResults"], Json::parse(R"({"credProps":{"rk":true}})"));

    // The allow list carries the id exactly as registration returned it, so this also proves that
    // the id survives the round trip through the platform.
    Json withHash = websiteMap(
        "get", getOptionsJson("example.com", Json::array({{{"type", "public-key"}, {"id", registration["id"]}}})));
    withHash["clientDataHash"] = b64(Bytes(32, 7));
    const PreparedPasskeyRequest get = flow.prepare(withHash);
    const Json assertion = Json::parse(runTask(flow.flow.signIn(get)));
    EXPECT_EQ(assertion["id"], registration["id"]);
    // The request brought only a hash, so there is no client data to return; the browser adds its
    // own.
    EXPECT_FALSE(assertion["response"].contains("clientDataJSON"));
    EXPECT_EQ(assertion["clientExtensionResults"], Json::object());
    const Bytes authData = fromBase64Url(assertion["response"]["authenticatorData"].get<std::string>());
    // Authenticator data begins with the SHA-256 of the relying party id, which ties the signature
    // to example.com. The id is spelled out as bytes to keep the expected hash independent of the
    // code under test.
    EXPECT_EQ(Bytes(authData.begin(), authData.begin() + 32),
              sha256(Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}));
    // The handle is the user id from the creation options. The sign-in request does not contain
    // it, so it must have been stored with the passkey.
    EXPECT_EQ(assertion["response"]["userHandle"], b64({5, 5, 5}));

    // Without credProps the extension results stay empty.
    const PreparedPasskeyRequest plain = flow.prepare(websiteMap("create", createOptionsJson()));
    EXPECT_EQ(Json::parse(runTask(flow.flow.registerPasskey(plain, std::nullopt)))["clientExtensionResults"],
              Json::object());
}

TEST(AndroidPasskeyAnswers, CandidatesFollowTheRecordAndTheAllowList) {
    Flow flow;
    // p3 has the same credential id as p1 but belongs to another site, so a lookup by credential
    // id alone would wrongly offer it for example.com.
    flow.vault.items = {storedPasskey("p1", "example.com", credentialA, "ada"),
                        storedPasskey("p2", "example.com", credentialB, "bob"),
                        storedPasskey("p3", "other.com", credentialA, "cy")};
    const auto lookup = [&](const QString& rpId) { return flow.vault.passkeysFor(rpId); };
    const auto ids = [](const std::vector<VaultItem>& items) {
        std::vector<QString> out;
        for (const VaultItem& item : items)
            out.push_back(item.id);
        return out;
    };
    // With an empty allow list and no record, every passkey of the site is a candidate, in the
    // vault's order.
    EXPECT_EQ(ids(AndroidPasskeys::candidates(flow.prepare(websiteMap("get", getOptionsJson())), lookup)),
              (std::vector<QString>{QStringLiteral("p1"), QStringLiteral("p2")}));
    Json named = websiteMap("get", getOptionsJson());
    // Naming a record narrows the two matches to that one, which is what spares the user a choice.
    named["recordId"] = "p2";
    EXPECT_EQ(ids(AndroidPasskeys::candidates(flow.prepare(named), lookup)),
              std::vector<QString>{QStringLiteral("p2")});
    const Json allowB = getOptionsJson("example.com", Json::array({{{"id", b64(credentialB)}}}));
    EXPECT_EQ(ids(AndroidPasskeys::candidates(flow.prepare(websiteMap("get", allowB)), lookup)),
              std::vector<QString>{QStringLiteral("p2")});
    // A list that matches nothing yields no candidates; it must not be treated like an empty list,
    // which would offer both passkeys.
    const Json allowNone = getOptionsJson("example.com", Json::array({{{"id", b64(Bytes(16, 0xC3))}}}));
    EXPECT_TRUE(AndroidPasskeys::candidates(flow.prepare(websiteMap("get", allowNone)), lookup).empty());

    // Two passkeys and no record: the authenticator's chooser never picks.
    try {
        // Both p1 and p2 fit, so the authenticator has to ask, and this fixture's chooser returns
        // nothing. The refusal shows that no passkey is picked silently.
        runTask(flow.flow.signIn(flow.prepare(websiteMap("get", getOptionsJson()))));
        ADD_FAILURE();
    } catch (const PasskeyError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Cancelled."));
    }
}

TEST(AndroidPasskeyAnswers, FailCodesAreMappedForThePlatform) {
    // Five codes besides "not_allowed" reach the platform unchanged. Everything else, including
    // "locked" and codes nobody has defined, falls back to "not_allowed", so a new error code
    // needs its own mapping to be told apart.
    const std::pair<const char*, const char*> cases[] = {
        {"invalid_state", "invalid_state"}, {"not_supported", "not_supported"}, {"cancel", "cancel"},
        {"no_credential", "no_credential"}, {"security", "security"},           {"locked", "not_allowed"},
        {"not_allowed", "not_allowed"},     {"anything", "not_allowed"},
    };
    for (const auto& [code, mapped] : cases)
        EXPECT_EQ(AndroidPasskeyError::of(code), mapped);
}

} // namespace
} // namespace zelvon
