// The HTTPS client's frame against a real HTTP server on loopback that speaks the server side of the sealed
// channel: addresses, channel keys, the send path, the clock-offset retry, error mapping and paging.
#include <gtest/gtest.h>

#include "core/https/http_zelvon_api.h"
#include "core/records/time_format.h"
#include "support/loopback_server.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using test::LoopbackReply;
using test::LoopbackRequest;
using test::LoopbackServer;

// Opens the frame's send path to the tests.
class FrameApi : public HttpZelvonApi {
public:
    using HttpZelvonApi::_me;
    using HttpZelvonApi::_pages;
    using HttpZelvonApi::_send;
    using HttpZelvonApi::clockOffset;
    using HttpZelvonApi::HttpZelvonApi;
};

// Runs the task to its end and returns the ApiException it threw, by value, so that a test can
// check its parts one after another. If nothing was thrown, the test is marked as failed and an
// exception with an empty message keeps the caller's checks running. Other exception types pass
// through.
template <typename T> ApiException apiFailureOf(QCoro::Task<T>&& task) {
    try {
        test::runTask(std::move(task));
    } catch (const ApiException& e) {
        return e;
    }
    ADD_FAILURE() << "the request did not fail";
    return ApiException(QString());
}

// The answer is sealed for the request passed in, not for whichever one is being answered; the
// test of mismatched answers relies on that. Fits setHandler as it stands.
LoopbackReply sealedOk(const LoopbackRequest& request) {
    return LoopbackServer::sealed(request, 200, Json{{"ok", true}});
}

LoopbackReply sealedRefusal(const LoopbackRequest& request, int status, Json error) {
    return LoopbackServer::sealed(request, status, Json{{"error", std::move(error)}});
}

// Each test gets its own server and clock. Clients are made inside the test bodies, so they are
// destroyed before the server and the clock they were given.
class HttpFrame : public ::testing::Test {
protected:
    LoopbackServer server;
    ManualClock clock;

    // Without a key the client has to fetch one before its first sealed request.
    std::unique_ptr<FrameApi> unpinned() {
        return std::make_unique<FrameApi>(server.baseUrl(), std::vector<std::string>{}, clock);
    }
    // Holds the server's key of this moment, so a later rotateChannelKey() leaves the client with
    // an outdated pin.
    std::unique_ptr<FrameApi> pinned() {
        return std::make_unique<FrameApi>(server.baseUrl(), std::vector{server.channelPin()}, clock);
    }
    const LoopbackRequest& last() const { return *server.requests().back(); }
};

// ---- Addresses ----

TEST(NormalizeBaseUrl, FollowsTheAddressTable) {
    struct Case {
        const char* given;
        const char* expected; // null: refused
        const char* refusal;
    };
    const char* invalid = "That is not a valid server address.";
    const char* httpsOnly = "The server address must use https://. Unencrypted connections are only allowed to this "
                            "computer (localhost).";
    const Case cases[] = {
        {"zelvon.example.org", "https://zelvon.example.org", nullptr},
        {"  zelvon.example.org///  ", "https://zelvon.example.org", nullptr},
        {"HTTPS://Zelvon.Example.org//", "HTTPS://Zelvon.Example.org", nullptr},
        {"https://zelvon.example.org/base/", "https://zelvon.example.org/base", nullptr},
        {"zelvon.example.org:8443", "https://zelvon.example.org:8443", nullptr},
        {"http://localhost:8080/", "http://localhost:8080", nullptr},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000", nullptr},
        {"http://[::1]:8080", "http://[::1]:8080", nullptr},
        {"http://vault.localhost", "http://vault.localhost", nullptr},
        {"HTTP://LOCALHOST", "HTTP://LOCALHOST", nullptr},
        {"http://zelvon.example.org", nullptr, httpsOnly},
        {"http://10.0.0.1", nullptr, httpsOnly},
        {"http://localhost.example.org", nullptr, httpsOnly},
        {"ftp://zelvon.example.org", nullptr, httpsOnly},
        {"ws://localhost", nullptr, httpsOnly},
        {"https://", nullptr, invalid},
        {"http:///", nullptr, invalid},
        {"", nullptr, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        try {
            const QString result = HttpZelvonApi::normalizeBaseUrl(QString::fromUtf8(c.given));
            // The fallback text stands in for the null of a row that should be refused, so a
            // wrongly accepted address fails with both values in the output.
            EXPECT_EQ(result, QString::fromUtf8(c.expected ? c.expected : "(refused)"));
        } catch (const ApiException& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.refusal ? c.refusal : "(accepted)"));
            EXPECT_FALSE(e.code().has_value());
            EXPECT_FALSE(e.status().has_value());
        }
    }
}

