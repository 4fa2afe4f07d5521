#include "core/items/password_tools.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "crypto/encoding.h"
#include "crypto/sodium.h"

namespace zelvon {

namespace {

// Drawn from the most widespread passwords of public breach lists.
constexpr std::array<std::string_view, 30> kCommonPasswords = {
    // the word password, with digits or look-alike characters
    "password", "password1", "password123", "passw0rd", "p@ssw0rd", "p@55w0rd",
    // keyboard rows
    "qwerty", "qwerty123", "qwertyuiop", "1q2w3e4r", "1qaz2wsx", "zxcvbnm",
    // runs and repeats of digits
    "123456", "1234567", "12345678", "123456789", "1234567890", "111111", "000000",
    // common words and phrases
    "iloveyou", "letmein", "welcome", "sunshine", "football", "princess", "dragon", "monkey", "trustno1",
    // short words with digits
    "abc123", "admin123"};

char pick(std::string_view set) {
    return set[randomUniform(static_cast<std::uint32_t>(set.size()))];
}

bool isCommon(QStringView lower) {
    if (lower.isEmpty())
        return false;
    // The list is ASCII: compared character by character, with no copy of the password made.
    return std::any_of(kCommonPasswords.begin(), kCommonPasswords.end(), [lower](std::string_view common) {
        return QLatin1StringView(common.data(), static_cast<qsizetype>(common.size())) == lower;
    });
}

bool isLowerAlnumOrAt(QChar ch) {
    return (ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9') || ch == u'@';
}

// The score for a length in UTF-16 code units and the character classes present.
int strengthScore(qsizetype length, bool lower, bool upper, bool digit, bool other) {
    const int pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (other ? 30 : 0);
    const double bits = static_cast<double>(length) * std::log2(static_cast<double>(pool));
    if (bits < 36)
        return 0;
    if (bits < 60)
        return 1;
    if (bits < 80)
        return 2;
    if (bits < 110)
        return 3;
    return 4;
}

// Whether a password already in lower case, with its trailing run of other characters and then its trailing
// digits cut off, is a common one.
bool isCommonLowered(QStringView lowered) {
    qsizetype end = lowered.size();
    while (end > 0 && !isLowerAlnumOrAt(lowered[end - 1]))
        --end;
    const QStringView t1 = lowered.first(end);
    while (end > 0 && t1[end - 1] >= u'0' && t1[end - 1] <= u'9')
        --end;
    return isCommon(t1) || isCommon(t1.first(end));
}

} // namespace

PasswordOptions PasswordOptions::copyWith(const PasswordOptionsChanges& changes) const {
    PasswordOptions next = *this;
    if (changes.length)
        next.length = *changes.length;
    if (changes.uppercase)
        next.uppercase = *changes.uppercase;
    if (changes.digits)
        next.digits = *changes.digits;
    if (changes.symbols)
        next.symbols = *changes.symbols;
    return next;
}

QString generatePassword(const PasswordOptions& options) {
    std::array<std::string_view, 4> sets{};
    std::size_t count = 0;
    sets[count++] = kPasswordLowercase;
    if (options.uppercase)
        sets[count++] = kPasswordUppercase;
    if (options.digits)
        sets[count++] = kPasswordDigits;
    if (options.symbols)
        sets[count++] = kPasswordSymbols;

    std::string alphabet;
    for (std::size_t i = 0; i < count; ++i)
        alphabet.append(sets[i]);

    const std::size_t length = std::max<std::size_t>(static_cast<std::size_t>(std::max(options.length, 0)), count);
    std::string password;
    password.reserve(length);
    for (std::size_t i = 0; i < count; ++i)
        password.push_back(pick(sets[i]));
    while (password.size() < length)
        password.push_back(pick(alphabet));
    for (std::size_t k = password.size() - 1; k >= 1; --k)
        std::swap(password[k], password[randomUniform(static_cast<std::uint32_t>(k + 1))]);

    QString result = QString::fromLatin1(password.data(), static_cast<qsizetype>(password.size()));
    wipe(password);
    return result;
}

int passwordStrength(const QString& text) {
    if (text.isEmpty())
        return 0;
    bool lower = false, upper = false, digit = false, other = false;
    for (const QChar ch : text) {
        if (ch >= u'a' && ch <= u'z')
            lower = true;
        else if (ch >= u'A' && ch <= u'Z')
            upper = true;
        else if (ch >= u'0' && ch <= u'9')
            digit = true;
        else
            other = true;
    }
    return strengthScore(text.size(), lower, upper, digit, other);
}

int passwordStrength(const SecretText& text) {
    if (text.empty())
        return 0;
    bool lower = false, upper = false, digit = false, other = false;
    qsizetype units = 0;
    for (const char byte : text.view()) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: its character is counted at its lead byte
        // A character of four UTF-8 bytes takes two UTF-16 code units, both "other".
        units += c >= 0xF0 ? 2 : 1;
        if (c >= 'a' && c <= 'z')
            lower = true;
        else if (c >= 'A' && c <= 'Z')
            upper = true;
        else if (c >= '0' && c <= '9')
            digit = true;
        else
            other = true;
    }
    return strengthScore(units, lower, upper, digit, other);
}

QString passwordStrengthName(int score) {
    switch (score) {
    case 0:
        return QStringLiteral("Very weak");
    case 1:
        return QStringLiteral("Weak");
    case 2:
        return QStringLiteral("Fair");
    case 3:
        return QStringLiteral("Strong");
    default:
        return score < 0 ? QStringLiteral("Very weak") : QStringLiteral("Very strong");
    }
}

bool isWeakPassword(const QString& text) {
    if (text.isEmpty())
        return false;
    if (passwordStrength(text) <= 1)
        return true;
    return isCommonLowered(text.toLower());
}

bool isWeakPassword(const SecretText& text) {
    if (text.empty())
        return false;
    if (passwordStrength(text) <= 1)
        return true;
    // Lowered in place in the one copy, which is wiped.
    QString lowered = text.toQString().toLower();
    const bool common = isCommonLowered(lowered);
    wipeText(lowered);
    return common;
}

std::span<const std::string_view> commonPasswords() {
    return kCommonPasswords;
}

} // namespace zelvon
