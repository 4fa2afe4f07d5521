#include "core/updates/update_http.h"

#include <cerrno>
#include <coroutine>
#include <optional>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "core/export/export_file.h"
#include "core/updates/update_refused.h"
#include "crypto/libcrypto.h"

namespace zelvon {

namespace detail {

// One request in flight: its reply, what has happened to it so far, the time limit that runs on it, and the
// coroutine waiting for the next thing to happen.
struct UpdateReplyState {
    QPointer<QNetworkReply> reply;
    Clock* clock = nullptr;
    TimerHandle timer;
    TimePoint lastActivity{};
    Microseconds limit{};
    std::vector<QMetaObject::Connection> connections;
    bool headSeen = false;
    bool finished = false;
    bool timedOut = false;
    bool gone = false;
    std::coroutine_handle<> waiter;

    ~UpdateReplyState() { release(); }

    void wake() {
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }

    // (Re)starts the limit from now: it fails the request when nothing happens for `newLimit`.
    void watch(Microseconds newLimit, const std::shared_ptr<UpdateReplyState>& self) {
        limit = newLimit;
        lastActivity = clock->now();
        if (!timer.isActive())
            arm(limit, self);
    }

    void arm(Microseconds delay, const std::shared_ptr<UpdateReplyState>& self) {
        std::weak_ptr<UpdateReplyState> weak = self;
        timer = clock->schedule(delay, [weak] {
            auto state = weak.lock();
            if (!state || state->gone)
                return;
            const Microseconds quiet = state->clock->now() - state->lastActivity;
            if (quiet >= state->limit) {
                state->timedOut = true;
                state->wake();
            } else {
                state->arm(state->limit - quiet, state);
            }
        });
    }

