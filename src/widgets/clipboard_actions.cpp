/*
 * Copies a value from a view and then shows the user how it went. A secret is awaited through the
 * secure clipboard and worded by its outcome, any other value is written at once, and
 * clearCopiedSecret works on the same global secure clipboard.
 */
#include "widgets/clipboard_actions.h"

#include <QPointer>
#include <QWidget>

#include "platform/clipboard.h"
#include "widgets/guard.h"
#include "widgets/secure_clipboard.h"
#include "widgets/snack_bar.h"

namespace zelvon {

QCoro::Task<> copyToClipboard(QWidget* context, QString value, QString label, bool secret) {
    // The view can be destroyed while the secret copy is awaited; this pointer turns null then
    // instead of dangling.
    QPointer<QWidget> view = context;
    QString message = label + QStringLiteral(" copied");
    if (secret) {
        auto copy = SecureClipboard::global().copySecret(value);
        const SecretCopy outcome = co_await copy;
        value.fill(QChar(u'\0'));
        message = secretCopyMessage(label, outcome);
    } else if (!Clipboard::defaultClipboard().writeText(value)) {
        message = label + QStringLiteral(" could not be copied. The clipboard did not take it.");
    }
    if (!isStillShown(view))
        co_return;
    showMessage(view, message);
}

QString secretCopyMessage(const QString& label, SecretCopy outcome) {
    switch (outcome) {
    case SecretCopy::marked:
        return label + QStringLiteral(" copied. Clears in 45 seconds.");
    case SecretCopy::unmarked:
        return label + QStringLiteral(" copied. Clears in 45 seconds. Clipboard history may keep it.");
    // A failure leaves the switch for the sentence below it.
    case SecretCopy::failed:
        break;
    }
    return label + QStringLiteral(" could not be copied. The clipboard did not take it.");
}

QCoro::Task<> clearCopiedSecret() {
    SecureClipboard::global().clear();
    co_return;
}

} // namespace zelvon
