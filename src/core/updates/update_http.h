// The only network path of self-update: the manifest and its signature file fetched into memory under a hard
// limit, and installers streamed to disk while their bytes are counted and hashed, so that a file under an
// installer's final name only ever holds bytes that matched the signed size and SHA-256. Every request goes over
// https, follows redirects itself and may only reach the hosts its caller allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include "base/bytes.h"
#include "base/clock.h"
#include "core/updates/manifest_verifier.h"

class QNetworkAccessManager;

namespace zelvon {

// The 32-byte SHA-256 of a file's content, read in chunks. Blocks: run it off the UI thread for big files.
// An unreadable file raises UpdateRefused (unsupported).
Bytes sha256OfFile(const QString& path);

struct UpdateHttpOptions {
    // Time limits run on this clock; the default clock when none is given.
    Clock* clock = nullptr;
    // The TLS settings of every request; the system's certificate authorities when absent.
    std::optional<QSslConfiguration> tls;
};

namespace detail {
struct UpdateReplyState;
}

class UpdateHttp {
public:
    static constexpr std::chrono::seconds kConnectTimeout{30};
    static constexpr std::chrono::seconds kHeadTimeout{60};
    static constexpr std::chrono::seconds kChunkTimeout{60};
    // Redirects followed after the first request.
    static constexpr int kMaxRedirects = 5;

    // (bytes received so far, signed size), after every chunk that was written.
    using Progress = std::function<void(std::int64_t received, std::int64_t total)>;

    explicit UpdateHttp(UpdateHttpOptions options = {});
    ~UpdateHttp();
    UpdateHttp(const UpdateHttp&) = delete;
    UpdateHttp& operator=(const UpdateHttp&) = delete;

    // The whole body of an address, at most `limit` bytes. Redirects may only stay on the address's own host.
    // Refuses with UpdateRefused.
    QCoro::Task<Bytes> getBytes(QUrl url, std::size_t limit);

    // Streams the artifact into `destination`: first into "<destination>.download", which is moved to the
    // destination only after the size and SHA-256 matched the artifact. Redirects may reach the artifact's host
    // and the manifest's allowed hosts. The partial file is made new, never through a link or over a file already
    // there, and only in a folder that no one but this user can write (else "The update could not be saved to
    // disk."). After a refusal neither the partial file nor a new destination remains.
    QCoro::Task<> download(UpdateArtifact artifact, QString destination, std::set<std::string> allowedHosts,
                           Progress progress = {});

    // Ends the client: requests in flight are dropped (whoever waits on them is not resumed) and later ones are
    // refused as unreachable.
    void close();

private:
    // The answer of a request that answered 200, its body not yet read.
    QCoro::Task<std::shared_ptr<detail::UpdateReplyState>> _open(QUrl url, std::set<std::string> allowedHosts);

    // Deleted later: the client may be closed from inside one of its replies' signals.
    struct NetworkDeleter {
        void operator()(QNetworkAccessManager* network) const;
    };

    Clock& _clock;
    std::optional<QSslConfiguration> _tls;
    std::unique_ptr<QNetworkAccessManager, NetworkDeleter> _network;
    std::vector<std::weak_ptr<detail::UpdateReplyState>> _inFlight;
};

} // namespace zelvon
