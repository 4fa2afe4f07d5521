// A small HTTP/1.1 server on 127.0.0.1 for tests of the server API: it reads each request, hands it to the test's
// handler and writes the answer the handler scripts, whole, cut short or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QTcpServer>

#include "core/http_transport.h"
#include "core/json.h"

namespace zelvon::test {

// One request as it arrived.
struct LoopbackRequest {
    std::string method;
    std::string target;  // the request target of the request line
    std::string path;    // the target without its query
    std::string version; // "HTTP/1.1"
    WireHeaders headers;
    QByteArray body;

    std::optional<std::string> header(std::string_view name) const;
};

// An answer scripted by a test.
struct LoopbackReply {
    enum class Delivery {
        whole,  // head and body, then the connection closes
        stall,  // head and the first `sentBytes` bytes of the body, then nothing more
        silent, // nothing at all: the connection stays open
    };

    int status = 200;
    WireHeaders headers;
    QByteArray body;
    // The Content-Length to declare; the body's size when absent.
    std::optional<std::uint64_t> declaredLength;
    // No Content-Length at all: the body ends when the connection closes.
    bool undeclaredLength = false;
    Delivery delivery = Delivery::whole;
    std::size_t sentBytes = 0;

    // A JSON answer: Content-Type application/json.
    static LoopbackReply json(int status, const Json& value);
    // A plain refusal of the shape {"error": {"code", "message"}}.
    static LoopbackReply refusal(int status, std::string_view code, std::string_view message = "refused");
};

class LoopbackServer {
public:
    using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    quint16 port() const;
    // "http://127.0.0.1:<port>"
    QString baseUrl() const;

    // Every request goes to the handler; without one the answer is a plain 404.
    void setHandler(Handler handler) { _handler = std::move(handler); }

    // The requests received so far, in order.
    const std::vector<std::shared_ptr<const LoopbackRequest>>& requests() const { return _requests; }
    // How many requests had this method and path.
    std::size_t count(std::string_view method, std::string_view path) const;

private:
    class Connection;
    void _accept();
    LoopbackReply _answer(const LoopbackRequest& request);

    QTcpServer _server;
    Handler _handler;
    std::vector<std::shared_ptr<const LoopbackRequest>> _requests;
};

} // namespace zelvon::test
