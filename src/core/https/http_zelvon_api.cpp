/*
 * Carries API calls as encrypted requests over HTTP and turns the answers into JSON or an
 * ApiException. _send is the centre: it gets the app label and a server key, seals the call, posts
 * it through _wire, opens the answer and either returns its JSON or throws what _refusal builds.
 * _pages, _session and _me sit on top of it. The server keys are shared state: they come from pins
 * at construction, or are fetched by the first call that finds none, and a refusal can drop
 * fetched ones. The clock offset, app label and own user id are likewise kept between calls.
 */
#include "core/https/http_zelvon_api.h"

#include <QUrl>

#include "base/json_parse.h"
#include "base/secret_json.h"
#include "core/records/approval_rules.h"
#include "core/records/json_read.h"
#include "crypto/encoding.h"
#include "zelvon_build_settings.h"

namespace zelvon {

namespace {

// Built on first use and kept for the life of the program, so handing out a reference is fine; the
// other fixed sentences work the same way.
const QString& invalidAddressMessage() {
    static const QString text = QStringLiteral("That is not a valid server address.");
    return text;
}

const QString& httpsRequiredMessage() {
    static const QString text = QStringLiteral("The server address must use https://. Unencrypted connections are "
                                               "only allowed to this computer (localhost).");
    return text;
}

const QString& untrustedAnswerMessage() {
    static const QString text = QStringLiteral("The answer did not come from the server this device trusts. Check "
                                               "your network; someone may be interfering with it.");
    return text;
}

// Chosen by mapRefusal when the keys came from pins. Those stay in place, so trying again uses the
// same key, unlike the case of keyChangedMessage.
const QString& pinnedKeyRefusedMessage() {
    static const QString text = QStringLiteral(
        "The server did not accept the encryption key this device pinned for it. Check your network and try "
        "again. If it keeps happening, update the app or ask whoever runs the server whether its key was changed "
        "before doing anything else.");
    return text;
}

// For keys that were fetched rather than pinned: they are dropped along with this refusal, so the
// user's next try fetches the new ones.
const QString& keyChangedMessage() {
    static const QString text = QStringLiteral("The server changed its encryption key. Try again.");
    return text;
}

const QString& clientTooOldMessage() {
    static const QString text =
        QStringLiteral("This version of Zelvon is no longer supported by the server. Update the app to continue.");
    return text;
}

QString serverKeyUnusableMessage(int status) {
    return QStringLiteral("The Zelvon service did not answer as expected (%1). Try again in a moment.").arg(status);
}

// The sentence of a refusal that came unsealed, by its code.
QString plainRefusalMessage(const std::optional<std::string>& code, int status) {
    // A missing code becomes the empty word, which matches no case and ends in the general
    // sentence with the status.
    const std::string word = code.value_or(std::string());
    if (word == "too_many_requests")
        return QStringLiteral("Too many requests. Wait a moment and try again.");
    if (word == "service_unavailable")
        return QStringLiteral("The Zelvon service is temporarily unavailable. Try again in a moment.");
    if (word == "https_required")
        return QStringLiteral("The server only accepts HTTPS connections.");
    if (word == "not_found" || word == "method_not_allowed")
        return QStringLiteral("The server does not know this request. Update the app or check the server address.");
    return QStringLiteral("The server could not process the request (%1). Try again.").arg(status);
}

// The suffix test includes the dot, so "app.localhost" counts as local while "notlocalhost" and
// "localhost.example" do not. QUrl gives an IPv6 host without brackets, hence the bare "::1".
bool isLocalHost(const QString& host) {
    const QString h = host.toLower();
    return h == QStringLiteral("localhost") || h == QStringLiteral("127.0.0.1") || h == QStringLiteral("::1") ||
           h.endsWith(QStringLiteral(".localhost"));
}

// The JSON of a body, or null when it is empty or not JSON.
Json decodeBody(const std::string& text) {
    // Null stands for both an empty and an unreadable body, so a caller that needs an object has
    // to check for one, as _map does.
    if (text.empty())
        return Json();
    Json value = parseSecretJson(text);
    return value.is_discarded() ? Json() : value;
}

// A JSON integer above 0, as it stands.
std::optional<std::int64_t> positiveInteger(const Json& value) {
    // The unsigned case comes first because the JSON library also reports unsigned values as
    // integers. Without the upper bound, 9223372036854775808 would turn negative in the cast.
    // Fractions and numbers written as strings give nothing.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > 0 && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(n);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n > 0)
            return n;
    }
    return std::nullopt;
}

QByteArray toByteArray(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

} // namespace

// ---- Construction and state ----

QString HttpZelvonApi::normalizeBaseUrl(const QString& address) {
    QString text = address.trimmed();
    if (!text.contains(QStringLiteral("://")))
        text.prepend(QStringLiteral("https://"));
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    const QUrl url(text);
    if (!url.isValid() || url.host().isEmpty())
        throw ApiException(invalidAddressMessage());
    const QString scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("https"))
        return text;
    // Plain http passes only for this computer; any other scheme or host falls through to the
    // https message.
    if (scheme == QStringLiteral("http") && isLocalHost(url.host()))
        return text;
    throw ApiException(httpsRequiredMessage());
}