TEST(HttpZelvonApiConstruction, TakesPinsAndRefusesBadOnes) {
    const BoxKeyPair key = BoxKeyPair::fromPrivate(randomBytes(32));
    // A pin is the key's id and its encoded public key with a colon between.
    const std::string pin = key.id() + ":" + key.encoded();
    HttpZelvonApi withKid(QStringLiteral("zelvon.example.org"), {pin});
    EXPECT_EQ(withKid.serverKeyPins(), std::vector{pin});
    EXPECT_EQ(withKid.baseUrl(), QStringLiteral("https://zelvon.example.org"));
    EXPECT_FALSE(withKid.isDemo());
    // The id is worked out from the key when it is missing, and outer spaces are dropped, so the
    // result equals the full pin.
    HttpZelvonApi keyAlone(QStringLiteral("zelvon.example.org"), {" " + key.encoded() + " "});
    EXPECT_EQ(keyAlone.serverKeyPins(), std::vector{pin});
    // An id that does not belong to the key throws a CryptoError, unlike a bad address, which
    // throws an ApiException.
    EXPECT_THROW(HttpZelvonApi(QStringLiteral("zelvon.example.org"), {"AAAA:" + key.encoded()}), CryptoError);
    EXPECT_THROW(HttpZelvonApi(QStringLiteral("http://zelvon.example.org"), {pin}), ApiException);
    HttpZelvonApi none(QStringLiteral("zelvon.example.org"), {});
    EXPECT_TRUE(none.serverKeyPins().empty());
}

// ---- Channel keys ----

TEST_F(HttpFrame, FirstContactFetchesTheServerKeyOnceAndAgainAfterAnUnknownKeyRefusal) {
    server.setHandler(sealedOk);
    auto api = unpinned();
    EXPECT_EQ(test::runTask(api->_send("GET", "/vaults")), (Json{{"ok", true}}));
    EXPECT_EQ(test::runTask(api->_send("GET", "/vaults")), (Json{{"ok", true}}));
    // Two sends and one fetch: the second reuses the key the first one learned.
    EXPECT_EQ(server.count("GET", "/api/v1/server-key"), 1u);
    const LoopbackRequest& fetch = *server.requests().front();
    EXPECT_EQ(fetch.path, "/api/v1/server-key");
    EXPECT_FALSE(fetch.header("X-Zelvon-Channel").has_value());
    EXPECT_TRUE(fetch.body.isEmpty());
    EXPECT_EQ(api->serverKeyPins(), std::vector{server.channelPin()});

    server.rotateChannelKey();
    // The refused request is not repeated on its own. The client drops the key it had learned and
    // reports the refusal, and the next send below fetches the new key, which makes the second
    // fetch.
    const ApiException refused = apiFailureOf(api->_send("GET", "/vaults"));
    EXPECT_EQ(refused.message(), QStringLiteral("The server changed its encryption key. Try again."));
    EXPECT_EQ(refused.code(), std::optional<std::string>("channel_unknown_key"));
    EXPECT_EQ(refused.status(), std::optional<int>(400));
    EXPECT_TRUE(api->serverKeyPins().empty());

    EXPECT_EQ(test::runTask(api->_send("GET", "/vaults")), (Json{{"ok", true}}));
    EXPECT_EQ(server.count("GET", "/api/v1/server-key"), 2u);
    EXPECT_EQ(api->serverKeyPins(), std::vector{server.channelPin()});
}