    // Stops listening, stops the timer and drops the reply (aborting it when it has not ended).
    void release() {
        timer.cancel();
        for (const auto& connection : connections)
            QObject::disconnect(connection);
        connections.clear();
        if (reply) {
            if (!reply->isFinished())
                reply->abort();
            reply->deleteLater();
            reply = nullptr;
        }
    }
};

} // namespace detail

namespace {

using detail::UpdateReplyState;

constexpr qint64 kUpdateChunkBytes = 64 * 1024;

[[noreturn]] void refuseUpdate(UpdateRefusal kind, const char* message) {
    throw UpdateRefused(kind, QString::fromUtf8(message));
}

[[noreturn]] void refuseUnreachable() {
    refuseUpdate(UpdateRefusal::network, "The update server could not be reached.");
}

[[noreturn]] void refuseInterrupted() {
    refuseUpdate(UpdateRefusal::network, "The update download was interrupted.");
}

[[noreturn]] void refuseOversizedDownload() {
    refuseUpdate(UpdateRefusal::tooLarge, "The update download is larger than the signed size.");
}

[[noreturn]] void refuseUnsaved() {
    refuseUpdate(UpdateRefusal::unsupported, "The update could not be saved to disk.");
}

// The partial file of a download, made new beside the destination in a folder that only this user can write: a
// leftover entry at its name is removed first (a link itself, never what it points to), and the file is then made
// with O_EXCL and O_NOFOLLOW, so whatever appears there in between is refused rather than written through.
ExportFile openPartialDownload(const QString& destination, const QString& partialPath) {
    const QByteArray folder = QFile::encodeName(QFileInfo(destination).absolutePath());
    struct stat found {};
    if (::stat(folder.constData(), &found) != 0 || !S_ISDIR(found.st_mode) || found.st_uid != ::geteuid() ||
        (found.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refuseUnsaved();
    if (::unlink(QFile::encodeName(partialPath).constData()) != 0 && errno != ENOENT)
        refuseUnsaved();
    try {
        return ExportFile::create(destination, partialPath);
    } catch (const ExportFileError&) {
        refuseUnsaved();
    }
}

bool isSecureUpdateUrl(const QUrl& url) {
    return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty();
}

std::string lowerHost(const QUrl& url) {
    return url.host().toLower().toStdString();
}

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Resumes the waiting coroutine at the reply's next event: its head, a chunk, its end, its limit or its loss.
// Holds a plain pointer: an awaiter with a destructor can be destroyed twice by this compiler's coroutine code.
struct UpdateReplyEvent {
    UpdateReplyState* state;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
    void await_resume() const noexcept {}
};

std::shared_ptr<UpdateReplyState> watchUpdateReply(QNetworkReply* reply, Clock& clock) {
    auto state = std::make_shared<UpdateReplyState>();
    state->reply = reply;
    state->clock = &clock;
    reply->setReadBufferSize(4 * kUpdateChunkBytes);
    // Until the request is out the connection (and its TLS handshake) has its own limit.
    state->watch(UpdateHttp::kConnectTimeout, state);
    std::weak_ptr<UpdateReplyState> weak = state;
    state->connections.push_back(QObject::connect(reply, &QNetworkReply::requestSent, reply, [weak] {
        if (auto s = weak.lock())
            s->watch(UpdateHttp::kHeadTimeout, s);
    }));
    state->connections.push_back(QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [weak] {
        auto s = weak.lock();
        if (!s || s->headSeen || !s->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            return;
        s->headSeen = true;
        s->watch(UpdateHttp::kChunkTimeout, s);
        s->wake();
    }));
    state->connections.push_back(QObject::connect(reply, &QIODevice::readyRead, reply, [weak] {
        if (auto s = weak.lock()) {
            s->watch(UpdateHttp::kChunkTimeout, s);
            s->wake();
        }
    }));
    state->connections.push_back(QObject::connect(reply, &QNetworkReply::finished, reply, [weak] {
        if (auto s = weak.lock()) {
            s->finished = true;
            s->timer.cancel();
            s->wake();
        }
    }));
    // The client went away with the request in flight: nothing is left to resume into.
    state->connections.push_back(QObject::connect(reply, &QObject::destroyed, [weak] {
        if (auto s = weak.lock()) {
            s->gone = true;
            s->timer.cancel();
        }
    }));
    return state;
}

// Waits for the status and headers of an answer. Answers false when the request failed before them.
QCoro::Task<bool> awaitUpdateHead(std::shared_ptr<UpdateReplyState> state) {
    while (true) {
        if (state->gone || state->timedOut)
            co_return false;
        if (state->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            co_return true;
        if (state->finished)
            co_return false;
        co_await UpdateReplyEvent{state.get()};
    }
}

// Reads the body chunk by chunk into `sink`, which may refuse. A broken-off or silent body is an interruption.
QCoro::Task<> readUpdateBody(std::shared_ptr<UpdateReplyState> state, std::function<void(const QByteArray&)> sink) {
    while (true) {
        if (state->gone || !state->reply)
            refuseInterrupted();
        if (state->reply->bytesAvailable() > 0) {
            const QByteArray chunk = state->reply->read(kUpdateChunkBytes);
            if (chunk.isEmpty())
                refuseInterrupted();
            sink(chunk);
            continue;
        }
        if (state->timedOut)
            refuseInterrupted();
        if (state->finished) {
            if (state->reply->error() != QNetworkReply::NoError)
                refuseInterrupted();
            co_return;
        }
        co_await UpdateReplyEvent{state.get()};
    }
}

std::optional<qulonglong> declaredLength(const UpdateReplyState& state) {
    const QVariant length = state.reply->header(QNetworkRequest::ContentLengthHeader);
    bool ok = false;
    const qulonglong value = length.toULongLong(&ok);
    if (!length.isValid() || !ok)
        return std::nullopt;
    return value;
}

// SHA-256 of an update file; a failure of the hash library refuses the update.
class UpdateDigest {
public:
    UpdateDigest() {
        guarded([this] { _stream.emplace(); });
    }
    void add(const void* data, std::size_t size) {
        guarded([&] { _stream->add(data, size); });
    }
    Bytes finish() {
        Bytes digest;
        guarded([&] { digest = _stream->finish(); });
        return digest;
    }

private:
    template <typename F> static void guarded(F&& step) {
        try {
            step();
        } catch (const DigestError&) {
            refuseUpdate(UpdateRefusal::unsupported, "The update could not be checked.");
        }
    }

    std::optional<Sha256Stream> _stream;
};

} // namespace

Bytes sha256OfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        refuseUpdate(UpdateRefusal::unsupported, "The downloaded update could not be read.");
    UpdateDigest hash;
    QByteArray buffer(static_cast<qsizetype>(kUpdateChunkBytes), Qt::Uninitialized);
    while (true) {
        const qint64 read = file.read(buffer.data(), buffer.size());
        if (read < 0)
            refuseUpdate(UpdateRefusal::unsupported, "The downloaded update could not be read.");
        if (read == 0)
            break;
        hash.add(buffer.constData(), static_cast<std::size_t>(read));
    }
    return hash.finish();
}

UpdateHttp::UpdateHttp(UpdateHttpOptions options)
    : _clock(options.clock ? *options.clock : Clock::defaultClock())
    , _tls(std::move(options.tls))
    , _network(new QNetworkAccessManager) {
    _network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

UpdateHttp::~UpdateHttp() {
    close();
}

void UpdateHttp::NetworkDeleter::operator()(QNetworkAccessManager* network) const {
    network->deleteLater();
}

void UpdateHttp::close() {
    for (const auto& weak : _inFlight) {
        if (auto state = weak.lock()) {
            state->gone = true;
            state->release();
        }
    }
    _inFlight.clear();
    _network.reset();
}

QCoro::Task<std::shared_ptr<detail::UpdateReplyState>> UpdateHttp::_open(QUrl url, std::set<std::string> allowedHosts) {
    std::set<std::string> allowed;
    for (const std::string& host : allowedHosts)
        allowed.insert(QString::fromStdString(host).toLower().toStdString());

    for (int request = 0; request <= kMaxRedirects; ++request) {
        if (!isSecureUpdateUrl(url))
            refuseUpdate(UpdateRefusal::insecureUrl, "The update address is not a secure (https) address.");
        if (!allowed.contains(lowerHost(url)))
            refuseUpdate(UpdateRefusal::crossHostRedirect,
                         "The update server redirected to a host it is not allowed to use.");
        if (!_network)
            refuseUnreachable();

        QNetworkRequest head(url);
        head.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        head.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        head.setRawHeader("User-Agent", "Zelvon-Updater");
        head.setRawHeader("Accept", "*/*");
        // Naming an encoding ourselves keeps the client from asking for gzip and unpacking it behind our back:
        // the bytes hashed are the bytes sent.
        head.setRawHeader("Accept-Encoding", "identity");
        if (_tls)
            head.setSslConfiguration(*_tls);

        std::shared_ptr<UpdateReplyState> state = watchUpdateReply(_network->get(head), _clock);
        std::erase_if(_inFlight, [](const auto& weak) { return weak.expired(); });
        _inFlight.push_back(state);
        auto heading = awaitUpdateHead(state);
        const bool answered = co_await heading;
        if (!answered)
            refuseUnreachable();

        const int status = state->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 200)
            co_return state;
        if (!isRedirectStatus(status)) {
            state->release();
            throw UpdateRefused(UpdateRefusal::network, QStringLiteral("The update server answered %1.").arg(status));
        }
        const QByteArray location = state->reply->rawHeader("Location");
        state->release();
        const QUrl target(QString::fromUtf8(location), QUrl::StrictMode);
        if (location.isEmpty() || !target.isValid())
            break;
        url = url.resolved(target);
    }
    refuseUpdate(UpdateRefusal::network, "The update server sent too many or invalid redirects.");
}

QCoro::Task<Bytes> UpdateHttp::getBytes(QUrl url, std::size_t limit) {
    std::set<std::string> hosts{lowerHost(url)};
    auto opening = _open(url, std::move(hosts));
    std::shared_ptr<UpdateReplyState> state = co_await opening;

    const std::optional<qulonglong> declared = declaredLength(*state);
    if (declared && *declared > limit) {
        state->release();
        refuseUpdate(UpdateRefusal::tooLarge, "The update file is too large.");
    }

    Bytes collected;
    std::function<void(const QByteArray&)> sink = [&collected, limit](const QByteArray& chunk) {
        collected.insert(collected.end(), chunk.begin(), chunk.end());
        if (collected.size() > limit)
            refuseUpdate(UpdateRefusal::tooLarge, "The update file is too large.");
    };
    try {
        auto reading = readUpdateBody(state, sink);
        co_await reading;
    } catch (...) {
        state->release();
        throw;
    }
    state->release();
    co_return collected;
}

QCoro::Task<> UpdateHttp::download(UpdateArtifact artifact, QString destination, std::set<std::string> allowedHosts,
                                   Progress progress) {
    const QString partialPath = destination + QStringLiteral(".download");
    allowedHosts.insert(lowerHost(artifact.url));
    auto opening = _open(artifact.url, std::move(allowedHosts));
    std::shared_ptr<UpdateReplyState> state = co_await opening;

    const std::optional<qulonglong> declared = declaredLength(*state);
    if (declared && *declared > static_cast<qulonglong>(artifact.size)) {
        state->release();
        refuseOversizedDownload();
    }

    std::optional<ExportFile> partial;
    std::int64_t received = 0;
    try {
        partial.emplace(openPartialDownload(destination, partialPath));
        UpdateDigest hash;
        std::function<void(const QByteArray&)> sink = [&](const QByteArray& chunk) {
            received += chunk.size();
            // Refused before the byte past the signed size is hashed or written.
            if (received > artifact.size)
                refuseOversizedDownload();
            hash.add(chunk.constData(), static_cast<std::size_t>(chunk.size()));
            try {
                partial->write(ByteView(reinterpret_cast<const std::uint8_t*>(chunk.constData()),
                                        static_cast<std::size_t>(chunk.size())));
            } catch (const std::exception&) {
                refuseUnsaved();
            }
            if (progress)
                progress(received, artifact.size);
        };
        auto reading = readUpdateBody(state, sink);
        co_await reading;
        state->release();

        Bytes digest = hash.finish();
        if (received != artifact.size)
            refuseUpdate(UpdateRefusal::truncated, "The update download is incomplete.");
        if (!equalBytes(digest, artifact.sha256))
            refuseUpdate(UpdateRefusal::hashMismatch,
                         "The downloaded update does not match the signed checksum and was deleted.");
        // Flushed to the disk, then moved over the destination in one step.
        try {
            partial->close();
        } catch (const std::exception&) {
            refuseUnsaved();
        }
    } catch (...) {
        state->release();
        if (partial)
            partial->discard();
        throw;
    }
}

} // namespace zelvon
