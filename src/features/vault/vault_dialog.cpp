/*
 * Turns a dialog into something a coroutine can wait for: it is opened window-modal, awaited
 * through its finished signal and then scheduled for deletion.
 */
#include "features/vault/vault_dialog.h"

#include <chrono>
#include <optional>

#include <QCoroSignal>
#include <QPointer>

namespace zelvon {

QCoro::Task<int> awaitVaultDialog(QDialog* dialog) {
    QPointer<QDialog> alive = dialog;
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    // A timeout of -1 waits without limit.
    auto finished = qCoro(dialog, &QDialog::finished, std::chrono::milliseconds(-1));
    const std::optional<int> result = co_await finished;
    if (alive)
        alive->deleteLater();
    co_return result.value_or(QDialog::Rejected);
}

QWidget* vaultDialogParent(QWidget* view) {
    return view ? view->window() : nullptr;
}

} // namespace zelvon