TEST_F(HttpFrame, PinnedKeysAreNeverFetchedNorDropped) {
    server.setHandler(sealedOk);
    auto api = pinned();
    const std::vector<std::string> pins = api->serverKeyPins();
    test::runTask(api->_send("GET", "/vaults"));
    server.rotateChannelKey();
    const ApiException refused = apiFailureOf(api->_send("GET", "/vaults"));
    EXPECT_EQ(refused.message(),
              QStringLiteral("The server did not accept the encryption key this device pinned for it. Check your "
                             "network and try again. If it keeps happening, update the app or ask whoever runs the "
                             "server whether its key was changed before doing anything else."));
    EXPECT_EQ(api->serverKeyPins(), pins);
    // Sent once more to show that a refusal has not made the client fall back to fetching a key; a
    // fetched key would be accepted and this call would then not fail.
    apiFailureOf(api->_send("GET", "/vaults"));
    EXPECT_EQ(server.count("GET", "/api/v1/server-key"), 0u);
}

TEST_F(HttpFrame, AnUnusableServerKeyAnswerFailsAndIsAskedAgain) {
    server.setServesServerKey(false);
    // A real key pair, so the rows that carry a key fail for the one thing they name and not for
    // an unrelated reason.
    const BoxKeyPair other = BoxKeyPair::fromPrivate(randomBytes(32));
    struct Case {
        const char* name;
        LoopbackReply reply;
        int status;
    };
    auto keyEntry = [&](std::string kid) {
        return Json{{"kid", std::move(kid)}, {"public_key", other.encoded()}, {"current", true}};
    };
    LoopbackReply notJson;
    notJson.body = "not json";
    const Case cases[] = {
        {"plain refusal", LoopbackReply::refusal(404, "not_found"), 404},
        {"not JSON", notJson, 200},
        {"not an object", LoopbackReply::json(200, Json::array()), 200},
        {"another protocol", LoopbackReply::json(200, Json{{"protocol", "zn2"}, {"keys", {keyEntry(other.id())}}}),
         200},
        {"no keys", LoopbackReply::json(200, Json{{"protocol", "zn1"}, {"keys", Json::array()}}), 200},
        {"a key id that is not the key's",
         LoopbackReply::json(200, Json{{"protocol", "zn1"}, {"keys", {keyEntry("x")}}}), 200},
        {"a key that is not text",
         LoopbackReply::json(200, Json{{"protocol", "zn1"}, {"keys", {Json{{"kid", other.id()}, {"public_key", 1}}}}}),
         200},
    };
    // One client goes through all rows, so anything kept from a bad answer would show up as a
    // missing fetch in the next row.
    auto api = unpinned();
    std::size_t fetches = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&](const LoopbackRequest&) { return c.reply; });
        const ApiException e = apiFailureOf(api->_send("GET", "/vaults"));
        EXPECT_EQ(
            e.message(),
            QStringLiteral("The Zelvon service did not answer as expected (%1). Try again in a moment.").arg(c.status));
        EXPECT_FALSE(e.code().has_value());
        // Each row must add exactly one fetch: the client asks again on every send while it has no
        // key, and does not repeat the fetch within one send.
        EXPECT_EQ(server.count("GET", "/api/v1/server-key"), ++fetches);
        EXPECT_TRUE(api->serverKeyPins().empty());
    }
}

TEST_F(HttpFrame, TheCurrentKeyOfSeveralIsUsed) {
    server.setServesServerKey(false);
    // The outdated key is listed first and the server cannot open what is sealed to it, so the
    // send below succeeds only if the client goes by the "current" mark and not by the order.
    const BoxKeyPair stale = BoxKeyPair::fromPrivate(randomBytes(32));
    const std::string pin = server.channelPin();
    const auto colon = pin.find(':');
    server.setHandler([&](const LoopbackRequest& request) {
        if (request.path == "/api/v1/server-key")
            return LoopbackReply::json(
                200,
                Json{
                    {"protocol", "zn1"},
                    {"keys",
                     {Json{{"kid", stale.id()}, {"public_key", stale.encoded()}, {"current", false}},
                      Json{{"kid", pin.substr(0, colon)}, {"public_key", pin.substr(colon + 1)}, {"current", true}}}}});
        return sealedOk(request);
    });
    auto api = unpinned();
    EXPECT_EQ(test::runTask(api->_send("GET", "/vaults")), (Json{{"ok", true}}));
    // Both keys are kept, in the order the server listed them.
    EXPECT_EQ(api->serverKeyPins(), (std::vector{stale.id() + ":" + stale.encoded(), pin}));
}

// ---- What travels ----

