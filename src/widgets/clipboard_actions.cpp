#include "widgets/clipboard_actions.h"

#include <QPointer>
#include <QWidget>

#include "platform/clipboard.h"
#include "widgets/guard.h"
#include "widgets/secure_clipboard.h"
#include "widgets/snack_bar.h"

namespace zelvon {

QCoro::Task<> copyToClipboard(QWidget* context, QString value, QString label, bool secret) {
    QPointer<QWidget> view = context;
    if (secret) {
        auto copy = SecureClipboard::global().copySecret(value);
        co_await copy;
        value.fill(QChar(u'\0'));
    } else {
        Clipboard::defaultClipboard().writeText(value);
    }
    if (!isStillShown(view))
        co_return;
    showMessage(view,
                secret ? label + QStringLiteral(" copied. Clears in 45 seconds.") : label + QStringLiteral(" copied"));
}

QCoro::Task<> clearCopiedSecret() {
    SecureClipboard::global().clear();
    co_return;
}

} // namespace zelvon