// The first source that yields a pin wins outright, with no merging: the given list, then the
// comma-separated build text, then the built-in keys. builtInKeys is called only when the first
// two are empty.
std::vector<std::string> startingKeyPins(const std::vector<std::string>& given, std::string_view buildTimePins,
                                         const std::function<std::vector<std::string>()>& builtInKeys) {
    if (!given.empty())
        return given;
    std::vector<std::string> pins;
    std::size_t start = 0;
    // With "a, ,b" the entries are "a", a blank that is dropped, and "b". The last entry has no
    // comma, so its end is the text's size; start then becomes size + 1 and ends the loop.
    while (start <= buildTimePins.size()) {
        const std::size_t comma = std::min(buildTimePins.find(',', start), buildTimePins.size());
        std::string_view entry = buildTimePins.substr(start, comma - start);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
            entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
            entry.remove_suffix(1);
        if (!entry.empty())
            pins.emplace_back(entry);
        start = comma + 1;
    }
    if (!pins.empty())
        return pins;
    return builtInKeys();
}

HttpZelvonApi::HttpZelvonApi(const QString& serverAddress, const std::vector<std::string>& keyPins, Clock& clock)
    : _baseUrl(normalizeBaseUrl(serverAddress))
    , _clock(clock)
    , _http(clock) {
    // The lambda reads _baseUrl, which the initializer list has already set in normalized form. An
    // exception from parsing a pin is not caught here, so a bad pin stops construction instead of
    // being skipped.
    const std::vector<std::string> pins = startingKeyPins(keyPins, build_settings::serverKeyPins,
                                                          [this] { return builtInKeysFor(_baseUrl.toStdString()); });
    for (const std::string& pin : pins)
        _keys.push_back(ServerKey::parse(pin));
    // Set here and not when keys are fetched later, so it keeps telling pinned keys from fetched
    // ones. mapRefusal depends on that difference.
    _pinned = !_keys.empty();
}

HttpZelvonApi::~HttpZelvonApi() = default;

// The new token is copied into its own holder before the passed text is wiped; the other order
// would store wiped text. Passing nothing just clears the token.
void HttpZelvonApi::setToken(std::optional<QString> token) {
    _token.reset();
    if (token)
        _token.emplace(QStringView(*token));
    // The caller's text may be shared with others that still need it; only a last copy is overwritten.
    if (token)
        wipeText(*token);
}

// Without a device, _send leaves the device id and signing key out of its requests.
void HttpZelvonApi::setDevice(std::optional<DeviceSigner> device) {
    _device = std::move(device);
}

// Lists whatever keys are held now, fetched ones included, so without pins it is empty until the
// first fetch succeeds.
std::vector<std::string> HttpZelvonApi::serverKeyPins() const {
    std::vector<std::string> pins;
    pins.reserve(_keys.size());
    for (const ServerKey& key : _keys)
        pins.push_back(key.toString());
    return pins;
}

// ---- Decoders ----

const Json& HttpZelvonApi::_map(const Json& value) {
    // The returned reference is to the argument itself, so the caller must keep that value alive
    // while using the result.
    if (!value.is_object())
        throw _unexpected();
    return value;
}

std::vector<Json> HttpZelvonApi::_maps(const Json& value) {
    std::vector<Json> rows;
    for (const Json& row : readMaps(value))
        rows.push_back(row);
    return rows;
}

