#include "core/https/http_transport.h"

#include <coroutine>
#include <memory>

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "core/api/api_exception.h"

namespace zelvon {

namespace {

const char* tooLargeMessage() {
    return "The server sent an answer that is too large.";
}
const char* tooSlowMessage() {
    return "The server took too long to respond.";
}
const char* unreachableMessage() {
    return "Could not reach the Zelvon service. Check your connection and try again.";
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void percentEncode(std::string& out, std::string_view text, bool spaceAsPlus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out.push_back(ch);
        } else if (c == ' ' && spaceAsPlus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
}

std::string queryValueText(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// An answer is any reply that carries an HTTP status; network, proxy and protocol failures have none to act on.
bool isHttpAnswer(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return error == QNetworkReply::NoError || (code >= 201 && code <= 299) || (code >= 401 && code <= 499) ||
           error == QNetworkReply::ProtocolInvalidOperationError;
}

// The state of one exchange, shared by the reply's signal handlers, the timer and the waiting coroutine.
struct Exchange {
    QPointer<QNetworkReply> reply;
    Clock* clock = nullptr;
    TimerHandle timer;
    TimerHandle totalTimer;
    TimePoint lastActivity{};
    Microseconds limit{};
    std::vector<QMetaObject::Connection> connections;
    int status = 0;
    WireHeaders headers;
    Bytes body;
    bool headersSeen = false;
    bool done = false;
    std::optional<ApiException> failure;
    std::coroutine_handle<> waiter;

    // Ends the exchange once: stops the timer and the reply's signals, aborts the reply on failure, and resumes
    // the waiting coroutine.
    void finish(std::optional<ApiException> error) {
        if (done)
            return;
        done = true;
        failure = std::move(error);
        timer.cancel();
        totalTimer.cancel();
        for (const auto& connection : connections)
            QObject::disconnect(connection);
        connections.clear();
        if (reply) {
            if (!failure) {
                status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                for (const auto& [name, value] : reply->rawHeaderPairs())
                    headers.emplace_back(name.toStdString(), value.toStdString());
            }
            if (failure)
                reply->abort();
            reply->deleteLater();
        }
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }

    // Fails the exchange once `limit` has passed since the last sign of life (the start, the head or a chunk).
    // One timer serves the whole answer: when it fires early it waits out the rest.
    void watch(std::chrono::seconds limit, const std::shared_ptr<Exchange>& self) {
        this->limit = limit;
        lastActivity = clock->now();
        if (!timer.isActive())
            schedule(limit, self);
    }

    void schedule(Microseconds delay, const std::shared_ptr<Exchange>& self) {
        std::weak_ptr<Exchange> weak = self;
        timer = clock->schedule(delay, [weak] {
            auto ex = weak.lock();
            if (!ex || ex->done)
                return;
            const Microseconds quiet = ex->clock->now() - ex->lastActivity;
            if (quiet >= ex->limit)
                ex->finish(ApiException(QString::fromUtf8(tooSlowMessage())));
            else
                ex->schedule(ex->limit - quiet, ex);
        });
    }

    void onHeaders(const std::shared_ptr<Exchange>& self) {
        if (headersSeen || done)
            return;
        headersSeen = true;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        bool ok = false;
        const qulonglong declared = length.toULongLong(&ok);
        if (length.isValid() && ok && declared > WireLimits::maxAnswerBytes) {
            finish(ApiException(QString::fromUtf8(tooLargeMessage())));
            return;
        }
        if (length.isValid() && ok)
            body.reserve(static_cast<std::size_t>(declared));
        watch(WireLimits::chunkTimeout, self);
    }

    void onData(const std::shared_ptr<Exchange>& self) {
        if (done)
            return;
        onHeaders(self);
        if (done)
            return;
        const qint64 available = reply->bytesAvailable();
        if (available <= 0)
            return;
        const std::size_t had = body.size();
        if (had + static_cast<std::size_t>(available) > WireLimits::maxAnswerBytes) {
            finish(ApiException(QString::fromUtf8(tooLargeMessage())));
            return;
        }
        body.resize(had + static_cast<std::size_t>(available));
        const qint64 read = reply->read(reinterpret_cast<char*>(body.data() + had), available);
        body.resize(had + static_cast<std::size_t>(std::max<qint64>(read, 0)));
        watch(WireLimits::chunkTimeout, self);
    }

    void onFinished(const std::shared_ptr<Exchange>& self) {
        if (done)
            return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid() || !isHttpAnswer(reply->error())) {
            finish(ApiException(QString::fromUtf8(unreachableMessage())));
            return;
        }
        onData(self);
        if (!done)
            finish(std::nullopt);
    }
};

// Holds a plain pointer: the waiting coroutine keeps the exchange alive, and an awaiter with a non-trivial
// destructor can be destroyed twice by this compiler's coroutine code.
struct ExchangeAwaiter {
    Exchange* exchange;
    bool await_ready() const noexcept { return exchange->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { exchange->waiter = handle; }
    void await_resume() const noexcept {}
};

// Follows a reply from here on: its head, its chunks, its end and the time limits. Kept out of the coroutine that
// waits for it, so that the signal handlers and their captures are plain functions of their own.
std::shared_ptr<Exchange> watchReply(QNetworkReply* reply, Clock& clock) {
    auto ex = std::make_shared<Exchange>();
    ex->reply = reply;
    ex->clock = &clock;
    ex->watch(WireLimits::headerTimeout, ex);
    ex->totalTimer = clock.schedule(WireLimits::totalTimeout, [weak = std::weak_ptr<Exchange>(ex)] {
        if (auto e = weak.lock(); e && !e->done)
            e->finish(ApiException(QString::fromUtf8(tooSlowMessage())));
    });
    ex->connections.push_back(
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [ex] { ex->onHeaders(ex); }));
    ex->connections.push_back(QObject::connect(reply, &QIODevice::readyRead, reply, [ex] { ex->onData(ex); }));
    ex->connections.push_back(QObject::connect(reply, &QNetworkReply::finished, reply, [ex] { ex->onFinished(ex); }));
    // The client went away with the request in flight: nothing is left to resume into.
    ex->connections.push_back(QObject::connect(reply, &QObject::destroyed, [weak = std::weak_ptr<Exchange>(ex)] {
        if (auto e = weak.lock()) {
            e->done = true;
            e->timer.cancel();
            e->totalTimer.cancel();
        }
    }));
    return ex;
}

} // namespace

std::optional<std::string> WireResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringAsciiCase(key, name))
            return value;
    return std::nullopt;
}

