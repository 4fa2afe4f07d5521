// Copying from a view: values to the ordinary clipboard, secrets through the secure clipboard.
#pragma once

#include <QCoroTask>
#include <QString>

class QWidget;

namespace zelvon {

// A secret goes through the global SecureClipboard (out of clipboard history, cleared after 45 seconds) and
// shows "<label> copied. Clears in 45 seconds."; any other value goes to the ordinary clipboard and shows
// "<label> copied". The message is shown only while the view is still shown.
QCoro::Task<> copyToClipboard(QWidget* context, QString value, QString label, bool secret = false);

// Clears the clipboard now if it still holds the secret copied last. The application state's clear-clipboard
// hook (run on lock and sign-out) is this function.
QCoro::Task<> clearCopiedSecret();

} // namespace zelvon