TEST_F(HttpFrame, GetTravelsInAHeaderAndOtherMethodsInTheBody) {
    server.setHandler(sealedOk);
    auto api = pinned();
    test::runTask(
        api->_send("GET", "/vault/sync", std::nullopt, {{"limit", 500}, {"cursor", nullptr}, {"q", "a b+c"}}));
    {
        const LoopbackRequest& get = last();
        // The query does not show in the address; it travels in the sealed head and is read back
        // from there below.
        EXPECT_EQ(get.target, "/api/v1/vault/sync");
        EXPECT_TRUE(get.body.isEmpty());
        EXPECT_FALSE(get.header("Content-Type").has_value());
        EXPECT_TRUE(get.header("X-Zelvon-Sealed").has_value());
        ASSERT_TRUE(get.opened);
        EXPECT_EQ(get.opened->query, "limit=500&q=a+b%2Bc");
        EXPECT_TRUE(get.opened->body.empty());
        EXPECT_FALSE(get.opened->token.has_value());
        EXPECT_FALSE(get.opened->deviceId.has_value());
        EXPECT_FALSE(get.opened->signature.has_value());
    }
    test::runTask(api->_send("GET", "/vault/sync", std::nullopt, {{"cursor", nullptr}}));
    EXPECT_EQ(last().opened->query, "");

    test::runTask(api->_send("POST", "/vault/items/7/move", Json{{"vault_id", 3}, {"name", "x"}}));
    const LoopbackRequest& post = last();
    EXPECT_EQ(post.target, "/api/v1/vault/items/7/move");
    EXPECT_EQ(post.header("Content-Type"), std::optional<std::string>("application/vnd.zelvon.sealed"));
    EXPECT_FALSE(post.header("X-Zelvon-Sealed").has_value());
    // Member order is kept as written: sorted keys would put "name" before "vault_id".
    EXPECT_EQ(post.json().dump(), R"({"vault_id":3,"name":"x"})");
}

