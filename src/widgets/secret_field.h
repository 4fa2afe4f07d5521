// The one entry field for secrets: password echo, no undo history, nothing copied or dragged out, no context
// menu, and emptied when it is hidden. A checkable trailing action reveals the text; it goes back to hidden when
// the field is hidden. Code that reads the text wipes its own copy after use (takeSecret helps).
//
// While the secret is hidden, the line edit underneath holds one bullet per character and the secret is kept
// beside it: everything the toolkit tells accessibility clients (inserted and removed text, the value) is made of
// bullets, so a screen reader hears that a character was typed or removed and nothing else. Typing, pasting and
// input methods are taken in here before the line edit sees them. text() and setText() of this class work on the
// secret; through a QLineEdit pointer they see the bullets.
#pragma once

#include <string>

#include <QLineEdit>

class QAction;

namespace zelvon {

class SecretField : public QLineEdit {
    Q_OBJECT
public:
    explicit SecretField(QWidget* parent = nullptr);
    ~SecretField() override;

    // The secret, whether hidden or shown.
    QString text() const { return _secret; }
    void setText(const QString& text);
    void clear() { wipe(); }
    // The field keeps no history: these do nothing.
    void undo() {}
    void redo() {}

    // The reveal action ("Show password" / "Hide password"); checked while the text is shown.
    QAction* revealAction() const { return _reveal; }
    // What the field holds, as the reveal action names it ("PIN": "Show PIN"); "password" unless set.
    void setSecretNoun(const QString& noun);
    // The button inside the field that carries the reveal action, for a screen that sets its own Tab order.
    QWidget* revealButton() const;
    bool isRevealed() const;
    void setRevealed(bool revealed);

    // The text as UTF-8 for code that wipes it after use (see WipeTextOnExit).
    std::string secretUtf8() const;
    // Overwrites and empties the field.
    void wipe();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    void _applyReveal(bool revealed);
    void _nameReveal();
    // Puts text in place of the selection (or at the cursor) as if typed.
    void _enter(const QString& text);
    // Follows a change that the line edit made by itself (a deletion, a programmatic change).
    void _follow();
    // Shows the secret, or its bullets, in the line edit; the cursor stays where it was.
    void _showInLineEdit(int cursor);
    void _dropHistory();
    void _setSecret(const QString& secret);

    QAction* _reveal;
    QString _noun = QStringLiteral("password");
    QString _secret;
    // The number of bullets shown for _secret while hidden.
    int _shown = 0;
    bool _updating = false;
};

// The text a user entered in a line edit: a secret field's secret, any other line edit's text.
QString enteredText(const QLineEdit* edit);
// Puts a text into a line edit, a secret field through its own setText.
void setEnteredText(QLineEdit* edit, const QString& text);

} // namespace zelvon