std::int64_t HttpZelvonApi::_int(const Json& value, std::int64_t fallback) {
    return readInt(value, fallback);
}

std::optional<TimePoint> HttpZelvonApi::_time(const Json& value) {
    return readTime(value);
}

std::optional<std::int64_t> HttpZelvonApi::_unixSeconds(const Json& value) {
    return readUnixSeconds(value);
}

Json HttpZelvonApi::_id(const QString& id) {
    return idValue(id);
}

ApiException HttpZelvonApi::_unexpected() {
    return ApiException(QStringLiteral("Unexpected response from the server."));
}

// ---- The send path ----

QCoro::Task<std::optional<std::string>> HttpZelvonApi::_appLabel() {
    // co_return of a member would move out of it (QCoro takes any lvalue as movable): hand back copies.
    if (_label)
        co_return std::optional<std::string>(*_label);
    std::optional<std::string> label;
    // Calls through a copy of the source, so replacing buildLabelSource during the wait does not
    // affect the call in progress.
    if (auto source = buildLabelSource) {
        try {
            const std::optional<QString> text = co_await source();
            if (text && matchesAppBuildPattern(text->toStdString()))
                label = text->toStdString();
        } catch (...) {
            // A label that cannot be had leaves the requests without one.
        }
    }
    // Another request may have stored a label during the wait; the first one stored wins. A
    // missing label is stored too, so the source is not asked again after a failure.
    if (!_label)
        _label = label;
    co_return std::optional<std::string>(*_label);
}

QCoro::Task<ServerKey> HttpZelvonApi::_serverKey() {
    // Takes the first key marked current, or the first key when none is marked. _keys must not be
    // empty here; both uses below make sure of that.
    auto choose = [this]() -> ServerKey {
        for (const ServerKey& key : _keys)
            if (key.current())
                return key;
        return _keys.front();
    };
    if (!_keys.empty())
        co_return choose();

    // This request goes out unsealed, since there is no key yet to seal it with.
    const WireResponse answer = co_await _wire("GET", "/api/v1/server-key");
    std::optional<std::vector<ServerKey>> keys = readServerKeys(answer.status, answer.body);
    // An empty list is refused like an unreadable one, because choose needs at least one key.
    if (!keys || keys->empty()) {
        _keys.clear();
        throw ApiException(serverKeyUnusableMessage(answer.status));
    }
    _keys = std::move(*keys);
    co_return choose();
}

QCoro::Task<WireResponse> HttpZelvonApi::_wire(std::string method, std::string fullPath, WireHeaders headers,
                                               std::optional<QByteArray> body) {
    const QUrl url(_baseUrl + QString::fromStdString(fullPath));
    co_return co_await _http.exchange(std::move(method), url, std::move(headers), std::move(body));
}

