/*
 * Runs a scripted HTTPS server inside the test's own event loop. The constructor makes a fresh
 * certificate, gives it to the listening socket and takes a port the system picks. From then on
 * signals drive it: _accept() gathers a connection's bytes up to the blank line that ends the
 * head, and _serve() parses that head, records the request, asks the handler and writes the
 * scripted reply. Nothing is answered unless the event loop of the server's thread turns, so a
 * test must not block that thread while its client waits.
 */
#include "tls_test_server.h"

#include <stdexcept>

#include <QHostAddress>
#include <QSslSocket>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zelvon::test {

namespace {

// Copies the bytes out, because BIO_get_mem_data only lends a pointer into memory that goes away
// with the BIO.
QByteArray bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

void requireTls(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context names the certificate as both issuer and subject, since it signs itself.
// X509_add_ext stores a copy, so the extension is freed here; -1 appends it after those already
// there.
void addTlsExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    requireTls(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 404:
        return "Not Found";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Equal sizes are checked first, so one index is valid in both texts. Only A to Z are folded,
// whatever the locale; other bytes must match exactly.
bool sameIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

TestCertificate makeSelfSignedCertificate(const std::string& commonName, const std::string& altNames) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    requireTls(key != nullptr, "key");
    X509* cert = X509_new();
    requireTls(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 version 3, the one that may carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The start lies an hour back, so the certificate is already valid when made; it ends 604800
    // seconds (seven days) ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    // CA:TRUE and keyCertSign let the certificate stand as its own issuer when a client lists it
    // as a CA.
    addTlsExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    addTlsExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    addTlsExtension(cert, NID_subject_alt_name, altNames);
    // Signing comes last because the signature covers every field and extension set above.
    requireTls(X509_sign(cert, key, EVP_sha256()) > 0, "signature");

    // PEM text in memory carries the pair from OpenSSL's objects to Qt's, which parse it before
    // the originals are freed.
    BIO* certBio = BIO_new(BIO_s_mem());
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certBio, cert);
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    TestCertificate out{QSslCertificate(bioText(certBio), QSsl::Pem), QSslKey(bioText(keyBio), QSsl::Ec, QSsl::Pem)};
    BIO_free(certBio);
    BIO_free(keyBio);
    X509_free(cert);
    EVP_PKEY_free(key);
    // Qt reports PEM it cannot parse as a null object, not as an error.
    requireTls(!out.certificate.isNull() && !out.key.isNull(), "PEM");
    return out;
}

std::optional<std::string> TlsTestRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameIgnoringAsciiCase(key, name))
            return value;
    return std::nullopt;
}

TlsTestReply TlsTestReply::ok(QByteArray body) {
    TlsTestReply reply;
    reply.body = std::move(body);
    return reply;
}

TlsTestReply TlsTestReply::withStatus(int status) {
    TlsTestReply reply;
    reply.status = status;
    return reply;
}

TlsTestReply TlsTestReply::redirect(int status, std::string location) {
    TlsTestReply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

TlsTestServer::TlsTestServer()
    : _identity(makeSelfSignedCertificate("127.0.0.1", "IP:127.0.0.1,DNS:localhost")) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(_identity.certificate);
    config.setPrivateKey(_identity.key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    _server.setSslConfiguration(config);
    // The signal comes once a connection is in the pending queue, which for QSslServer is after
    // the TLS handshake.
    QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, &_server, [this] { _accept(); });
    // Port 0 asks the system for a free port, so servers in parallel test runs do not collide;
    // port() tells which it was.
    if (!_server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("the TLS test server could not listen");
}

TlsTestServer::~TlsTestServer() = default;

quint16 TlsTestServer::port() const {
    return _server.serverPort();
}

std::string TlsTestServer::urlText(std::string_view path, std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

QUrl TlsTestServer::url(std::string_view path, std::string_view host) const {
    return QUrl(QString::fromStdString(urlText(path, host)));
}

QSslConfiguration TlsTestServer::clientTls() const {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // This replaces the CA list instead of adding to it, so the system's roots drop out.
    config.setCaCertificates({_identity.certificate});
    return config;
}

std::size_t TlsTestServer::count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : _requests)
        if (request.path == path)
            ++n;
    return n;
}

void TlsTestServer::_accept() {
    // One signal may find several connections waiting, so the queue is emptied each time.
    while (_server.hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(_server.nextPendingConnection());
        if (!socket)
            continue;
        // The head may arrive in pieces over several calls. Both values are shared because
        // connect() keeps its own copy of the lambda, and that copy must see the same state as the
        // direct call below.
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        auto onData = [this, socket, buffer, answered] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            // One connection gets one answer: bytes after the first head, such as a request body,
            // are gathered but never parsed.
            if (*answered || end < 0)
                return;
            *answered = true;
            _serve(socket, buffer->left(end));
        };
        QObject::connect(socket, &QIODevice::readyRead, socket, onData);
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that came before readyRead was connected may raise no further signal, so they are
        // handled at once.
        if (socket->bytesAvailable() > 0)
            onData();
    }
}

void TlsTestServer::_serve(QSslSocket* socket, const QByteArray& head) {
    TlsTestRequest request;
    const QList<QByteArray> lines = head.split('\n');
    // "GET /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1" and path "/a". value() yields an
    // empty text for a missing part, so a malformed line does not index out of range.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0).toStdString();
    request.target = requestLine.value(1).toStdString();
    request.path = request.target.substr(0, request.target.find('?'));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // The first colon splits the line, so "Host: localhost:4000" keeps its port in the value.
        // Lines without a name are skipped.
        if (colon > 0)
            request.headers.emplace_back(line.left(colon).trimmed().toStdString(),
                                         line.mid(colon + 1).trimmed().toStdString());
    }
    // Recorded before the handler runs, so the handler already finds this request in count(), and
    // silent requests are listed too.
    _requests.push_back(request);

    TlsTestReply reply;
    if (_handler)
        reply = _handler(request);
    else
        reply.status = 404;
    if (reply.delivery == TlsTestReply::Delivery::silent)
        return;

    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        out += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
    // The declared length may differ from the body on purpose: 100 declared over 10 bytes sent
    // looks to the client like a broken download.
    if (!reply.undeclaredLength)
        out += "Content-Length: " +
               QByteArray::number(static_cast<qulonglong>(reply.declaredLength.value_or(reply.body.size()))) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // The socket stays open, so the client sees neither the rest nor an end. With sentBytes at 0
    // it gets the head alone.
    if (reply.delivery == TlsTestReply::Delivery::stall) {
        out += reply.body.left(static_cast<qsizetype>(reply.sentBytes));
        socket->write(out);
        return;
    }
    out += reply.body;
    socket->write(out);
    // disconnectFromHost() closes only after the pending bytes are written, so the reply is not
    // cut.
    socket->disconnectFromHost();
}

} // namespace zelvon::test
