#include "platform/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace zelvon {

namespace {

Clipboard* installedClipboard = nullptr;

QClipboard* toolkitClipboard() {
    // The toolkit's clipboard exists only with a GUI application object.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

// Whether the clipboard now offers exactly this text (and, for a secret, the hint beside it). Setting the data
// is no proof: without a window system connection, or when the selection could not be taken, the clipboard
// keeps what it had.
bool holds(QClipboard& clipboard, const QString& text, bool secret) {
    const QMimeData* data = clipboard.mimeData(QClipboard::Clipboard);
    if (text.isEmpty() && !secret)
        return !data || !data->hasText() || data->text().isEmpty();
    if (!data || !data->hasText() || data->text() != text)
        return false;
    return !secret ||
           data->data(QString::fromLatin1(passwordManagerHintFormat)) == QByteArray(passwordManagerHintSecret);
}

} // namespace

Clipboard& Clipboard::defaultClipboard() {
    if (installedClipboard)
        return *installedClipboard;
    static LinuxClipboard system;
    return system;
}

void Clipboard::setDefault(Clipboard* clipboard) {
    installedClipboard = clipboard;
}

bool LinuxClipboard::writeText(const QString& text) {
    QClipboard* clipboard = toolkitClipboard();
    if (!clipboard)
        return false;
    clipboard->setText(text, QClipboard::Clipboard);
    return holds(*clipboard, text, false);
}

bool LinuxClipboard::writeSecret(const QString& text) {
    QClipboard* clipboard = toolkitClipboard();
    if (!clipboard)
        return false;
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(QString::fromLatin1(passwordManagerHintFormat), QByteArray(passwordManagerHintSecret));
    // The clipboard takes the data over.
    clipboard->setMimeData(data, QClipboard::Clipboard);
    return holds(*clipboard, text, true);
}

std::optional<QString> LinuxClipboard::readText() {
    QClipboard* clipboard = toolkitClipboard();
    if (!clipboard)
        return std::nullopt;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

bool MemoryClipboard::writeText(const QString& value) {
    if (refuseWrites)
        return false;
    text = value;
    markedSecret = false;
    writes.push_back({value, false});
    return true;
}

bool MemoryClipboard::writeSecret(const QString& value) {
    if (refuseWrites || refuseSecrets)
        return false;
    text = value;
    markedSecret = true;
    writes.push_back({value, true});
    return true;
}

std::optional<QString> MemoryClipboard::readText() {
    if (failReads)
        return std::nullopt;
    return text;
}

void MemoryClipboard::setTextFromOutside(const QString& value) {
    text = value;
    markedSecret = false;
}

} // namespace zelvon
