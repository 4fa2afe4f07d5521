// Authenticator keys are pasted or imported from outside: every text must parse into a link within the limits
// or be refused with a CryptoError, never crash.
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "crypto/totp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        zelvon::OtpauthLink link = zelvon::parseAuthenticatorKey(text);
        if (link.secret.size() < zelvon::kTotpMinSecretBytes || link.secret.size() > zelvon::kTotpMaxSecretBytes ||
            link.digits < zelvon::kTotpMinDigits || link.digits > zelvon::kTotpMaxDigits ||
            link.period < zelvon::kTotpMinPeriod || link.period > zelvon::kTotpMaxPeriod)
            std::abort(); // an accepted key is within the limits
        if (zelvon::computeTotp(link, 1).size() != link.digits)
            std::abort(); // a code has exactly `digits` characters
        link.wipeSecret();
    } catch (const zelvon::CryptoError&) {
    }
    try {
        const zelvon::Bytes bytes = zelvon::base32Decode(text);
        if (bytes.size() > static_cast<std::size_t>(text.size()) * 5 / 8)
            std::abort();
    } catch (const zelvon::CryptoError&) {
    }
    return 0;
}
