/*
 * Implements the base that concrete transports share: output passes through emitOutput, which
 * holds chunks until a listener is connected, and finish ends the output and announces done once.
 */
#include "core/terminal/terminal_transport.h"

#include <QMetaMethod>

#include "crypto/libcrypto.h"

namespace zelvon {

// The text for what() is read from _message because the parameter has already been moved from;
// this relies on _message being declared before _what.
TransportException::TransportException(QString message)
    : _message(std::move(message))
    , _what(_message.toStdString()) {}

QString hostKeyPinLine(const QString& keyType, const QString& fingerprint) {
    return keyType + QLatin1Char(' ') + fingerprint;
}

QString hostKeyFingerprint(std::string_view keyBlob) {
    const Bytes digest = sha256(asBytes(keyBlob));
    const QByteArray encoded = QByteArray(reinterpret_cast<const char*>(digest.data()), qsizetype(digest.size()))
                                   .toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals);
    return QStringLiteral("SHA256:") + QString::fromLatin1(encoded);
}

TerminalTransport::TerminalTransport(QObject* parent)
    : QObject(parent) {}

TerminalTransport::~TerminalTransport() = default;

void TerminalTransport::emitOutput(const QByteArray& chunk) {
    if (_outputClosed || chunk.isEmpty())
        return;
    if (!isSignalConnected(QMetaMethod::fromSignal(&TerminalTransport::output))) {
        _held.push_back(chunk);
        return;
    }
    Q_EMIT output(chunk);
}

void TerminalTransport::releaseHeldOutput() {
    std::vector<QByteArray> held;
    held.swap(_held);
    for (const QByteArray& chunk : held)
        Q_EMIT output(chunk);
}

void TerminalTransport::finish() {
    // Set before done is emitted, so a chunk sent from a done handler is dropped.
    _outputClosed = true;
    if (_done)
        return;
    _done = true;
    Q_EMIT done();
}

} // namespace zelvon
