// The questions a view asks: window-modal dialogs, awaited, that answer a value. Cancelling is never a failure.
#pragma once

#include <functional>
#include <optional>

#include <QCoroTask>
#include <QDialog>
#include <QString>

#include "core/device/keyring_data.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zelvon {

class SecretField;

// Title, plain-text message, "Cancel" and a filled confirm button (in error colours when destructive).
class ConfirmDialog final : public QDialog {
    Q_OBJECT
public:
    ConfirmDialog(QWidget* parent, const QString& confirmLabel, const QString& message, const QString& title,
                  bool destructive);
    QPushButton* confirmButton() const { return _confirm; }

private:
    QPushButton* _confirm;
};

// One text field; "Create" and Enter take the trimmed text, an empty result keeps the dialog open.
class TextPromptDialog final : public QDialog {
    Q_OBJECT
public:
    TextPromptDialog(QWidget* parent, const QString& label, const QString& title);
    QLineEdit* field() const { return _field; }
    // The trimmed text once accepted.
    const QString& answer() const { return _answer; }

private:
    void _take();

    QLineEdit* _field;
    QString _answer;
};

// One secret field for the local password or PIN; the confirm button and Enter take the text exactly as typed,
// an empty field keeps the dialog open.
class LocalPasswordDialog final : public QDialog {
    Q_OBJECT
public:
    LocalPasswordDialog(QWidget* parent, LocalSecretKind kind, const QString& confirmLabel, const QString& message,
                        const QString& title);
    SecretField* field() const { return _field; }
    // The text once accepted; taking it leaves the dialog without a copy.
    QString takeAnswer() { return std::exchange(_answer, QString()); }

private:
    void _take();

    SecretField* _field;
    QString _answer;
};

// Opens the dialog window-modal and waits until it is finished; answers its result (Rejected when it was
// destroyed unanswered). The dialog is deleted later.
QCoro::Task<int> awaitDialog(QDialog* dialog);

// The "Cancel" button of a dialog: flat, named "cancelButton", rejecting the dialog.
QPushButton* dialogCancelButton(QDialog* dialog);
// The foot of a dialog: the cancel button, then the confirm button, at the end of the row.
QHBoxLayout* dialogButtonRow(QPushButton* cancel, QPushButton* confirm);

// The window of the view, the parent of its dialogs.
QWidget* dialogParent(QWidget* view);

// Answers true only when the confirm button is pressed; Escape, closing and "Cancel" answer false.
QCoro::Task<bool> confirm(QWidget* context, QString confirmLabel, QString message, QString title,
                          bool destructive = true);
// Answers the trimmed text, or nothing when cancelled.
QCoro::Task<std::optional<QString>> promptText(QWidget* context, QString label, QString title);
// Asks for the local secret of this device, worded for its kind (asked from secretKind when the dialog opens:
// the application state's local secret kind). Answers the text exactly as typed, or nothing when cancelled.
// The prompt does not test the secret: the caller hands it to the operation that does.
QCoro::Task<std::optional<QString>> promptLocalPassword(QWidget* context, std::function<LocalSecretKind()> secretKind,
                                                        QString confirmLabel, QString message, QString title);

} // namespace zelvon
