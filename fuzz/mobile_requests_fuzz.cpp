// The requests that the mobile platforms hand the entry apps must be read or refused without crashing: a request
// map that reads keeps the promises the flows rely on, and WebAuthn options fail only with the malformed-request
// refusal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/passkeys/android/android_fill.h"
#include "core/passkeys/android/android_passkeys.h"
#include "core/passkeys/ios/ios_fill.h"

// Feeds one input to the readers in turn: first as text for the host, origin and WebAuthn option
// readers, then, only if it parses as JSON, as the map for the three fill and passkey readers. A
// broken promise aborts and an exception other than PasskeyError escapes, so the fuzzer reports
// either one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Invalid UTF-8 turns into replacement characters here, while the JSON parse below gets the
    // raw bytes.
    const QString qtext = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // An accepted host must come back unchanged when read again; a refused text skips the check.
    if (const std::optional<QString> host = zelvon::rpIdHost(qtext); host && zelvon::rpIdHost(*host) != host)
        std::abort();
    (void)zelvon::webOriginHost(qtext);
    for (const bool create : {false, true}) {
        try {
            if (create)
                (void)zelvon::WebAuthnCreateOptions::parse(qtext);
            else
                (void)zelvon::WebAuthnGetOptions::parse(qtext);
        } catch (const zelvon::PasskeyError& refusal) {
            if (refusal.error() != "not_allowed")
                std::abort();
        }
    }
    // With exceptions off, bad JSON gives a discarded value instead of throwing.
    const zelvon::Json map = zelvon::Json::parse(text, nullptr, false);
    if (map.is_discarded())
        return 0;
    // A request without a caller is accepted as it is. With one, exactly one origin must be set:
    // both or neither makes the two has_value() results equal and aborts.
    if (const auto request = zelvon::AndroidPasskeyRequest::fromMap(map); request && request->caller) {
        if (request->caller->packageName.isEmpty() ||
            request->caller->webOrigin.has_value() == request->caller->appOrigin.has_value())
            std::abort();
    }
    if (const auto fill = zelvon::AndroidFillRequest::fromMap(map)) {
        if (fill->recordId.isEmpty() || fill->party.packageName.isEmpty())
            std::abort();
        (void)fill->party.label();
        (void)fill->party.page();
    }
    if (const auto ios = zelvon::IosFillRequest::fromMap(map)) {
        // Only get and create must carry a 32-byte hash; other kinds pass unchecked.
        if ((ios->kind() == zelvon::IosFillKind::get || ios->kind() == zelvon::IosFillKind::create) &&
            ios->clientDataHash().size() != 32)
            std::abort();
        (void)ios->destination();
        (void)ios->services();
        (void)ios->algorithms();
        (void)ios->allowCredentials();
    }
    return 0;
}
