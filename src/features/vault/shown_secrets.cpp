#include "features/vault/shown_secrets.h"

#include <QLineEdit>
#include <QPlainTextEdit>

namespace zelvon {

QString ShownSecrets::text(const SecretText& secret) {
    if (secret.empty())
        return QString();
    _texts.push_back(secret.toQString());
    return _texts.back();
}

void ShownSecrets::wipe() {
    // A text still shared with a widget is refused by wipeText and left to that widget.
    for (QString& text : _texts)
        wipeText(text);
    _texts.clear();
}

void clearSecretLineEdit(QLineEdit* edit) {
    if (!edit)
        return;
    QString held = edit->text();
    // setText, unlike clear(), leaves no undo step that could bring the text back.
    edit->setText(QString());
    wipeText(held);
}

void clearSecretTextArea(QPlainTextEdit* edit) {
    if (edit)
        edit->clear();
}

SecretText secretFromWidgetText(QString text) {
    SecretText secret(text);
    wipeText(text);
    return secret;
}

} // namespace zelvon
