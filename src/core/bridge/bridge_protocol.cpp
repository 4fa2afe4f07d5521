#include "core/bridge/bridge_protocol.h"

#include <QRegularExpression>

#include "base/utf8.h"
#include "crypto/encoding.h"
#include "crypto/sodium.h"

namespace zelvon {

namespace {

const QRegularExpression& firefoxIdPattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[A-Za-z0-9._+-]{1,64}@[A-Za-z0-9.-]{1,64}|\\{[0-9a-fA-F-]{36}\\}")));
    return pattern;
}

const QRegularExpression& chromeOriginPattern() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("chrome-extension://([a-p]{32})/")));
    return pattern;
}

// How many UTF-16 code units the character that starts with this byte takes; continuation bytes take none.
std::size_t utf16UnitsOfLeadByte(unsigned char byte) {
    if ((byte & 0xC0) == 0x80)
        return 0;
    return (byte & 0xF8) == 0xF0 ? 2 : 1;
}

Json answerObject(std::initializer_list<std::pair<const char*, Json>> entries) {
    Json out = Json::object();
    for (const auto& [key, value] : entries)
        out[key] = value;
    return out;
}

} // namespace

bool firefoxExtensionId(const QString& id) {
    return firefoxIdPattern().match(id).hasMatch();
}

std::optional<QString> bridgeCallerId(const Json& caller) {
    if (!caller.is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(caller.get<std::string>());
    if (const auto chrome = chromeOriginPattern().match(text); chrome.hasMatch())
        return chrome.captured(1);
    const QLatin1String firefoxPrefix("firefox:");
    if (text.startsWith(firefoxPrefix) && firefoxExtensionId(text.mid(firefoxPrefix.size())))
        return text;
    return std::nullopt;
}

QString makeBridgeToken() {
    Bytes random = randomBytes(32);
    std::string text = toBase64Url(random) + "=";
    wipe(random);
    const QString token = QString::fromLatin1(text);
    wipe(text);
    return token;
}

bool bridgeTokenMatches(const Json& given, const QString& token) {
    if (!given.is_string() || token.isEmpty())
        return false;
    const QString text = QString::fromStdString(given.get<std::string>());
    if (text.size() != token.size())
        return false;
    char16_t difference = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        difference |= static_cast<char16_t>(text.at(i).unicode() ^ token.at(i).unicode());
    return difference == 0;
}

BridgeLineReader::Status BridgeLineReader::feed(std::string_view bytes, std::vector<std::string>& lines) {
    for (const char c : bytes) {
        if (_status != Status::reading)
            break;
        const bool wasCarriageReturn = _afterCarriageReturn;
        _afterCarriageReturn = false;
        if (c == '\n' && wasCarriageReturn)
            continue;
        if (c == '\n' || c == '\r') {
            _afterCarriageReturn = c == '\r';
            endLine(lines);
            continue;
        }
        _units += utf16UnitsOfLeadByte(static_cast<unsigned char>(c));
        if (_units > kBridgeMaxLineLength) {
            _status = Status::tooLong;
            std::string().swap(_line);
            break;
        }
        _line.push_back(c);
    }
    return _status;
}

void BridgeLineReader::endLine(std::vector<std::string>& lines) {
    if (!isValidUtf8(asBytes(_line))) {
        _status = Status::malformed;
        std::string().swap(_line);
        return;
    }
    lines.push_back(std::move(_line));
    _line.clear();
    _units = 0;
}

std::optional<Json> parseBridgeRequest(std::string_view line) {
    Json parsed = Json::parse(line.begin(), line.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

std::string bridgeAnswerLine(const Json& answer) {
    std::string line = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

namespace bridge_answer {

Json ready() {
    return answerObject({{"ok", true}, {"state", "ready"}});
}

Json locked() {
    return answerObject({{"ok", true}, {"state", "locked"}});
}

Json unpaired(const QString& callerId) {
    return answerObject({{"ok", true}, {"state", "unpaired"}, {"extension", callerId.toStdString()}});
}

Json failure(const char* code) {
    return answerObject({{"ok", false}, {"error", code}});
}

Json refused(const char* code) {
    return answerObject({{"ok", false}, {"state", "ready"}, {"error", code}});
}

Json lockedWhileAsking() {
    return answerObject({{"ok", false}, {"state", "locked"}, {"error", "locked"}});
}

} // namespace bridge_answer

} // namespace zelvon
