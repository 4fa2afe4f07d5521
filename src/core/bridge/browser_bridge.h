// The loopback bridge that the browser extension's native-messaging program talks to: one JSON line per request
// on a TCP connection to 127.0.0.1, authenticated by the token of the private bridge file, answered only for
// approved extensions, fillable pages and, before any secret leaves the vault, with the user's consent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include "base/clock.h"
#include "base/json.h"
#include "base/secret_json.h"
#include "base/secret_text.h"
#include "core/bridge/bridge_host.h"
#include "core/bridge/bridge_protocol.h"

class QTcpServer;

namespace zelvon {

// The bridge could not start: no loopback socket, or the bridge file could not be written.
class BridgeStartError : public std::runtime_error {
public:
    explicit BridgeStartError(const std::string& detail)
        : std::runtime_error(detail) {}

    static constexpr const char* code() { return "bridge_unavailable"; }
    static QString message() { return QStringLiteral("The browser bridge could not start on this device."); }
};

class BrowserBridge : public QObject {
public:
    static constexpr std::chrono::seconds idleLimit{90};
    // A connection that has not shown the token by then is closed.
    static constexpr std::chrono::seconds tokenDeadline{5};
    // Connections served at once; more are closed as they arrive.
    static constexpr std::size_t maxConnections = 32;
    // Of those, connections that have not shown the token yet. A new one beyond them takes the place of the one
    // that has waited longest, so that whoever holds them cannot keep the extension out: its connection shows the
    // token at once and then no longer counts here.
    static constexpr std::size_t maxUnauthenticated = 8;
    // Requests of one connection whose answers are not ready (they wait for the user or the vault). While so many
    // wait, or while an answer is not taken by the peer, the connection's next lines wait unread.
    static constexpr std::size_t maxWaitingRequests = 4;
    static constexpr std::chrono::seconds rateWindow{60};
    // Distinct page hosts that "matches" may ask about within the rate window.
    static constexpr std::size_t maxMatchHosts = 40;
    // Requests that may hand out or change a secret (fill, totp, save, generate) within the rate window.
    static constexpr std::size_t maxSensitiveRequests = 12;

    // Stopped until start(). The bridge file is written in `directory`.
    BrowserBridge(BridgeHost& host, QString directory, Clock& clock = Clock::defaultClock());
    ~BrowserBridge() override;
    BrowserBridge(const BrowserBridge&) = delete;
    BrowserBridge& operator=(const BrowserBridge&) = delete;

    // Makes a new token, listens on 127.0.0.1 at a port the system chooses and writes the bridge file. Does
    // nothing while running. A bridge file left by a program that is gone is deleted before anything listens.
    // Raises BridgeStartError and leaves the bridge stopped when it cannot.
    QCoro::Task<> start();
    // Closes the socket and every connection, forgets the token and deletes the bridge file.
    void stop();

    // Answers one request of a connection. `connectionClosed` tells whether that connection has gone. The answer
    // may hold a secret: the caller keeps it in a SecretJson.
    QCoro::Task<Json> handle(SecretJson request, std::function<bool()> connectionClosed);

    // Replaces a file whole with the text, never showing a partly written file and never letting another user
    // read it: the text goes into a new file of mode 0600 in a fresh private folder beside the target, is synced,
    // then renamed over the target. Missing folders are made private to the user; an existing folder must be a
    // folder of this user that nobody else may write to. Raises BridgeStartError.
    static void writePrivateFile(const QString& file, std::string_view text);

    bool isRunning() const { return _server != nullptr; }
    // The listening port; 0 while stopped.
    quint16 port() const;
    QString bridgeFilePath() const;
    std::size_t openConnections() const { return _connections.size(); }
    // Bytes the connections hold: answers not yet taken by their peers, and request bytes read but not handled.
    std::size_t heldBytes() const;

    // Whether the bridge file names a process that is gone, or one that is not this program (its id was reused):
    // such a file is stale. A file that cannot be read as a bridge file is stale too.
    static bool isStaleBridgeFile(const QString& file);

private:
    struct Connection;
    struct RequestContext;

    void serve(int fd);
    // Makes room for a new connection; false when every place is held by one that showed the token.
    bool makeRoom();
    // Handles the connection's lines one at a time while it may take one, reading more when none is left; then
    // listens for more bytes only if it may take them.
    void pump(const std::shared_ptr<Connection>& connection);
    // Reads what the peer sent; false when nothing came or the connection went.
    bool receive(const std::shared_ptr<Connection>& connection);
    void takeLine(const std::shared_ptr<Connection>& connection, BridgeLine line);
    // Queues the answer's line and sends what the peer takes now.
    void writeAnswer(const std::shared_ptr<Connection>& connection, const Json& answer);
    void flushConnection(const std::shared_ptr<Connection>& connection);
    void restartIdleTimer(const std::shared_ptr<Connection>& connection);
    void dropConnection(const std::shared_ptr<Connection>& connection);
    void closeAfterAnswer(const std::shared_ptr<Connection>& connection);
    QCoro::Task<> answerLine(std::shared_ptr<Connection> connection, std::optional<SecretJson> request);

    Json serveMatches(const RequestContext& context);
    QCoro::Task<Json> serveFill(RequestContext context, Json item);
    QCoro::Task<Json> serveTotp(RequestContext context, Json item);
    QCoro::Task<Json> serveSave(RequestContext context, std::optional<QString> userName,
                                std::optional<SecretText> password);
    QCoro::Task<Json> serveGenerate(RequestContext context, std::optional<QString> userName);
    // Asks the user and checks again afterwards; a refusal to answer with, or none to go on.
    QCoro::Task<std::optional<Json>> confirm(RequestContext context, BridgeAsk ask, QString itemId, QString itemName,
                                             QString userName);

    std::optional<VaultItem> loginForRequest(const QUrl& page, const Json& item);
    bool matchAllowed(const QUrl& page);
    bool sensitiveAllowed();

    BridgeHost& _host;
    QString _directory;
    Clock& _clock;
    std::unique_ptr<QTcpServer> _server;
    SecretText _token;
    std::deque<TimePoint> _sensitiveTimes;
    std::map<QString, TimePoint> _matchTimes;
    std::map<const Connection*, std::shared_ptr<Connection>> _connections;
    // Connections accepted so far: the order in which they came.
    std::uint64_t _accepted = 0;
    // Set by stop(): the file that the start in progress writes goes as soon as it is written.
    std::shared_ptr<std::atomic<bool>> _fileCancelled;
    // Cleared when the bridge goes, so that requests still waiting for the user touch nothing of it afterwards.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zelvon
