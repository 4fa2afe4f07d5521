/*
 * Turns a password into a SHA-1 digest, asks a range source for the endings that share its first
 * five characters, and looks for the other 35 in the answer. BreachChecker drives this: it hashes,
 * awaits fetchRange and hands the text to breachCountInRange. For the network source, one Exchange
 * per query gathers socket bytes, parses head and body, and ends exactly once through finish,
 * which resumes the waiting coroutine. Socket signals, the timer and close all lead into that same
 * ending. Failures of the look-up reach the caller as BreachCheckUnavailable, so a count of 0
 * never stands for a failed query.
 */
#include "core/app_state/breach_check.h"

#include <array>
#include <coroutine>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <QCryptographicHash>
#include <QPointer>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>

#include "base/bytes.h"
#include "base/utf8.h"

namespace zelvon {

namespace {

// Ends in a space because readHead appends the number: status 503 gives "the service answered with
// status 503".
const QString kBreachReasonStatus = QStringLiteral("the service answered with status ");
const QString kBreachReasonTimeout = QStringLiteral("the service did not answer in time");
const QString kBreachReasonUnreachable = QStringLiteral("the service could not be reached");
const QString kBreachReasonLarge = QStringLiteral("the answer was unexpectedly large");
const QString kBreachReasonUnreadable = QStringLiteral("the answer could not be read");
const QString kBreachReasonForm = QStringLiteral("the answer was not in the expected form");
const QString kBreachReasonEmpty = QStringLiteral("the answer was empty");

// The longest status line and header block accepted before the body.
constexpr qsizetype kBreachHeadLimit = 16 * 1024;
// The longest chunk-size line of a chunked answer.
constexpr qsizetype kBreachChunkLineLimit = 256;

// The demo's well-known weak passwords and how often each was seen.
constexpr std::array<std::pair<std::string_view, std::int64_t>, 11> kDemoBreachTable = {{
    {"123456", 42'181'948},
    {"password", 9'545'824},
    {"123456789", 7'671'364},
    {"12345678", 3'006'650},
    {"qwerty", 3'946'737},
    {"111111", 3'093'220},
    {"password123", 2'470'124},
    {"abc123", 1'001'421},
    {"iloveyou", 1'593'388},
    {"1q2w3e4r", 354'862},
    {"sunshine2019", 1'281},
}};

// Stricter than toLongLong alone, which would also take a sign or surrounding spaces. Empty text
// is refused first, since the loop would let it pass.
bool breachIsCount(QStringView text) {
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

} // namespace

// ---- Failures and the match ----

BreachCheckUnavailable::BreachCheckUnavailable(QString reason)
    : _reason(std::move(reason))
    , _what(message().toStdString()) {}

// The constructor calls this to build _what, which works only because _reason is declared, and so
// initialised, before _what.
QString BreachCheckUnavailable::message() const {
    return QStringLiteral("The breach check could not be done: ") + _reason;
}

QString sha1Hex(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    const QByteArray digest = QCryptographicHash::hash(utf8, QCryptographicHash::Sha1);
    // Wipes the temporary UTF-8 copy once the digest exists. utf8 is the only owner of its buffer,
    // so fill overwrites it in place instead of detaching to a new one.
    utf8.fill('\0');
    return QString::fromLatin1(digest.toHex()).toUpper();
}

QString sha1HexOfSecret(const SecretText& text) {
    // Hashes through a view of the secret's own bytes, so no QString or QByteArray copy of the
    // password is made.
    const QByteArray digest = QCryptographicHash::hash(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())),
                                                       QCryptographicHash::Sha1);
    return QString::fromLatin1(digest.toHex()).toUpper();
}

std::int64_t breachCountInRange(const QString& answer, const QString& suffix) {
    const QString wanted = suffix.toUpper();
    static const QRegularExpression lineEnds(QStringLiteral("\r\n|\r|\n"));
    bool sawLine = false;
    for (const QString& raw : answer.split(lineEnds)) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        // The colon must follow exactly 35 characters, so its index is 35. Without a colon the
        // index is -1 and count becomes the whole line, but the index test still refuses it.
        const qsizetype colon = line.indexOf(u':');
        const QStringView count = QStringView(line).mid(colon + 1);
        if (colon != 35 || !breachIsCount(count))
            throw BreachCheckUnavailable(kBreachReasonForm);
        bool ok = false;
        const std::int64_t value = count.toLongLong(&ok);
        // All digits can still be too many: a number above 9223372036854775807 does not fit and
        // counts as a malformed line.
        if (!ok)
            throw BreachCheckUnavailable(kBreachReasonForm);
        // Returns at the first match, so lines after it are neither checked nor compared.
        if (line.left(35).toUpper() == wanted)
            return value;
        sawLine = true;
    }
    // Tells an answer with no content from one that merely lacks the ending: the first is a
    // failure, the second a true 0.
    if (!sawLine)
        throw BreachCheckUnavailable(kBreachReasonEmpty);
    return 0;
}

void checkBreachRangePrefix(const QString& prefix) {
    // Anchored at both ends, so six characters fail just as four do; the pattern is compiled once
    // and reused.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-F]{5}")));
    if (!pattern.match(prefix).hasMatch())
        throw std::invalid_argument("A range prefix is five upper-case hex characters.");
}

// ---- The range service ----

// One query in flight: the connection, what has been read, and the coroutine that waits for the outcome.
struct HibpRangeSource::Exchange {
    QPointer<QTcpSocket> socket;
    QByteArray request;
    std::size_t answerLimit = kBreachAnswerLimit;
    TimerHandle timer;