TEST_F(HttpFrame, TokenDeviceSignatureAndBuildLabelGoInTheSealedHead) {
    server.setHandler(sealedOk);
    auto api = pinned();
    int labelCalls = 0;
    // Counts its calls: two requests carry the label, yet the source is asked once and the result
    // is reused.
    api->buildLabelSource = [&]() -> QCoro::Task<std::optional<QString>> {
        ++labelCalls;
        co_return QStringLiteral("linux/42");
    };
    KeySet device = KeySet::generate();
    server.addDevice("17", device.sign);
    api->setToken(QStringLiteral("session-token"));
    api->setDevice(DeviceSigner{QStringLiteral("17"), device.sign});
    // The 999 ms show that the time stamp is cut to whole seconds: 1'900'000'000.999 is sent as
    // 1'900'000'000, not rounded up.
    clock.set(TimePoint(std::chrono::seconds(1'900'000'000) + std::chrono::milliseconds(999)));

    test::runTask(api->_send("PUT", "/account/keys/proof", Json{{"proof", "p"}}, {{"x", 1}}));
    test::runTask(api->_send("GET", "/devices"));
    EXPECT_EQ(labelCalls, 1);
    for (const auto& request : server.requests()) {
        ASSERT_TRUE(request->opened);
        EXPECT_EQ(request->opened->token, std::optional<std::string>("session-token"));
        EXPECT_EQ(request->opened->appLabel, std::optional<std::string>("linux/42"));
        EXPECT_EQ(request->opened->deviceId, std::optional<std::string>("17"));
        EXPECT_EQ(request->opened->timestamp, 1'900'000'000);
        EXPECT_TRUE(request->signatureValid);
    }

    api->setToken(std::nullopt);
    api->setDevice(std::nullopt);
    test::runTask(api->_send("GET", "/devices"));
    EXPECT_FALSE(last().opened->token.has_value());
    EXPECT_FALSE(last().opened->deviceId.has_value());
    EXPECT_FALSE(last().opened->signature.has_value());

    // With a wiped key the request cannot be signed. The failure comes while sealing, before
    // anything is sent, so the server's count stays the same.
    device.sign.wipeKey();
    api->setDevice(DeviceSigner{QStringLiteral("17"), device.sign});
    const std::size_t sent = server.requests().size();
    const ApiException wiped = apiFailureOf(api->_send("GET", "/devices"));
    EXPECT_EQ(wiped.message(), QStringLiteral("The request could not be sealed (key_wiped)."));
    EXPECT_EQ(server.requests().size(), sent);
}

TEST_F(HttpFrame, ABuildLabelThatDoesNotFitIsLeftOut) {
    server.setHandler(sealedOk);
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        // The label is asked for once per client, so each variant needs a new one.
        auto api = pinned();
        api->buildLabelSource = [variant]() -> QCoro::Task<std::optional<QString>> {
            // This label differs from the accepted "linux/42" just by its capital letter, which is
            // enough to leave it out.
            if (variant == 0)
                co_return QStringLiteral("Linux/42");
            if (variant == 1)
                co_return std::nullopt;
            // Thrown inside a coroutine, so it surfaces when the label is awaited, not when the
            // source is called. The request must go out all the same, just without a label.
            throw std::runtime_error("no version record");
        };
        test::runTask(api->_send("GET", "/devices"));
        EXPECT_FALSE(last().opened->appLabel.has_value());
    }
}

TEST_F(HttpFrame, IdsInAPathStayInTheirSegment) {
    server.setHandler(sealedOk);
    auto api = pinned();
    test::runTask(api->_send("DELETE", "/vault/items/" + pathSegment(QStringLiteral("../a/b?c#d e%"))));
    // Slashes, "?", "#", the space and "%" are escaped, so the server sees one segment after
    // "items". The leading dots stay, since they are now part of a longer name.
    EXPECT_EQ(last().target, "/api/v1/vault/items/..%2Fa%2Fb%3Fc%23d%20e%25");
    EXPECT_TRUE(last().opened);
}

TEST_F(HttpFrame, AnswersOf2xxGiveTheirJsonOrNothing) {
    auto api = pinned();
    struct Case {
        int status;
        std::string body;
        Json expected;
    };
    // An empty body gives a null Json, and so does a 204 whatever it carries, hence the text that
    // is not JSON. The top level may be an array as well as an object.
    const Case cases[] = {
        {200, R"({"a":[1,2]})", Json{{"a", {1, 2}}}},
        {201, "", Json()},
        {204, "not json", Json()},
        {200, "[3]", Json::array({3})},
    };
    for (const Case& c : cases) {
        server.setHandler([&](const LoopbackRequest& r) { return LoopbackServer::sealedText(r, c.status, c.body); });
        EXPECT_EQ(test::runTask(api->_send("POST", "/x")), c.expected);
    }
}

// ---- Clock offset ----

TEST_F(HttpFrame, AnOutOfRangeTimeStampIsRetriedOnceWithTheServersTime) {
    // Seconds by which the pretended server clock leads the client's, far beyond the 30 the
    // handler tolerates.
    const std::int64_t ahead = 1000;
    bool alwaysRefuse = false;
    bool withServerTime = true;
    server.setHandler([&](const LoopbackRequest& request) {
        const std::int64_t serverNow = clock.nowSeconds() + ahead;
        if (alwaysRefuse || std::llabs(request.opened->timestamp - serverNow) > 30) {
            Json details = Json::object();
            if (withServerTime)
                details["server_time"] = serverNow;
            return sealedRefusal(request, 401,
                                 Json{{"code", "timestamp_out_of_range"}, {"message", "Clock"}, {"details", details}});
        }
        return sealedOk(request);
    });
    auto api = pinned();
    // The first attempt is stamped T and refused, as the server's time is T + 1000. The refusal
    // brings that time along, the client takes the difference of 1000 as its offset and sends
    // again stamped T + 1000, which passes. Hence two requests for one call.
    EXPECT_EQ(test::runTask(api->_send("GET", "/devices")), (Json{{"ok", true}}));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0]->opened->timestamp, clock.nowSeconds());
    EXPECT_EQ(server.requests()[1]->opened->timestamp, clock.nowSeconds() + ahead);
    // The second attempt is sealed anew with its own nonce and is not a copy of the first.
    EXPECT_NE(server.requests()[0]->opened->nonce, server.requests()[1]->opened->nonce);
    EXPECT_EQ(api->clockOffset(), ahead);

    clock.advance(std::chrono::seconds(5));
    test::runTask(api->_send("GET", "/devices"));
    ASSERT_EQ(server.requests().size(), 3u);
    // The offset is applied from the start now, so 5 s later one request is enough: it is stamped
    // T + 5 + 1000.
    EXPECT_EQ(server.requests()[2]->opened->timestamp, clock.nowSeconds() + ahead);

    alwaysRefuse = true;
    const ApiException twice = apiFailureOf(api->_send("GET", "/devices"));
    EXPECT_EQ(twice.code(), std::optional<std::string>("timestamp_out_of_range"));
    // Three requests before and two now: the retry happens once per call, and a second refusal
    // goes to the caller.
    EXPECT_EQ(server.requests().size(), 5u);

    // A new client starts without an offset. Since the refusal no longer names the server's time,
    // there is nothing to correct by, so no retry follows and the count grows by one.
    auto fresh = pinned();
    withServerTime = false;
    const ApiException once = apiFailureOf(fresh->_send("GET", "/devices"));
    EXPECT_EQ(once.message(), QStringLiteral("Clock"));
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_EQ(fresh->clockOffset(), 0);
}

// ---- Refusals ----

TEST_F(HttpFrame, PlainRefusalsGiveTheirSentences) {
    auto api = pinned();
    struct Case {
        const char* code;
        int status;
        QString message;
    };
    // The client picks the sentence by the code. Codes without a sentence of their own share a
    // general one that shows the status.
    const Case cases[] = {
        {"too_many_requests", 429, QStringLiteral("Too many requests. Wait a moment and try again.")},
        {"service_unavailable", 503,
         QStringLiteral("The Zelvon service is temporarily unavailable. Try again in a moment.")},
        {"https_required", 400, QStringLiteral("The server only accepts HTTPS connections.")},
        {"not_found", 404,
         QStringLiteral("The server does not know this request. Update the app or check the server address.")},
        {"method_not_allowed", 405,
         QStringLiteral("The server does not know this request. Update the app or check the server address.")},
        {"channel_required", 400, QStringLiteral("The server could not process the request (400). Try again.")},
        {"channel_malformed", 400, QStringLiteral("The server could not process the request (400). Try again.")},
        {"channel_invalid", 401, QStringLiteral("The server could not process the request (401). Try again.")},
        {"server_error", 500, QStringLiteral("The server could not process the request (500). Try again.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        server.setHandler([&](const LoopbackRequest&) {
            // Message and details are filled in although the answer is not sealed, to show below
            // that nothing but the code and the status is taken from it.
            return LoopbackReply::json(
                c.status, Json{{"error", Json{{"code", c.code},
                                              {"message", "server words"},
                                              {"details", Json{{"retry_after", 30}, {"fields", Json{{"a", "b"}}}}}}}});
        });
        const ApiException e = apiFailureOf(api->_send("POST", "/x", Json::object()));
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.code(), std::optional<std::string>(c.code));
        EXPECT_EQ(e.status(), std::optional<int>(c.status));
        EXPECT_TRUE(e.details().empty());
        EXPECT_TRUE(e.fieldErrors().empty());
        EXPECT_FALSE(e.retryAfter().has_value());
    }
}

