// Showing a dialog of the vault screens window-modal over the view and waiting for its answer.
#pragma once

#include <QCoroTask>
#include <QDialog>

namespace zelvon {

// Opens the dialog window-modal and waits until it is finished; answers its result (Rejected when it was
// destroyed unanswered). The dialog is deleted later.
QCoro::Task<int> awaitVaultDialog(QDialog* dialog);

// The window of the view, the parent of its dialogs.
QWidget* vaultDialogParent(QWidget* view);

} // namespace zelvon