QCoro::Task<Json> HttpZelvonApi::_send(std::string method, std::string path, std::optional<Json> body,
                                       QueryParams query) {
    const std::string queryText = encodeQuery(query);
    const std::string fullPath = "/api/v1" + path;
    // For path "/users" with page=1 and per_page=100, target is
    // "/api/v1/users?page=1&per_page=100". The _wire call below gets only fullPath; the query is
    // handed over inside the request to be sealed.
    const std::string target = queryText.empty() ? fullPath : fullPath + "?" + queryText;
    // The body is written once into a buffer of its exact size, and the value it came from is wiped: request
    // bodies carry passwords and keys.
    SecretText bodyText;
    if (body) {
        SecretJson heldBody(std::move(*body));
        bodyText = dumpSecretJson(*heldBody, Json::error_handler_t::replace);
    }

    // Both waits finish before the loop, so the timestamp is taken right before sealing. The key
    // is a copy, which stays usable if another call clears or replaces _keys meanwhile.
    const std::optional<std::string> label = co_await _appLabel();
    const ServerKey key = co_await _serverKey();

    // Runs at most twice: only the first attempt can reach the continue below. Each round seals
    // afresh, because the timestamp is part of the request.
    for (int attempt = 0;; ++attempt) {
        const std::int64_t timestamp = _clock.nowSeconds() + _clockOffset;
        // Declared outside the try so that it outlives the request that uses it. Nothing suspends
        // between here and encryptRequest, so token and device are read at the same moment.
        const std::optional<std::string> deviceId =
            _device ? std::optional(_device->deviceId.toStdString()) : std::nullopt;
        std::optional<SealedRequest> sealed;
        try {
            ChannelRequest request;
            request.method = method;
            request.target = target;
            request.body = bodyText.bytes();
            request.timestamp = timestamp;
            if (_token)
                request.token = _token->view();
            if (label)
                request.appLabel = *label;
            if (_device) {
                request.deviceId = *deviceId;
                request.signingKey = _device->keyPair;
            }
            sealed.emplace(encryptRequest(key, request));
        } catch (const CryptoError& e) {
            throw ApiException(
                QStringLiteral("The request could not be sealed (%1).").arg(QLatin1String(e.codeName())));
        }

        // A request without a body stays without one, instead of being sent with an empty body.
        std::optional<QByteArray> wireBody;
        if (sealed->body)
            wireBody = toByteArray(*sealed->body);
        const WireResponse answer = co_await _wire(method, fullPath, sealed->headers, std::move(wireBody));

        ChannelResponse opened;
        // An answer that fails to open is reported under the code "channel_untrusted", and nothing
        // from its body is used.
        try {
            opened = decryptResponse(sealed->context, answer.body, answer.header("content-type").value_or(""),
                                     answer.status);
        } catch (const CryptoError&) {
            throw ApiException(untrustedAnswerMessage(), {.code = "channel_untrusted"});
        }

        const Json value = decodeBody(opened.body);
        // The raw text is wiped as soon as it is parsed, since answers can hold secrets as well.
        wipe(opened.body);
        if (opened.status >= 200 && opened.status <= 299)
            co_return value;

        // Only a sealed answer may move the clock, and only once per call; a second timestamp
        // refusal is thrown like any other.
        if (attempt == 0 && opened.sealed) {
            const Json& error = memberValue(value, "error");
            const Json& details = memberValue(error, "details");
            if (memberValue(error, "code") == "timestamp_out_of_range" && details.is_object()) {
                if (const auto serverTime = _unixSeconds(memberValue(details, "server_time"))) {
                    // Replaces the old offset rather than adding to it. With a local clock at 1000
                    // and a server time of 1300 it becomes 300, and later calls use it too.
                    _clockOffset = *serverTime - _clock.nowSeconds();
                    continue;
                }
            }
        }
        throw _refusal(opened, value);
    }
}

// Works only on its arguments: it reports dropped keys and the minimum build in the result, and
// _refusal acts on them. The message is settled in steps, each later match overriding the earlier
// one, with the approval wording last.
MappedRefusal mapRefusal(bool sealed, int status, const Json& value, bool pinned) {
    MappedRefusal out{ApiException(QString())};
    const Json& errorObject = memberValue(value, "error");
    std::optional<std::string> code;
    if (const Json& word = memberValue(errorObject, "code"); word.is_string())
        code = word.get<std::string>();

    Json error = errorObject.is_object() ? errorObject : Json::object();
    if (!sealed) {
        // A refusal outside the channel says nothing beyond its code.
        error = Json::object();
        error["code"] = code ? Json(*code) : Json();
        error["message"] = plainRefusalMessage(code, status).toStdString();
    }
    // For an unsealed refusal the rebuilt error has no details, so field errors, minimum build and
    // retry time all stay empty.
    Json details = memberValue(error, "details").is_object() ? error.at("details") : Json::object();

    QString message;
    if (const Json& text = memberValue(error, "message"); text.is_string())
        message = jsonString(text);
    // A refusal without words would show the user nothing: it reads like one that gave no message.
    if (message.trimmed().isEmpty())
        message = QStringLiteral("Request failed (%1).").arg(status);

    // Applies to unsealed refusals as well. Only fetched keys are marked for dropping; pinned ones
    // are kept whatever the server says.
    if (code == "channel_unknown_key") {
        message = pinned ? pinnedKeyRefusedMessage() : keyChangedMessage();
        out.dropKeys = !pinned;
    }
    // Unsealed, this code keeps the general sentence from plainRefusalMessage and reports no
    // minimum build.
    if (code == "client_too_old" && sealed) {
        out.minimumBuild = positiveInteger(memberValue(details, "minimum_build"));
        message = clientTooOldMessage();
    }

    std::map<QString, QString> fieldErrors;
    if (const Json& fields = memberValue(details, "fields"); fields.is_object()) {
        for (const auto& [name, text] : fields.items()) {
            // A field may carry a list of messages or a single value. Of a list only the first is
            // kept, and an empty list adds no entry for the field.
            if (text.is_array()) {
                if (!text.empty())
                    fieldErrors[QString::fromStdString(name)] = jsonTextForm(text.front());
            } else {
                fieldErrors[QString::fromStdString(name)] = jsonTextForm(text);
            }
        }
    }
    if (code) {
        if (const auto approval = approvalErrorMessage(*code, details))
            message = *approval;
    }
    const std::optional<std::int64_t> retryAfter = readUnixSeconds(memberValue(details, "retry_after"));

    // details is moved into the exception, so everything read from it has to be worked out before
    // this point.
    out.exception = ApiException(message, {.status = status,
                                           .code = code,
                                           .fieldErrors = std::move(fieldErrors),
                                           .retryAfter = retryAfter,
                                           .details = std::move(details)});
    return out;
}

