/*
 * Builds the exception for a failed server call and tells whether that failure means an ended
 * session.
 */
#include "core/api/api_exception.h"

namespace zelvon {

ApiException::ApiException(QString message, ApiFailure failure)
    : _message(std::move(message))
    , _failure(std::move(failure))
    , _what(_message.toStdString()) {
    if (!_failure.details.is_object())
        _failure.details = Json::object();
}

bool ApiException::isUnauthorized() const {
    // A code outranks the status: 401 with "validation_failed" is not unauthorized.
    if (_failure.code)
        return *_failure.code == "unauthenticated";
    return _failure.status == 401;
}

} // namespace zelvon
