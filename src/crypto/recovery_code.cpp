/*
 * Makes recovery codes from random bytes and brings typed codes back to their plain form. Both
 * directions share one alphabet: generation indexes it with 5-bit values, and normalising looks
 * characters up in it after mapping the look-alikes.
 */
#include "crypto/recovery_code.h"

#include <string_view>

#include "base/text_space.h"
#include "crypto/sodium.h"

namespace zelvon {

namespace {

constexpr std::string_view kAlphabet(kRecoveryCodeAlphabet, kRecoveryCodeLength);
// The extra one is the literal's closing NUL.
static_assert(sizeof(kRecoveryCodeAlphabet) == kRecoveryCodeLength + 1);

constexpr int kRandomBytes = 20; // 160 bits = 32 characters of 5 bits
constexpr int kGroupLength = 4;

} // namespace

QString generateRecoveryCode() {
    Bytes random = randomBytes(kRandomBytes);
    WipeOnExit guard{&random};

    // Big-endian bit string, five bits at a time, most significant first.
    std::string characters;
    characters.reserve(kRecoveryCodeLength);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t byte : random) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        // Leftover bits carry over: the first byte yields one character and leaves 3 bits, the
        // second makes 11 and yields two more.
        while (bits >= 5) {
            bits -= 5;
            characters.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
        }
    }
    // The last four random bytes are still in it.
    buffer = 0;

    QString code;
    code.reserve(kRecoveryCodeLength + kRecoveryCodeLength / kGroupLength - 1);
    for (int i = 0; i < kRecoveryCodeLength; ++i) {
        if (i > 0 && i % kGroupLength == 0)
            code.append(QLatin1Char('-'));
        code.append(QLatin1Char(characters[static_cast<std::size_t>(i)]));
    }
    wipe(characters);
    return code;
}

QString normalizeRecoveryCode(const QString& text) {
    const QString upper = text.toUpper();
    QString code;
    code.reserve(kRecoveryCodeLength);
    for (QChar c : upper) {
        if (c == QLatin1Char('-') || isTextSpace(c.unicode()))
            continue;
        if (c == QLatin1Char('O'))
            c = QLatin1Char('0');
        else if (c == QLatin1Char('I') || c == QLatin1Char('L'))
            c = QLatin1Char('1');
        code.append(c);
    }
    // Counted without separators, so a grouped code passes.
    bool valid = code.size() == kRecoveryCodeLength;
    // The 0x80 test guards the narrowing cast: U+0141 would otherwise turn into 0x41, an A.
    for (QChar c : code)
        valid = valid && c.unicode() < 0x80 && kAlphabet.find(static_cast<char>(c.unicode())) != std::string_view::npos;
    if (!valid)
        fail(CryptoErrorCode::malformed, "Not a valid recovery code");
    return code;
}

} // namespace zelvon
