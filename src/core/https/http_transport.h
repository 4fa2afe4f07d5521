// The HTTP side of the server API: one exchange over HTTP/1.1 with the client's limits, and the encodings of
// query strings and path segments that the send path uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include "base/clock.h"
#include "base/json.h"
#include "crypto/encoding.h"

namespace zelvon {

// HTTP header names and values, in order.
using WireHeaders = std::vector<std::pair<std::string, std::string>>;

// An answer as it came over HTTP: status, headers and the whole body.
struct WireResponse {
    int status = 0;
    WireHeaders headers;
    Bytes body;

    // The value of the first header of that name (ASCII case ignored), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// Query pairs in their order. A null value leaves the pair out; any other value travels as its text (a string
// as it is, a number in decimal, true or false).
using QueryParams = std::vector<std::pair<std::string, Json>>;

// The query string of the pairs: names and values percent-encoded in UTF-8 (letters, digits and "-._~" stay,
// a space becomes "+", everything else, "+" included, becomes %XX), joined as name=value with "&". Empty when
// no pair has a value.
std::string encodeQuery(const QueryParams& params);

// One path segment holding an id: UTF-8, with every byte but letters, digits and "-._~" percent-encoded, so the
// id cannot add a segment, a query or a fragment. The empty id, "." and ".." would change which path is called
// and are refused with the ApiException "The request names an id that is not valid (empty, \".\" or \"..\")."
std::string pathSegment(const QString& id);
std::string pathSegment(std::string_view id);
// The path of an organization, with the rest of the path after it.
inline std::string orgPath(const QString& organizationId, const std::string& rest = {}) {
    return "/organizations/" + pathSegment(organizationId) + rest;
}

// The limits of one exchange.
struct WireLimits {
    static constexpr std::size_t maxAnswerBytes = 64u * 1024u * 1024u;
    static constexpr std::chrono::seconds headerTimeout{25};
    static constexpr std::chrono::seconds chunkTimeout{60};
    // The whole exchange, however steadily the answer trickles in.
    static constexpr std::chrono::seconds totalTimeout{600};
};

// Names under ".localhost" (ASCII case ignored), which always mean this computer. "localhost" itself is left to
// the system's own table, which answers it without asking the network.
bool isLocalhostName(const QString& host);

// One HTTP/1.1 client: no HTTP/2, redirects handed back like any other answer, no automatic decompression,
// the platform's default certificate checks. Time limits run on the given clock.
class HttpWire {
public:
    explicit HttpWire(Clock& clock = Clock::defaultClock());
    HttpWire(const HttpWire&) = delete;
    HttpWire& operator=(const HttpWire&) = delete;
    ~HttpWire();

    // Sends one request and reads the whole answer. The answer's status and headers must come within 25 s, each
    // chunk of its body within 60 s of the one before, and the whole answer within 10 minutes of the start; plain
    // http to a name under ".localhost" goes to the loopback address without asking any resolver, the name kept in the
    // Host header. An answer above 64 MiB (declared or received) is
    // refused. Failures are ApiExceptions without code or status: "The server sent an answer that is too
    // large.", "The server took too long to respond.", and for every other failure "Could not reach the Zelvon
    // service. Check your connection and try again."
    QCoro::Task<WireResponse> exchange(std::string method, QUrl url, WireHeaders headers = {},
                                       std::optional<QByteArray> body = std::nullopt);

    Clock& clock() const { return _clock; }

private:
    Clock& _clock;
    QNetworkAccessManager _network;
};

} // namespace zelvon
