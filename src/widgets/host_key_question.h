// The question whether to trust a server's host key, as the terminal and the file browser ask it: on a first
// connection "Verify this server" with the fingerprint; for a changed key the warning that someone may be
// intercepting the connection, the new key and the previously trusted one.
#pragma once

#include <functional>
#include <optional>

#include <QColor>
#include <QString>

class QVBoxLayout;
class QWidget;

namespace zelvon {

struct HostKeyFacts {
    QString host;
    // The host-key algorithm name, such as ssh-ed25519.
    QString keyType;
    QString fingerprint;
    // The pin line trusted so far; present only when the key changed.
    std::optional<QString> previouslyTrusted;
};

// Adds the question to the card's layout: the icon, the heading "hostKeyHeading" (a live region, assertive for a
// changed key), the message "hostKeyMessage", the selectable fingerprint "hostKeyFingerprint", for a changed key
// "Previously trusted" with "hostKeyPrevious", and the buttons "hostKeyCancel" (answers false) and "hostKeyTrust"
// (answers true, in error colours for a changed key). The icons take `warning` and `fingerprint` when given, else
// the card's palette.
void addHostKeyQuestion(QWidget* card, QVBoxLayout* layout, const HostKeyFacts& facts,
                        std::function<void(bool trust)> answer, const QColor& warning = {},
                        const QColor& fingerprint = {});

} // namespace zelvon