    // Bytes received but not yet parsed. Each parsing step removes what it has consumed, so an
    // element split over two reads is simply retried when more arrives.
    QByteArray pending;
    bool headDone = false;
    // Empty when no Content-Length came, which is different from a declared length of 0.
    std::optional<qint64> declaredLength;
    bool chunked = false;
    // Inside a chunked body: the bytes of the current chunk still to come, and whether its CR LF is still due.
    qint64 chunkLeft = 0;
    bool chunkTrailer = false;
    bool chunksDone = false;
    QByteArray body;

    bool finished = false;
    std::optional<QString> failure;
    std::coroutine_handle<> waiter;

    // The first outcome wins and later calls do nothing. Signals are disconnected before abort,
    // which could otherwise emit disconnected and re-enter. deleteLater is used because this often
    // runs inside one of the socket's own signals. The waiter comes last, when all state is
    // settled, and is emptied before it is resumed so it cannot be resumed twice. Callers hold a
    // shared_ptr during the call, so the exchange outlives the resumed coroutine's release of it.
    void finish(std::optional<QString> reason) {
        if (finished)
            return;
        finished = true;
        failure = std::move(reason);
        timer.cancel();
        if (socket) {
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            socket->abort();
            socket->deleteLater();
            socket = nullptr;
        }
        if (waiter)
            std::exchange(waiter, {}).resume();
    }

    void fail(const QString& reason) { finish(reason); }
    void succeed() { finish(std::nullopt); }

    bool takeBody(const QByteArray& bytes) {
        body += bytes;
        // Checks the running total, so many small chunks are bounded like one large body. Exactly
        // answerLimit bytes are accepted; one more fails.
        if (static_cast<std::size_t>(body.size()) > answerLimit) {
            fail(kBreachReasonLarge);
            return false;
        }
        return true;
    }