TEST_F(HttpFrame, AnswersThatDoNotComeThroughTheChannelAreRefused) {
    auto api = pinned();
    const QString untrusted = QStringLiteral("The answer did not come from the server this device trusts. Check your "
                                             "network; someone may be interfering with it.");
    LoopbackReply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", server.baseUrl().toStdString() + "/elsewhere"}};
    const std::vector<std::pair<const char*, std::function<LoopbackReply(const LoopbackRequest&)>>> cases = {
        {"a plain success",
         [](const LoopbackRequest&) {
             return LoopbackReply::json(200, Json{{"ok", true}});
         }},
        {"a plain refusal outside the channel's set",
         [](const LoopbackRequest&) { return LoopbackReply::refusal(403, "forbidden"); }},
        {"a redirect", [&](const LoopbackRequest&) { return redirect; }},
        {"a tampered sealed answer",
         [](const LoopbackRequest& r) {
             LoopbackReply reply = sealedOk(r);
             reply.body[reply.body.size() - 1] = static_cast<char>(reply.body.back() ^ 1);
             return reply;
         }},
        {"an answer sealed for another request",
         [&](const LoopbackRequest& r) {
             // Kept between calls, as the handler runs once per request. The first call remembers
             // a request and answers properly; later calls seal the answer for the remembered
             // request, which the client must refuse.
             static std::shared_ptr<const LoopbackRequest> earlier;
             if (!earlier) {
                 earlier = server.requests().front();
                 return sealedOk(r);
             }
             return sealedOk(*earlier);
         }},
    };
    for (const auto& [name, handler] : cases) {
        SCOPED_TRACE(name);
        server.setHandler(handler);
        // Uses up the handler's first call, the one that is answered properly, so that the request
        // under test gets the mismatched answer.
        if (std::string_view(name) == "an answer sealed for another request")
            test::runTask(api->_send("GET", "/first"));
        const std::size_t before = server.requests().size();
        const ApiException e = apiFailureOf(api->_send("GET", "/x"));
        EXPECT_EQ(e.message(), untrusted);
        EXPECT_EQ(e.code(), std::optional<std::string>("channel_untrusted"));
        // The status came outside the channel as well, so it is not passed on.
        EXPECT_FALSE(e.status().has_value());
        EXPECT_EQ(server.requests().size(), before + 1);
    }
    EXPECT_EQ(server.count("GET", "/elsewhere"), 0u);
}

