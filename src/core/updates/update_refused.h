// The one failure of self-update: a kind and a sentence for the user.
#pragma once

#include <exception>
#include <string>

#include <QString>

namespace zelvon {

enum class UpdateRefusal {
    tooLarge,
    badSignature,
    malformed,
    wrongTarget,
    expired,
    stale,
    insecureUrl,
    notNewer,
    hashMismatch,
    truncated,
    network,
    unsupported,
    crossHostRedirect,
};

// The diagnostic name of a kind: "tooLarge", "badSignature", ...
const char* updateRefusalName(UpdateRefusal kind);

class UpdateRefused : public std::exception {
public:
    UpdateRefused(UpdateRefusal kind, QString message);

    UpdateRefusal kind() const { return _kind; }
    // A full sentence for the user.
    const QString& message() const { return _message; }
    // "UpdateRefused(<kind>): <message>"
    const char* what() const noexcept override { return _what.c_str(); }

private:
    UpdateRefusal _kind;
    QString _message;
    std::string _what;
};

} // namespace zelvon
