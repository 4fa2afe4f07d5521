// The whole-exchange time limit against a server that drips its answer, and plain http to ".localhost" names.
#include <memory>

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include "core/api/api_exception.h"
#include "core/https/http_transport.h"
#include "support/loopback_server.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

// Answers the first request with a head announcing a large body, then sends one byte whenever asked.
class DrippingServer {
public:
    // Listens on loopback at a port the system picks. The state is kept once for the whole server,
    // not per connection, so an instance serves a single exchange.
    DrippingServer() {
        _server.listen(QHostAddress::LocalHost);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            _socket = _server.nextPendingConnection();
            QObject::connect(_socket, &QTcpSocket::readyRead, _socket, [this] {
                _request += _socket->readAll();
                // The request may arrive in pieces, so it is collected until the blank line that
                // ends its head; the flag keeps later data from sending a second answer head.
                if (!_headSent && _request.contains("\r\n\r\n")) {
                    _headSent = true;
                    _socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n");
                }
            });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/drip").arg(_server.serverPort())); }
    bool headSent() const { return _headSent; }
    // Does nothing before a client connects. Callers wait for headSent() first, so that no byte
    // goes ahead of the status line.
    void drip() {
        if (_socket)
            _socket->write("x");
    }

private:
    QTcpServer _server;
    QTcpSocket* _socket = nullptr;
    QByteArray _request;
    bool _headSent = false;
};

TEST(HttpWireTotalLimit, ADrippingAnswerEndsAtTheTotalLimit) {
    DrippingServer server;
    ManualClock clock;
    HttpWire wire(clock);
    auto outcome = test::startTask(wire.exchange("GET", server.url()));
    ASSERT_TRUE(test::processEventsUntil([&] { return server.headSent(); }));
    // Has to stay below the limit between chunks, or the exchange would end for that reason and
    // not for its total length.
    const auto step = std::chrono::seconds(20);
    std::chrono::seconds elapsed{0};
    // Stops once the next step would reach the limit. Were the limit 90 s, it would run to 80 s
    // and leave 10 s for the last advance below.
    while (elapsed + step < WireLimits::totalTimeout) {
        server.drip();
        test::processEventsUntil([] { return false; }, std::chrono::milliseconds(10));
        clock.advance(step);
        elapsed += step;
        test::processEventsUntil([] { return false; }, std::chrono::milliseconds(5));
        ASSERT_FALSE(outcome->done) << "ended after " << elapsed.count() << " s";
    }
    server.drip();
    clock.advance(WireLimits::totalTimeout - elapsed);
    ASSERT_TRUE(test::processEventsUntil([&] { return outcome->done; }));
    try {
        outcome->get();
        ADD_FAILURE() << "the exchange succeeded";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("The server took too long to respond."));
    }
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(HttpWireLocalhost, NamesUnderLocalhostGoToTheLoopbackAddress) {
    test::LoopbackServer server;
    server.setHandler([](const test::LoopbackRequest&) { return test::LoopbackReply::json(200, Json{{"ok", true}}); });
    HttpWire wire;
    // Mixed case on purpose: the Host header checked below must keep the name, in lower case, and
    // not show the loopback address that was dialled.
    const QString host = QStringLiteral("vault.Dev.localhost:%1").arg(server.port());
    auto outcome = test::startTask(wire.exchange("GET", QUrl(QStringLiteral("http://") + host + QStringLiteral("/x"))));
    ASSERT_TRUE(test::processEventsUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->get().status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0]->header("Host"),
              QStringLiteral("vault.dev.localhost:%1").arg(server.port()).toStdString());

    struct Case {
        const char* host;
        bool local;
    };
    // A label is required before ".localhost", so the bare name and ".localhost" are not matched,
    // and neither is a name that merely ends or begins with the word.
    for (const Case& c : {Case{"a.localhost", true}, Case{"A.LOCALHOST", true}, Case{"localhost", false},
                          Case{".localhost", false}, Case{"localhost.example", false}, Case{"xlocalhost", false}})
        EXPECT_EQ(isLocalhostName(QString::fromUtf8(c.host)), c.local) << c.host;
}

} // namespace
} // namespace zelvon
