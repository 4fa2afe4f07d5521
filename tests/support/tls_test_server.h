// A small HTTPS/1.1 server on 127.0.0.1 for tests of clients that must speak TLS: it makes its own self-signed
// certificate for 127.0.0.1 and localhost, hands every request to the test's handler and writes the answer the
// handler scripts, whole, cut short or not at all. Clients trust it through clientTls(), never the system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QString>
#include <QUrl>

namespace zelvon::test {

// A self-signed certificate and its private key.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
};

// A fresh P-256 certificate for the given subject alternative names ("IP:127.0.0.1,DNS:localhost").
TestCertificate makeSelfSignedCertificate(const std::string& commonName, const std::string& altNames);

struct TlsTestRequest {
    std::string method;
    std::string target; // as in the request line
    std::string path;   // the target without its query
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

struct TlsTestReply {
    enum class Delivery {
        whole,  // head and body, then the connection closes
        stall,  // head and the first `sentBytes` bytes of the body, then nothing more
        silent, // nothing at all: the connection stays open
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    QByteArray body;
    // The Content-Length to declare; the body's size when absent.
    std::optional<std::uint64_t> declaredLength;
    // No Content-Length: the body ends when the connection closes.
    bool undeclaredLength = false;
    Delivery delivery = Delivery::whole;
    std::size_t sentBytes = 0;

    static TlsTestReply ok(QByteArray body);
    // An empty answer with that status.
    static TlsTestReply withStatus(int status);
    static TlsTestReply redirect(int status, std::string location);
};

class TlsTestServer {
public:
    using Handler = std::function<TlsTestReply(const TlsTestRequest&)>;

    TlsTestServer();
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    quint16 port() const;
    // "https://<host>:<port><path>"; the certificate names 127.0.0.1 and localhost.
    QUrl url(std::string_view path, std::string_view host = "127.0.0.1") const;
    std::string urlText(std::string_view path, std::string_view host = "127.0.0.1") const;

    // TLS settings that trust this server's certificate and nothing else.
    QSslConfiguration clientTls() const;

    // Without a handler every request gets a 404.
    void setHandler(Handler handler) { _handler = std::move(handler); }

    // The requests received so far, in order.
    const std::vector<TlsTestRequest>& requests() const { return _requests; }
    // How many requests asked for this path.
    std::size_t count(std::string_view path) const;

private:
    void _accept();
    void _serve(QSslSocket* socket, const QByteArray& head);

    TestCertificate _identity;
    QSslServer _server;
    Handler _handler;
    std::vector<TlsTestRequest> _requests;
};

} // namespace zelvon::test
