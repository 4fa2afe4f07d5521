// The texts a page makes from an item's secrets for the widgets that show or edit them, and their wiping once the
// widgets let go of them.
#pragma once

#include <vector>

#include <QString>

#include "base/secret_text.h"

class QLineEdit;
class QPlainTextEdit;

namespace zelvon {

// Holds every text made from a secret for the widgets of one page, so that the page can overwrite them when it
// closes: a widget shares its text with the copy kept here, and once the widget is emptied this copy is the last
// holder and can be wiped in place.
class ShownSecrets {
public:
    ShownSecrets() = default;
    ShownSecrets(const ShownSecrets&) = delete;
    ShownSecrets& operator=(const ShownSecrets&) = delete;
    ~ShownSecrets() { wipe(); }

    // The secret as a text for a widget; the copy kept here is wiped by wipe().
    QString text(const SecretText& secret);
    // Overwrites the kept texts no widget holds any more (empty the widgets first) and forgets them all.
    void wipe();

private:
    std::vector<QString> _texts;
};

// Empties a line edit and overwrites the text it held when nothing else holds that text.
void clearSecretLineEdit(QLineEdit* edit);
// Empties a text area (its document keeps no copy that could be overwritten from here).
void clearSecretTextArea(QPlainTextEdit* edit);

// The secret in a text read from a widget; the text is wiped when the widget does not share it (see wipeText).
SecretText secretFromWidgetText(QString text);

} // namespace zelvon
