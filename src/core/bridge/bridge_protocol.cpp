/*
 * Turns the raw bytes of a connection into request lines and request objects, checks the token and
 * caller they carry, and builds the answers sent back. BridgeLineReader works byte by byte and
 * keeps its UTF-8, line-end and length state between calls, so a chunk may be cut anywhere, even
 * inside a character. A finished line goes to parseBridgeRequest, its fields to bridgeTokenMatches
 * and bridgeCallerId, and an answer from bridge_answer leaves through bridgeAnswerLine.
 */
#include "core/bridge/bridge_protocol.h"

#include <algorithm>
#include <array>

#include <string.h>

#include <QRegularExpression>

#include "crypto/encoding.h"
#include "crypto/sodium.h"

namespace zelvon {

namespace {

// Anchoring wraps the whole alternation, so both forms must fill the entire text. The pattern is
// built once, on first use.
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
    // Continuation bytes look like 10xxxxxx. A four-byte character needs a surrogate pair: F0 9F
    // 98 80 counts 2+0+0+0, while C3 A9 counts 1+0.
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
    const std::string& bytes = caller.get_ref<const std::string&>();
    // The cast matters where char is signed, since no char would then reach 0x80. With ASCII alone
    // left, the Latin-1 conversion below changes nothing.
    if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::nullopt;
    const QString text = QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // Chrome ids lose their wrapping but Firefox ids keep their prefix, so the two kinds cannot
    // collide: 32 letters never contain a colon.
    if (const auto chrome = chromeOriginPattern().match(text); chrome.hasMatch())
        return chrome.captured(1);
    const QLatin1String firefoxPrefix("firefox:");
    if (text.startsWith(firefoxPrefix) && firefoxExtensionId(text.mid(firefoxPrefix.size())))
        return text;
    return std::nullopt;
}

SecretText makeBridgeToken() {
    constexpr std::size_t kTokenBytes = 32;
    // 256 bits at 6 per character round up to 43; the padding makes it a multiple of four.
    constexpr std::size_t kTokenLength = 44; // 43 characters of base64url and one "="
    Bytes random = randomBytes(kTokenBytes);
    std::array<char, kTokenLength> text{};
    char* end = writeBase64Url(random, text.data());
    wipe(random);
    *end++ = '=';
    SecretText token = SecretText::withCapacity(kTokenLength);
    token.append(std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
    // A plain memset on a buffer about to go out of scope could be optimized away.
    explicit_bzero(text.data(), text.size());
    return token;
}

bool bridgeTokenMatches(const Json& given, const SecretText& token) {
    // Without the empty check, an empty given text would match a cleared token: equal lengths, no
    // loop step, no difference.
    if (!given.is_string() || token.empty())
        return false;
    const std::string& text = given.get_ref<const std::string&>();
    if (text.size() != token.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        difference |= static_cast<unsigned char>(text[i] ^ token.data()[i]);
    return difference == 0;
}

bool BridgeLineReader::acceptUtf8(unsigned char byte) {
    if (_continuations > 0) {
        // The narrowed range holds for the first continuation byte only; after it the full 80 to
        // BF applies again.
        if (byte < _nextLow || byte > _nextHigh)
            return false;
        --_continuations;
        _nextLow = 0x80;
        _nextHigh = 0xBF;
        return true;
    }
    if (byte < 0x80)
        return true;
    // C0 and C1 are left out because they could only start overlong forms; they end in the last
    // branch, as do stray continuation bytes and F5 to FF.
    if (byte >= 0xC2 && byte <= 0xDF) {
        _continuations = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        _continuations = 2;
        if (byte == 0xE0)
            _nextLow = 0xA0; // no overlong forms
        else if (byte == 0xED)
            _nextHigh = 0x9F; // no surrogates
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        _continuations = 3;
        if (byte == 0xF0)
            _nextLow = 0x90;
        else if (byte == 0xF4)
            _nextHigh = 0x8F; // nothing past U+10FFFF
    } else {
        return false;
    }
    return true;
}

BridgeLineReader::Status BridgeLineReader::feed(std::string_view bytes, std::vector<BridgeLine>& lines) {
    take(bytes, lines, false);
    return _status;
}

std::size_t BridgeLineReader::feedOneLine(std::string_view bytes, std::vector<BridgeLine>& lines) {
    return take(bytes, lines, true);
}

std::size_t BridgeLineReader::take(std::string_view bytes, std::vector<BridgeLine>& lines, bool oneLine) {
    const std::size_t before = lines.size();
    std::size_t taken = 0;
    for (; taken < bytes.size(); ++taken) {
        // Checked before a byte is consumed. With oneLine, "a\r\nb" stops after "a\r"; the next
        // call swallows the "\n" through _afterCarriageReturn and goes on with "b".
        if (_status != Status::reading || (oneLine && lines.size() > before))
            break;
        const char c = bytes[taken];
        const auto byte = static_cast<unsigned char>(c);
        if (!acceptUtf8(byte)) {
            // This status is never reset, so later calls take nothing. The offending byte is not
            // counted as taken.
            _status = Status::malformed;
            _line.clear();
            break;
        }
        const bool wasCarriageReturn = _afterCarriageReturn;
        // Cleared at every byte, so only a line feed directly after a carriage return is
        // swallowed; "\r\n\n" still gives a second, empty line.
        _afterCarriageReturn = false;
        if (c == '\n' && wasCarriageReturn)
            continue;
        if (c == '\n' || c == '\r') {
            _afterCarriageReturn = c == '\r';
            // The overlong line was already reported when it passed the limit, so its end only
            // leaves skipping mode.
            if (_skipping)
                _skipping = false;
            else
                endLine(lines);
            continue;
        }
        if (_skipping)
            continue;
        // Units are added at the lead byte, before it is stored, so a character is never half
        // kept. A line of exactly 262144 units passes; a two-unit character after 262143 does not.
        _units += utf16UnitsOfLeadByte(byte);
        if (_units > kBridgeMaxLineLength) {
            _skipping = true;
            _units = 0;
            _line = SecretText();
            lines.push_back(BridgeLine{SecretText(), true});
            continue;
        }
        _line.push_back(c);
    }
    return taken;
}

void BridgeLineReader::endLine(std::vector<BridgeLine>& lines) {
    lines.push_back(BridgeLine{std::move(_line), false});
    // A moved-from text has no promised content, so the next line starts from a fresh one.
    _line = SecretText();
    _units = 0;
}

std::optional<SecretJson> parseBridgeRequest(std::string_view line) {
    SecretJson parsed(parseSecretJson(line));
    // Arrays, numbers and bare texts are valid JSON but are refused too, because fields are looked
    // up by key.
    if (parsed->is_discarded() || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

SecretText bridgeAnswerLine(const Json& answer) {
    // Invalid UTF-8 in a value becomes U+FFFD instead of making the dump throw. Line feeds inside
    // texts are escaped, so the one added below is the only one.
    SecretText json = dumpSecretJson(answer, Json::error_handler_t::replace);
    SecretText line = SecretText::withCapacity(json.size() + 1);
    line.append(json.view());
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

// For a vault that was usable when the request came but no longer is once the user has answered;
// locked() covers the check before asking and has "ok" true.
Json lockedWhileAsking() {
    return answerObject({{"ok", false}, {"state", "locked"}, {"error", "locked"}});
}

} // namespace bridge_answer

} // namespace zelvon
