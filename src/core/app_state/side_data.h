// Reading the side data that the parts keep in the keyring for the signed-in user (the seen markers, the command
// histories).
#pragma once

#include <optional>
#include <string>

#include <QCoroTask>
#include <QLoggingCategory>

#include "base/json.h"

namespace zelvon {

class AppState;

// Reads the side data `name` of the signed-in user as a JSON object. Answers nothing when the keyring is closed,
// when there is no such side data, when it holds no object and when it cannot be read or parsed; that failure goes
// to `log`'s debug output as "The <what> could not be read: <reason>". The state is not touched after the read has
// begun, so the caller tests that it is still there before keeping what it made of the answer.
QCoro::Task<std::optional<Json>> readSideDataObject(AppState& state, std::string name,
                                                    QMessageLogger::CategoryFunction log, const char* what);

} // namespace zelvon
