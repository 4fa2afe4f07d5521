// Answers built to exhaust the client's stack: JSON nested far deeper than any answer of ours, from a real HTTP
// server on loopback. Each is refused like any other malformed answer.
#include <gtest/gtest.h>

#include "core/https/http_zelvon_api.h"
#include "crypto/channel.h"
#include "support/loopback_server.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using test::LoopbackReply;
using test::LoopbackRequest;
using test::LoopbackServer;

// The using-declarations make the inherited constructors and _send callable from the tests. A test
// can then send a bare method and path and look at how the answer is handled, without a typed
// operation decoding it afterwards.
class SendingApi : public HttpZelvonApi {
public:
    using HttpZelvonApi::_send;
    using HttpZelvonApi::HttpZelvonApi;
};

// The brackets balance (depth 2 gives [[]]), so the text is well-formed JSON and its depth is the
// only thing to refuse.
std::string deepArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 2 gives {"a":{"a":1}}. Objects are built as well as arrays because a parser may handle the
// two in separate code.
std::string deepObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

LoopbackReply plainReply(int status, std::string body) {
    LoopbackReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = QByteArray::fromStdString(body);
    return reply;
}

// Only ApiException counts as the expected failure; another exception type escapes and fails the
// test. If the request succeeds, the test is marked as failed and an exception with an empty
// message is returned, since the function must return something.
ApiException hostileFailureOf(QCoro::Task<Json>&& task) {
    try {
        test::runTask(std::move(task));
    } catch (const ApiException& e) {
        return e;
    }
    ADD_FAILURE() << "the request did not fail";
    return ApiException(QString());
}

// GoogleTest builds a new fixture for each test, so handlers and recorded state don't carry over.
// The client is made in the test itself because the pins it is given differ.
class HostileAnswers : public ::testing::Test {
protected:
    LoopbackServer server;
    ManualClock clock;
};

TEST_F(HostileAnswers, AServerKeyAnswerNested100000DeepIsAnUnusableAnswer) {
    server.setServesServerKey(false);
    const std::string body = R"({"keys":)" + deepArrays(100'000) + R"(,"protocol":"zn1"})";
    // The handler ignores its request, so whatever the client asks for first gets the deep body
    // with status 200. The client has no pin here.
    server.setHandler([&](const LoopbackRequest&) { return plainReply(200, body); });
    SendingApi api(server.baseUrl(), {}, clock);
    const ApiException e = hostileFailureOf(api._send("GET", "/vaults", std::nullopt));
    EXPECT_EQ(e.message(),
              QStringLiteral("The Zelvon service did not answer as expected (200). Try again in a moment."));
    // The same bytes go straight to the reader, which must give no value instead of throwing or
    // overflowing the stack.
    const std::vector<std::uint8_t> bytes(body.begin(), body.end());
    EXPECT_FALSE(readServerKeys(200, bytes).has_value());
}

TEST_F(HostileAnswers, APlainRefusalWithAnErrorNested50000DeepIsNotTrusted) {
    const std::string body = R"({"error":{"code":"too_many_requests","x":)" + deepObjects(50'000) + "}}";
    server.setHandler([&](const LoopbackRequest&) { return plainReply(429, body); });
    SendingApi api(server.baseUrl(), {server.channelPin()}, clock);
    // The client holds a pin but the answer is not sealed. The code in the body must not reach the
    // caller: channel_untrusted is expected, not too_many_requests.
    const ApiException e = hostileFailureOf(api._send("GET", "/x", std::nullopt));
    EXPECT_EQ(e.code(), std::optional<std::string>("channel_untrusted"));
}

TEST_F(HostileAnswers, ASealedAnswerWithAnIdNested100000DeepGivesNothing) {
    const std::string body = R"({"id":)" + deepObjects(100'000) + "}";
    server.setHandler([&](const LoopbackRequest& r) { return LoopbackServer::sealedText(r, 200, body); });
    SendingApi api(server.baseUrl(), {server.channelPin()}, clock);
    // This answer is sealed, so it comes through the channel properly and only its content is
    // unusable. The request then succeeds with a null Json instead of throwing.
    EXPECT_EQ(test::runTask(api._send("POST", "/x", Json::object())), Json());
}

TEST_F(HostileAnswers, ASealedRefusalNested100000DeepStillGivesItsStatus) {
    const std::string body = R"({"error":{"code":"validation_failed","details":)" + deepArrays(100'000) + "}}";
    server.setHandler([&](const LoopbackRequest& r) { return LoopbackServer::sealedText(r, 422, body); });
    SendingApi api(server.baseUrl(), {server.channelPin()}, clock);
    const ApiException e = hostileFailureOf(api._send("POST", "/x", Json::object()));
    // The body can't be read, but the status doesn't depend on it, so the caller can still tell a
    // 422 from other failures.
    EXPECT_EQ(e.status(), std::optional<int>(422));
}

} // namespace
} // namespace zelvon