// All or nothing: one malformed entry rejects the whole answer, so a partial key list is never
// used. An empty "keys" array still gives an empty list, which _serverKey refuses.
std::optional<std::vector<ServerKey>> readServerKeys(int status, ByteView body) {
    if (status != 200 || !isValidUtf8(body))
        return std::nullopt;
    const Json value = parseJson(body);
    if (!value.is_object() || memberValue(value, "protocol") != "zn1" || !memberValue(value, "keys").is_array())
        return std::nullopt;
    std::vector<ServerKey> keys;
    for (const Json& entry : value.at("keys")) {
        const Json& kid = memberValue(entry, "kid");
        const Json& publicKey = memberValue(entry, "public_key");
        if (!kid.is_string() || !publicKey.is_string())
            return std::nullopt;
        try {
            // Joins the two parts into the "kid:public_key" text that configured pins are parsed
            // from too. Only a JSON true marks a key as current, not 1 or "true".
            keys.push_back(ServerKey::parse(kid.get<std::string>() + ":" + publicKey.get<std::string>(),
                                            memberValue(entry, "current") == true));
        } catch (const CryptoError&) {
            return std::nullopt;
        }
    }
    return keys;
}

// Returns the exception for _send to throw, after applying the side effects. Clearing _keys makes
// the next _serverKey call fetch them again.
ApiException HttpZelvonApi::_refusal(const ChannelResponse& answer, const Json& value) {
    MappedRefusal mapped = mapRefusal(answer.sealed, answer.status, value, _pinned);
    if (mapped.dropKeys)
        _keys.clear();
    if (mapped.minimumBuild && onClientTooOld)
        onClientTooOld(*mapped.minimumBuild);
    return std::move(mapped.exception);
}

QCoro::Task<std::vector<Json>> HttpZelvonApi::_pages(std::string path, QueryParams query) {
    std::vector<Json> rows;
    for (std::int64_t page = 1; page <= 2; ++page) {
        // Each page starts from a copy of the caller's query, so page and per_page do not pile up
        // from one round to the next.
        QueryParams pageQuery = query;
        pageQuery.emplace_back("page", page);
        pageQuery.emplace_back("per_page", 100);
        const Json answer = co_await _send("GET", path, std::nullopt, std::move(pageQuery));
        if (!answer.is_object())
            throw _unexpected();
        for (Json& row : _maps(memberValue(answer, "data")))
            rows.push_back(std::move(row));
        const Json& meta = memberValue(answer, "meta");
        // Without a meta object, or without a usable last_page, the page just read counts as the
        // last.
        if (!meta.is_object() || page >= _int(memberValue(meta, "last_page"), 1))
            break;
    }
    co_return rows;
}

QCoro::Task<Json> HttpZelvonApi::_session() {
    const Json answer = co_await _send("GET", "/auth/session");
    // An empty or unreadable answer arrives as null and is thrown as unexpected here.
    co_return _map(answer);
}

QCoro::Task<QString> HttpZelvonApi::_me() {
    // The id is asked for once and then served from memory. A copy is returned because co_return
    // could move the text out of the member.
    if (_ownUserId)
        co_return QString(*_ownUserId);
    const Json session = co_await _session();
    const QString id = readId(memberValue(_map(memberValue(session, "user")), "id"));
    // Stored only after the answer has passed its checks, so a failed call leaves nothing behind
    // and the next one asks again.
    _ownUserId = id;
    co_return id;
}

} // namespace zelvon
