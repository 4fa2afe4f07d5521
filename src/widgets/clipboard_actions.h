// Copying from a view: values to the ordinary clipboard, secrets through the secure clipboard.
#pragma once

#include <QCoroTask>
#include <QString>

#include "widgets/secure_clipboard.h"

class QWidget;

namespace zelvon {

// A secret goes through the global SecureClipboard (out of clipboard history, cleared after 45 seconds) and
// shows secretCopyMessage; any other value goes to the ordinary clipboard and shows "<label> copied". A
// clipboard that did not take the value is said so. The message is shown only while the view is still shown.
QCoro::Task<> copyToClipboard(QWidget* context, QString value, QString label, bool secret = false);

// What the user is told after a secret was copied: "<label> copied. Clears in 45 seconds.", with a warning
// when it reached only the ordinary clipboard (which a clipboard history may keep), or that it failed.
QString secretCopyMessage(const QString& label, SecretCopy outcome);

// Clears the clipboard now if it still holds the secret copied last. The application state's clear-clipboard
// hook (run on lock and sign-out) is this function.
QCoro::Task<> clearCopiedSecret();

} // namespace zelvon