    // Reads the status line and the headers once they are all there; false when the exchange ended.
    bool readHead() {
        const qsizetype end = pending.indexOf("\r\n\r\n");
        // An incomplete head also returns false, without ending the exchange, and the next read
        // tries again. Only a head that outgrows the limit fails.
        if (end < 0) {
            if (pending.size() > kBreachHeadLimit)
                fail(kBreachReasonLarge);
            return false;
        }
        const QList<QByteArray> lines = pending.left(end).split('\n');
        // Drops the head and its blank line (four bytes), leaving the start of the body in pending
        // for the caller.
        pending.remove(0, end + 4);
        headDone = true;
        const QList<QByteArray> statusLine = lines.front().trimmed().split(' ');
        bool ok = false;
        // "HTTP/1.1 200 OK" splits into three parts and gives 200. With fewer than two parts, ok
        // stays false and the answer is refused below.
        const int status = statusLine.size() >= 2 ? statusLine[1].toInt(&ok) : 0;
        if (!statusLine.front().startsWith("HTTP/1.") || !ok) {
            fail(kBreachReasonUnreadable);
            return false;
        }
        if (status != 200) {
            fail(kBreachReasonStatus + QString::number(status));
            return false;
        }
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length") {
                bool numeric = !value.isEmpty();
                for (const char c : value)
                    numeric = numeric && c >= '0' && c <= '9';
                // At most 18 digits are taken because any such number fits in a qint64, so the
                // conversion cannot overflow; -1 marks everything refused.
                const qint64 length = numeric && value.size() <= 18 ? value.toLongLong() : -1;
                if (length < 0) {
                    fail(kBreachReasonUnreadable);
                    return false;
                }
                if (static_cast<std::size_t>(length) > answerLimit) {
                    fail(kBreachReasonLarge);
                    return false;
                }
                declaredLength = length;
            } else if (name == "transfer-encoding") {
                chunked = value.toLower().contains("chunked");
            } else if (name == "content-encoding" && value.toLower() != "identity") {
                // The body is used as it arrives, with no decompression step, so any coding other
                // than identity would yield unreadable text.
                fail(kBreachReasonUnreadable);
                return false;
            }
        }
        return true;
    }

    // Decodes what has arrived of a chunked body.
    void readChunks() {
        // Walks through size line, data and closing CR LF, keeping its place in the fields between
        // reads. For "5\r\nhello\r\n0\r\n" chunkLeft becomes 5, the five bytes move to body,
        // chunkTrailer drops the next CR LF, and the size 0 sets chunksDone. A return without an
        // outcome means more bytes are needed.
        while (!finished && !chunksDone) {
            if (chunkLeft > 0) {
                const qsizetype take = std::min<qsizetype>(chunkLeft, pending.size());
                if (take == 0)
                    return;
                if (!takeBody(pending.left(take)))
                    return;
                pending.remove(0, take);
                chunkLeft -= take;
                if (chunkLeft == 0)
                    chunkTrailer = true;
                continue;
            }
            if (chunkTrailer) {
                // The CR may have arrived without its LF, so both are awaited before judging them.
                if (pending.size() < 2)
                    return;
                if (!pending.startsWith("\r\n")) {
                    fail(kBreachReasonUnreadable);
                    return;
                }
                pending.remove(0, 2);
                chunkTrailer = false;
                continue;
            }
            const qsizetype lineEnd = pending.indexOf("\r\n");
            if (lineEnd < 0) {
                if (pending.size() > kBreachChunkLineLimit)
                    fail(kBreachReasonUnreadable);
                return;
            }
            QByteArray sizeText = pending.left(lineEnd);
            // Anything after a semicolon is a chunk extension and is ignored: "1a;x=1" leaves
            // "1a", which is 26 in base 16.
            if (const qsizetype extension = sizeText.indexOf(';'); extension >= 0)
                sizeText.truncate(extension);
            pending.remove(0, lineEnd + 2);
            bool ok = false;
            const qint64 size = sizeText.trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                fail(kBreachReasonUnreadable);
                return;
            }
            // Refuses an oversized chunk from its size line alone, before any of its data is
            // collected; takeBody still guards the sum of all chunks.
            if (static_cast<std::size_t>(size) > answerLimit) {
                fail(kBreachReasonLarge);
                return;
            }
            if (size == 0) {
                chunksDone = true;
                return;
            }
            chunkLeft = size;
        }
    }

    void onReadyRead() {
        if (finished || !socket)
            return;
        pending += socket->readAll();
        // Once the head is complete, control falls through in the same call, because body bytes
        // may have come in with it and no further readyRead is certain.
        if (!headDone && !readHead())
            return;
        if (chunked) {
            readChunks();
            if (!finished && chunksDone)
                succeed();
            return;
        }
        if (!pending.isEmpty()) {
            if (!takeBody(pending))
                return;
            pending.clear();
        }
        // Surplus bytes are cut: with 100 declared and 104 received, 100 are kept. Without a
        // declared length nothing ends here and onClosed decides.
        if (declaredLength && body.size() >= *declaredLength) {
            body.truncate(*declaredLength);
            succeed();
        }
    }

    void onClosed() {
        if (finished)
            return;
        // The last bytes can still sit in the socket's buffer when it closes, so they are parsed
        // before the answer is judged complete or cut short.
        if (socket && socket->bytesAvailable() > 0)
            onReadyRead();
        if (finished)
            return;
        // Without a length or chunks the answer ends with the connection; otherwise it was cut short.
        if (headDone && !chunked && !declaredLength)
            succeed();
        else
            fail(kBreachReasonUnreachable);
    }
};

