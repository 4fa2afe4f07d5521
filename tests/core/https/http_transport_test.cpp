// The HTTP exchange against a real server on loopback, and the query and path encodings of the send path.
#include <gtest/gtest.h>

#include "core/api/api_exception.h"
#include "core/https/http_transport.h"
#include "support/loopback_server.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using test::LoopbackReply;
using test::LoopbackRequest;
using test::LoopbackServer;

constexpr std::size_t kLimit = WireLimits::maxAnswerBytes;

QUrl urlOf(const LoopbackServer& server, const char* path) {
    return QUrl(server.baseUrl() + QString::fromUtf8(path));
}

// Fetches the result of a finished task and returns the message of its ApiException, checking on
// the way that a transport failure carries neither a code nor a status. A task that succeeded
// gives "(no failure)", which no test expects, so the caller's comparison fails with a readable
// text. Callers wait for the task to be done first.
template <typename T> QString transportFailureOf(std::shared_ptr<test::TaskOutcome<T>> outcome) {
    try {
        outcome->get();
    } catch (const ApiException& e) {
        EXPECT_FALSE(e.code().has_value());
        EXPECT_FALSE(e.status().has_value());
        return e.message();
    }
    return QStringLiteral("(no failure)");
}

TEST(HttpWire, GetCarriesNoBodyAndNoContentTypeAndAsksForNoCompression) {
    LoopbackServer server;
    server.setHandler([](const LoopbackRequest&) { return LoopbackReply::json(200, Json{{"ok", true}}); });
    HttpWire wire;
    const WireResponse answer =
        test::runTask(wire.exchange("GET", urlOf(server, "/api/v1/x"), {{"X-Zelvon-Sealed", "abc"}}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, utf8Bytes(std::string_view(R"({"ok":true})")));
    EXPECT_EQ(answer.header("content-type"), std::optional<std::string>("application/json"));
    // Ends the test here if the server saw nothing, because front() on an empty list is undefined.
    ASSERT_EQ(server.requests().size(), 1u);
    const LoopbackRequest& seen = *server.requests().front();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_TRUE(seen.body.isEmpty());
    EXPECT_FALSE(seen.header("Content-Type").has_value());
    // Passes both when the header is absent, which value_or turns into "0", and when it is sent as
    // 0.
    EXPECT_EQ(seen.header("Content-Length").value_or("0"), "0");
    EXPECT_EQ(seen.header("Accept-Encoding"), std::optional<std::string>("identity"));
    EXPECT_EQ(seen.header("X-Zelvon-Sealed"), std::optional<std::string>("abc"));
}

TEST(HttpWire, PostSendsItsBodyAndHeaders) {
    LoopbackServer server;
    server.setHandler([](const LoopbackRequest&) { return LoopbackReply::json(201, Json::object()); });
    HttpWire wire;
    const WireResponse answer =
        test::runTask(wire.exchange("POST", urlOf(server, "/api/v1/y"),
                                    {{"Content-Type", "application/vnd.zelvon.sealed"}}, QByteArray("\x01\x02", 2)));
    EXPECT_EQ(answer.status, 201);
    const LoopbackRequest& seen = *server.requests().front();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, QByteArray("\x01\x02", 2));
    EXPECT_EQ(seen.header("Content-Type"), std::optional<std::string>("application/vnd.zelvon.sealed"));
}

TEST(HttpWire, RedirectsAndCompressedBodiesAreHandedBackAsTheyCame) {
    LoopbackServer server;
    server.setHandler([&](const LoopbackRequest& request) {
        if (request.path == "/moved") {
            LoopbackReply reply;
            reply.status = 302;
            reply.headers = {{"Location", server.baseUrl().toStdString() + "/elsewhere"}};
            return reply;
        }
        LoopbackReply reply;
        reply.headers = {{"Content-Encoding", "gzip"}};
        // The length is given because the fourth byte is zero and would end a C string: 4 bytes
        // and the 15 of the text make 19.
        reply.body = QByteArray("\x1f\x8b\x08\x00not really gzip", 19);
        return reply;
    });
    HttpWire wire;
    const WireResponse moved = test::runTask(wire.exchange("GET", urlOf(server, "/moved")));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(server.count("GET", "/elsewhere"), 0u);

    const WireResponse packed = test::runTask(wire.exchange("GET", urlOf(server, "/packed")));
    // The bytes after the gzip mark are not a compressed stream, so an attempt to unpack them
    // would fail or change the body.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(packed.body.data()), static_cast<qsizetype>(packed.body.size())),
              QByteArray("\x1f\x8b\x08\x00not really gzip", 19));
}