TEST_F(HttpFrame, SealedRefusalsCarryTheServersWords) {
    auto api = pinned();
    auto refuse = [&](int status, Json error) {
        // Captures by copy, since the handler stays in the server after this helper has returned
        // and its parameters are gone.
        server.setHandler([=](const LoopbackRequest& r) { return sealedRefusal(r, status, error); });
        return apiFailureOf(api->_send("POST", "/x", Json::object()));
    };

    const ApiException bare = refuse(404, Json());
    EXPECT_EQ(bare.message(), QStringLiteral("Request failed (404)."));
    EXPECT_FALSE(bare.code().has_value());
    EXPECT_EQ(bare.status(), std::optional<int>(404));

    // A message that says nothing reads as none.
    EXPECT_EQ(refuse(409, Json{{"code", "conflict"}, {"message", " "}}).message(),
              QStringLiteral("Request failed (409)."));

    server.setHandler([](const LoopbackRequest& r) { return LoopbackServer::sealedText(r, 500, "oops"); });
    EXPECT_EQ(apiFailureOf(api->_send("GET", "/x")).message(), QStringLiteral("Request failed (500)."));

    // A field may hold a list or a single text. The first entry of a list is used, so "email"
    // gives "taken", and a field with an empty list is left out.
    const Json details = {{"fields", {{"email", {"taken", "bad"}}, {"name", "short"}, {"none", Json::array()}}},
                          {"retry_after", 30}};
    const ApiException invalid =
        refuse(422, Json{{"code", "validation_failed"}, {"message", "Check the form."}, {"details", details}});
    EXPECT_EQ(invalid.message(), QStringLiteral("Check the form."));
    EXPECT_EQ(invalid.code(), std::optional<std::string>("validation_failed"));
    EXPECT_EQ(invalid.status(), std::optional<int>(422));
    EXPECT_EQ(invalid.fieldErrors(), (std::map<QString, QString>{{QStringLiteral("email"), QStringLiteral("taken")},
                                                                 {QStringLiteral("name"), QStringLiteral("short")}}));
    EXPECT_EQ(invalid.retryAfter(), std::optional<std::int64_t>(30));
    EXPECT_EQ(invalid.details(), details);
    EXPECT_FALSE(invalid.isUnauthorized());

    const ApiException dated =
        refuse(429, Json{{"code", "slow_down"}, {"details", {{"retry_after", "2030-01-01T00:00:10Z"}}}});
    // A date is turned into Unix seconds, so the result is a point in time: 2030 begins at
    // 1'893'456'000 and the 10 s are added. A plain number such as the 30 above comes back
    // unchanged.
    EXPECT_EQ(dated.retryAfter(), std::optional<std::int64_t>(1'893'456'010));
    EXPECT_FALSE(refuse(429, Json{{"code", "slow_down"}}).retryAfter().has_value());

    const ApiException ended = refuse(401, Json{{"code", "unauthenticated"}, {"message", "Sign in again."}});
    EXPECT_TRUE(ended.isUnauthorized());

    const ApiException approval =
        refuse(409, Json{{"code", "already_approved"}, {"message", "server words"}, {"details", Json::object()}});
    // For this code the client's own sentence wins over the server's. value() would throw if there
    // were none, which would fail the test.
    EXPECT_EQ(approval.message(), approvalErrorMessage("already_approved", Json::object()).value());
}

TEST_F(HttpFrame, ATooOldClientIsToldTheMinimumBuild) {
    auto api = pinned();
    std::vector<std::int64_t> told;
    api->onClientTooOld = [&](std::int64_t build) { told.push_back(build); };
    const QString tooOld =
        QStringLiteral("This version of Zelvon is no longer supported by the server. Update the app to continue.");
    // Just a positive whole number counts as a build: 512 is reported, while 0, a text, a negative
    // number and a missing entry are not. The message to the user is the same in all five cases.
    for (const Json& minimum : {Json(512), Json(0), Json("600"), Json(-3), Json()}) {
        server.setHandler([&](const LoopbackRequest& r) {
            Json details = Json::object();
            if (!minimum.is_null())
                details["minimum_build"] = minimum;
            return sealedRefusal(r, 426, Json{{"code", "client_too_old"}, {"message", "old"}, {"details", details}});
        });
        const ApiException e = apiFailureOf(api->_send("GET", "/x"));
        EXPECT_EQ(e.message(), tooOld);
        EXPECT_EQ(e.code(), std::optional<std::string>("client_too_old"));
    }
    EXPECT_EQ(told, std::vector<std::int64_t>{512});
}

// ---- Paging ----

TEST_F(HttpFrame, PagesReadAtMostTwoPages) {
    auto api = pinned();
    // Page 1 gives the ids 1000 to 1099 and page 2 gives 2000 to 2099. The extra text in each page
    // must be dropped, which is why the two pages make 200 rows and not 202.
    auto rowsOf = [](int page) {
        Json rows = Json::array();
        for (int i = 0; i < 100; ++i)
            rows.push_back(Json{{"id", page * 1000 + i}});
        rows.push_back("not an object");
        return rows;
    };
    Json meta = Json{{"last_page", 5}};
    server.setHandler([&](const LoopbackRequest& r) {
        // Looking for "page=2" is enough to tell the pages apart, because "per_page=100" does not
        // contain it.
        const int page = r.opened->query.find("page=2") != std::string::npos ? 2 : 1;
        Json answer = {{"data", rowsOf(page)}};
        if (!meta.is_null())
            answer["meta"] = meta;
        return LoopbackServer::sealed(r, 200, answer);
    });
    const std::vector<Json> rows = test::runTask(api->_pages("/vault/alerts", {{"organization_id", 4}}));
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows.front()["id"], 1000);
    EXPECT_EQ(rows.back()["id"], 2099);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0]->opened->query, "organization_id=4&page=1&per_page=100");
    EXPECT_EQ(server.requests()[1]->opened->query, "organization_id=4&page=2&per_page=100");

    // None of these leads to a second page: no meta at all, a last page of 1, or a last page given
    // as text.
    for (const Json& stop : {Json(), Json{{"last_page", 1}}, Json{{"last_page", "1"}}, Json{{"last_page", "x"}}}) {
        meta = stop;
        const std::size_t before = server.requests().size();
        EXPECT_EQ(test::runTask(api->_pages("/vault/alerts")).size(), 100u);
        EXPECT_EQ(server.requests().size(), before + 1);
    }

    server.setHandler([](const LoopbackRequest& r) { return LoopbackServer::sealed(r, 200, Json::array()); });
    EXPECT_EQ(apiFailureOf(api->_pages("/vault/alerts")).message(),
              QStringLiteral("Unexpected response from the server."));
}

TEST_F(HttpFrame, TheSignedInUserIsAskedOnce) {
    auto api = pinned();
    Json session = Json{{"user", Json{{"id", 42}, {"name", "Ada"}}}};
    server.setHandler([&](const LoopbackRequest& r) { return LoopbackServer::sealed(r, 200, session); });
    EXPECT_EQ(test::runTask(api->_me()), QStringLiteral("42"));
    EXPECT_EQ(test::runTask(api->_me()), QStringLiteral("42"));
    EXPECT_EQ(server.count("GET", "/api/v1/auth/session"), 1u);

    // The first client has its answer stored and would not ask again, so the missing user is tried
    // with a new one.
    auto other = pinned();
    session = Json{{"user", nullptr}};
    EXPECT_EQ(apiFailureOf(other->_me()).message(), QStringLiteral("Unexpected response from the server."));
}

} // namespace
} // namespace zelvon