HibpRangeSource::HibpRangeSource(Clock& clock, QUrl baseUrl, Microseconds limit, std::size_t answerLimit)
    : _clock(clock)
    , _baseUrl(std::move(baseUrl))
    , _limit(limit)
    , _answerLimit(answerLimit) {}

HibpRangeSource::~HibpRangeSource() {
    // Must run while the members still exist: failing the open query resumes fetchRange, which
    // reads _open.
    close();
}

void HibpRangeSource::close() {
    _closed = true;
    // _closed is set and _open emptied before fail, because fail resumes the waiting fetchRange at
    // once, and a new query started from there must find the source closed.
    if (const std::shared_ptr<Exchange> open = std::exchange(_open, nullptr))
        open->fail(kBreachReasonUnreachable);
}

namespace {

// Waits until the exchange has finished.
struct BreachExchangeAwaiter {
    // Shares ownership of the exchange so that the two raw pointers into it stay valid. The type
    // is void because Exchange is private to HibpRangeSource.
    std::shared_ptr<void> keep;
    bool* finished;
    std::coroutine_handle<>* waiter;
    bool await_ready() const noexcept { return *finished; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { *waiter = handle; }
    void await_resume() const noexcept {}
};

} // namespace

QCoro::Task<QString> HibpRangeSource::fetchRange(QString prefix) {
    checkBreachRangePrefix(prefix);
    if (_closed)
        throw BreachCheckUnavailable(kBreachReasonUnreachable);
    const bool tls = _baseUrl.scheme() == QLatin1String("https");
    const QString host = _baseUrl.host();
    const int port = _baseUrl.port(tls ? 443 : 80);
    QString path = _baseUrl.path();
    // Avoids a double slash: a base path of "/api/" becomes "/api/range/" plus the prefix.
    while (path.endsWith(u'/'))
        path.chop(1);
    path += QStringLiteral("/range/") + prefix;
    QString hostHeader = host;
    // The Host header names a port only when the base address does; the scheme's default is left
    // out.
    if (_baseUrl.port() != -1)
        hostHeader += u':' + QString::number(port);

    auto exchange = std::make_shared<Exchange>();
    exchange->answerLimit = _answerLimit;
    exchange->request = "GET " + path.toLatin1() + " HTTP/1.1\r\nHost: " + hostHeader.toLatin1() +
                        "\r\nUser-Agent: " + kBreachUserAgent + "\r\nAdd-Padding: true\r\nConnection: close\r\n\r\n";
    QTcpSocket* socket = tls ? new QSslSocket : new QTcpSocket;
    exchange->socket = socket;
    // The handlers hold the exchange weakly, so a signal or timer that comes after it has gone
    // finds nothing and does nothing.
    std::weak_ptr<Exchange> weak = exchange;
    const auto send = [weak] {
        if (auto e = weak.lock(); e && e->socket && !e->finished)
            e->socket->write(e->request);
    };
    // Over TLS the request waits for the handshake to finish; connected is emitted earlier, when
    // only the TCP connection stands.
    if (tls)
        QObject::connect(static_cast<QSslSocket*>(socket), &QSslSocket::encrypted, socket, send);
    else
        QObject::connect(socket, &QTcpSocket::connected, socket, send);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [weak] {
        if (auto e = weak.lock())
            e->onReadyRead();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [weak] {
        if (auto e = weak.lock())
            e->onClosed();
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [weak](QAbstractSocket::SocketError error) {
        auto e = weak.lock();
        if (!e)
            return;
        // A close by the service can be the normal end of an answer without a length, so onClosed
        // judges it; other errors fail at once.
        if (error == QAbstractSocket::RemoteHostClosedError)
            e->onClosed();
        else
            e->fail(kBreachReasonUnreachable);
    });
    // Scheduled before connecting, so the limit also covers the host look-up, the connection and
    // the handshake.
    exchange->timer = _clock.schedule(_limit, [weak] {
        if (auto e = weak.lock())
            e->fail(kBreachReasonTimeout);
    });
    _open = exchange;
    if (tls)
        static_cast<QSslSocket*>(socket)->connectToHostEncrypted(host, static_cast<quint16>(port));
    else
        socket->connectToHost(host, static_cast<quint16>(port));

    co_await BreachExchangeAwaiter{exchange, &exchange->finished, &exchange->waiter};
    // A later query may have stored its own exchange here, so only this one's entry is cleared.
    if (_open == exchange)
        _open = nullptr;
    if (exchange->failure)
        throw BreachCheckUnavailable(*exchange->failure);
    const QByteArray body = std::exchange(exchange->body, QByteArray());
    // Checked explicitly because QString::fromUtf8 would silently put replacement characters in
    // place of invalid bytes.
    if (!isValidUtf8(
            ByteView(reinterpret_cast<const std::uint8_t*>(body.constData()), static_cast<std::size_t>(body.size()))))
        throw BreachCheckUnavailable(kBreachReasonUnreadable);
    co_return QString::fromUtf8(body);
}

// ---- The demo's source ----

QCoro::Task<QString> DemoBreachSource::fetchRange(QString prefix) {
    checkBreachRangePrefix(prefix);
    // A filler line always comes first, so a prefix that matches nothing in the table gives a
    // count of 0 instead of the "empty answer" failure.
    QStringList lines{QString(35, u'0') + QStringLiteral(":0")};
    for (const auto& [password, count] : kDemoBreachTable) {
        const QString hash = sha1Hex(QString::fromLatin1(password.data(), static_cast<qsizetype>(password.size())));
        // "password" hashes to 5BAA6 followed by 1E4C9B93F3F0682250B6CF8331B7EE68FD8, so the
        // prefix 5BAA6 adds that ending with ":9545824".
        if (hash.startsWith(prefix))
            lines << hash.mid(5) + u':' + QString::number(count);
    }
    co_return lines.join(QStringLiteral("\r\n"));
}

// ---- The checker ----

BreachChecker::BreachChecker(std::unique_ptr<BreachRangeSource> source)
    : _source(std::move(source)) {}

QCoro::Task<std::int64_t> BreachChecker::count(QString password) {
    const QString hash = sha1Hex(password);
    // Only the first five characters go to the source; the full digest stays in this coroutine
    // until the answer can be matched.
    auto fetch = _source->fetchRange(hash.left(5));
    const QString answer = co_await fetch;
    co_return breachCountInRange(answer, hash.mid(5));
}

QCoro::Task<std::int64_t> BreachChecker::count(SecretText password) {
    const QString hash = sha1HexOfSecret(password);
    // Cleared before the wait, since the coroutine would otherwise keep the password in memory for
    // as long as the query takes.
    password.clear();
    auto fetch = _source->fetchRange(hash.left(5));
    const QString answer = co_await fetch;
    co_return breachCountInRange(answer, hash.mid(5));
}

void BreachChecker::close() {
    _source->close();
}

bool BreachChecker::simulated() const {
    return _source->simulated();
}

} // namespace zelvon