std::string encodeQuery(const QueryParams& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (value.is_null())
            continue;
        if (!out.empty())
            out.push_back('&');
        percentEncode(out, name, true);
        out.push_back('=');
        percentEncode(out, queryValueText(value), true);
    }
    return out;
}

std::string pathSegment(std::string_view id) {
    if (id.empty() || id == "." || id == "..")
        throw ApiException(QStringLiteral("The request names an id that is not valid (empty, \".\" or \"..\")."));
    std::string out;
    percentEncode(out, id, false);
    return out;
}

std::string pathSegment(const QString& id) {
    return pathSegment(std::string_view(id.toStdString()));
}

bool isLocalhostName(const QString& host) {
    const QString lower = host.toLower();
    return lower.size() > 10 && lower.endsWith(QLatin1String(".localhost"));
}

HttpWire::HttpWire(Clock& clock)
    : _clock(clock) {
    _network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpWire::~HttpWire() = default;

QCoro::Task<WireResponse> HttpWire::exchange(std::string method, QUrl url, WireHeaders headers,
                                             std::optional<QByteArray> body) {
    QNetworkRequest request(url);
    // A localhost name is this computer by definition: connect to the loopback address and never let the name
    // reach a resolver that might send it elsewhere. The server still sees the name it was called by.
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 && isLocalhostName(url.host())) {
        QUrl loopback = url;
        loopback.setHost(QStringLiteral("127.0.0.1"));
        request.setUrl(loopback);
        QString host = url.host(QUrl::FullyEncoded);
        if (url.port() != -1)
            host += QLatin1Char(':') + QString::number(url.port());
        request.setRawHeader("Host", host.toUtf8());
    }
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Naming an encoding ourselves keeps the client from asking for gzip and unpacking it behind our back.
    request.setRawHeader("Accept-Encoding", "identity");
    for (const auto& [name, value] : headers)
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));

    const QByteArray verb = QByteArray::fromStdString(method);
    QNetworkReply* reply = nullptr;
    if (body)
        reply = _network.sendCustomRequest(request, verb, *body);
    else if (verb == "GET")
        reply = _network.get(request);
    else if (verb == "HEAD")
        reply = _network.head(request);
    else
        reply = _network.sendCustomRequest(request, verb);

    const std::shared_ptr<Exchange> ex = watchReply(reply, _clock);
    co_await ExchangeAwaiter{ex.get()};

    if (ex->failure)
        throw *ex->failure;
    WireResponse response;
    response.status = ex->status;
    response.headers = std::move(ex->headers);
    response.body = std::move(ex->body);
    co_return response;
}

} // namespace zelvon
