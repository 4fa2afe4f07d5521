// A range server on 127.0.0.1 for the breach check's tests: it records the head of every request and answers
// with what the test chose (by default the range of its table of passwords with filler lines), or never.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include "core/app_state/breach_check.h"

namespace zelvon::test {

class HealthRangeServer {
public:
    // The raw answer to send, or nothing to leave the request unanswered.
    using Answer = std::function<std::optional<QByteArray>(const QByteArray& path)>;

    HealthRangeServer() {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0 || buffer->isEmpty())
                        return;
                    const QByteArray head = buffer->left(end);
                    buffer->clear();
                    requests.push_back(head);
                    const QByteArray path = head.split(' ').value(1);
                    const std::optional<QByteArray> raw = answer ? answer(path) : rangeAnswer(path);
                    if (!raw)
                        return;
                    socket->write(*raw);
                    socket->disconnectFromHost();
                });
            }
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort())); }
    quint16 port() const { return _server.serverPort(); }

    // A complete answer with a length.
    static QByteArray ok(const QByteArray& body, const QByteArray& extraHeaders = {}) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + extraHeaders +
               "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    static QByteArray status(int code, const QByteArray& extraHeaders = {}) {
        return "HTTP/1.1 " + QByteArray::number(code) + " Other\r\n" + extraHeaders +
               "Content-Length: 2\r\nConnection: close\r\n\r\nno";
    }

    // The range answer of the table for the path's prefix: two filler lines around the matching lines.
    std::optional<QByteArray> rangeAnswer(const QByteArray& path) const {
        const QString prefix = QString::fromLatin1(path.mid(path.lastIndexOf('/') + 1));
        QByteArray body = QByteArray(35, 'F') + ":0\r\n";
        for (const auto& [password, count] : breached) {
            const QString hash = sha1Hex(password);
            if (hash.startsWith(prefix))
                body += hash.mid(5).toLatin1() + ':' + QByteArray::number(count) + "\r\n";
        }
        body += QByteArray(35, 'E') + ":0";
        return ok(body);
    }

    std::map<QString, std::int64_t> breached;
    std::vector<QByteArray> requests;
    Answer answer;

private:
    QTcpServer _server;
};

} // namespace zelvon::test