TEST(HttpWire, AnswersUpToTheLimitAreReadAndOneByteMoreFails) {
    LoopbackServer server;
    const QByteArray exact(static_cast<qsizetype>(kLimit), 'a');
    const QByteArray oneMore = exact + 'b';
    struct Case {
        const char* name;
        std::size_t size;
        bool declared;
        bool fails;
    };
    const Case cases[] = {
        // Declared: the declared length passes the check at the head, then the count passes while reading.
        {"exact, declared", kLimit, true, false},
        // Undeclared: only the count while reading can stop it (a declared excess is refused at the head, below).
        {"one more, counted while reading", kLimit + 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&](const LoopbackRequest&) {
            LoopbackReply reply;
            reply.body = c.size == kLimit ? exact : oneMore;
            reply.undeclaredLength = !c.declared;
            return reply;
        });
        HttpWire wire;
        auto outcome = test::startTask(wire.exchange("GET", urlOf(server, "/big")));
        ASSERT_TRUE(test::processEventsUntil([&] { return outcome->done; }));
        if (c.fails) {
            EXPECT_EQ(transportFailureOf(outcome), QStringLiteral("The server sent an answer that is too large."));
        } else {
            const WireResponse answer = outcome->get();
            EXPECT_EQ(static_cast<std::size_t>(answer.body.size()), kLimit);
        }
    }
}

TEST(HttpWire, ADeclaredLengthAboveTheLimitFailsBeforeTheBodyIsRead) {
    LoopbackServer server;
    server.setHandler([](const LoopbackRequest&) {
        LoopbackReply reply;
        // One byte above the limit is announced while just 16 are sent and the server then stalls.
        // Counting received bytes would never pass the limit, so the failure can come only from
        // the declared length.
        reply.declaredLength = kLimit + 1;
        reply.body = QByteArray(16, 'a');
        reply.delivery = LoopbackReply::Delivery::stall;
        reply.sentBytes = 16;
        return reply;
    });
    HttpWire wire;
    auto outcome = test::startTask(wire.exchange("GET", urlOf(server, "/big")));
    ASSERT_TRUE(test::processEventsUntil([&] { return outcome->done; }));
    EXPECT_EQ(transportFailureOf(outcome), QStringLiteral("The server sent an answer that is too large."));
}

