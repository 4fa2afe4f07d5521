/*
 * Names the refusal kinds for diagnostics and builds the exception's texts once, when it is
 * constructed.
 */
#include "core/updates/update_refused.h"

namespace zelvon {

const char* updateRefusalName(UpdateRefusal kind) {
    // Without a default branch a compiler can warn when a new kind has no name here; the return
    // after the switch serves values outside the enumeration.
    switch (kind) {
    case UpdateRefusal::tooLarge:
        return "tooLarge";
    case UpdateRefusal::badSignature:
        return "badSignature";
    case UpdateRefusal::malformed:
        return "malformed";
    case UpdateRefusal::wrongTarget:
        return "wrongTarget";
    case UpdateRefusal::expired:
        return "expired";
    case UpdateRefusal::stale:
        return "stale";
    case UpdateRefusal::insecureUrl:
        return "insecureUrl";
    case UpdateRefusal::notNewer:
        return "notNewer";
    case UpdateRefusal::hashMismatch:
        return "hashMismatch";
    case UpdateRefusal::truncated:
        return "truncated";
    case UpdateRefusal::network:
        return "network";
    case UpdateRefusal::unsupported:
        return "unsupported";
    case UpdateRefusal::crossHostRedirect:
        return "crossHostRedirect";
    }
    return "unknown";
}

// The full text is stored because what() may not throw and returns a pointer into it. It reads
// _message, not the parameter, which has been moved from by then.
UpdateRefused::UpdateRefused(UpdateRefusal kind, QString message)
    : _kind(kind)
    , _message(std::move(message))
    , _what(std::string("UpdateRefused(") + updateRefusalName(kind) + "): " + _message.toStdString()) {}

} // namespace zelvon
