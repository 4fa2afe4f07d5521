// What carries a terminal session's keystrokes to a remote shell and its output back, the one failure every
// transport reports, and the host-key pin line.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QString>

namespace zelvon {

// The failure of a terminal or file connection: a full sentence for the user, shown unchanged.
class TransportException : public std::exception {
public:
    explicit TransportException(QString message);

    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

// Asks whether to trust a server's host key, given the key type and the fingerprint ("SHA256:" and the unpadded
// standard Base64 SHA-256 digest of the key blob); answers asynchronously.
using HostKeyVerifier = std::function<QCoro::Task<bool>(QString keyType, QString fingerprint)>;

// The pin line of a host key: the key type, one space and the fingerprint. Pins are compared as exact text.
QString hostKeyPinLine(const QString& keyType, const QString& fingerprint);
// "SHA256:" followed by the standard Base64 SHA-256 digest of the key blob without "=" characters.
QString hostKeyFingerprint(std::string_view keyBlob);

// A transport: connect once, then output arrives as byte chunks until done. Lives on the UI thread.
class TerminalTransport : public QObject {
    Q_OBJECT
public:
    explicit TerminalTransport(QObject* parent = nullptr);
    ~TerminalTransport() override;

    // Opens the connection and the remote shell with a terminal of the given size; fails with
    // TransportException.
    virtual QCoro::Task<> connect(int columns, int rows) = 0;
    // Sends keystrokes to the remote shell; ignored when no shell is open.
    virtual void write(std::string_view bytes) = 0;
    // Tells the remote shell the terminal's new size; ignored when no shell is open.
    virtual void resize(int columns, int rows) = 0;
    // Ends the shell and the connection, completes done and ends the output; safe to call more than once.
    virtual void close() = 0;

    // done has completed (the remote shell or the connection ended, however it ended).
    bool isDone() const { return _done; }
    // The output has ended: later chunks are dropped.
    bool isOutputClosed() const { return _outputClosed; }
    // Emits the chunks that arrived while nothing listened to output (the demo's banner is printed before its
    // connect completes); call it once the listener is connected.
    void releaseHeldOutput();

Q_SIGNALS:
    // One chunk of remote output (UTF-8 text with escape sequences), in arrival order.
    void output(const QByteArray& chunk);
    // Emitted once, when the shell or the connection has ended.
    void done();

protected:
    // Emits a chunk unless the output has ended; holds it while nothing listens.
    void emitOutput(const QByteArray& chunk);
    // Completes done (once) and ends the output.
    void finish();

private:
    bool _done = false;
    bool _outputClosed = false;
    std::vector<QByteArray> _held;
};

// Transports are QObjects shared between a session and its connection steps; the last owner lets the event loop
// delete them, so a transport is never deleted inside one of its own signals.
template <typename T, typename... Args> std::shared_ptr<T> makeTransport(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* transport) { transport->deleteLater(); });
}

} // namespace zelvon