TEST(HttpWire, TimeLimitsRunOnTheClock) {
    LoopbackServer server;
    ManualClock clock;
    HttpWire wire(clock);
    struct Case {
        const char* name;
        LoopbackReply::Delivery delivery;
        std::chrono::seconds limit;
    };
    const Case cases[] = {
        {"no answer head", LoopbackReply::Delivery::silent, WireLimits::headerTimeout},
        {"a body that stops", LoopbackReply::Delivery::stall, WireLimits::chunkTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server serves both cases and keeps its list of requests, so arrival is judged
        // against the count before this case.
        const std::size_t before = server.requests().size();
        server.setHandler([&](const LoopbackRequest&) {
            LoopbackReply reply;
            reply.body = QByteArray(100, 'x');
            reply.delivery = c.delivery;
            // Matters to the stalling case: 10 of the 100 body bytes arrive and then nothing,
            // which leaves the wait for the next chunk running.
            reply.sentBytes = 10;
            return reply;
        });
        auto outcome = test::startTask(wire.exchange("GET", urlOf(server, "/slow")));
        ASSERT_TRUE(test::processEventsUntil([&] { return server.requests().size() > before; }));
        // Let the head and the first bytes arrive before time moves.
        test::processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
        // Stops one second short of the limit, where the exchange must still be open; the next
        // advance reaches the limit exactly. Together they pin the limit to the second, so it can
        // fire neither early nor late.
        clock.advance(c.limit - std::chrono::seconds(1));
        // Gives a timeout that fired too early the chance to finish the task, or the check below
        // would pass without having seen it.
        test::processEventsUntil([] { return false; }, std::chrono::milliseconds(20));
        EXPECT_FALSE(outcome->done);
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(test::processEventsUntil([&] { return outcome->done; }));
        EXPECT_EQ(transportFailureOf(outcome), QStringLiteral("The server took too long to respond."));
    }
    // Both exchanges have ended, so a timer left here would be one that was not cancelled on
    // failure.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(HttpWire, AServerThatIsNotThereCannotBeReached) {
    quint16 port = 0;
    {
        // The server takes a free port and gives it up at the end of this block, which leaves an
        // address on loopback where nothing should be listening.
        LoopbackServer gone;
        port = gone.port();
    }
    HttpWire wire;
    auto outcome =
        test::startTask(wire.exchange("GET", QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1/x").arg(port))));
    ASSERT_TRUE(test::processEventsUntil([&] { return outcome->done; }));
    EXPECT_EQ(transportFailureOf(outcome),
              QStringLiteral("Could not reach the Zelvon service. Check your connection and try again."));
}

TEST(QueryEncoding, EncodesPairsInOrderAndLeavesOutAbsentValues) {
    struct Case {
        QueryParams params;
        std::string expected;
    };
    // Null values drop the whole pair, so limit 500, a null cursor and 3 give just two pairs. A
    // space becomes "+", and for that reason a real plus has to become %2B. Text beyond ASCII is
    // encoded byte by byte from its UTF-8 form, and names are encoded like values.
    const Case cases[] = {
        {{}, ""},
        {{{"cursor", nullptr}}, ""},
        {{{"limit", 500}, {"cursor", nullptr}, {"revocations_after", 3}}, "limit=500&revocations_after=3"},
        {{{"q", "a b+c"}}, "q=a+b%2Bc"},
        {{{"q", "&=?#/%"}}, "q=%26%3D%3F%23%2F%25"},
        {{{"q", "-._~Az09"}}, "q=-._~Az09"},
        {{{"q", "\xC3\xA9"}}, "q=%C3%A9"},
        {{{"flag", true}, {"a b", "x"}}, "flag=true&a+b=x"},
        {{{"updated_since", "2000-01-01T00:00:00+00:00"}}, "updated_since=2000-01-01T00%3A00%3A00%2B00%3A00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encodeQuery(c.params), c.expected);
}

TEST(PathSegment, KeepsAnIdInsideItsSegment) {
    EXPECT_EQ(pathSegment(QStringLiteral("42")), "42");
    EXPECT_EQ(pathSegment(QStringLiteral("a-b_c.d~e")), "a-b_c.d~e");
    // The slash is what would open a new segment; as %2F it leaves "..%2Fadmin" one segment, and
    // the dots inside it no longer mean a step up.
    EXPECT_EQ(pathSegment(QStringLiteral("../admin")), "..%2Fadmin");
    // A space is %20 here and not "+" as in a query, because in a path a plus stands for itself.
    EXPECT_EQ(pathSegment(QStringLiteral("x?y#z w")), "x%3Fy%23z%20w");
    EXPECT_EQ(pathSegment(QStringLiteral("50%")), "50%25");
    EXPECT_EQ(pathSegment(QStringLiteral("\u00e9")), "%C3%A9");
    // Encoding cannot help with these: dots need no escape, so "." and ".." would stay as they are
    // and be resolved as steps in the path, and an empty id would leave a segment with nothing in
    // it. They are refused with an exception instead.
    for (const char* bad : {"", ".", ".."}) {
        try {
            pathSegment(QString::fromUtf8(bad));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ApiException& e) {
            EXPECT_EQ(e.message(),
                      QStringLiteral("The request names an id that is not valid (empty, \".\" or \"..\")."));
        }
    }
}

} // namespace
} // namespace zelvon
