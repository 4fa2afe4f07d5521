/*
 * Builds the dialogs of a view and the coroutines that open them and wait for an answer. A
 * question function creates its dialog on the heap and hands it to awaitDialog, which opens it,
 * waits for the finished signal, schedules the deletion and returns the focus. The prompt dialogs
 * keep their answer in a member that is set just before they accept, and the waiting coroutine
 * reads it before the deferred deletion runs.
 */
#include "widgets/dialogs.h"

#include <QApplication>
#include <QCoroSignal>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "widgets/page_parts.h"
#include "widgets/secret_field.h"

namespace zelvon {

namespace {

void prepareDialog(QDialog* dialog, const QString& title) {
    dialog->setWindowTitle(title);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAccessibleName(title);
}

// The filled button of a dialog; the theme draws a filled or a destructive button from its properties.
QPushButton* filledButton(const QString& label, const QString& objectName, bool destructive, QWidget* parent) {
    auto* button = new QPushButton(label, parent);
    button->setObjectName(objectName);
    button->setProperty("filled", true);
    button->setProperty("destructive", destructive);
    button->setMinimumSize(64, 40);
    // Enter presses this button in the confirm dialog; the two prompt dialogs undo it, since their
    // fields handle Enter themselves.
    button->setDefault(true);
    return button;
}

} // namespace

ConfirmDialog::ConfirmDialog(QWidget* parent, const QString& confirmLabel, const QString& message, const QString& title,
                             bool destructive)
    : QDialog(parent) {
    setObjectName(QStringLiteral("confirmDialog"));
    prepareDialog(this, title);
    auto* layout = new QVBoxLayout(this);
    auto* heading = plainTextLabel(title, this);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    layout->addWidget(heading);
    auto* body = plainTextLabel(message, this);
    body->setObjectName(QStringLiteral("dialogMessage"));
    layout->addWidget(body);
    _confirm = filledButton(confirmLabel, QStringLiteral("confirmButton"), destructive, this);
    connect(_confirm, &QPushButton::clicked, this, &QDialog::accept);
    layout->addLayout(dialogButtonRow(dialogCancelButton(this), _confirm));
}

TextPromptDialog::TextPromptDialog(QWidget* parent, const QString& label, const QString& title)
    : QDialog(parent)
    , _field(new QLineEdit(this)) {
    setObjectName(QStringLiteral("textPromptDialog"));
    prepareDialog(this, title);
    auto* layout = new QVBoxLayout(this);
    auto* caption = plainTextLabel(label, this);
    caption->setBuddy(_field);
    layout->addWidget(caption);
    _field->setObjectName(QStringLiteral("promptField"));
    _field->setAccessibleName(label);
    layout->addWidget(_field);
    auto* create = filledButton(QStringLiteral("Create"), QStringLiteral("confirmButton"), false, this);
    // Enter in the field already reaches _take through returnPressed. The key then travels on to
    // the dialog, where a default button would be clicked as well and call _take a second time.
    create->setDefault(false);
    create->setAutoDefault(false);
    connect(create, &QPushButton::clicked, this, [this] { _take(); });
    connect(_field, &QLineEdit::returnPressed, this, [this] { _take(); });
    layout->addLayout(dialogButtonRow(dialogCancelButton(this), create));
    _field->setFocus();
}

// Both the button and Enter end here. Text of blanks alone trims to nothing and leaves the dialog
// open; "  Work " is answered as "Work". The answer is stored before accept, because accepting
// wakes the waiting coroutine that reads it.
void TextPromptDialog::_take() {
    const QString trimmed = _field->text().trimmed();
    if (trimmed.isEmpty())
        return;
    _answer = trimmed;
    accept();
}

LocalPasswordDialog::LocalPasswordDialog(QWidget* parent, LocalSecretKind kind, const QString& confirmLabel,
                                         const QString& message, const QString& title)
    : QDialog(parent)
    , _field(new SecretField(this)) {
    setObjectName(QStringLiteral("localPasswordDialog"));
    prepareDialog(this, forSecret(title, kind));
    setFixedWidth(360);
    auto* layout = new QVBoxLayout(this);
    auto* body = plainTextLabel(forSecret(message, kind), this);
    body->setObjectName(QStringLiteral("dialogMessage"));
    layout->addWidget(body);
    const QString fieldLabel = kind == LocalSecretKind::pin ? QStringLiteral("PIN") : QStringLiteral("Local password");
    _field->setSecretNoun(forSecret(QStringLiteral("password"), kind, true));
    auto* caption = plainTextLabel(fieldLabel, this);
    caption->setObjectName(QStringLiteral("fieldLabel"));
    caption->setBuddy(_field);
    layout->addWidget(caption);
    _field->setObjectName(QStringLiteral("localPasswordField"));
    _field->setAccessibleName(fieldLabel);
    _field->setPlaceholderText(QString());
    // The hints the field came with are kept, and a PIN only adds to them. The digits hint guides
    // input methods; _take itself does not test for digits.
    Qt::InputMethodHints hints = _field->inputMethodHints();
    if (kind == LocalSecretKind::pin)
        hints |= Qt::ImhDigitsOnly;
    _field->setInputMethodHints(hints);
    layout->addWidget(_field);
    auto* confirmButton = filledButton(confirmLabel, QStringLiteral("confirmButton"), false, this);
    // As in the text prompt, Enter must call _take once, through the field, and not again through
    // a default button.
    confirmButton->setDefault(false);
    confirmButton->setAutoDefault(false);
    connect(confirmButton, &QPushButton::clicked, this, [this] { _take(); });
    connect(_field, &QLineEdit::returnPressed, this, [this] { _take(); });
    layout->addLayout(dialogButtonRow(dialogCancelButton(this), confirmButton));
    _field->setFocus();
}

void LocalPasswordDialog::_take() {
    // Exactly as typed: a secret is never trimmed.
    const QString typed = _field->text();
    if (typed.isEmpty())
        return;
    // Stored before accept, since the coroutine that takes the answer is woken by it.
    _answer = typed;
    accept();
}

QCoro::Task<bool> confirm(QWidget* context, QString confirmLabel, QString message, QString title, bool destructive) {
    auto* dialog = new ConfirmDialog(dialogParent(context), confirmLabel, message, title, destructive);
    auto shown = awaitDialog(dialog);
    const int result = co_await shown;
    // Only the result code is used after the wait, so unlike the prompts this needs no pointer to
    // the dialog.
    co_return result == QDialog::Accepted;
}

QCoro::Task<std::optional<QString>> promptText(QWidget* context, QString label, QString title) {
    auto* dialog = new TextPromptDialog(dialogParent(context), label, title);
    // The dialog belongs to the view's window and can be destroyed with it during the wait, so the
    // answer is read through a guarded pointer.
    QPointer<TextPromptDialog> alive = dialog;
    auto shown = awaitDialog(dialog);
    const int result = co_await shown;
    if (result != QDialog::Accepted || !alive)
        co_return std::nullopt;
    co_return alive->answer();
}

QCoro::Task<std::optional<QString>> promptLocalPassword(QWidget* context, std::function<LocalSecretKind()> secretKind,
                                                        QString confirmLabel, QString message, QString title) {
    // The kind is asked once, before the dialog is built, so that title, message and field agree
    // even if it changes while the dialog is open. An empty function means a password.
    const LocalSecretKind kind = secretKind ? secretKind() : LocalSecretKind::password;
    auto* dialog = new LocalPasswordDialog(dialogParent(context), kind, confirmLabel, message, title);
    QPointer<LocalPasswordDialog> alive = dialog;
    auto shown = awaitDialog(dialog);
    const int result = co_await shown;
    // Accepted or not, a dialog that is gone has no answer to take. Otherwise it still exists
    // here, because awaitDialog only scheduled its deletion.
    if (!alive)
        co_return std::nullopt;
    co_return result == QDialog::Accepted ? std::optional<QString>(alive->takeAnswer()) : std::nullopt;
}

namespace {

// Gives the focus back to the control that opened a dialog once that control is enabled again (a busy view
// disables it while its action runs), unless the user has moved the focus in the meantime.
class FocusReturn final : public QObject {
public:
    // Being a child of the opener, this object is destroyed with it, which is why the plain
    // _opener pointer is enough. It is also the opener's event filter, so it sees the change of
    // state as it happens.
    FocusReturn(QWidget* opener, QWidget* landed)
        : QObject(opener)
        , _opener(opener)
        , _landed(landed) {
        opener->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        // This event also comes when the control is disabled; only the change back to enabled
        // counts.
        if (event->type() == QEvent::EnabledChange && _opener->isEnabled()) {
            // The window's focus still being where it was when the wait began means that the user
            // has not moved it. If that widget was destroyed, _landed is null and matches a window
            // without focus.
            if (_opener->window()->focusWidget() == _landed && _opener->isVisible())
                _opener->setFocus(Qt::OtherFocusReason);
            // One chance only: the wait ends here even if the focus was not given back.
            deleteLater();
        } else if (event->type() == QEvent::Hide) {
            // A control that is hidden gives up its claim, so the focus does not jump to it when
            // it is shown later.
            deleteLater();
        }
        // The events are only watched; the control still receives them.
        return false;
    }

private:
    QWidget* _opener;
    QPointer<QWidget> _landed;
};

// The focus goes back where it was before the dialog: at once when that control can take it, else when it can.
void returnFocus(const QPointer<QWidget>& opener) {
    // A control that was destroyed or hidden during the dialog, for example because the view
    // changed, gets nothing.
    if (!opener || !opener->isVisible() || opener->window() == nullptr)
        return;
    if (opener->isEnabled()) {
        opener->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Nothing is leaked: the opener owns the object, which also deletes itself when its wait ends.
    new FocusReturn(opener, opener->window()->focusWidget());
}

} // namespace

QCoro::Task<int> awaitDialog(QDialog* dialog) {
    QPointer<QDialog> alive = dialog;
    // Read before the dialog opens, since opening it moves the focus into the dialog.
    QPointer<QWidget> opener = QApplication::focusWidget();
    // Only a control of the window the dialog stands over gets the focus back.
    if (opener && (!dialog->parentWidget() || opener->window() != dialog->parentWidget()->window()))
        opener = nullptr;
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    // The form with a time limit (none) answers nothing, instead of failing, when the dialog is destroyed unanswered.
    auto finished = qCoro(dialog, &QDialog::finished, std::chrono::milliseconds(-1));
    const std::optional<int> result = co_await finished;
    if (alive) {
        alive->hide();
        // Not a direct delete: this code can be running inside the dialog's own finished signal,
        // and the prompts read their answer after this function returns.
        alive->deleteLater();
    }
    returnFocus(opener);
    // No result means that the dialog was destroyed unanswered, which counts as a cancel.
    co_return result.value_or(QDialog::Rejected);
}

// Without a view the dialog has no parent, and awaitDialog then gives the focus back to nobody.
QWidget* dialogParent(QWidget* view) {
    return view ? view->window() : nullptr;
}

QPushButton* dialogCancelButton(QDialog* dialog) {
    auto* button = new QPushButton(QStringLiteral("Cancel"), dialog);
    button->setObjectName(QStringLiteral("cancelButton"));
    button->setFlat(true);
    button->setProperty("flat", true);
    // A button in a QDialog is auto-default from the start. In the prompts, which have no other
    // default, Cancel would become the default and Enter would reject the dialog.
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::reject);
    return button;
}

// The row has no owner until the caller adds it to the layout of the dialog.
QHBoxLayout* dialogButtonRow(QPushButton* cancel, QPushButton* confirm) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(confirm);
    return row;
}

} // namespace zelvon
