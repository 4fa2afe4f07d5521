// The one failure of a server call: the sentence for the user, with what the server said about the refusal.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include <QString>

#include "base/json.h"

namespace zelvon {

// What a refusal carries beside its sentence. Every member may stay at its default.
struct ApiFailure {
    // The HTTP status of the refusal; for a sealed answer the status inside it. Absent for failures on this device.
    std::optional<int> status = std::nullopt;
    // The server's error code ("unauthenticated", "validation_failed", ...) or one of this device
    // ("channel_untrusted").
    std::optional<std::string> code = std::nullopt;
    // One error text per request field the server rejected.
    std::map<QString, QString> fieldErrors = {};
    // How long to wait (seconds), or until when (Unix seconds) when the server sent a date-time.
    std::optional<std::int64_t> retryAfter = std::nullopt;
    // The refusal's "details" object.
    Json details = Json::object();
};

class ApiException : public std::exception {
public:
    explicit ApiException(QString message, ApiFailure failure = {});

    // The full sentence shown to the user.
    const QString& message() const { return _message; }
    const std::optional<int>& status() const { return _failure.status; }
    const std::optional<std::string>& code() const { return _failure.code; }
    const std::map<QString, QString>& fieldErrors() const { return _failure.fieldErrors; }
    const std::optional<std::int64_t>& retryAfter() const { return _failure.retryAfter; }
    // Always an object; empty when the refusal had no details.
    const Json& details() const { return _failure.details; }

    // The session has ended: the code is "unauthenticated", or there is no code and the status is 401.
    bool isUnauthorized() const;

    // The message, for diagnostics.
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    ApiFailure _failure;
    std::string _what;
};

} // namespace zelvon
